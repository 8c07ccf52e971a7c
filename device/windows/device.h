// The device link on Windows: finding the device through SetupAPI and HID, and writing reports to it.
#pragma once

#include <cstdint>

#include "device_link.h"
#include "win32.h"

// The open device, or nullptr.
extern HANDLE device_handle;
// The event every write waits on; created by the first write, never closed.
extern HANDLE write_event;
// The handle of a write that was asked to cancel and may still be pending,
// or nullptr. Until it has finished, write_report starts no other write.
extern HANDLE write_abandoned_on;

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
