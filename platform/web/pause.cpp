// Pauses and the hold in a web page.
//
// The pause awaits the page's timer (a dedicated Worker's, which a
// background tab does not slow down) through Asyncify. A stop cannot end a
// process in a page: stop_with_error's exit() throws to the page's runner
// (web/runner.js), which restores the stack, closes the device and lets the
// same instance run again.
#include <emscripten.h>

#include "console.h"

// A page stays open after the run ends: holding it would only look like a hang.
const double HOLD_SECONDS = 0;

// clang-format off
EM_ASYNC_JS(void, page_sleep, (int ms), {
  await Module.webTimers.sleep(ms);
});
// clang-format on

void pause_seconds(double seconds) {
  const int ms = static_cast<int>(seconds * 1000);
  if (ms <= 0) return;
  page_sleep(ms);
}
