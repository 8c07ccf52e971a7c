// The one open device and the report writer.
#include "device.h"

#include <cstdio>
#include <cstring>

#include "console.h"

HANDLE device_handle = nullptr;
HANDLE write_event = nullptr;

namespace {

constexpr double PAUSE_BEFORE_WRITE_SECONDS = 0.25;

// A write that is still pending keeps using its OVERLAPPED and the report
// buffer, both on this function's caller's stack. Cancel it and wait until
// Windows has finished with them before they go out of scope.
void abandon_write(HANDLE handle, OVERLAPPED* overlapped) {
  CancelIo(handle);
  DWORD ignored = 0;
  GetOverlappedResult(handle, overlapped, &ignored, TRUE);
}

}  // namespace

bool device_open() {
  device_close();
  device_handle = find_hid_device(DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID);
  return device_handle != nullptr;
}

void device_close() {
  if (!device_handle) return;
  CloseHandle(device_handle);
  device_handle = nullptr;
}

bool device_send(const unsigned char* data, int length, double timeout_seconds) {
  if (!device_handle) return false;
  return write_report(device_handle, data, static_cast<unsigned>(length),
                      static_cast<DWORD>(timeout_seconds * 1000));
}

bool write_report(HANDLE handle, const unsigned char* data, unsigned length, DWORD timeout_ms) {
  // The device needs this gap between reports while it programs its flash.
  pause_seconds(PAUSE_BEFORE_WRITE_SECONDS);
  if (length > REPORT_BUFFER_SIZE - 1) {
    progress_print("Attempted to load %i bytes into buffer sized %i.\n", static_cast<int>(length),
                   static_cast<int>(REPORT_BUFFER_SIZE));
    return false;
  }
  if (!write_event) {
    // Manual reset: the event stays signalled after completion, so a wait
    // that starts late still sees it.
    write_event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (!write_event) {
      progress_print("Unable to create event, why?\n");
      return false;
    }
  }
  ResetEvent(write_event);

  OVERLAPPED overlapped;
  std::memset(&overlapped, 0, sizeof overlapped);
  overlapped.hEvent = write_event;

  unsigned char report[REPORT_BUFFER_SIZE];
  report[0] = 0;  // report ID
  std::memcpy(report + 1, data, length);

  if (!WriteFile(handle, report, length + 1, nullptr, &overlapped)) {
    if (GetLastError() != ERROR_IO_PENDING) {
      std::puts("Non-ERROR_IO_PENDING");
      return false;
    }
    const DWORD waited = WaitForSingleObject(write_event, timeout_ms);
    if (waited == WAIT_TIMEOUT) {
      progress_print("Timed out writing to device.\n");
      abandon_write(handle, &overlapped);
      return false;
    }
    if (waited != WAIT_OBJECT_0) {
      progress_print("Not waiting.\n");
      abandon_write(handle, &overlapped);
      return false;
    }
  }

  DWORD transferred = 0;
  if (!GetOverlappedResult(handle, &overlapped, &transferred, FALSE)) {
    print_system_error();
    return false;
  }
  if (transferred == 0) {
    progress_print("Number of bytes transfered was less than or equal to zero\n");
    return false;
  }
  return true;
}

void print_system_error() {
  const DWORD code = GetLastError();
  char text[256] = "";
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code, 0, text, sizeof text, nullptr) == 0) {
    text[0] = '\0';
  }
  std::printf("err %ld: %s\n", static_cast<long>(code), text);
}
