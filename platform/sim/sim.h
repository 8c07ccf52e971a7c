// Control of the simulated Windows platform and device, for tests and the host program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32.h"

// The USB identity of the device in programming mode, and a device path of the
// shape Windows gives its HID interfaces.
constexpr uint16_t SIM_DEVICE_VENDOR_ID = 0x16C0;
constexpr uint16_t SIM_DEVICE_PRODUCT_ID = 0x0478;
constexpr int SIM_CODE_SPACE_SIZE = 262144;
extern const char* const SIM_DEVICE_PATH;

// One present HID interface and the faults it shows.
struct sim_interface {
  std::string path;
  uint16_t vendor_id = SIM_DEVICE_VENDOR_ID;
  uint16_t product_id = SIM_DEVICE_PRODUCT_ID;
  bool detail_fails = false;        // the detail query with a buffer fails
  bool detail_size_unknown = false;  // the sizing query fails without giving a size
  bool open_fails = false;          // CreateFileA is refused
  bool attributes_fail = false;     // HidD_GetAttributes fails
};

// How one WriteFile turns out.
enum class sim_write {
  completes,        // WriteFile completes at once
  pends,            // pends, then completes after delay_ms
  never_completes,  // pends until cancelled; the cancelled write completes when waited for
  refused,          // WriteFile fails at once with error (not ERROR_IO_PENDING)
  wait_fails,       // pends, and the wait on its event fails
  result_fails,     // pends, completes, and its result cannot be read: error, error_text
  zero_bytes,       // completes at once having transferred 0 bytes
};

struct sim_outcome {
  sim_write kind = sim_write::completes;
  DWORD delay_ms = 0;
  // CancelIo does not reach the device, as with Wine's HID class driver: the
  // write stays pending and finishes only as its kind says (pends: after
  // delay_ms, taken by the device; never_completes, wait_fails: never).
  // Otherwise a cancelled write completes as cancelled at once.
  bool cancel_ignored = false;
  // WriteFile itself takes this long before it returns pending, as Wine's
  // winebus does over hidraw: it writes to the kernel inside WriteFile, so a
  // device that stops taking reports holds WriteFile for the kernel's own
  // USB timeout. The write finishes then, as its kind says.
  DWORD blocks_ms = 0;
  DWORD error = 0;         // for refused and result_fails; 0 picks a typical code
  std::string error_text;  // system text for error; empty means the system has none
};

// Back to the start: no interfaces, every write completes at once, virtual
// clock at 0, empty log, a code space of 0xFF, nothing open.
void sim_reset();

void sim_add_interface(const sim_interface& interface_spec);
// Adds a healthy device of the wanted identity at SIM_DEVICE_PATH.
void sim_add_device();

// Outcome of the n-th WriteFile (from 1), and of every write not scripted.
void sim_script_write(int number, const sim_outcome& outcome);
void sim_script_all_writes(const sim_outcome& outcome);

// Further platform faults.
void sim_fail_device_list(bool fail);      // SetupDiGetClassDevsA gives INVALID_HANDLE_VALUE
void sim_fail_event_creation(bool fail);   // CreateEventA gives no event

// Real time makes Sleep and waits block for real; the virtual clock only counts.
void sim_set_real_time(bool real_time);
uint64_t sim_now_ms();

// The ordered log: "sleep MS", "wait MS", "write BYTES", "cancel", "close",
// and "wait-result" for GetOverlappedResult told to wait.
const std::vector<std::string>& sim_log();
std::string sim_log_text();  // one event a line

// What the program had shown when it began a pause or a wait: the bytes in
// the files behind its standard output and standard error (descriptors 1
// and 2), not what stdio still holds in its buffers. One for each "sleep",
// "wait" and "wait-result" of the log, in order; -1 for a descriptor that is
// not a regular file (a terminal or a pipe).
struct sim_output_mark {
  std::string event;  // as the log has it
  long long out = -1;
  long long err = -1;
};
const std::vector<sim_output_mark>& sim_output_marks();

// Every report handed to WriteFile, in order, and the path it went to.
struct sim_report {
  std::string path;
  std::vector<unsigned char> bytes;
};
const std::vector<sim_report>& sim_reports();

// Paths opened with CreateFileA, in order (also the refused ones).
const std::vector<std::string>& sim_opened_paths();

// The device's code space behind the first interface of the wanted identity:
// 0xFF where no accepted report wrote.
const std::vector<unsigned char>& sim_code_space();
int sim_reports_accepted();  // reports the device stored
int sim_reports_rejected();  // completed reports the device found malformed

int sim_open_handles();  // device handles and device lists not yet closed
int sim_events_created();

// Calls the program made against the rules of the API: wrong arguments,
// handles it does not own, a second write started while one is pending, a
// write left pending on an OVERLAPPED or buffer that does not outlive the
// call that started it (anything but static storage). Empty when the
// program used the platform correctly.
const std::vector<std::string>& sim_misuse();
