// The Linux program's command line.
#pragma once

#include <string>
#include <vector>

enum class station_mode {
  selected,  // --port or --serial alone: the devices they name
  list,      // --list
  all,       // --all
  watch,     // --watch
  help,      // --help
  version,   // --version
};

struct station_options {
  station_mode mode = station_mode::selected;
  std::vector<std::string> ports;  // --port, in the order given
  std::string serial;              // --serial; empty when not given
  std::string log_path;            // --log; empty when not given
  std::string metrics_path;        // --metrics; empty when not given
  bool json = false;               // --json (with --list)
};

// Reads the options. A bad command line gets its reason and the usage on
// standard error, and false: the program then ends with status 2, having
// touched no device.
bool station_parse_options(int argc, char** argv, station_options* options);

// A --log or --metrics that cannot be a file the station appends to or
// replaces (a directory, a FIFO, a device, a path whose directory is not
// there) gets its reason on standard error, and false: the program then
// ends with status 2, having touched no device. Whether the file may be
// written is for its open to tell.
bool station_check_files(const station_options& options);

// The text of --help and of --version, on standard output.
void station_print_help(const char* program);
void station_print_version();
