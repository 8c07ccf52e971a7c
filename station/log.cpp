// Appending the station's JSON lines log, each line on disk before the next device is reported.
#include "log.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "devices.h"
#include "firmware_version.h"

namespace {

// A JSON string: the device's serial number may hold anything, and every
// byte outside printable ASCII is escaped as the code point of that byte, so
// each line stays valid JSON.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte > 0x7E) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The directory of a log just made holds its name only once it is on disk too.
void sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// The log at path, opened to append to (made where there is none); -1
// with why set when it cannot be. O_NONBLOCK: a FIFO put in the file's
// place never holds the station up; the file must be a regular one.
int open_log_file(const std::string& path, const char** why) {
  const bool existed = access(path.c_str(), F_OK) == 0;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    *why = std::strerror(errno);
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *why = "it is not a regular file";
    return -1;
  }
  if (!existed) sync_directory_of(path);
  return fd;
}

}  // namespace

std::string station_json_string(const std::string& text) { return json_string(text); }

int station_log_open(const std::string& path) {
  const char* why = "";
  const int fd = open_log_file(path, &why);
  if (fd < 0) {
    std::fprintf(stderr, "Cannot open the log file %s: %s\nNo device was updated.\n", station_echoed(path).c_str(),
                 why);
  }
  return fd;
}

int station_log_reopen(int fd, const std::string& path, bool always) {
  if (!always) {
    struct stat at_path{};
    struct stat open_file{};
    if (stat(path.c_str(), &at_path) == 0 && fstat(fd, &open_file) == 0 && at_path.st_dev == open_file.st_dev &&
        at_path.st_ino == open_file.st_ino) {
      return fd;
    }
  }
  const char* why = "";
  const int reopened = open_log_file(path, &why);
  if (reopened < 0) return fd;
  close(fd);
  return reopened;
}

std::string station_run_name() {
  unsigned char bytes[16] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // Early at boot, before the kernel's pool is ready: the time and the
    // process, still unique on this host.
    static unsigned counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long values[] = {static_cast<long long>(now.tv_sec), now.tv_nsec,
                                static_cast<long long>(getpid()) << 32 | ++counter};
    for (size_t i = 0; i < sizeof bytes; ++i) {
      bytes[i] = static_cast<unsigned char>(static_cast<unsigned long long>(values[i % 3]) >> (8 * (i / 3)));
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  std::string name;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    if (i == 4 || i == 6 || i == 8 || i == 10) name += '-';
    name += hex;
  }
  return name;
}

std::string station_log_line(const station_log_entry& entry, const char* time, const char* host) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%d", entry.blocks);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", entry.seconds);
  std::string line = std::string("{\"time\":") + json_string(time) + ",\"program\":" + json_string(PROGRAM_VERSION) +
                     ",\"firmware\":" + json_string(FIRMWARE_VERSION) + ",\"host\":" + json_string(host) +
                     ",\"run\":" + json_string(entry.run) + ",\"port\":" + json_string(entry.port) +
                     ",\"serial\":" + json_string(entry.serial) + ",\"node\":" + json_string(entry.node) +
                     ",\"result\":" + json_string(entry.result) + ",\"blocks\":" + numbers +
                     ",\"error\":" + json_string(entry.error) + ",\"seconds\":" + seconds;
  if (std::strcmp(entry.result, "updated") != 0) line += ",\"record\":" + json_string(entry.record);
  return line + "}\n";
}

bool station_log_write(int fd, const station_log_entry& entry, std::string* reason) {
  const time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char time[32];
  std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Read at every line: a station renamed while it runs logs its new name.
  char host[256] = "";
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  const std::string line = station_log_line(entry, time, host);
  // One write() of the whole line: with O_APPEND no other writer's line
  // lands inside it.
  ssize_t written;
  do {
    written = write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  // A write cut short sets no errno: the reason is told from its result.
  if (written < 0) {
    *reason = std::strerror(errno);
  } else if (written != static_cast<ssize_t>(line.size())) {
    *reason = "only " + std::to_string(written) + " of " + std::to_string(line.size()) + " bytes were written";
  } else {
    reason->clear();
  }
  if (fsync(fd) != 0 && reason->empty()) *reason = std::strerror(errno);
  return reason->empty();
}
