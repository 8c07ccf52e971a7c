// The device link on Linux: finding the device among the kernel's hidraw nodes, and writing reports to it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "device_link.h"

// Where the kernel lists its hidraw nodes and where their device files are.
// Tests point them at a tree of their own.
extern const char* hidraw_class_dir;  // "/sys/class/hidraw"
extern const char* hidraw_dev_dir;    // "/dev"

// The open device's file descriptor, or -1.
extern int device_handle;

// A node of the wanted identity that was there but could not be opened for
// lack of permission.
struct hidraw_refusal {
  char path[256];  // empty when there was none
  int error;       // errno of the refused open
};

// The first hidraw node, in ascending number, whose HID identity is USB with
// this vendor and product, opened for reading and writing; -1 when none could
// be opened. A node that is busy or gone is skipped; the first one refused
// for lack of permission is recorded in refused.
int find_hid_device(uint16_t vendor_id, uint16_t product_id, hidraw_refusal* refused);

// "hidrawN" with N in decimal and nothing after it.
bool parse_hidraw_name(const char* name, unsigned* number);

// The numbers N of the hidrawN entries of the class directory, ascending.
std::vector<unsigned> hidraw_numbers();

// Whether the HID device behind hidrawN has this identity: the HID_ID line of
// its uevent, "HID_ID=BBBB:VVVVVVVV:PPPPPPPP" (bus, vendor, product in hex).
bool hidraw_has_identity(unsigned number, uint16_t vendor_id, uint16_t product_id);

// The name of the HID device behind hidrawN ("0003:16C0:0478.000A"), which
// the kernel makes anew each time a device is plugged in; false when gone.
bool hidraw_instance(unsigned number, char* instance, size_t size);

// From now on find_hid_device takes only hidrawN, and only while the HID
// device behind it is still instance: the one device of a run among several.
void hidraw_pin(unsigned number, const char* instance);

// Runs side by side, each in a process of its own, meet in one lock of
// the kernel's (hidraw's minors_rwsem): every write holds it shared until
// its device takes the report (or usbhid gives up after 5 s), every open and
// close of any hidraw node exclusively. While one device has stopped
// reading, an open or close elsewhere waits for that write, and every other
// device's next write waits behind it, past its block's timeout. So runs
// given held, a table of count flags in memory they share (one a run),
// mark their own (mine) while a write of theirs the kernel holds past its
// timeout has not returned, and open or close a node only while no flag is
// set. mine may be count (no flag of its own: it only waits). Without a
// table (the program alone) nothing waits.
void hidraw_share_held_writes(std::atomic<unsigned char>* held, size_t count, size_t mine);

// Before the process ends: waits (up to 10 s) for a write the kernel still
// holds, then closes the node as device_close() does, so that the end of
// the process does not close it while another run's write is held.
void hidraw_finish();

// Pauses 250 ms, then writes report ID 0 and the payload with one write(),
// waiting up to timeout_ms for the kernel to take it. Prints why when it
// fails. The kernel may hold a write to a device that stops taking reports
// far longer than the timeout (its own USB timeout is 5 s): such a write is
// left to finish in the background and the call returns at once.
bool write_report(int handle, const unsigned char* data, unsigned length, unsigned timeout_ms);

// Prints errno and its system text, as the Windows link prints its error code.
void print_system_error();
