// The device end of a USB HID device made on FunctionFS (usb_f_fs) in the
// test machine: it serves the interface's descriptors, the HID descriptor
// and the report descriptor itself, reads the interrupt OUT endpoint, and
// records and plays its rules as usbvm_device does for a configfs HID
// gadget. The kernel's HID function has four minors, so a machine has at
// most four of those; FunctionFS has no such limit.
//
// Usage: usbvm_ffs_device FFS_DIR UDC_FILE FOLDER REPORT_DESCRIPTOR [RULE...]
//   FFS_DIR            the function's mounted functionfs (ep0 is there)
//   UDC_FILE           the gadget's configfs UDC attribute, for the rules
//                      that unplug it
//   FOLDER             gets reports.bin (each whole report, byte for byte, in
//                      order) and log.txt (one line per event,
//                      CLOCK_MONOTONIC seconds first)
//   REPORT_DESCRIPTOR  in hex, what GET_DESCRIPTOR(Report) answers
//   RULE               N:take | N:delay:MS | N:stop:MS | N:remove | N:gone,
//                      as for usbvm_device; delay counts from the report's
//                      first packet, since an endpoint file cannot be polled
//
// Unplugged from outside (the UDC cleared), it waits to be plugged in again
// and counts reports from 1 anew, appending to reports.bin, as a device
// that was unplugged and replugged starts a new session with the host.
#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/functionfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "device_end.h"

namespace {

// The endpoints' packet size at high speed, as the configfs gadget's
// report_length of 1,024 gives: a report comes as 1,024 + 64.
constexpr int HS_PACKET = 1024;
constexpr int FS_PACKET = 64;
constexpr uint8_t HID_DT_HID = 0x21;
constexpr uint8_t HID_DT_REPORT = 0x22;
constexpr uint8_t HID_REQ_SET_REPORT = 0x09;
constexpr uint8_t HID_REQ_SET_IDLE = 0x0A;
constexpr uint8_t HID_REQ_SET_PROTOCOL = 0x0B;

// What the watch thread needs to say that a report stopped coming part way:
// the report and its bytes so far (0 between reports), and when its last
// packet came, in ms of CLOCK_MONOTONIC.
std::atomic<int> partial_report{0};
std::atomic<size_t> partial_bytes{0};
std::atomic<long long> last_packet_ms{0};

bool parse_hex(const char* text, std::vector<uint8_t>& out) {
  for (const char* at = text; *at != '\0'; at += 2) {
    const char pair[3] = {at[0], at[1], '\0'};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    if (at[1] == '\0' || end != pair + 2 || out.size() >= 4096) return false;
    out.push_back(static_cast<uint8_t>(value));
  }
  return !out.empty();
}

void put16(std::vector<uint8_t>& out, unsigned value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void put32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// What the configfs HID function's class descriptor says: HID 1.01, one
// report descriptor of this length.
std::vector<uint8_t> hid_descriptor(size_t report_descriptor_length) {
  std::vector<uint8_t> d = {9, HID_DT_HID, 0x01, 0x01, 0, 1, HID_DT_REPORT};
  put16(d, static_cast<unsigned>(report_descriptor_length));
  return d;
}

// One speed's descriptors: the interface (HID, no subclass or protocol, two
// endpoints), the HID descriptor, interrupt IN 0x81 and interrupt OUT 0x02,
// with the configfs HID function's packet sizes and intervals.
void speed_descriptors(std::vector<uint8_t>& out, const std::vector<uint8_t>& hid, int packet,
                       uint8_t interval) {
  const uint8_t interface[] = {USB_DT_INTERFACE_SIZE, USB_DT_INTERFACE, 0, 0, 2, USB_CLASS_HID, 0, 0, 0};
  out.insert(out.end(), interface, interface + sizeof interface);
  out.insert(out.end(), hid.begin(), hid.end());
  for (const uint8_t address : {uint8_t{USB_DIR_IN | 1}, uint8_t{USB_DIR_OUT | 2}}) {
    out.insert(out.end(), {USB_DT_ENDPOINT_SIZE, USB_DT_ENDPOINT, address, USB_ENDPOINT_XFER_INT});
    put16(out, static_cast<unsigned>(packet));
    out.push_back(interval);
  }
}

std::vector<uint8_t> descriptors(const std::vector<uint8_t>& hid) {
  std::vector<uint8_t> body;
  speed_descriptors(body, hid, FS_PACKET, 10);
  speed_descriptors(body, hid, HS_PACKET, 4);
  std::vector<uint8_t> blob;
  put32(blob, FUNCTIONFS_DESCRIPTORS_MAGIC_V2);
  put32(blob, static_cast<uint32_t>(20 + body.size()));
  put32(blob, FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC);
  put32(blob, 4);  // descriptors at full speed
  put32(blob, 4);  // and at high speed
  blob.insert(blob.end(), body.begin(), body.end());
  return blob;
}

std::vector<uint8_t> no_strings() {
  std::vector<uint8_t> blob;
  put32(blob, FUNCTIONFS_STRINGS_MAGIC);
  put32(blob, 16);
  put32(blob, 0);  // strings
  put32(blob, 0);  // languages
  return blob;
}

const char* event_name(uint8_t type) {
  switch (type) {
    case FUNCTIONFS_BIND:
      return "bind";
    case FUNCTIONFS_UNBIND:
      return "unbind";
    case FUNCTIONFS_ENABLE:
      return "enabled";
    case FUNCTIONFS_DISABLE:
      return "disabled";
    case FUNCTIONFS_SUSPEND:
      return "suspended";
    case FUNCTIONFS_RESUME:
      return "resumed";
    default:
      return "unknown event";
  }
}

// The control requests the host sends the interface: its HID and report
// descriptors, SET_IDLE and SET_PROTOCOL at probe, and SET_REPORT (which
// usbhid does not use while there is an OUT endpoint). Anything else is
// stalled, which FunctionFS does for a read against an IN request and a
// write against an OUT one.
void answer_setup(int ep0, const usb_ctrlrequest& setup, const std::vector<uint8_t>& hid,
                  const std::vector<uint8_t>& report_descriptor) {
  const unsigned length = setup.wLength;
  const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
  const uint8_t kind = setup.bRequestType & USB_TYPE_MASK;
  if (in && kind == USB_TYPE_STANDARD && setup.bRequest == USB_REQ_GET_DESCRIPTOR) {
    const std::vector<uint8_t>* answer = nullptr;
    if (setup.wValue >> 8 == HID_DT_REPORT) answer = &report_descriptor;
    if (setup.wValue >> 8 == HID_DT_HID) answer = &hid;
    if (answer != nullptr) {
      const size_t size = answer->size() < length ? answer->size() : length;
      if (write(ep0, answer->data(), size) != static_cast<ssize_t>(size)) {
        log_line("GET_DESCRIPTOR 0x%02x: %s", setup.wValue >> 8, std::strerror(errno));
      }
      return;
    }
  }
  if (!in && kind == USB_TYPE_CLASS &&
      (setup.bRequest == HID_REQ_SET_IDLE || setup.bRequest == HID_REQ_SET_PROTOCOL ||
       setup.bRequest == HID_REQ_SET_REPORT)) {
    std::vector<uint8_t> data(length);
    if (read(ep0, data.data(), length) < 0)
      log_line("request 0x%02x: %s", setup.bRequest, std::strerror(errno));
    if (setup.bRequest == HID_REQ_SET_REPORT) log_line("SET_REPORT of %u bytes not taken", length);
    return;
  }
  log_line("stalled request type 0x%02x request 0x%02x value 0x%04x", setup.bRequestType, setup.bRequest,
           setup.wValue);
  uint8_t none = 0;
  if (in) {
    (void)!read(ep0, &none, 0);
  } else {
    (void)!write(ep0, &none, 0);
  }
}

void serve_ep0(int ep0, const std::vector<uint8_t>& hid, const std::vector<uint8_t>& report_descriptor) {
  usb_functionfs_event events[4];
  for (;;) {
    const ssize_t n = read(ep0, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_line("ep0 ended (%s)", n < 0 ? std::strerror(errno) : "end");
      return;
    }
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof events[0]; ++i) {
      if (events[i].type == FUNCTIONFS_SETUP) {
        answer_setup(ep0, events[i].u.setup, hid, report_descriptor);
      } else {
        log_line("%s", event_name(events[i].type));
      }
    }
  }
}

long long now_ms() { return static_cast<long long>(now() * 1000); }

// A report the host gave up on stays partial: the log says so once, as
// soon as its next packet is a second late (the reader is blocked then).
void watch_partial() {
  int said = 0;
  for (;;) {
    sleep_ms(100);
    const int number = partial_report.load();
    const size_t bytes = partial_bytes.load();
    if (bytes != 0 && number != said && now_ms() - last_packet_ms.load() > IDLE_MS) {
      log_line("report %d: %zu bytes of it had come, then nothing for %d ms", number, bytes, IDLE_MS);
      said = number;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint8_t> report_descriptor;
  std::map<int, Rule> rules;
  bool usable = argc >= 5 && parse_hex(argv[4], report_descriptor);
  for (int i = 5; usable && i < argc; ++i) usable = parse_rule(argv[i], rules);
  if (!usable) {
    std::fprintf(stderr,
                 "usage: %s FFS_DIR UDC_FILE FOLDER REPORT_DESCRIPTOR_HEX "
                 "[N:take|N:delay:MS|N:stop:MS|N:remove|N:gone...]\n",
                 argv[0]);
    return 2;
  }
  const std::string ffs = argv[1];
  const char* udc_file = argv[2];
  const std::string folder = argv[3];
  log_fd = open((folder + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int reports_fd =
      open((folder + "/reports.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int ep0 = open((ffs + "/ep0").c_str(), O_RDWR | O_CLOEXEC);
  if (log_fd < 0 || reports_fd < 0 || ep0 < 0) {
    std::fprintf(stderr, "cannot open %s/ep0 or the files in %s: %s\n", ffs.c_str(), folder.c_str(),
                 std::strerror(errno));
    return 1;
  }
  const std::vector<uint8_t> hid = hid_descriptor(report_descriptor.size());
  const std::vector<uint8_t> blob = descriptors(hid);
  const std::vector<uint8_t> strings = no_strings();
  if (!write_all(ep0, blob.data(), blob.size()) || !write_all(ep0, strings.data(), strings.size())) {
    std::fprintf(stderr, "%s/ep0 refused the descriptors: %s\n", ffs.c_str(), std::strerror(errno));
    return 1;
  }
  // The endpoints' files come in the order of their descriptors: ep1 IN, ep2 OUT.
  const int out = open((ffs + "/ep2").c_str(), O_RDONLY | O_CLOEXEC);
  if (out < 0) {
    std::fprintf(stderr, "cannot open %s/ep2: %s\n", ffs.c_str(), std::strerror(errno));
    return 1;
  }
  std::thread(serve_ep0, ep0, hid, report_descriptor).detach();
  std::thread(watch_partial).detach();
  log_line("ready %s", ffs.c_str());

  std::vector<unsigned char> report;
  std::string pieces;
  unsigned char buffer[HS_PACKET];
  int session = 1;
  for (int number = 1;; ++number) {
    const Rule rule = rules.count(number) ? rules[number] : Rule{};
    if (rule.action == "gone") {
      sleep_ms(REMOVE_AFTER_MS);
      unbind(udc_file);
      return 0;
    }
    report.clear();
    pieces.clear();
    bool unplugged = false;
    while (report.size() < REPORT_SIZE) {
      // One packet a read: the first one says the report has begun, and a
      // read not made leaves the host's transfer waiting on the endpoint.
      // What comes past the report's end FunctionFS keeps for the next read.
      const size_t want = REPORT_SIZE - report.size();
      const ssize_t n = read(out, buffer, sizeof buffer < want ? sizeof buffer : want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ESHUTDOWN) {
        if (!report.empty()) {
          log_line("report %d: %zu bytes of it had come, then it was unplugged", number, report.size());
        }
        unplugged = true;
        break;
      }
      if (n <= 0) {
        log_line("report %d: read ended (%s) after %zu bytes of it", number,
                 n < 0 ? std::strerror(errno) : "end", report.size());
        return 1;
      }
      if (report.empty()) {
        log_line("report %d begun", number);
        if (rule.action == "stop") {
          log_line("report %d: not taking for %d ms", number, rule.ms);
          sleep_ms(rule.ms);
          log_line("report %d: taking again", number);
        } else if (rule.action == "delay") {
          log_line("report %d arrived; taking it in %d ms", number, rule.ms);
          sleep_ms(rule.ms);
        } else if (rule.action == "remove") {
          sleep_ms(REMOVE_AFTER_MS);
          unbind(udc_file);
          log_line("report %d: %zd bytes of it had come", number, n);
          return 0;
        }
      }
      report.insert(report.end(), buffer, buffer + n);
      pieces += (pieces.empty() ? "" : "+") + std::to_string(n);
      last_packet_ms = now_ms();
      partial_report = number;
      partial_bytes = report.size() < REPORT_SIZE ? report.size() : 0;
    }
    partial_bytes = 0;
    if (unplugged) {
      // The rules were for the first time it was plugged in.
      log_line("unplugged after %d reports of session %d", number - 1, session);
      rules.clear();
      ++session;
      number = 0;
      continue;
    }
    if (!write_all(reports_fd, report.data(), report.size())) {
      log_line("cannot write reports.bin: %s", std::strerror(errno));
      return 1;
    }
    log_line("report %d taken in %s", number, pieces.c_str());
  }
}
