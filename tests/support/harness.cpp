// Test harness: output capture and the updater run in a child process.
#include "harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "device.h"
#include "firmware_version.h"
#include "sim.h"
#include "update.h"

// POSIX has no header declare it; glibc's unistd.h does, but only under _GNU_SOURCE.
extern char** environ;  // NOLINT(readability-redundant-declaration)

// Runs code and gathers what it prints: capture_output redirects this process, run_update_in_child
// forks the updater, and run_command starts another program. The forked child's simulation state
// exists only in its own memory, so dump_simulation writes it to files in a temporary directory at
// exit, and the parent reads them into a flow_run after waiting. File names and the layout of the
// reports file must therefore agree on both sides. read_file gives empty text for a file that
// cannot be opened, so a child that ended early leaves empty fields.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

namespace {

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary);
  // read_lines reverses this, provided no entry contains a newline; such an entry would come back
  // as two.
  for (const std::string& line : lines) out << line << '\n';
}

std::string make_temp_dir() {
  // A writable array, because mkdtemp replaces the X characters in place and returns a pointer to
  // this same buffer; the return converts it to a string in time.
  char pattern[] = "/tmp/updater-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::abort();
  return dir;
}

// Set only in the forked child. It is a global because an atexit handler takes no arguments.
std::string child_dir;

// Points standard output and error at two files. freopen leaves stderr fully
// buffered, like any stream on a file; a program starts with it unbuffered,
// and what reaches the file when is what the tests look at.
bool redirect_output(const std::string& out_path, const std::string& err_path) {
  if (!std::freopen(out_path.c_str(), "w", stdout) || !std::freopen(err_path.c_str(), "w", stderr)) return false;
  return std::setvbuf(stderr, nullptr, _IONBF, 0) == 0;
}

// A sanitizer that finds a fault in a child prints its report on the child's
// standard error and ends it with its own status. A test may check neither
// (a leak is only reported after the child has left its files), so this fails
// the test whatever it goes on to check.
void expect_no_sanitizer_report(const char* who, const std::string& err) {
  if (err.find("Sanitizer:") != std::string::npos) ADD_FAILURE() << who << " had a sanitizer report:\n" << err;
}

// Runs at the child's exit, whichever way it ends.
void dump_simulation() {
  std::fflush(stdout);
  write_lines(child_dir + "/log", sim_log());
  std::vector<std::string> shown;
  // Formatted by shown_at, so a test that builds its expected line with the same function matches
  // it exactly.
  for (const sim_output_mark& mark : sim_output_marks()) shown.push_back(shown_at(mark.event, mark.out, mark.err));
  write_lines(child_dir + "/shown", shown);
  write_lines(child_dir + "/opened", sim_opened_paths());
  write_lines(child_dir + "/misuse", sim_misuse());
  std::ofstream code(child_dir + "/code", std::ios::binary);
  code.write(reinterpret_cast<const char*>(sim_code_space().data()),
             static_cast<std::streamsize>(sim_code_space().size()));
  std::ofstream reports(child_dir + "/reports", std::ios::binary);
  for (const sim_report& r : sim_reports()) {
    // Each report is a 4-byte size in host byte order followed by its bytes, so a 3-byte report
    // takes 7 bytes. The parent is the same program, so it reads the size back the same way.
    const uint32_t size = static_cast<uint32_t>(r.bytes.size());
    reports.write(reinterpret_cast<const char*>(&size), sizeof size);
    reports.write(reinterpret_cast<const char*>(r.bytes.data()), size);
  }
}

}  // namespace

captured capture_output(const std::function<void()>& fn) {
  const std::string dir = make_temp_dir();
  const std::string out_path = dir + "/out";
  const std::string err_path = dir + "/err";
  // Text already buffered belongs to the original output; without this flush it could end up in
  // the capture files.
  std::fflush(stdout);
  std::fflush(stderr);
  // These duplicates keep the original outputs open while descriptors 1 and 2 point at the files.
  // They are put back only after fn returns, so fn must return normally.
  const int saved_out = dup(1);
  const int saved_err = dup(2);
  if (!redirect_output(out_path, err_path)) std::abort();
  fn();
  std::fflush(stdout);
  std::fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  captured result{read_file(out_path), read_file(err_path)};
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  rmdir(dir.c_str());
  return result;
}

flow_run run_update_in_child(const std::function<void()>& setup) {
  const std::string dir = make_temp_dir();
  // fork copies unflushed buffers too, and the child would then write the same text a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    child_dir = dir;
    if (!redirect_output(dir + "/out", dir + "/err")) {
      // _exit runs no atexit handlers, so no simulation files are written.
      _exit(99);
    }
    // The child inherits whatever earlier tests left in memory. Clearing comes before setup, so
    // that what setup arranges is kept.
    sim_reset();
    device_handle = nullptr;
    write_event = nullptr;
    write_abandoned_on = nullptr;
    setup();
    // Handlers run in reverse order of registration, so this one runs before the destruction of
    // static objects that already exist, such as child_dir. It also runs if the updater calls exit
    // itself, but not if a signal kills the child.
    std::atexit(dump_simulation);
    std::exit(run_update());
  }
  int status = 0;
  // The files are complete only once the child has ended, so this must come before any read.
  waitpid(child, &status, 0);

  flow_run run;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = read_file(dir + "/out");
  run.err = read_file(dir + "/err");
  expect_no_sanitizer_report("the updater's child process", run.err);
  run.log = read_lines(dir + "/log");
  run.shown = read_lines(dir + "/shown");
  run.opened = read_lines(dir + "/opened");
  run.misuse = read_lines(dir + "/misuse");
  const std::string code = read_file(dir + "/code");
  run.code_space.assign(code.begin(), code.end());
  const std::string reports = read_file(dir + "/reports");
  // Needs 4 bytes for a size, so a shorter remainder ends the loop. pos never passes the end,
  // which keeps the subtraction below from wrapping.
  for (size_t pos = 0; pos + 4 <= reports.size();) {
    uint32_t size = 0;
    reports.copy(reinterpret_cast<char*>(&size), sizeof size, pos);
    pos += sizeof size;
    if (size > reports.size() - pos) break;  // cut short: the child died while writing it
    const char* bytes = reports.data() + pos;
    run.reports.emplace_back(bytes, bytes + size);
    pos += size;
  }
  // Must name each file the child can create, because rmdir removes only an empty directory.
  for (const char* name : {"out", "err", "log", "shown", "opened", "misuse", "code", "reports"}) {
    std::remove((dir + "/" + name).c_str());
  }
  rmdir(dir.c_str());
  return run;
}

std::string shown_at(const std::string& event, long long out, long long err) {
  return event + ": out " + std::to_string(out) + ", err " + std::to_string(err);
}

int report_address(const std::vector<unsigned char>& report) {
  if (report.size() < 4) return -1;
  // Bytes 1 to 3 hold the address, lowest first: 00 50 03 gives 0x35000. The result is at most
  // 0xFFFFFF, so -1 can only mean a report that is too short.
  return report[1] | (report[2] << 8) | (report[3] << 16);
}

const char* const BANNER = "ZRM362_374_386_398_Updater with firmware version " FIRMWARE_VERSION "\n\n";
const char* const NOT_FOUND =
    "No ZRM362/374/398 device found!\n"
    "Please connect ZRM362/374/386/398 using USB Micro cable\n\n"
    "Only in case of erased firmware, please insert a pin into the backup\n"
    "firmware update switch on the bottom side of the ZRM362/374/386/398 device\n\n"
    "Please close this window and try again\n";
const char* const WRITE_ERROR = "error writing to ZRM362/374/386/398\n";

std::string output_until_block(int dots) {
  // dots must not be negative, since the string constructor would take it as a huge count.
  return std::string(BANNER) + "ZRM362/374/386/398 device detected\nWriting firmware" + std::string(dots, '.');
}

command_result run_command(const std::vector<std::string>& argv) {
  const std::string dir = make_temp_dir();
  const std::string out_path = dir + "/out";
  const std::string err_path = dir + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a program that reads it sees end of file instead of waiting.
  // Output goes to files and not pipes, so the child cannot block on a full pipe while the parent
  // waits.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  command_result result;
  pid_t child = 0;
  // No shell and no PATH search: argv must hold at least the program, given by its path. If the
  // start fails, exit_status keeps its initial value.
  if (posix_spawn(&child, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    waitpid(child, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  expect_no_sanitizer_report(argv[0].c_str(), result.err);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  rmdir(dir.c_str());
  return result;
}
