// zrmhid.sys: a HID minidriver that presents a virtual ZRM device to Wine's own HID class driver.
//
// The Wine tests on Wine's own HID stack load it into winedevice.exe (see
// README.md in this folder). Each device instance reads from its registry
// key (Device Parameters, written by install_device.exe) the identity it
// reports and a folder of the test's. There it appends every output report
// it gets to reports.bin (report ID byte, then the report, byte for byte)
// and a line per event to log.txt; before each report it reads
// behaviour.txt, the test's script of what to do with which report:
//
//   run TOKEN            a new token starts a new run: report numbers count from 1 again
//   N take               complete report N at once (what every report not named gets)
//   N delay MS           complete it after MS ms
//   N hold MS cancelled  keep it MS ms, then complete it as cancelled
//   N hold MS error      keep it MS ms, then complete it with a device error
//   N remove MS          keep it until the device is removed, at most MS ms: the driver makes
//                        the file unplug-now, and the test's unplugger removes the device then
//
// A removal ends every hold at once, with the write completed as not
// connected. Every hold is bounded by MAX_HOLD_MS, so no run can hang on it.
//
// The held write is completed inside the surprise removal itself, as a
// USB host controller fails the transfers of a device that left the bus
// before PnP hears of it. Left to the worker thread, the completion raced
// the PnP manager: Wine sends the surprise removal to the whole device tree
// and then the removal, children first, and when the HID device object of
// the class driver is deleted while a write on it is still pending, Wine's
// server ends that write with STATUS_FILE_DELETED, which the program sees
// as "err 5: Access denied." instead of 1167.
//
// Written for Wine's class driver: no hidport.h ships with MinGW-w64 and the
// IOCTL_HID_* values in its ddk/hidclass.h are not the real ones, so the
// minidriver interface is declared here.

// MinGW-w64's wdm.h defines two interlocked helpers again that intrin.h
// already has, which C++ refuses: its copies get other names.
#include <intrin.h>
#define InterlockedBitTestAndSet wdm_InterlockedBitTestAndSet
#define InterlockedBitTestAndReset wdm_InterlockedBitTestAndReset
#include <ddk/wdm.h>
#undef InterlockedBitTestAndSet
#undef InterlockedBitTestAndReset

// The minidriver interface of hidclass.sys.
constexpr ULONG HID_REVISION = 1;

struct HidMinidriverRegistration {
  ULONG Revision;
  DRIVER_OBJECT* DriverObject;
  UNICODE_STRING* RegistryPath;
  ULONG DeviceExtensionSize;
  BOOLEAN DevicesArePolled;
  UCHAR Reserved[3];
};

// The class driver's extension of each device object it makes for us.
struct HidDeviceExtension {
  DEVICE_OBJECT* PhysicalDeviceObject;
  DEVICE_OBJECT* NextDeviceObject;
  void* MiniDeviceExtension;
};

struct HidXferPacket {
  UCHAR* reportBuffer;
  ULONG reportBufferLen;
  UCHAR reportId;
};

#pragma pack(push, 1)
struct HidDescriptor {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdHID;
  UCHAR bCountry;
  UCHAR bNumDescriptors;
  UCHAR bReportType;
  USHORT wReportLength;
};
#pragma pack(pop)

struct HidDeviceAttributes {
  ULONG Size;
  USHORT VendorID;
  USHORT ProductID;
  USHORT VersionNumber;
  USHORT Reserved[11];
};

// Internal device controls: FILE_DEVICE_KEYBOARD, METHOD_NEITHER, any access.
constexpr ULONG hid_ctl_code(ULONG id) { return (0x0b << 16) | (id << 2) | 3; }
constexpr ULONG IOCTL_HID_GET_DEVICE_DESCRIPTOR = hid_ctl_code(0);
constexpr ULONG IOCTL_HID_GET_REPORT_DESCRIPTOR = hid_ctl_code(1);
constexpr ULONG IOCTL_HID_READ_REPORT = hid_ctl_code(2);
constexpr ULONG IOCTL_HID_WRITE_REPORT = hid_ctl_code(3);
constexpr ULONG IOCTL_HID_GET_STRING = hid_ctl_code(4);
constexpr ULONG IOCTL_HID_GET_DEVICE_ATTRIBUTES = hid_ctl_code(9);

extern "C" NTSTATUS NTAPI HidRegisterMinidriver(HidMinidriverRegistration* registration);
// In ntifs.h, which does not build beside wdm.h.
extern "C" NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable, LARGE_INTEGER* timeout);

namespace {

// One output report of 1,088 data bytes without a report ID on a vendor
// usage page: the class driver then expects writes of 1,089 bytes, the first
// one the report ID 0, as the device in programming mode does.
const UCHAR REPORT_DESCRIPTOR[] = {
    0x06, 0x00, 0xff,  // Usage Page (vendor defined 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xa1, 0x01,        // Collection (Application)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xff, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x96, 0x40, 0x04,  //   Report Count (1088)
    0x09, 0x01,        //   Usage (1)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xc0,              // End Collection
};

constexpr LONG MAX_HOLD_MS = 30000;
constexpr ULONG FOLDER_CHARS = 400;
constexpr ULONG BEHAVIOUR_BYTES = 4096;

enum class Action { take, delay, hold_cancelled, hold_error, remove };

struct Rule {
  Action action;
  LONG ms;
};

// Our part of each device object's extension.
struct Device {
  DEVICE_OBJECT* next;
  DEVICE_OBJECT* pdo;
  USHORT vendor_id;
  USHORT product_id;
  WCHAR folder[FOLDER_CHARS];  // NT path, no trailing backslash
  // The write held by the worker thread and what to do with it. Writes come
  // one at a time: the class driver waits for each before it sends the next.
  // Whoever takes it from here (the worker, or the surprise removal)
  // completes it.
  IRP* volatile held_write;
  ULONG held_number;
  Rule held_rule;
  KEVENT work;       // a held write is there, or the worker is to end
  KEVENT removed;    // the device is gone: every hold ends
  HANDLE worker;
  volatile LONG stopping;
  IRP* volatile pending_read;  // the class driver's read, never filled
  volatile LONG gone;
  ULONG report_number;
  char run[64];
  char behaviour[BEHAVIOUR_BYTES];  // the last behaviour.txt read
};

Device* device_of(DEVICE_OBJECT* fdo) {
  return static_cast<Device*>(static_cast<HidDeviceExtension*>(fdo->DeviceExtension)->MiniDeviceExtension);
}

// ---- small string helpers (no C runtime in a driver) ----

ULONG wide_length(const WCHAR* s) {
  ULONG n = 0;
  while (s[n]) ++n;
  return n;
}

// Appends the decimal digits of VALUE to TEXT at *AT (within SIZE).
void append_number(char* text, ULONG size, ULONG* at, ULONG value) {
  char digits[12];
  ULONG n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value && n < sizeof digits);
  while (n && *at + 1 < size) text[(*at)++] = digits[--n];
}

void append_text(char* text, ULONG size, ULONG* at, const char* s) {
  while (*s && *at + 1 < size) text[(*at)++] = *s++;
}

// ---- files in the test's folder ----

// Opens FOLDER\NAME: for reading, or for appending (made when missing).
HANDLE open_in_folder(const Device* dev, const WCHAR* name, bool append) {
  WCHAR path[FOLDER_CHARS + 32];
  ULONG n = 0;
  for (const WCHAR* s = dev->folder; *s && n < FOLDER_CHARS; ++s) path[n++] = *s;
  path[n++] = L'\\';
  for (const WCHAR* s = name; *s; ++s) path[n++] = *s;
  path[n] = 0;
  UNICODE_STRING unicode;
  unicode.Buffer = path;
  unicode.Length = static_cast<USHORT>(n * sizeof(WCHAR));
  unicode.MaximumLength = static_cast<USHORT>(unicode.Length + sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &unicode, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
  IO_STATUS_BLOCK io;
  HANDLE file = nullptr;
  NTSTATUS status = ZwCreateFile(&file, append ? (FILE_APPEND_DATA | SYNCHRONIZE) : (GENERIC_READ | SYNCHRONIZE),
                                 &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 append ? FILE_OPEN_IF : FILE_OPEN, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  return NT_SUCCESS(status) ? file : nullptr;
}

void append_to(const Device* dev, const WCHAR* name, const void* data, ULONG length) {
  HANDLE file = open_in_folder(dev, name, true);
  if (!file) return;
  IO_STATUS_BLOCK io;
  ZwWriteFile(file, nullptr, nullptr, nullptr, &io, const_cast<void*>(data), length, nullptr, nullptr);
  ZwClose(file);
}

// One line of log.txt: "report N " and WHAT, or WHAT alone when N is 0.
void log_line(const Device* dev, ULONG number, const char* what, LONG ms = -1) {
  char line[128];
  ULONG at = 0;
  if (number) {
    append_text(line, sizeof line, &at, "report ");
    append_number(line, sizeof line, &at, number);
    append_text(line, sizeof line, &at, " ");
  }
  append_text(line, sizeof line, &at, what);
  if (ms >= 0) {
    append_text(line, sizeof line, &at, " ");
    append_number(line, sizeof line, &at, static_cast<ULONG>(ms));
    append_text(line, sizeof line, &at, " ms");
  }
  line[at++] = '\n';
  append_to(dev, L"log.txt", line, at);
}

// ---- the test's script ----

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next word of the line at *P (up to the line's end): its start and length.
ULONG next_word(const char** p, const char* end, const char** word) {
  while (*p < end && is_space(**p)) ++*p;
  *word = *p;
  while (*p < end && **p != '\n' && !is_space(**p)) ++*p;
  return static_cast<ULONG>(*p - *word);
}

bool word_is(const char* word, ULONG length, const char* expected) {
  ULONG i = 0;
  for (; i < length; ++i)
    if (expected[i] != word[i]) return false;
  return expected[i] == 0;
}

bool parse_number(const char* word, ULONG length, ULONG* value) {
  if (length == 0 || length > 9) return false;
  *value = 0;
  for (ULONG i = 0; i < length; ++i) {
    if (word[i] < '0' || word[i] > '9') return false;
    *value = *value * 10 + static_cast<ULONG>(word[i] - '0');
  }
  return true;
}

// Reads behaviour.txt; starts a new run when its token changed; gives the
// rule for report NUMBER (after the new run's reset, the caller's number
// is recounted: the result tells which number the report has).
ULONG next_report(Device* dev, Rule* rule) {
  char* text = dev->behaviour;
  ULONG length = 0;
  HANDLE file = open_in_folder(dev, L"behaviour.txt", false);
  if (file) {
    IO_STATUS_BLOCK io;
    if (NT_SUCCESS(ZwReadFile(file, nullptr, nullptr, nullptr, &io, text, BEHAVIOUR_BYTES, nullptr, nullptr)))
      length = static_cast<ULONG>(io.Information);
    ZwClose(file);
  }
  const char* end = text + length;

  // Pass 1: the run token.
  for (const char* p = text; p < end; ++p) {
    const char* word;
    ULONG n = next_word(&p, end, &word);
    if (word_is(word, n, "run")) {
      n = next_word(&p, end, &word);
      if (n >= sizeof dev->run) n = sizeof dev->run - 1;
      bool same = dev->run[n] == 0;
      for (ULONG i = 0; same && i < n; ++i) same = dev->run[i] == word[i];
      if (!same) {
        for (ULONG i = 0; i < n; ++i) dev->run[i] = word[i];
        dev->run[n] = 0;
        dev->report_number = 0;
      }
    }
    while (p < end && *p != '\n') ++p;
  }
  ULONG number = ++dev->report_number;

  // Pass 2: the rule for this report.
  rule->action = Action::take;
  rule->ms = 0;
  for (const char* p = text; p < end; ++p) {
    const char* word;
    ULONG n = next_word(&p, end, &word);
    ULONG which;
    if (parse_number(word, n, &which) && which == number) {
      n = next_word(&p, end, &word);
      const char* ms_word;
      ULONG ms_length = next_word(&p, end, &ms_word);
      ULONG ms = 0;
      parse_number(ms_word, ms_length, &ms);
      if (ms > static_cast<ULONG>(MAX_HOLD_MS)) ms = MAX_HOLD_MS;
      rule->ms = static_cast<LONG>(ms);
      if (word_is(word, n, "delay")) {
        rule->action = Action::delay;
      } else if (word_is(word, n, "hold")) {
        const char* how;
        ULONG how_length = next_word(&p, end, &how);
        rule->action = word_is(how, how_length, "error") ? Action::hold_error : Action::hold_cancelled;
      } else if (word_is(word, n, "remove")) {
        rule->action = Action::remove;
      } else {
        rule->action = Action::take;
      }
    }
    while (p < end && *p != '\n') ++p;
  }
  return number;
}

// ---- requests ----

NTSTATUS complete(IRP* irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Copies SIZE bytes to the request's output buffer, when it has room.
NTSTATUS answer(IRP* irp, const void* data, ULONG size) {
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  if (stack->Parameters.DeviceIoControl.OutputBufferLength < size || !irp->UserBuffer)
    return complete(irp, STATUS_BUFFER_TOO_SMALL);
  const UCHAR* from = static_cast<const UCHAR*>(data);
  UCHAR* to = static_cast<UCHAR*>(irp->UserBuffer);
  for (ULONG i = 0; i < size; ++i) to[i] = from[i];
  return complete(irp, STATUS_SUCCESS, size);
}

NTSTATUS answer_string(IRP* irp) {
  // The string's ID is the low word of the input "buffer" itself.
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  ULONG id = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.DeviceIoControl.Type3InputBuffer)) & 0xffff;
  const WCHAR* text = id == 0x0e ? L"ZRM test" : id == 0x0f ? L"ZRM362/374/386/398 programming mode" : L"0000";
  return answer(irp, text, (wide_length(text) + 1) * sizeof(WCHAR));
}

void complete_pending_read(Device* dev) {
  IRP* read = static_cast<IRP*>(InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&dev->pending_read), nullptr));
  if (read) complete(read, STATUS_DEVICE_NOT_CONNECTED);
}

// The held write, taken for completing it; null when another took it first.
IRP* take_held_write(Device* dev) {
  return static_cast<IRP*>(InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&dev->held_write), nullptr));
}

void complete_held_write(Device* dev) {
  IRP* irp = take_held_write(dev);
  if (!irp) return;
  log_line(dev, dev->held_number, "not connected");
  complete(irp, STATUS_DEVICE_NOT_CONNECTED);
}

NTSTATUS write_report(Device* dev, IRP* irp) {
  auto* packet = static_cast<HidXferPacket*>(irp->UserBuffer);
  if (!packet || !packet->reportBuffer) return complete(irp, STATUS_INVALID_PARAMETER);
  Rule rule;
  ULONG number = next_report(dev, &rule);

  // The record: the report ID byte, then the report as the class driver gave it.
  char line[96];
  ULONG at = 0;
  append_text(line, sizeof line, &at, "id ");
  append_number(line, sizeof line, &at, packet->reportId);
  append_text(line, sizeof line, &at, " length ");
  append_number(line, sizeof line, &at, packet->reportBufferLen);
  line[at] = 0;
  log_line(dev, number, line);
  append_to(dev, L"reports.bin", &packet->reportId, 1);
  append_to(dev, L"reports.bin", packet->reportBuffer, packet->reportBufferLen);

  if (rule.action == Action::take) {
    log_line(dev, number, "taken");
    return complete(irp, STATUS_SUCCESS, packet->reportBufferLen);
  }
  if (rule.action == Action::remove) {
    log_line(dev, number, "holding for removal");
    // The test's unplugger waits for this file: the write's timeout is short.
    append_to(dev, L"unplug-now", "", 0);
  }
  // The worker completes it, or a removal does; the class driver waits for it.
  IoMarkIrpPending(irp);
  dev->held_number = number;
  dev->held_rule = rule;
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&dev->held_write), irp);
  if (dev->gone) complete_held_write(dev);  // removed meanwhile
  KeSetEvent(&dev->work, IO_NO_INCREMENT, FALSE);
  return STATUS_PENDING;
}

// Completes a held write whose hold is over, as RULE says.
void end_hold(Device* dev, IRP* irp, ULONG number, Rule rule) {
  auto* packet = static_cast<HidXferPacket*>(irp->UserBuffer);
  if (dev->gone) {
    // The hold ran out just as the device was removed.
    log_line(dev, number, "not connected");
    complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  } else if (rule.action == Action::delay) {
    log_line(dev, number, "taken after", rule.ms);
    complete(irp, STATUS_SUCCESS, packet->reportBufferLen);
  } else if (rule.action == Action::hold_cancelled) {
    log_line(dev, number, "cancelled after", rule.ms);
    complete(irp, STATUS_CANCELLED);
  } else {
    // A device error, or a removal that did not come in time.
    log_line(dev, number, rule.action == Action::remove ? "not removed, failed after" : "failed after", rule.ms);
    complete(irp, STATUS_IO_DEVICE_ERROR);
  }
}

// The worker thread: waits out each held write, then completes it. The
// write stays in held_write during the wait, where a removal can take it.
void NTAPI worker(void* context) {
  auto* dev = static_cast<Device*>(context);
  for (;;) {
    KeWaitForSingleObject(&dev->work, Executive, KernelMode, FALSE, nullptr);
    if (dev->held_write) {
      Rule rule = dev->held_rule;
      ULONG number = dev->held_number;
      LARGE_INTEGER timeout;
      timeout.QuadPart = -10000LL * (rule.action == Action::remove && rule.ms == 0 ? MAX_HOLD_MS : rule.ms);
      KeWaitForSingleObject(&dev->removed, Executive, KernelMode, FALSE, &timeout);
      // None left when the removal completed it.
      IRP* irp = take_held_write(dev);
      if (irp) end_hold(dev, irp, number, rule);
    }
    if (dev->stopping) break;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS NTAPI internal_control(DEVICE_OBJECT* fdo, IRP* irp) {
  Device* dev = device_of(fdo);
  IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HID_GET_DEVICE_DESCRIPTOR: {
      HidDescriptor descriptor = {sizeof(HidDescriptor), 0x21, 0x0111, 0, 1, 0x22, sizeof REPORT_DESCRIPTOR};
      return answer(irp, &descriptor, sizeof descriptor);
    }
    case IOCTL_HID_GET_REPORT_DESCRIPTOR:
      return answer(irp, REPORT_DESCRIPTOR, sizeof REPORT_DESCRIPTOR);
    case IOCTL_HID_GET_DEVICE_ATTRIBUTES: {
      HidDeviceAttributes attributes = {};
      attributes.Size = sizeof attributes;
      attributes.VendorID = dev->vendor_id;
      attributes.ProductID = dev->product_id;
      attributes.VersionNumber = 0x0100;
      return answer(irp, &attributes, sizeof attributes);
    }
    case IOCTL_HID_GET_STRING:
      return answer_string(irp);
    case IOCTL_HID_READ_REPORT:
      // The device has no input report, but the class driver reads all the
      // same (with a buffer length of 0xFFFFFFFF): keep the read until removal.
      if (dev->gone) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
      IoMarkIrpPending(irp);
      InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&dev->pending_read), irp);
      if (dev->gone) complete_pending_read(dev);  // removed meanwhile
      return STATUS_PENDING;
    case IOCTL_HID_WRITE_REPORT:
      if (dev->gone) return complete(irp, STATUS_DEVICE_NOT_CONNECTED);
      return write_report(dev, irp);
    default:
      return complete(irp, STATUS_NOT_SUPPORTED);
  }
}

// Reads a value of the device's Device Parameters key into BUFFER.
bool read_parameter(HANDLE key, const WCHAR* name, ULONG type, void* buffer, ULONG size) {
  UNICODE_STRING unicode;
  unicode.Buffer = const_cast<WCHAR*>(name);
  unicode.Length = static_cast<USHORT>(wide_length(name) * sizeof(WCHAR));
  unicode.MaximumLength = unicode.Length;
  UCHAR info[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + FOLDER_CHARS * sizeof(WCHAR)];
  ULONG got = 0;
  if (!NT_SUCCESS(ZwQueryValueKey(key, &unicode, KeyValuePartialInformation, info, sizeof info, &got))) return false;
  auto* value = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(info);
  if (value->Type != type || value->DataLength > size) return false;
  for (ULONG i = 0; i < value->DataLength; ++i) static_cast<UCHAR*>(buffer)[i] = value->Data[i];
  return true;
}

// The identity and folder the installer gave this instance.
bool read_settings(Device* dev) {
  HANDLE key = nullptr;
  if (!NT_SUCCESS(IoOpenDeviceRegistryKey(dev->pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key))) return false;
  ULONG vendor = 0, product = 0;
  bool ok = read_parameter(key, L"VendorID", REG_DWORD, &vendor, sizeof vendor) &&
            read_parameter(key, L"ProductID", REG_DWORD, &product, sizeof product) &&
            read_parameter(key, L"Folder", REG_SZ, dev->folder, sizeof dev->folder - sizeof(WCHAR));
  ZwClose(key);
  dev->vendor_id = static_cast<USHORT>(vendor);
  dev->product_id = static_cast<USHORT>(product);
  return ok;
}

void mark_gone(Device* dev) {
  if (InterlockedExchange(&dev->gone, 1)) return;
  // Now, before PnP goes on to remove the class driver's device (see the top).
  complete_held_write(dev);
  KeSetEvent(&dev->removed, IO_NO_INCREMENT, FALSE);
  complete_pending_read(dev);
}

NTSTATUS pass_down(Device* dev, IRP* irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(dev->next, irp);
}

NTSTATUS start(Device* dev) {
  if (!read_settings(dev)) return STATUS_DEVICE_CONFIGURATION_ERROR;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  NTSTATUS status = PsCreateSystemThread(&dev->worker, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, worker, dev);
  if (!NT_SUCCESS(status)) return status;
  char line[32];
  ULONG at = 0;
  append_text(line, sizeof line, &at, "started ");
  const char* hex = "0123456789abcdef";
  for (int shift = 12; shift >= 0; shift -= 4) line[at++] = hex[(dev->vendor_id >> shift) & 15];
  line[at++] = ':';
  for (int shift = 12; shift >= 0; shift -= 4) line[at++] = hex[(dev->product_id >> shift) & 15];
  line[at] = 0;
  log_line(dev, 0, line);
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI pnp(DEVICE_OBJECT* fdo, IRP* irp) {
  Device* dev = device_of(fdo);
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      NTSTATUS status = start(dev);
      if (!NT_SUCCESS(status)) return complete(irp, status);
      return pass_down(dev, irp);
    }
    case IRP_MN_SURPRISE_REMOVAL:
      log_line(dev, 0, "surprise removal");
      mark_gone(dev);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(dev, irp);
    case IRP_MN_REMOVE_DEVICE:
      log_line(dev, 0, "removed");
      mark_gone(dev);
      if (dev->worker) {
        dev->stopping = 1;
        KeSetEvent(&dev->work, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(dev->worker, FALSE, nullptr);
        ZwClose(dev->worker);
        dev->worker = nullptr;
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(dev, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return pass_down(dev, irp);
    default:
      return pass_down(dev, irp);
  }
}

NTSTATUS NTAPI add_device(DRIVER_OBJECT*, DEVICE_OBJECT* fdo) {
  auto* hid = static_cast<HidDeviceExtension*>(fdo->DeviceExtension);
  Device* dev = device_of(fdo);
  UCHAR* bytes = reinterpret_cast<UCHAR*>(dev);
  for (ULONG i = 0; i < sizeof(Device); ++i) bytes[i] = 0;
  dev->next = hid->NextDeviceObject;
  dev->pdo = hid->PhysicalDeviceObject;
  KeInitializeEvent(&dev->work, SynchronizationEvent, FALSE);
  KeInitializeEvent(&dev->removed, NotificationEvent, FALSE);
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

void NTAPI unload(DRIVER_OBJECT*) {}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(DRIVER_OBJECT* driver, UNICODE_STRING* registry_path) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = internal_control;
  driver->MajorFunction[IRP_MJ_PNP] = pnp;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;

  HidMinidriverRegistration registration = {};
  registration.Revision = HID_REVISION;
  registration.DriverObject = driver;
  registration.RegistryPath = registry_path;
  registration.DeviceExtensionSize = sizeof(Device);
  registration.DevicesArePolled = FALSE;
  return HidRegisterMinidriver(&registration);
}

