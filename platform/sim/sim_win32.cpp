// The simulated Windows platform: SetupAPI, HID, files, events and a device behind them.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include <sys/stat.h>

#include "sim.h"

// Answers the Windows calls from one in-memory state: the interfaces, the objects behind the
// handles, a clock and at most one write in flight. WriteFile picks an outcome by the number of
// the report and either finishes at once or leaves the write pending. A pending write is finished
// by time passing, by a cancel or by a wait for its result; only then does the device read the
// buffer and the caller's OVERLAPPED get its status. Calls that break the expected pattern are put
// on a list for tests to read instead of stopping the program. Nothing locks the state, so it
// serves a single thread.
const char* const SIM_DEVICE_PATH =
    "\\\\?\\hid#vid_16c0&pid_0478#7&1a2b3c4d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// The GNU linker's names for the end of the program's code and of its bss.
extern "C" char _etext, _end;  // NOLINT(bugprone-reserved-identifier)

namespace {

constexpr GUID HID_GUID = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
// These go into OVERLAPPED.Internal, from which GetOverlappedResult later decides between success,
// cancellation and failure.
constexpr ULONG_PTR STATUS_SUCCESS = 0;
constexpr ULONG_PTR STATUS_PENDING = 0x103;
constexpr ULONG_PTR STATUS_CANCELLED = 0xC0000120;
constexpr ULONG_PTR STATUS_UNSUCCESSFUL = 0xC0000001;
// One leading byte, the header and one block: 1 + 64 + 1024 = 1089.
constexpr size_t REPORT_SIZE = 1089;
constexpr size_t BLOCK = 1024;
constexpr size_t HEADER = 64;

enum class kind { device_list, file, event };

// What a handle stands for. The type decides which of the other fields mean anything.
struct object {
  kind type = kind::file;
  size_t interface_index = 0;       // file: which interface it is open on
  std::vector<sim_interface> list;  // device_list: the snapshot it enumerates
  bool signalled = false;           // event
};

// The one write in flight, if any. The device reads the caller's buffer
// when it takes the report, as a real one does, not when WriteFile is called.
struct pending_write {
  bool active = false;
  HANDLE file = nullptr;
  // Both this and the buffer belong to the caller and are not copied, so they must stay valid
  // until active is false again.
  OVERLAPPED* overlapped = nullptr;
  const unsigned char* buffer = nullptr;
  size_t length = 0;
  size_t interface_index = 0;
  sim_outcome outcome;
  // Clock time in milliseconds; it counts only for the kinds that finishes_by_itself accepts.
  uint64_t completes_at = 0;
  // Stays set without finishing the write when the outcome ignores cancels.
  bool cancelled = false;
};

struct state {
  std::vector<sim_interface> interfaces;
  // Keyed by the number of the write, counted from 1; writes without an entry use all_writes.
  std::map<int, sim_outcome> scripted;
  // Keyed by error code and not by write, so two scripted outcomes with the same code share the
  // text set last.
  std::map<DWORD, std::string> error_texts;
  sim_outcome all_writes;
  bool fail_device_list = false;
  bool fail_event_creation = false;
  bool real_time = false;
  uint64_t now_ms = 0;
  std::vector<std::string> log;
  std::vector<sim_output_mark> output_marks;
  std::vector<sim_report> reports;
  std::vector<std::string> opened;
  std::vector<unsigned char> code_space;
  int accepted = 0;
  int rejected = 0;
  int events_created = 0;
  std::vector<std::string> misuse;
  std::map<uintptr_t, object> objects;
  // Handles are numbers, not addresses. They are not reused until a reset, so a closed handle is
  // recognised as such instead of finding a newer object.
  uintptr_t next_handle = 0x100;
  pending_write pending;
  // Set by failing calls; a call that succeeds leaves the old code in place.
  DWORD last_error = 0;
};

// Created on first use, so it exists whichever function is called first.
state& sim() {
  static state s;
  return s;
}

void set_error(DWORD code) { sim().last_error = code; }

void misuse(const std::string& what) { sim().misuse.push_back(what); }

void record(const std::string& event) { sim().log.push_back(event); }

void record(const char* what, uint64_t value) { record(std::string(what) + " " + std::to_string(value)); }

// Bytes in the file behind a descriptor: what has left stdio's buffers for it.
long long bytes_in(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return static_cast<long long>(info.st_size);
}

// A pause or a wait begins: logs it, with what the user has been shown so far.
void record_wait(const std::string& event) {
  record(event);
  // Added together with the log entry, which keeps the marks in step with the waits in the log.
  sim().output_marks.push_back({event, bytes_in(1), bytes_in(2)});
}

// The clock moves by exactly the time asked for, also in real time, where the actual sleep may
// take longer.
void pass_time(uint64_t ms) {
  sim().now_ms += ms;
  if (sim().real_time) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void complete_pending();

// Whether the write in flight finishes without anybody waiting for it, and
// so has a time at which it does.
bool finishes_by_itself(const pending_write& p) {
  return p.active && (p.outcome.kind == sim_write::pends || p.outcome.kind == sim_write::result_fails);
}

// Time passes; a write in flight that is due meanwhile finishes at its time.
void advance(uint64_t ms) {
  // The end is fixed first because the write splits the time in two. At time 100 with a write due
  // at 130, advance(50) passes 30, finishes the write, then passes the remaining 20.
  const uint64_t until = sim().now_ms + ms;
  const pending_write& p = sim().pending;
  if (finishes_by_itself(p) && p.completes_at <= until) {
    // The times are unsigned, so subtracting is valid only while the due time still lies ahead.
    if (p.completes_at > sim().now_ms) pass_time(p.completes_at - sim().now_ms);
    complete_pending();
  }
  pass_time(until - sim().now_ms);
}

HANDLE add_object(object o) {
  const uintptr_t id = sim().next_handle;
  sim().next_handle += 4;
  sim().objects.emplace(id, std::move(o));
  return reinterpret_cast<HANDLE>(id);
}

// Null for an unknown handle and for one of another type. The pointer stays good while other
// objects are added, and until this one is erased.
object* find(HANDLE h, kind type) {
  auto it = sim().objects.find(reinterpret_cast<uintptr_t>(h));
  if (it == sim().objects.end() || it->second.type != type) return nullptr;
  return &it->second;
}

bool same_guid(const GUID* a, const GUID& b) { return a && std::memcmp(a, &b, sizeof b) == 0; }

bool has_device_identity(const sim_interface& i) {
  return i.vendor_id == SIM_DEVICE_VENDOR_ID && i.product_id == SIM_DEVICE_PRODUCT_ID;
}

// The first interface with the identity is the device, even if others share it. With none the
// result is the list size, which matches no interface.
size_t device_interface_index() {
  for (size_t i = 0; i < sim().interfaces.size(); ++i) {
    if (has_device_identity(sim().interfaces[i])) return i;
  }
  return sim().interfaces.size();
}

// What the device does with a report that reached it.
void device_takes(size_t interface_index, const unsigned char* r, size_t length) {
  // A report to another interface counts neither as accepted nor as rejected.
  if (interface_index != device_interface_index()) return;  // not our device
  // The length is checked first, since everything after it reads at fixed positions in the report.
  bool well_formed = length == REPORT_SIZE && r[0] == 0;
  size_t address = 0;
  if (well_formed) {
    // The address has its low byte first: 00 04 02 gives 0x020400, which is 132096 or block 129.
    // The highest address that passes the next check is 261120, the last whole block of 262144.
    address = r[1] | (r[2] << 8) | (static_cast<size_t>(r[3]) << 16);
    well_formed = address % BLOCK == 0 && address + BLOCK <= SIM_CODE_SPACE_SIZE;
    // The address takes the first three bytes of the header; the other 61 must be zero.
    for (size_t i = 4; well_formed && i < 1 + HEADER; ++i) well_formed = r[i] == 0;
  }
  if (!well_formed) {
    ++sim().rejected;
    return;
  }
  std::memcpy(sim().code_space.data() + address, r + 1 + HEADER, BLOCK);
  ++sim().accepted;
}

void signal_event(HANDLE event) {
  // An event that has been closed meanwhile is simply not found, and nothing is signalled.
  if (object* e = find(event, kind::event)) e->signalled = true;
}

// Finishes the write in flight: the device takes it (unless cancelled or
// failing), and the result goes into the caller's OVERLAPPED.
void complete_pending() {
  pending_write& p = sim().pending;
  ULONG_PTR status = STATUS_SUCCESS;
  ULONG_PTR transferred = p.length;
  // A cancel that reached the write wins over its scripted kind. One that was ignored falls
  // through, and the write ends as its kind says.
  if (p.cancelled && !p.outcome.cancel_ignored) {
    status = STATUS_CANCELLED;
    transferred = 0;
  } else if (p.outcome.kind == sim_write::result_fails) {
    status = STATUS_UNSUCCESSFUL;
    transferred = 0;
  } else {
    // The length still counts as transferred when the device finds the report malformed: that
    // shows only in the rejected count, not in the result of the write.
    device_takes(p.interface_index, p.buffer, p.length);
  }
  p.overlapped->Internal = status;
  p.overlapped->InternalHigh = transferred;
  signal_event(p.overlapped->hEvent);
  // The other fields stay, because GetOverlappedResult still needs the outcome to choose an error
  // code.
  p.active = false;
}

// Static storage of the program (its .data and .bss) outlives every call;
// the stack and the heap may not.
bool outlives_calls(const void* storage, size_t size) {
  const char* p = static_cast<const char*>(storage);
  // The end may equal _end, which marks the first byte after the bss.
  return p >= &_etext && p + size <= &_end;
}

// Any call other than those that wait for the write in flight means the
// caller has moved on. A write still pending then may complete much later,
// or never, into its OVERLAPPED and buffer: fine where they are static, a
// fault where they are on the stack of a call that returns.
void caller_moved_on(const char* call) {
  pending_write& p = sim().pending;
  if (!p.active) return;
  // Both have to be static: the device reads from the one and the result is written to the other.
  if (outlives_calls(p.overlapped, sizeof *p.overlapped) && outlives_calls(p.buffer, p.length)) return;
  // Either branch below leaves no write active, so an abandoned write is reported only once.
  misuse(std::string(call) + " while a write was still pending on an OVERLAPPED or buffer that does not outlive "
         "the call that started it");
#if defined(__SANITIZE_ADDRESS__)
  // Windows would complete it into the dead frame: let AddressSanitizer see that.
  complete_pending();
#else
  // Without AddressSanitizer that would scribble over live frames of the
  // caller; the fault is on record, the write is dropped.
  p.active = false;
#endif
}

// Used both when a text is filed and when the error is raised, so FormatMessageA finds the text
// under the same code.
DWORD typical_error(const sim_outcome& o) {
  if (o.error != 0) return o.error;
  return o.kind == sim_write::refused ? ERROR_DEVICE_NOT_CONNECTED : ERROR_GEN_FAILURE;
}

}  // namespace

// ---- control -------------------------------------------------------------

void sim_reset() {
  // Clears everything, including real time, so settings have to be made after the reset. Handle
  // numbers start over as well, and a handle kept from before could then match a new object.
  state& s = sim();
  s = state();
  s.code_space.assign(SIM_CODE_SPACE_SIZE, 0xFF);
}

void sim_add_interface(const sim_interface& interface_spec) { sim().interfaces.push_back(interface_spec); }

void sim_add_device() {
  sim_interface device;
  device.path = SIM_DEVICE_PATH;
  sim_add_interface(device);
}

void sim_script_write(int number, const sim_outcome& outcome) {
  sim().scripted[number] = outcome;
  if (!outcome.error_text.empty()) sim().error_texts[typical_error(outcome)] = outcome.error_text;
}

void sim_script_all_writes(const sim_outcome& outcome) {
  sim().all_writes = outcome;
  if (!outcome.error_text.empty()) sim().error_texts[typical_error(outcome)] = outcome.error_text;
}
void sim_fail_device_list(bool fail) { sim().fail_device_list = fail; }
void sim_fail_event_creation(bool fail) { sim().fail_event_creation = fail; }
void sim_set_real_time(bool real_time) { sim().real_time = real_time; }
uint64_t sim_now_ms() { return sim().now_ms; }
const std::vector<std::string>& sim_log() { return sim().log; }
const std::vector<sim_output_mark>& sim_output_marks() { return sim().output_marks; }

std::string sim_log_text() {
  std::string text;
  for (const std::string& line : sim().log) text += line + "\n";
  return text;
}

const std::vector<sim_report>& sim_reports() { return sim().reports; }
const std::vector<std::string>& sim_opened_paths() { return sim().opened; }
const std::vector<unsigned char>& sim_code_space() {
  // Lets a caller have the full size even when no reset has run yet.
  if (sim().code_space.empty()) sim().code_space.assign(SIM_CODE_SPACE_SIZE, 0xFF);
  return sim().code_space;
}
int sim_reports_accepted() { return sim().accepted; }
int sim_reports_rejected() { return sim().rejected; }
int sim_events_created() { return sim().events_created; }

int sim_open_handles() {
  int n = 0;
  for (const auto& entry : sim().objects) n += entry.second.type != kind::event;
  return n;
}

// Not a pure query: a write still pending on storage that does not outlive its call is ended here
// and reported.
const std::vector<std::string>& sim_misuse() {
  caller_moved_on("returned");  // a write still pending now is one the caller abandoned
  return sim().misuse;
}

// ---- HID -------------------------------------------------------------------

void HidD_GetHidGuid(GUID* hid_guid) { *hid_guid = HID_GUID; }

BOOLEAN HidD_GetAttributes(HANDLE device, HIDD_ATTRIBUTES* attributes) {
  caller_moved_on("HidD_GetAttributes");
  const object* file = find(device, kind::file);
  if (!file) {
    misuse("HidD_GetAttributes on a handle that is not an open device");
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A wrong size is noted, but the call still goes on and fills in the attributes.
  if (attributes->Size != sizeof(HIDD_ATTRIBUTES)) misuse("HidD_GetAttributes: Size not set");
  // The index stays valid because interfaces are only ever added between resets.
  const sim_interface& i = sim().interfaces[file->interface_index];
  if (i.attributes_fail) {
    set_error(ERROR_GEN_FAILURE);
    return FALSE;
  }
  attributes->VendorID = i.vendor_id;
  attributes->ProductID = i.product_id;
  attributes->VersionNumber = 0x0100;
  return TRUE;
}

// ---- SetupAPI ----------------------------------------------------------------

HDEVINFO SetupDiGetClassDevsA(const GUID* class_guid, const char* enumerator, HWND parent, DWORD flags) {
  caller_moved_on("SetupDiGetClassDevsA");
  // Wrong arguments are put on record, yet the caller still gets its list.
  if (!same_guid(class_guid, HID_GUID) || enumerator || parent ||
      flags != (DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
    misuse("SetupDiGetClassDevsA: not the present HID interfaces");
  }
  if (sim().fail_device_list) {
    set_error(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  object list;
  list.type = kind::device_list;
  // A copy, so interfaces added later do not show up in a list that is already open.
  list.list = sim().interfaces;
  return add_object(std::move(list));
}

BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device, const GUID* class_guid, DWORD index,
                                 SP_DEVICE_INTERFACE_DATA* interface_data) {
  const object* list = find(set, kind::device_list);
  if (!list || device || !same_guid(class_guid, HID_GUID) ||
      interface_data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
    misuse("SetupDiEnumDeviceInterfaces: bad arguments");
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // This is how a caller's enumeration loop learns that it has reached the end.
  if (index >= list->list.size()) {
    set_error(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  interface_data->InterfaceClassGuid = HID_GUID;
  interface_data->Flags = 1;
  // Carries the position to the detail call, shifted by one so that 0 means the structure was
  // never filled: 1 stands for list entry 0.
  interface_data->Reserved = index + 1;
  return TRUE;
}

BOOL SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface_data,
                                      SP_DEVICE_INTERFACE_DETAIL_DATA_A* detail, DWORD detail_size,
                                      DWORD* required_size, SP_DEVINFO_DATA* device) {
  const object* list = find(set, kind::device_list);
  if (!list || !interface_data || interface_data->Reserved == 0 ||
      interface_data->Reserved > list->list.size() || device) {
    misuse("SetupDiGetDeviceInterfaceDetailA: bad arguments");
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const sim_interface& i = list->list[interface_data->Reserved - 1];
  // The fixed part up to the path, the path itself and its terminating zero.
  const DWORD needed = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) +
                                          i.path.size() + 1);
  if (!detail) {
    if (detail_size != 0) misuse("SetupDiGetDeviceInterfaceDetailA: size without a buffer");
    if (i.detail_size_unknown) {
      set_error(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // A sizing query returns FALSE even when it works; the insufficient buffer error is what tells
    // the caller that the size is valid.
    if (required_size) *required_size = needed;
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    misuse("SetupDiGetDeviceInterfaceDetailA: cbSize is not the size of the fixed part");
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (detail_size < needed) {
    if (required_size) *required_size = needed;
    set_error(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // Checked only after the sizes, so the sizing query works and the fault appears in the second
  // call.
  if (i.detail_fails) {
    set_error(ERROR_GEN_FAILURE);
    return FALSE;
  }
  std::memcpy(detail->DevicePath, i.path.c_str(), i.path.size() + 1);
  if (required_size) *required_size = needed;
  return TRUE;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  // Device lists end here only; CloseHandle refuses them.
  if (!find(set, kind::device_list)) {
    misuse("SetupDiDestroyDeviceInfoList: not a device list");
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  sim().objects.erase(reinterpret_cast<uintptr_t>(set));
  return TRUE;
}

// ---- files, events, waits -------------------------------------------------

HANDLE CreateFileA(const char* path, DWORD access, DWORD share_mode, SECURITY_ATTRIBUTES* security,
                   DWORD creation, DWORD flags, HANDLE template_file) {
  caller_moved_on("CreateFileA");
  // Noted before any check, so refused opens are listed too, and a null path as an empty string.
  sim().opened.emplace_back(path ? path : "");
  if (access != (GENERIC_READ | GENERIC_WRITE) || share_mode != (FILE_SHARE_READ | FILE_SHARE_WRITE) ||
      security || creation != OPEN_EXISTING || flags != FILE_FLAG_OVERLAPPED || template_file) {
    misuse("CreateFileA: not an overlapped read/write open of an existing device");
  }
  for (size_t i = 0; path && i < sim().interfaces.size(); ++i) {
    // Paths are compared exactly, and the first match decides, even if its open is refused.
    if (sim().interfaces[i].path != path) continue;
    if (sim().interfaces[i].open_fails) {
      set_error(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    object file;
    file.interface_index = i;
    return add_object(std::move(file));
  }
  set_error(ERROR_FILE_NOT_FOUND);
  return INVALID_HANDLE_VALUE;
}

HANDLE CreateEventA(SECURITY_ATTRIBUTES* security, BOOL manual_reset, BOOL initial_state, const char* name) {
  caller_moved_on("CreateEventA");
  if (security || !manual_reset || !initial_state || name) {
    misuse("CreateEventA: not an unnamed manual-reset event created signalled");
  }
  if (sim().fail_event_creation) {
    set_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  ++sim().events_created;
  object event;
  event.type = kind::event;
  event.signalled = initial_state != FALSE;
  return add_object(std::move(event));
}

BOOL ResetEvent(HANDLE event) {
  caller_moved_on("ResetEvent");
  object* e = find(event, kind::event);
  if (!e) {
    misuse("ResetEvent: not an event");
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  e->signalled = false;
  return TRUE;
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* written, OVERLAPPED* overlapped) {
  caller_moved_on("WriteFile");
  // Logged before the arguments are checked. A call with bad arguments thus appears in the log but
  // not among the reports, and uses up no write number.
  record("write", length);
  const object* f = find(file, kind::file);
  if (!f || !overlapped || !find(overlapped->hEvent, kind::event)) {
    misuse("WriteFile: needs an open device and an OVERLAPPED with an event");
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A write on static storage passes caller_moved_on untouched and can still be in flight here.
  if (sim().pending.active) {
    misuse("WriteFile while an earlier write is still pending");
    sim().pending.active = false;  // the model keeps one write in flight
  }
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  // This is the content at the time of the call, whereas the code space gets what the buffer holds
  // on completion. Refused writes are listed and numbered as well.
  sim().reports.push_back({sim().interfaces[f->interface_index].path, {bytes, bytes + length}});
  const int number = static_cast<int>(sim().reports.size());
  const auto scripted = sim().scripted.find(number);
  const sim_outcome outcome = scripted != sim().scripted.end() ? scripted->second : sim().all_writes;

  // Leaves before the OVERLAPPED, its event and the pending write are touched.
  if (outcome.kind == sim_write::refused) {
    set_error(typical_error(outcome));
    return FALSE;
  }
  pending_write& p = sim().pending;
  // Starts from a fresh record so that a cancel of the previous write does not carry over.
  p = pending_write();
  p.active = true;
  p.file = file;
  p.overlapped = overlapped;
  p.interface_index = f->interface_index;
  p.buffer = bytes;
  p.length = length;
  p.outcome = outcome;
  overlapped->Internal = STATUS_PENDING;
  overlapped->InternalHigh = 0;
  // Otherwise a wait would return at once on a signal left from creation or from an earlier write.
  if (object* e = find(overlapped->hEvent, kind::event)) e->signalled = false;

  if (outcome.kind == sim_write::completes || outcome.kind == sim_write::zero_bytes) {
    complete_pending();
    // The device has already handled the report by now; only the count given to the caller becomes
    // 0.
    if (outcome.kind == sim_write::zero_bytes) overlapped->InternalHigh = 0;
    if (written) *written = static_cast<DWORD>(overlapped->InternalHigh);
    return TRUE;
  }
  // At time 100, a pending write with a delay of 20 that blocks for 5 is due at 125. The delay
  // counts for that kind only.
  p.completes_at = sim().now_ms + (outcome.kind == sim_write::pends ? outcome.delay_ms : 0) + outcome.blocks_ms;
  // With no delay the write already finishes in here. The call reports it as pending all the same,
  // and the next wait finds the event signalled.
  if (outcome.blocks_ms) advance(outcome.blocks_ms);
  set_error(ERROR_IO_PENDING);
  return FALSE;
}

DWORD WaitForSingleObject(HANDLE object_handle, DWORD timeout_ms) {
  record_wait("wait " + std::to_string(timeout_ms));
  object* e = find(object_handle, kind::event);
  if (!e) {
    misuse("WaitForSingleObject: not an event");
    set_error(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  const pending_write& p = sim().pending;
  const bool ours = p.active && p.overlapped->hEvent == object_handle;
  // Comes before the look at the event, so the wait fails as scripted whatever state the event is
  // in.
  if (ours && p.outcome.kind == sim_write::wait_fails) {
    set_error(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (e->signalled) return WAIT_OBJECT_0;
  // Until the write finishes and sets the event, if it does in time.
  const bool finishes_in_time = ours && finishes_by_itself(p) && p.completes_at <= sim().now_ms + timeout_ms;
  // At time 100 with a write due at 130, a timeout of 50 passes only 30 and succeeds, while a
  // timeout of 20 passes in full and times out. The decision is made beforehand because finishing
  // the write changes the record it rests on.
  advance(finishes_in_time ? p.completes_at - sim().now_ms : timeout_ms);
  return finishes_in_time ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL GetOverlappedResult(HANDLE file, OVERLAPPED* overlapped, DWORD* transferred, BOOL wait) {
  if (!find(file, kind::file) || !overlapped) {
    misuse("GetOverlappedResult: bad arguments");
    set_error(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  pending_write& p = sim().pending;
  if (wait) record_wait("wait-result");
  if (p.active && p.overlapped == overlapped) {
    if (!wait) {
      set_error(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (finishes_by_itself(p)) {
      if (p.completes_at > sim().now_ms) advance(p.completes_at - sim().now_ms);
    } else {
      misuse("GetOverlappedResult waits forever on a write that never completes");
    }
    // Covers a write that is due right now, and one that would never finish: the latter is on
    // record as misuse and ended here, so that the program does not hang.
    if (p.active) complete_pending();
  }
  // Read from the caller's structure, so the result can still be fetched after the write has left
  // the pending record.
  const ULONG_PTR status = overlapped->Internal;
  if (transferred) *transferred = static_cast<DWORD>(overlapped->InternalHigh);
  if (status == STATUS_SUCCESS) return TRUE;
  if (status == STATUS_CANCELLED) {
    set_error(ERROR_OPERATION_ABORTED);
  } else {
    set_error(typical_error(p.outcome));
  }
  return FALSE;
}

BOOL CancelIo(HANDLE file) {
  record("cancel");
  if (!find(file, kind::file)) {
    misuse("CancelIo: not an open device");
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  pending_write& p = sim().pending;
  if (p.active && p.file == file) {
    p.cancelled = true;
    // A cancel that takes effect finishes the write at once and signals its event. An ignored one
    // leaves it in flight, and the caller gets TRUE either way.
    if (!p.outcome.cancel_ignored) complete_pending();
  }
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  caller_moved_on("CloseHandle");
  record("close");
  auto it = sim().objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == sim().objects.end() || it->second.type == kind::device_list) {
    misuse("CloseHandle: not an open handle");
    set_error(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Closing a device does not cancel its write: one on static storage stays in flight.
  sim().objects.erase(it);
  return TRUE;
}

DWORD GetLastError() { return sim().last_error; }

DWORD FormatMessageA(DWORD flags, const void* source, DWORD message_id, DWORD language_id, char* buffer,
                     DWORD size, va_list* arguments) {
  if (flags != FORMAT_MESSAGE_FROM_SYSTEM || source || language_id != 0 || arguments || size == 0) {
    misuse("FormatMessageA: not a plain system message lookup");
  }
  const auto known = sim().error_texts.find(message_id);
  const std::string text = known != sim().error_texts.end() ? known->second : std::string();
  // The terminating zero must fit too, so a text of 3 characters needs a size of 4, while the
  // value returned is 3.
  if (text.empty() || text.size() + 1 > size) {
    set_error(ERROR_INSUFFICIENT_BUFFER);  // the system has no text for it, or it does not fit
    return 0;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

void Sleep(DWORD ms) {
  caller_moved_on("Sleep");
  record_wait("sleep " + std::to_string(ms));
  // A write still in flight on static storage can finish during the sleep, at its own due time.
  advance(ms);
}
