// What the two device ends of the USB tier (usbvm_device for a configfs HID
// gadget, usbvm_ffs_device for a FunctionFS one) share: the report's size,
// their rules, their log and the unplugging of their gadget.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

constexpr size_t REPORT_SIZE = 1088;
// How long a removal waits after the report began: the host's transfer is
// then stuck on the gadget's full queue, well inside the program's 250 ms.
constexpr int REMOVE_AFTER_MS = 50;
constexpr int IDLE_MS = 1000;

struct Rule {
  std::string action = "take";
  int ms = 0;
};

// log.txt, once the device end has opened it.
inline int log_fd = -1;

inline double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// One line, one write: the test reads the log while this runs, and SIGTERM
// ends it without a chance to flush.
inline void log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));
inline void log_line(const char* format, ...) {
  char text[512];
  int at = std::snprintf(text, sizeof text, "%.6f ", now());
  va_list args;
  va_start(args, format);
  at += std::vsnprintf(text + at, sizeof text - at - 1, format, args);
  va_end(args);
  if (at > static_cast<int>(sizeof text) - 1) at = sizeof text - 1;
  text[at++] = '\n';
  if (write(log_fd, text, at) != at) std::_Exit(3);
}

inline void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

inline bool write_all(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// "N:take", "N:remove", "N:gone", "N:delay:MS" or "N:stop:MS".
inline bool parse_rule(const char* text, std::map<int, Rule>& rules) {
  char* end = nullptr;
  const long report = std::strtol(text, &end, 10);
  if (end == text || report < 1 || report > 100000 || *end != ':') return false;
  const char* action = end + 1;
  const char* colon = std::strchr(action, ':');
  const std::string name = colon ? std::string(action, colon) : std::string(action);
  long ms = 0;
  if (colon) {
    ms = std::strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || ms < 0 || ms > 600000) return false;
  }
  const bool timed = name == "delay" || name == "stop";
  if (timed ? !colon : colon || (name != "take" && name != "remove" && name != "gone")) return false;
  rules[static_cast<int>(report)] = Rule{name, static_cast<int>(ms)};
  return true;
}

// Writing a newline to the gadget's UDC attribute unbinds it from its
// controller, as pulling the cable does.
inline void unbind(const char* udc_file) {
  const int fd = open(udc_file, O_WRONLY);
  const bool done = fd >= 0 && write(fd, "\n", 1) == 1;
  const int error = errno;
  if (fd >= 0) close(fd);
  if (done) {
    log_line("removed");
  } else {
    log_line("remove failed: %s", std::strerror(error));
  }
}
