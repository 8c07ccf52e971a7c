// The device end of a USB HID gadget in the test machine: takes the output
// reports from /dev/hidgN, records them, and plays a script per report.
//
// Usage: usbvm_device HIDG UDC_FILE FOLDER [RULE...]
//   HIDG      the gadget's function node, /dev/hidgN
//   UDC_FILE  the gadget's configfs UDC attribute; writing a newline to it
//             unbinds the gadget from its controller, as pulling the cable does
//   FOLDER    gets reports.bin (each whole report, byte for byte, in order)
//             and log.txt (one line per event, CLOCK_MONOTONIC seconds first)
//   RULE      N:take | N:delay:MS | N:stop:MS | N:remove | N:gone
//             delay: report N is taken MS ms after it began to arrive (nothing
//                    of it is read before)
//             stop:  report N has begun (its first read came), then nothing is
//                    read for MS ms
//             remove: report N has begun, then the gadget goes away
//             gone:  the gadget goes away once report N-1 is taken, before N
//
// The host's usbhid sends a report as one transfer; the gadget's reads come
// in pieces of its report_length (1,024 + 64, or 17 x 64), or whole from
// SET_REPORT, so reports are put together by counting bytes. While the
// device end does not read, the gadget's few queued requests fill and the
// host's transfer waits, which is how a device that does not take a report
// looks from the host.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "device_end.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s HIDG UDC_FILE FOLDER [N:take|N:delay:MS|N:stop:MS|N:remove|N:gone...]\n",
                 argv[0]);
    return 2;
  }
  const char* hidg = argv[1];
  const char* udc_file = argv[2];
  const std::string folder = argv[3];
  std::map<int, Rule> rules;
  for (int i = 4; i < argc; ++i) {
    if (!parse_rule(argv[i], rules)) {
      std::fprintf(stderr, "bad rule %s\n", argv[i]);
      return 2;
    }
  }
  log_fd = open((folder + "/log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int reports_fd = open((folder + "/reports.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int fd = open(hidg, O_RDWR | O_CLOEXEC);
  if (log_fd < 0 || reports_fd < 0 || fd < 0) {
    std::fprintf(stderr, "cannot open %s or the files in %s: %s\n", hidg, folder.c_str(), std::strerror(errno));
    return 1;
  }
  log_line("ready %s", hidg);

  std::vector<unsigned char> report;
  std::string pieces;
  unsigned char buffer[4096];
  for (int number = 1;; ++number) {
    const Rule rule = rules.count(number) ? rules[number] : Rule{};
    if (rule.action == "gone") {
      // Between two reports: the host is in the program's pause before report N.
      sleep_ms(REMOVE_AFTER_MS);
      unbind(udc_file);
      return 0;
    }
    if (rule.action == "delay") {
      // From the moment the report's first packet is in the gadget, so that
      // the host's write waits MS ms whatever pause came before it.
      pollfd arrived{fd, POLLIN, 0};
      while (poll(&arrived, 1, -1) < 0 && errno == EINTR) {
      }
      log_line("report %d arrived; taking it in %d ms", number, rule.ms);
      sleep_ms(rule.ms);
    }
    report.clear();
    pieces.clear();
    bool said_idle = false;
    while (report.size() < REPORT_SIZE) {
      // A report the host gave up on stays partial: say so once, for the log.
      pollfd ready{fd, POLLIN, 0};
      if (!report.empty() && !said_idle && poll(&ready, 1, IDLE_MS) == 0) {
        log_line("report %d: %zu bytes of it had come, then nothing for %d ms", number, report.size(), IDLE_MS);
        said_idle = true;
      }
      const size_t want = REPORT_SIZE - report.size();
      const ssize_t n = read(fd, buffer, sizeof buffer < want ? sizeof buffer : want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_line("report %d: read ended (%s) after %zu bytes of it", number, n < 0 ? std::strerror(errno) : "end",
                 report.size());
        return 1;
      }
      if (report.empty()) {
        log_line("report %d begun", number);
        if (rule.action == "stop") {
          log_line("report %d: not taking for %d ms", number, rule.ms);
          sleep_ms(rule.ms);
          log_line("report %d: taking again", number);
        } else if (rule.action == "remove") {
          sleep_ms(REMOVE_AFTER_MS);
          unbind(udc_file);
          log_line("report %d: %zd bytes of it had come", number, n);
          return 0;
        }
      }
      report.insert(report.end(), buffer, buffer + n);
      pieces += (pieces.empty() ? "" : "+") + std::to_string(n);
    }
    if (!write_all(reports_fd, report.data(), report.size())) {
      log_line("cannot write reports.bin: %s", std::strerror(errno));
      return 1;
    }
    log_line("report %d taken in %s", number, pieces.c_str());
  }
}
