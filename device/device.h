// The link to the device in programming mode: finding it, and writing reports to it.
#pragma once

#include <cstdint>

#include "win32.h"

// USB identity of the device in programming mode.
constexpr uint16_t DEVICE_VENDOR_ID = 0x16C0;
constexpr uint16_t DEVICE_PRODUCT_ID = 0x0478;

// One report: the report ID byte and at most 1,089 payload bytes.
constexpr unsigned REPORT_BUFFER_SIZE = 1090;

// The open device, or nullptr.
extern HANDLE device_handle;
// The event every write waits on; created by the first write, never closed.
extern HANDLE write_event;
// The handle of a write that was asked to cancel and may still be pending,
// or nullptr. Until it has finished, write_report starts no other write.
extern HANDLE write_abandoned_on;

// Closes any open device, then makes one attempt to find and open it.
bool device_open();
void device_close();

// Writes one payload as an output report; false when no device is open or
// the device did not take it in time.
bool device_send(const unsigned char* data, int length, double timeout_seconds);

// The first present HID interface with this identity, opened for overlapped
// writes, or nullptr.
HANDLE find_hid_device(uint16_t vendor_id, uint16_t product_id);

// Pauses 250 ms, then writes report ID 0 and the payload, waiting up to
// timeout_ms for the device to take it. Prints why when it fails. A write
// that times out, or whose wait fails, is cancelled and left pending: the
// call returns at once.
bool write_report(HANDLE handle, const unsigned char* data, unsigned length, DWORD timeout_ms);

// Prints the last Windows error code and its system text.
void print_system_error();
