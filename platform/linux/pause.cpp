// Pauses and the final hold on Linux.
#include <cerrno>
#include <ctime>

#include "console.h"

// A terminal stays open after the program ends: holding it would only look
// like a hang.
const double HOLD_SECONDS = 0;

void pause_seconds(double seconds) {
  const long ms = static_cast<long>(seconds * 1000);
  if (ms <= 0) return;
  timespec left = {ms / 1000, (ms % 1000) * 1000000L};
  // A signal that does not end the program does not shorten the pause.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
