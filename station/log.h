// The station's log: one JSON line per device that ended.
#pragma once

#include <string>

struct station_log_entry {
  std::string run;  // the update's own name, unique (run_name)
  std::string port;
  std::string serial;
  std::string node;
  const char* result;  // "updated", "failed", "interrupted", "crashed"
  int blocks;          // blocks the device took
  std::string error;   // empty when updated
  double seconds;      // from the start of its run to its end
  std::string record;  // what the flow printed, exactly; logged unless updated
};

// Opens FILE to append to, creating it; -1 with the reason on standard
// error when it cannot be opened.
int station_log_open(const std::string& path);

// The file at path again when it is no longer the file fd writes to (the
// log renamed or removed, as logrotate does), or always: the new
// descriptor, the old one closed. Where path cannot be opened, fd is kept,
// so that lines go on to the renamed file rather than nowhere.
int station_log_reopen(int fd, const std::string& path, bool always);

// One line, written with one write() and on disk (fsync) before it returns,
// so that a station that loses power keeps every line it logged. False when
// the line could not be written whole or put on disk, with why in reason.
bool station_log_write(int fd, const station_log_entry& entry, std::string* reason);

// The entry as its JSON line, the time (UTC, ISO 8601) and the host's name
// given.
std::string station_log_line(const station_log_entry& entry, const char* time, const char* host);

// A name for one update, unique among all stations and times: 32 random
// hex digits in the form of a version 4 UUID.
std::string station_run_name();

// Text as a JSON string: quoted, every byte outside printable ASCII escaped
// as the code point of that byte, so that any serial number gives valid JSON.
std::string station_json_string(const std::string& text);
