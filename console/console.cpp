// Progress output and the stop path.
#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

int progress_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A negative result means the formatting or output failed; the flush below has its own result,
  // which callers don't see.
  const int written = std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
  return written;
}

void stop_with_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputs("\n", stderr);
  pause_seconds(HOLD_SECONDS);
  // Runs atexit handlers and flushes stdio, but unwinds no stack: destructors of the callers'
  // local objects don't run.
  std::exit(1);
}
