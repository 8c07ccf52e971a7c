// The one open device and the report writer.
#include "device.h"

#include <cstdio>
#include <cstring>

#include "console.h"

HANDLE device_handle = nullptr;
HANDLE write_event = nullptr;
HANDLE write_abandoned_on = nullptr;

namespace {

constexpr double PAUSE_BEFORE_WRITE_SECONDS = 0.25;

// The one write's OVERLAPPED and report. A write that timed out is only
// asked to cancel: the HID stack may finish it much later, or never (Wine's
// class driver does not pass the cancel on to the device at all), and until
// then it owns both. So they live here, not on the stack of a call that has
// long returned.
OVERLAPPED write_overlapped;
unsigned char write_buffer[REPORT_BUFFER_SIZE];

// Asks the platform to cancel the write in flight and leaves it to finish
// into the storage above whenever it does; write_report does not wait for it.
void abandon_write(HANDLE handle) {
  write_abandoned_on = handle;
  CancelIo(handle);
}

// Whether the storage is free: no write was abandoned, or the abandoned one
// has finished since.
bool abandoned_write_finished() {
  if (!write_abandoned_on) return true;
  DWORD ignored = 0;
  if (!GetOverlappedResult(write_abandoned_on, &write_overlapped, &ignored, FALSE) &&
      GetLastError() == ERROR_IO_INCOMPLETE) {
    return false;
  }
  write_abandoned_on = nullptr;
  return true;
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
  // The update flow stops at the first failed write, so this is only ever
  // met by a caller that goes on after one: starting a write now would hand
  // the platform storage that the abandoned write may still complete into.
  if (!abandoned_write_finished()) {
    progress_print("Previous write still pending.\n");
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

  std::memset(&write_overlapped, 0, sizeof write_overlapped);
  write_overlapped.hEvent = write_event;

  write_buffer[0] = 0;  // report ID
  std::memcpy(write_buffer + 1, data, length);

  if (!WriteFile(handle, write_buffer, length + 1, nullptr, &write_overlapped)) {
    if (GetLastError() != ERROR_IO_PENDING) {
      std::puts("Non-ERROR_IO_PENDING");
      return false;
    }
    const DWORD waited = WaitForSingleObject(write_event, timeout_ms);
    if (waited == WAIT_TIMEOUT) {
      progress_print("Timed out writing to device.\n");
      abandon_write(handle);
      return false;
    }
    if (waited != WAIT_OBJECT_0) {
      progress_print("Not waiting.\n");
      abandon_write(handle);
      return false;
    }
  }

  DWORD transferred = 0;
  if (!GetOverlappedResult(handle, &write_overlapped, &transferred, FALSE)) {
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
