// Test harness: runs code against a fresh simulation and collects what it did.
#pragma once

#include <functional>
#include <string>
#include <vector>

// Standard output and error written while fn ran (in this process).
struct captured {
  std::string out;
  std::string err;
};
captured capture_output(const std::function<void()>& fn);

// Everything a run of the updater left behind.
struct flow_run {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string out;
  std::string err;
  std::vector<std::string> log;
  // At each pause and wait of the log, in order, what had reached the
  // files behind standard output and error: shown_at lines.
  std::vector<std::string> shown;
  std::vector<std::vector<unsigned char>> reports;
  std::vector<unsigned char> code_space;
  std::vector<std::string> opened;
  std::vector<std::string> misuse;
};

// Runs run_update in a child process, so that the stop path's exit can be
// watched too. setup configures the freshly reset simulation first.
flow_run run_update_in_child(const std::function<void()>& setup);

// "EVENT: out N, err M": at the log's EVENT, N bytes had reached standard
// output and M standard error.
std::string shown_at(const std::string& event, long long out, long long err);

// The block address a report carries: bytes 1 to 3, after the report ID.
int report_address(const std::vector<unsigned char>& report);

// The standard output of a run that stops while writing, after `dots` blocks.
std::string output_until_block(int dots);

// The exact texts the updater prints.
extern const char* const BANNER;
extern const char* const NOT_FOUND;
extern const char* const WRITE_ERROR;

// Runs a program with arguments, its output captured, and waits for it.
struct command_result {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};
command_result run_command(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);
