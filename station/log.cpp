// Appending the station's JSON lines log, each line on disk before the next device is reported.
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "devices.h"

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

}  // namespace

std::string station_json_string(const std::string& text) { return json_string(text); }

int station_log_open(const std::string& path) {
  const bool existed = access(path.c_str(), F_OK) == 0;
  // O_NONBLOCK: a FIFO put in the file's place since it was looked at
  // never holds the station up; the file must be a regular one.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  struct stat st{};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "Cannot open the log file %s: %s\nNo device was updated.\n", station_echoed(path).c_str(),
                 fd < 0 ? std::strerror(errno) : "it is not a regular file");
    if (fd >= 0) close(fd);
    return -1;
  }
  if (!existed) sync_directory_of(path);
  return fd;
}

std::string station_log_line(const station_log_entry& entry, const char* time) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%d", entry.blocks);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", entry.seconds);
  return std::string("{\"time\":") + json_string(time) + ",\"port\":" + json_string(entry.port) +
         ",\"serial\":" + json_string(entry.serial) + ",\"node\":" + json_string(entry.node) +
         ",\"result\":" + json_string(entry.result) + ",\"blocks\":" + numbers +
         ",\"error\":" + json_string(entry.error) + ",\"seconds\":" + seconds + "}\n";
}

bool station_log_write(int fd, const station_log_entry& entry) {
  const time_t now = std::time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  char time[32];
  std::strftime(time, sizeof time, "%Y-%m-%dT%H:%M:%SZ", &utc);
  const std::string line = station_log_line(entry, time);
  // One write() of the whole line: with O_APPEND no other writer's line
  // lands inside it.
  ssize_t written;
  do {
    written = write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  const bool whole = written == static_cast<ssize_t>(line.size());
  return fsync(fd) == 0 && whole;
}
