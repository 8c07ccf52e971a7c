// What the update flow asks of the device link, on every platform.
#pragma once

#include <cstdint>

// USB identity of the device in programming mode.
constexpr uint16_t DEVICE_VENDOR_ID = 0x16C0;
constexpr uint16_t DEVICE_PRODUCT_ID = 0x0478;

// One report: the report ID byte and at most 1,089 payload bytes.
constexpr unsigned REPORT_BUFFER_SIZE = 1090;

// Closes any open device, then makes one attempt to find and open it.
bool device_open();
void device_close();

// Writes one payload as an output report; false when no device is open or
// the device did not take it in time.
bool device_send(const unsigned char* data, int length, double timeout_seconds);
