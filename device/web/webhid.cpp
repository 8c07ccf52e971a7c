// The device link in a web page, over WebHID.
//
// The page's script chooses the device (the browser's chooser needs the
// user's click) and hands it to the link module, device/web/webhid_link.js,
// before the flow starts; device_open() opens that choice. The flow stays
// synchronous C++: each call below awaits the link's promise through
// Asyncify. Every outcome of the browser comes back as a number, never as a
// rejected promise, which the Asyncify of this Emscripten cannot resume from.
#include <emscripten.h>

#include <cstdio>

#include "console.h"
#include "device_link.h"

namespace {

constexpr double PAUSE_BEFORE_WRITE_SECONDS = 0.25;

// What the link module's send() gives; the same numbers are in webhid_link.js.
enum send_outcome { SENT = 0, TIMED_OUT = 1, WRITE_FAILED = 2, DISCONNECTED = 3, NOT_OPEN = 4 };
// What its open() gives.
enum open_outcome { OPENED = 0, NONE_CHOSEN = 1, OPEN_FAILED = 2 };

bool device_is_open = false;


}  // namespace

// clang-format off
EM_ASYNC_JS(int, link_open, (), {
  return await Module.webLink.open();
});

EM_ASYNC_JS(int, link_send, (const unsigned char* data, int length, int timeout_ms), {
  // The link copies the bytes before anything else runs.
  return await Module.webLink.send(HEAPU8.subarray(data, data + length), timeout_ms);
});

EM_ASYNC_JS(void, link_close, (), {
  await Module.webLink.close();
});

EM_JS(void, link_block_begun, (), {
  Module.webLink.blockBegun();
});

// The browser's words for the last failure, "Name: message", into text.
EM_JS(void, link_failure_text, (char* text, int size), {
  stringToUTF8(Module.webLink.failureText(), text, size);
});
// clang-format on

bool device_open() {
  device_close();
  const int outcome = link_open();
  if (outcome == OPEN_FAILED) {
    // As on Linux, a device that is there but may not be opened is not "not
    // found": on Linux the usual cause is the missing udev rule.
    char reason[256];
    link_failure_text(reason, sizeof reason);
    stop_with_error(
        "ZRM362/374/386/398 device found, but the browser could not open it: %s\n\n"
        "On Linux, install the udev rule 70-zrm-updater.rules offered on this page and reconnect the device.\n"
        "Close any other program or browser tab that uses the device, then try again.\n",
        reason);
  }
  device_is_open = outcome == OPENED;
  return device_is_open;
}

void device_close() {
  if (!device_is_open) return;
  device_is_open = false;
  link_close();
}

bool device_send(const unsigned char* data, int length, double timeout_seconds) {
  if (!device_is_open) return false;
  link_block_begun();
  // The device needs this gap between reports while it programs its flash.
  pause_seconds(PAUSE_BEFORE_WRITE_SECONDS);
  if (length < 0 || length > static_cast<int>(REPORT_BUFFER_SIZE) - 1) {
    progress_print("Attempted to load %i bytes into buffer sized %i.\n", length,
                   static_cast<int>(REPORT_BUFFER_SIZE));
    return false;
  }
  // A report the device never takes cannot be cancelled in a browser: the
  // link stops waiting at the timeout, and the browser may still deliver
  // it later, as the kernel may on Linux.
  const int outcome = link_send(data, length, static_cast<int>(timeout_seconds * 1000));
  switch (outcome) {
    case SENT:
      return true;
    case TIMED_OUT:
      progress_print("Timed out writing to device.\n");
      return false;
    case WRITE_FAILED: {
      // As the Linux link prints "err N: text", with the browser's name for the error.
      char reason[256];
      link_failure_text(reason, sizeof reason);
      progress_print("err %s\n", reason);
      return false;
    }
    case DISCONNECTED:
      progress_print("Device disconnected.\n");
      return false;
    default:
      progress_print("Device not open.\n");
      return false;
  }
}
