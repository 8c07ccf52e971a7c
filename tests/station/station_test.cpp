// The Linux program's options and the station against a hidraw tree made by the test: several devices at once.
//
// The tree stands in for sysfs and /dev as the kernel lays them out for USB
// devices: class/hidrawN/device is a link to the HID device in its USB
// interface in its USB device (devices/usbB/B-P/B-P:1.0/0003:16C0:0478.NNNN),
// whose uevent holds HID_ID and HID_UNIQ, and the device nodes are plain
// files. write() is the test's own, a stand-in for the kernel that holds or
// refuses a write to a node as a case scripts it and otherwise appends the
// report to the node's file, so that each file records what its device
// took; open() can be refused with any errno. The station's runs are child
// processes of this program, so they write through the same stand-in.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/netlink.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hidraw.h"
#include "image.h"
#include "log.h"
#include "metrics.h"
#include "options.h"
#include "report.h"
#include "runs.h"
#include "station.h"
#include "uevent.h"

namespace {

// ---- the stand-in kernel ------------------------------------------------------

struct kernel_write {
  unsigned hold_ms = 0;  // how long write() blocks before it returns
  int error = 0;         // nonzero: write() fails with this errno
};

// Per node, what the kernel does with each write to it, in order; writes
// past the end are taken at once. Set before the station starts: its runs
// are forked with a copy, and each run writes to its own node only.
std::map<std::string, std::vector<kernel_write>>& kernel_scripts = *new std::map<std::string, std::vector<kernel_write>>;
std::map<std::string, size_t>& kernel_writes = *new std::map<std::string, size_t>;
struct open_refusal_of {
  int error = 0;
  bool writes_only = false;  // an open for reading only is let in
};
std::map<std::string, open_refusal_of>& kernel_open_refusals = *new std::map<std::string, open_refusal_of>;
// Per node, what happens in the moment between a process asking to open it
// and the kernel opening it (once).
std::map<std::string, std::function<void()>>& kernel_open_hooks = *new std::map<std::string, std::function<void()>>;
std::mutex& kernel_lock = *new std::mutex;
// The station's log as the stand-in sees it: what a write() to it does, and
// each write and fsync() to it recorded in log_journal ("write N", "fsync N":
// N the lines "... after ..." the station had printed by then).
struct log_fault {
  int write_error = 0;    // write() fails with this errno
  ssize_t short_to = -1;  // write() takes only this many bytes
  int fsync_error = 0;    // fsync() fails with this errno
};
char watched_log[256] = "";
char log_journal[256] = "";
log_fault log_faults;
char tree_dev_dir[256] = "/nonexistent";
// Where each write to a node is recorded, whichever process makes it: "node ns\n",
// the CLOCK_MONOTONIC time it began.
char kernel_journal[256] = "";

std::string fd_path(int fd) {
  char link[64];
  char target[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

kernel_write scripted_write(const std::string& node) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  const size_t index = kernel_writes[node]++;
  const auto script = kernel_scripts.find(node);
  return script != kernel_scripts.end() && index < script->second.size() ? script->second[index] : kernel_write{};
}

int open_refusal(const char* path, int flags) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  const auto found = kernel_open_refusals.find(path);
  if (found == kernel_open_refusals.end()) return 0;
  return found->second.writes_only && (flags & O_ACCMODE) == O_RDONLY ? 0 : found->second.error;
}

bool is_node(const std::string& path) { return path.rfind(std::string(tree_dev_dir) + "/", 0) == 0; }

// The kernel's hidraw lock (minors_rwsem), when a case turns it on: every
// write to a node holds it shared for as long as the write takes, every open
// and close of a node exclusively, and a waiting open or close holds back
// the writes that come after it, as the kernel's rwsem does. Shared by the
// test and every process it forks.
struct hidraw_lock_model {
  pthread_rwlock_t lock;
  std::atomic<bool> on;
};
hidraw_lock_model& minors_lock = *[] {
  void* memory = mmap(nullptr, sizeof(hidraw_lock_model), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (memory) hidraw_lock_model{};
}();

void minors_lock_reset(bool on) {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  pthread_rwlockattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&minors_lock.lock, &attributes);
  pthread_rwlockattr_destroy(&attributes);
  minors_lock.on = on;
}

// Where each open and close of a node is recorded, whichever process makes
// it: "open PATH\n", "close PATH\n". An end of a process closes its nodes
// unrecorded.
char kernel_opens[256] = "";

void record_open_or_close(const char* what, const std::string& path) {
  const int journal = static_cast<int>(syscall(SYS_openat, AT_FDCWD, kernel_opens, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (journal < 0) return;
  const std::string line = std::string(what) + " " + path + "\n";
  syscall(SYS_write, journal, line.data(), line.size());
  syscall(SYS_close, journal);
}

std::function<void()> open_hook(const char* path) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  const auto found = kernel_open_hooks.find(path);
  if (found == kernel_open_hooks.end()) return nullptr;
  std::function<void()> hook = found->second;
  kernel_open_hooks.erase(found);
  return hook;
}

void journal_line(const char* path, const std::string& line) {
  const int journal = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CLOEXEC));
  if (journal < 0) return;
  syscall(SYS_write, journal, line.data(), line.size());
  syscall(SYS_close, journal);
}

// The lines of the station's standard output that say a device ended.
int ended_lines_printed() {
  const std::string out = fd_path(1);
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, out.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = static_cast<ssize_t>(syscall(SYS_read, fd, buffer, sizeof buffer))) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  syscall(SYS_close, fd);
  int n = 0;
  for (size_t at = 0; (at = text.find(" after ", at)) != std::string::npos; ++at) ++n;
  return n;
}

bool is_watched_log(int fd) { return watched_log[0] != '\0' && fd_path(fd) == watched_log; }

}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" int close(int fd) {
  const std::string path = fd_path(fd);
  if (!is_node(path)) return static_cast<int>(syscall(SYS_close, fd));
  record_open_or_close("close", path);
  const bool locked = minors_lock.on && pthread_rwlock_wrlock(&minors_lock.lock) == 0;
  const int result = static_cast<int>(syscall(SYS_close, fd));
  if (locked) pthread_rwlock_unlock(&minors_lock.lock);
  return result;
}

// The access check of an open: the same refusals as open().
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" int faccessat(int dir, const char* path, int mode, int flags) {
  if (const int error = open_refusal(path, (mode & W_OK) ? O_RDWR : O_RDONLY)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(syscall(SYS_faccessat2, dir, path, mode, flags));
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  const std::string path = fd_path(fd);
  if (is_watched_log(fd)) {
    journal_line(log_journal, "write " + std::to_string(ended_lines_printed()) + "\n");
    if (log_faults.write_error) {
      errno = log_faults.write_error;
      return -1;
    }
    if (log_faults.short_to >= 0 && static_cast<size_t>(log_faults.short_to) < count) {
      count = static_cast<size_t>(log_faults.short_to);
    }
  }
  if (is_node(path)) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int journal = static_cast<int>(syscall(SYS_openat, AT_FDCWD, kernel_journal, O_WRONLY | O_APPEND | O_CLOEXEC));
    if (journal >= 0) {
      char line[512];
      const int n = std::snprintf(line, sizeof line, "%s %lld\n", path.c_str(),
                                  static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
      syscall(SYS_write, journal, line, static_cast<size_t>(n));
      close(journal);
    }
    const bool locked = minors_lock.on && pthread_rwlock_rdlock(&minors_lock.lock) == 0;
    const kernel_write what = scripted_write(path);
    if (what.hold_ms) std::this_thread::sleep_for(std::chrono::milliseconds(what.hold_ms));
    const ssize_t result = what.error ? -1 : syscall(SYS_write, fd, buffer, count);
    if (locked) pthread_rwlock_unlock(&minors_lock.lock);
    if (what.error) errno = what.error;
    return result;
  }
  return syscall(SYS_write, fd, buffer, count);
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (const std::function<void()> hook = open_hook(path)) hook();
  if (const int error = open_refusal(path, flags)) {
    errno = error;
    return -1;
  }
  if (!is_node(path)) return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  record_open_or_close("open", path);
  const bool locked = minors_lock.on && pthread_rwlock_wrlock(&minors_lock.lock) == 0;
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  if (locked) pthread_rwlock_unlock(&minors_lock.lock);
  return fd;
}

extern "C" int fsync(int fd) {
  if (is_watched_log(fd)) {
    journal_line(log_journal, "fsync " + std::to_string(ended_lines_printed()) + "\n");
    if (log_faults.fsync_error) {
      errno = log_faults.fsync_error;
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_fsync, fd));
}

// A log line is on disk after either.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" int fdatasync(int fd) {
  if (is_watched_log(fd)) return fsync(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

namespace {

// The station's clock for stop requests, set by the test and read by the
// station in its children: whether two signals are a second apart is the
// test's to say, not the machine's load.
std::atomic<long long>& station_time = *new (mmap(nullptr, sizeof(std::atomic<long long>), PROT_READ | PROT_WRITE,
                                                  MAP_SHARED | MAP_ANONYMOUS, -1, 0)) std::atomic<long long>(0);
long long station_time_now() { return station_time.load(); }

using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The test's files are on the machine's disk: where one cannot be written
// (a disk that others have filled) the case says so at once, with the
// reason, instead of waiting for a station that could not write either.
void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
}

// A directory of the test's tree, there already or made now; else why not.
::testing::AssertionResult directory_made(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "cannot make the directory " << path << ": " << std::strerror(errno);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether the lines are these, in any order but each device's (the text
// before its first ':') in the order given; "#" stands for any seconds
// ("2.5").
::testing::AssertionResult lines_are(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
  std::vector<bool> used(lines.size(), false);
  std::map<std::string, size_t> last_of_device;
  for (const std::string& want : expected) {
    std::string pattern;
    for (const char c : want) {
      if (c == '#') {
        pattern += "[0-9]+\\.[0-9]";
      } else {
        if (std::strchr("\\^$.|?*+()[]{}", c)) pattern += '\\';
        pattern += c;
      }
    }
    const std::regex whole(pattern);
    const std::string device = want.substr(0, want.find(':'));
    size_t at = last_of_device.count(device) ? last_of_device[device] + 1 : 0;
    while (at < lines.size() && (used[at] || !std::regex_match(lines[at], whole))) ++at;
    if (at == lines.size()) return ::testing::AssertionFailure() << "no line (in its place) " << want;
    used[at] = true;
    last_of_device[device] = at;
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!used[i]) return ::testing::AssertionFailure() << "a line more: " << lines[i];
  }
  return ::testing::AssertionSuccess();
}

// The lines that start with start.
size_t count_of(const std::vector<std::string>& lines, const std::string& start) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(start, 0) == 0 ? 1 : 0;
  return n;
}

// The reports a whole update of the test's image sends, one after another.
std::string reports_of_an_update(int blocks) {
  std::string all;
  for (int block = 0; block < blocks; ++block) {
    std::vector<unsigned char> report(1089, 0);
    const int32_t address = block * 1024;
    report[1] = static_cast<unsigned char>(address & 0xFF);
    report[2] = static_cast<unsigned char>((address >> 8) & 0xFF);
    report[3] = static_cast<unsigned char>((address >> 16) & 0xFF);
    image_copy_block(address, 1024, report.data() + 65);
    all += std::string(report.begin(), report.end());
  }
  return all;
}
constexpr int BLOCKS = 10;
constexpr size_t REPORT = 1089;

const char* const OTHER_ID = "0003:0000046D:0000C52B";
const char* const DEVICE_ID = "0003:000016C0:00000478";

struct child_run {
  int status = -1;  // exit status, -1 when it did not exit
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

// A fresh tree under /tmp, readable by everyone.
class StationTree : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    char pattern[] = "/tmp/station-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    chmod(root.c_str(), 0755);
    for (const char* dir : {"/class", "/dev", "/devices"}) ASSERT_TRUE(directory_made(root + dir));
    class_dir = root + "/class";
    dev_dir = root + "/dev";
    hidraw_class_dir = class_dir.c_str();
    hidraw_dev_dir = dev_dir.c_str();
    std::snprintf(tree_dev_dir, sizeof tree_dev_dir, "%s", dev_dir.c_str());
    std::snprintf(kernel_journal, sizeof kernel_journal, "%s/writes", root.c_str());
    write_file(kernel_journal, "");
    std::snprintf(kernel_opens, sizeof kernel_opens, "%s/opens", root.c_str());
    write_file(kernel_opens, "");
    minors_lock_reset(false);
    std::snprintf(log_journal, sizeof log_journal, "%s/log-journal", root.c_str());
    write_file(log_journal, "");
    watched_log[0] = '\0';
    log_faults = log_fault();
    const std::lock_guard<std::mutex> hold(kernel_lock);
    kernel_scripts.clear();
    kernel_writes.clear();
    kernel_open_refusals.clear();
    station_time = 0;
    station_clock = station_time_now;
    kernel_open_hooks.clear();
  }
  void TearDown() override {
    // A disk that others have filled fails every case that writes, the
    // station's output and log included: a failed case says so.
    struct statvfs disk{};
    if (HasFailure() && statvfs(root.c_str(), &disk) == 0) {
      const unsigned long long left = static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize;
      if (left < (64ULL << 20)) {
        ADD_FAILURE() << "the disk of " << root << " has " << left / 1024
                      << " KiB left: the failure above may be the machine's, not the program's";
      }
    }
    std::system(("rm -rf '" + root + "'").c_str());
  }

  // A device at a USB port ("3-1": bus 3, port 1) as hidrawN, its HID
  // device named for the plug-in, with a serial number unless empty.
  void plug(unsigned number, const std::string& port, const std::string& serial, unsigned plug_in,
            const char* hid_id = DEVICE_ID) {
    const std::string bus = port.substr(0, port.find('-'));
    std::string dir = root + "/devices/usb" + bus;
    ASSERT_TRUE(directory_made(dir));
    for (const std::string& part : {port, port + ":1.0"}) {
      dir += "/" + part;
      ASSERT_TRUE(directory_made(dir));
    }
    char instance[64];
    std::snprintf(instance, sizeof instance, "/0003:16C0:0478.%04X", plug_in);
    dir += instance;
    ASSERT_TRUE(directory_made(dir));
    write_file(dir + "/uevent", std::string("DRIVER=hid-generic\nHID_ID=") + hid_id +
                                    "\nHID_NAME=test\nHID_PHYS=usb-test\nHID_UNIQ=" + serial + "\n");
    const std::string entry = class_dir + "/hidraw" + std::to_string(number);
    ASSERT_TRUE(directory_made(entry));
    unlink((entry + "/device").c_str());
    ASSERT_EQ(symlink(dir.c_str(), (entry + "/device").c_str()), 0) << entry << "/device: " << std::strerror(errno);
    write_file(node_path(number), "");
    chmod(node_path(number).c_str(), 0666);
  }
  void unplug(unsigned number) {
    const std::string entry = class_dir + "/hidraw" + std::to_string(number);
    std::system(("rm -rf '" + entry + "' '" + node_path(number) + "'").c_str());
  }
  std::string node_path(unsigned number) const { return dev_dir + "/hidraw" + std::to_string(number); }

  void script(unsigned number, std::vector<kernel_write> writes) {
    const std::lock_guard<std::mutex> hold(kernel_lock);
    kernel_scripts[node_path(number)] = std::move(writes);
  }
  void refuse_open(unsigned number, int error, bool writes_only = false) {
    const std::lock_guard<std::mutex> hold(kernel_lock);
    kernel_open_refusals[node_path(number)] = {error, writes_only};
  }
  void on_open(unsigned number, std::function<void()> hook) {
    const std::lock_guard<std::mutex> hold(kernel_lock);
    kernel_open_hooks[node_path(number)] = std::move(hook);
  }
  // The station's log file, watched by the stand-in.
  std::string watch_log(log_fault faults = log_fault()) {
    std::string log = root + "/station.log";
    std::snprintf(watched_log, sizeof watched_log, "%s", log.c_str());
    log_faults = faults;
    return log;
  }

  // fn in a child with its output in files (before, when given, runs first in
  // the child); meanwhile runs beside it, and the child is killed when it has
  // not ended after 30 s (at once when meanwhile stopped at a failed assertion).
  child_run run_in_child(const std::function<int()>& fn, const std::function<void(pid_t)>& meanwhile = nullptr,
                         const std::function<void()>& before = nullptr) {
    const std::string out = root + "/child.out";
    const std::string err = root + "/child.err";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(99);
      std::setvbuf(stderr, nullptr, _IONBF, 0);
      if (child_streams) child_streams();
      if (before) before();
      std::exit(fn());
    }
    const bool failed_before = ::testing::Test::HasFatalFailure();
    if (meanwhile) meanwhile(pid);
    if (!failed_before && ::testing::Test::HasFatalFailure()) kill(pid, SIGKILL);
    int status = 0;
    const auto start = clock_type::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (ms_since(start) > 30000) kill(pid, SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    child_run run;
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    run.out = read_file(out);
    run.err = read_file(err);
    return run;
  }

  // The program run with these options.
  child_run program(std::vector<std::string> args, const std::function<void(pid_t)>& meanwhile = nullptr,
                    const std::function<void()>& before = nullptr) {
    args.insert(args.begin(), "zrm-updater");
    return run_in_child(
        [args] {
          std::vector<char*> argv;
          argv.reserve(args.size() + 1);
          for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
          argv.push_back(nullptr);
          return station_main(static_cast<int>(args.size()), argv.data());
        },
        meanwhile, before);
  }

  // Waits up to 20 s for the child's standard error to hold text.
  bool said(const std::string& text) const {
    const auto start = clock_type::now();
    while (ms_since(start) < 20000) {
      if (read_file(root + "/child.err").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits up to 20 s for the node's file to hold at least this many bytes.
  bool node_reaches(unsigned number, size_t bytes) const {
    const auto start = clock_type::now();
    struct stat st = {};
    while (ms_since(start) < 20000) {
      if (stat(node_path(number).c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Where a child's standard output and error go instead of the files,
  // when set: called in the child before fn.
  std::function<void()> child_streams;

 private:
  std::string class_dir;
  std::string dev_dir;
};

// The names of the files of dir that were opened while fn ran.
std::vector<std::string> opened_in(const std::string& dir, const std::function<void()>& fn) {
  const int watch = inotify_init1(IN_NONBLOCK);
  inotify_add_watch(watch, dir.c_str(), IN_OPEN);
  fn();
  std::vector<std::string> opened;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len) opened.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  return opened;
}

const char* const USAGE =
    "Usage: zrm-updater [--list [--json] | --all | --watch] [--port NAME]... [--serial S] [--log FILE] [--metrics FILE]\n"
    "Type zrm-updater --help for what each option does.\n";

// ---- the command line ------------------------------------------------------------

struct bad_command_case {
  const char* name;
  std::vector<std::string> args;
  std::string reason;  // the line before the usage, or the whole message where the usage does not follow
  bool usage = true;
};

// The test's directory holds a FIFO, a directory and a plain file for them.
const bad_command_case BAD_COMMAND_CASES[] = {
    {"unknown_option", {"--al", "--fast"}, "Unknown option: --fast\n"},
    {"short_option", {"-a"}, "Unknown option: -a\n"},
    // --l could be --list or --log.
    {"ambiguous_abbreviation", {"--l"}, "Unknown option: --l\n"},
    {"port_without_name", {"--all", "--port"}, "The option --port needs a value.\n"},
    {"log_without_file", {"--watch", "--log"}, "The option --log needs a value.\n"},
    {"serial_without_value", {"--serial"}, "The option --serial needs a value.\n"},
    {"metrics_without_file", {"--watch", "--metrics"}, "The option --metrics needs a value.\n"},
    {"value_to_an_option_without_one", {"--all=yes"}, "Unknown option: --all=yes\n"},
    {"port_not_a_port", {"--port", "3-x"},
     "Not a USB port name: '3-x'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    {"port_without_its_port_number", {"--port=3-"},
     "Not a USB port name: '3-'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    {"port_ending_in_a_dot", {"--port", "1-1."},
     "Not a USB port name: '1-1.'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    {"port_with_an_empty_hub_port", {"--port", "1-1..4"},
     "Not a USB port name: '1-1..4'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    // The kernel writes no leading zeros and numbers from 1: these never match.
    {"port_with_leading_zeros", {"--port", "01-001"},
     "Not a USB port name: '01-001'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    {"port_zero", {"--all", "--port", "1-1.0"},
     "Not a USB port name: '1-1.0'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    {"port_with_a_trailing_dot", {"--port", "1-1."},
     "Not a USB port name: '1-1.'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    // A name typed with a control character is shown without it.
    {"port_with_an_escape", {"--port", "3-1\033[2J"},
     "Not a USB port name: '3-1?[2J'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    // A long value is cut to its start and its length.
    {"port_of_5000_characters", {"--port", "1-" + std::string(4998, '1')},
     "Not a USB port name: '1-" + std::string(58, '1') + "... (5000 characters)'. A port is named as --list shows it, such as 3-1 or 1-1.4.\n"},
    {"unknown_option_of_5000_characters", {"--all", "--" + std::string(4998, 'x')},
     "Unknown option: --" + std::string(58, 'x') + "... (5000 characters)\n"},
    {"list_and_all", {"--list", "--all"}, "Give only one of --list, --all, --watch, --help and --version.\n"},
    {"all_and_watch", {"--all", "--watch"}, "Give only one of --list, --all, --watch, --help and --version.\n"},
    {"serial_twice", {"--serial", "A", "--serial", "B"}, "Give --serial only once.\n"},
    {"empty_serial", {"--serial", ""}, "The serial number given to --serial is empty.\n"},
    {"empty_log", {"--all", "--log="}, "The file name given to --log is empty.\n"},
    {"empty_metrics", {"--all", "--metrics="}, "The file name given to --metrics is empty.\n"},
    {"an_argument", {"--all", "now"}, "Unexpected argument: now\n"},
    {"a_log_and_no_devices", {"--log", "station.log"},
     "Say which devices to update: --all, --watch, --port or --serial.\n"},
    // An option the mode does not use is refused, not ignored.
    {"list_with_a_log", {"--list", "--log", "station.log"}, "The option --log is not used with --list.\n"},
    {"list_with_metrics", {"--metrics", "station.prom", "--list"}, "The option --metrics is not used with --list.\n"},
    {"version_with_a_port", {"--version", "--port", "1-1"}, "The option --port is not used with --version.\n"},
    {"help_with_a_serial", {"--help", "--serial", "SN1"}, "The option --serial is not used with --help.\n"},
    {"version_with_json", {"--version", "--json"}, "The option --json is used with --list only.\n"},
    {"json_without_list", {"--all", "--json"}, "The option --json is used with --list only.\n"},
    {"json_with_a_port", {"--json", "--port", "3-1"}, "The option --json is used with --list only.\n"},
    // A file the station could not append to or replace, told before any device.
    {"log_a_fifo", {"--all", "--log", "fifo"},
     "Cannot use fifo as the log file (--log): it is a FIFO (a named pipe).\nNo device was updated.\n", false},
    {"metrics_a_fifo", {"--watch", "--metrics", "fifo"},
     "Cannot use fifo as the metrics file (--metrics): it is a FIFO (a named pipe).\nNo device was updated.\n", false},
    {"log_a_directory", {"--watch", "--log", "dir"},
     "Cannot use dir as the log file (--log): it is a directory.\nNo device was updated.\n", false},
    {"metrics_a_directory", {"--all", "--metrics", "dir"},
     "Cannot use dir as the metrics file (--metrics): it is a directory.\nNo device was updated.\n", false},
    {"log_a_device", {"--port", "3-1", "--log", "/dev/null"},
     "Cannot use /dev/null as the log file (--log): it is a device.\nNo device was updated.\n", false},
    {"log_naming_a_directory", {"--all", "--log", "station.log/"},
     "Cannot use station.log/ as the log file (--log): it names a directory.\nNo device was updated.\n", false},
    {"log_in_a_missing_directory", {"--all", "--log", "no-such-dir/station.log"},
     "Cannot use no-such-dir/station.log as the log file (--log): its directory is not there.\n"
     "No device was updated.\n", false},
    {"log_under_a_file", {"--all", "--log", "file/station.log"},
     "Cannot use file/station.log as the log file (--log): a part of its path is not a directory.\n"
     "No device was updated.\n", false},
    {"metrics_with_an_escape", {"--all", "--metrics", "\033]0;x\007/station.prom"},
     "Cannot use ?]0;x?/station.prom as the metrics file (--metrics): its directory is not there.\n"
     "No device was updated.\n", false},
    {"log_of_5000_characters", {"--all", "--log", std::string(4990, 'd') + "/x.log"},
     "Cannot use " + std::string(60, 'd') + "... (4996 characters) as the log file (--log): its name is too long.\n"
     "No device was updated.\n", false},
};

void PrintTo(const bad_command_case& c, std::ostream* os) { *os << c.name; }

class BadCommand : public StationTree, public ::testing::WithParamInterface<bad_command_case> {};

std::vector<std::string> entries_of(const std::string& dir) {
  std::vector<std::string> names;
  DIR* listing = opendir(dir.c_str());
  // Only the test's main thread lists directories; readdir_r is deprecated in its favour.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = listing ? readdir(listing) : nullptr) names.emplace_back(entry->d_name);
  if (listing) closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

// A bad command line is told so and touches no device: nothing opened,
// nothing written, and no log or metrics file made. A FIFO never holds the
// program up (the child is killed after 30 s).
TEST_P(BadCommand, GetsItsReasonAndTheUsageAndExits2) {
  const bad_command_case& c = GetParam();
  plug(0, "3-1", "SN1", 1);
  ASSERT_EQ(chdir(root.c_str()), 0);
  ASSERT_EQ(mkfifo("fifo", 0644), 0);
  ASSERT_EQ(mkdir("dir", 0755), 0);
  write_file(root + "/file", "");
  const std::vector<std::string> before = entries_of(root);
  child_run run;
  const std::vector<std::string> opened = opened_in(root + "/dev", [&] { run = program(c.args); });
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, c.reason + (c.usage ? USAGE : ""));
  EXPECT_EQ(opened, std::vector<std::string>{});
  EXPECT_EQ(read_file(node_path(0)), "");
  // child.out and child.err are the test's own.
  std::vector<std::string> after = entries_of(root);
  after.erase(std::remove_if(after.begin(), after.end(),
                             [](const std::string& name) { return name == "child.out" || name == "child.err"; }),
              after.end());
  EXPECT_EQ(after, before);
}

INSTANTIATE_TEST_SUITE_P(Options, BadCommand, ::testing::ValuesIn(BAD_COMMAND_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Options, AreReadIntoTheirMode) {
  struct good_case {
    std::vector<const char*> args;
    station_mode mode;
    std::vector<std::string> ports;
    const char* serial;
    const char* log;
  };
  const good_case cases[] = {
      {{"--list"}, station_mode::list, {}, "", ""},
      {{"--port", "3-1", "--port=1-1.4"}, station_mode::selected, {"3-1", "1-1.4"}, "", ""},
      {{"--serial", "SN 7"}, station_mode::selected, {}, "SN 7", ""},
      {{"--all", "--log", "/var/log/x.log", "--port", "2-10"}, station_mode::all, {"2-10"}, "", "/var/log/x.log"},
      {{"--watch", "--port", "1-1"}, station_mode::watch, {"1-1"}, "", ""},
      {{"--wat"}, station_mode::watch, {}, "", ""},
      {{"--help"}, station_mode::help, {}, "", ""},
      {{"--version"}, station_mode::version, {}, "", ""},
  };
  for (const good_case& c : cases) {
    std::vector<char*> argv = {const_cast<char*>("zrm-updater")};
    for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
    argv.push_back(nullptr);
    station_options options;
    ASSERT_TRUE(station_parse_options(static_cast<int>(argv.size() - 1), argv.data(), &options)) << c.args[0];
    EXPECT_EQ(options.mode, c.mode) << c.args[0];
    EXPECT_EQ(options.ports, c.ports) << c.args[0];
    EXPECT_EQ(options.serial, c.serial) << c.args[0];
    EXPECT_EQ(options.log_path, c.log) << c.args[0];
  }
}

TEST_F(StationTree, HelpAndVersionGoToStandardOutput) {
  const child_run version = program({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ZRM362_374_386_398_Updater for Linux, firmware version 8.43\n");
  EXPECT_EQ(version.err, "");
  const child_run help = program({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: zrm-updater [--list [--json] | --all | --watch] [--port NAME]... [--serial S] [--log FILE] "
                           "[--metrics FILE]\n"
                           "Writes firmware version 8.43 to ZRM362/374/386/398 devices in programming mode.\n",
                           0),
            0u);
  for (const char* option :
       {"--list", "--json", "--port NAME", "--serial S", "--all", "--watch", "--log FILE", "--metrics FILE"}) {
    EXPECT_NE(help.out.find(std::string("\n  ") + option + " "), std::string::npos) << option;
  }
}

// ---- --list ----------------------------------------------------------------------

TEST_F(StationTree, ListNamesEachDeviceByPortWithItsNodeSerialAndAccess) {
  plug(0, "3-2", "", 1);
  plug(1, "3-1", "SN-0001", 2);
  plug(2, "1-1.4", "SN\033]0;x\007", 3);  // a serial that would retitle the terminal
  plug(3, "1-1.10", "SN-0003", 4);
  plug(4, "2-1", "SN-OTHER", 5, OTHER_ID);
  refuse_open(0, EACCES);
  const child_run run = program({"--list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  // A header, and each column as wide as its longest value: the ports
  // "1-1.10", the nodes, the serials "SN?]0;x?".
  const std::string dev = root + "/dev/";
  const int node = static_cast<int>((dev + "hidraw0").size());
  char expected[2048];
  std::snprintf(expected, sizeof expected,
                "PORT    %-*s  SERIAL    ACCESS\n"
                "1-1.4   %-*s  SN?]0;x?  this user may open it\n"
                "1-1.10  %-*s  SN-0003   this user may open it\n"
                "3-1     %-*s  SN-0001   this user may open it\n"
                "3-2     %-*s  -         this user may not open it: Permission denied\n",
                node, "NODE", node, (dev + "hidraw2").c_str(), node, (dev + "hidraw3").c_str(), node,
                (dev + "hidraw1").c_str(), node, (dev + "hidraw0").c_str());
  EXPECT_EQ(run.out, expected);
  for (unsigned n = 0; n < 5; ++n) EXPECT_EQ(read_file(node_path(n)), "") << n;
  // A port or a serial longer than its header widens its column.
  unplug(0);
  unplug(2);
  unplug(3);
  plug(5, "12-1.2.3.4", "A-LONG-SERIAL-NUMBER", 6);
  const child_run wide = program({"--list"});
  std::snprintf(expected, sizeof expected,
                "PORT        %-*s  SERIAL                ACCESS\n"
                "3-1         %-*s  SN-0001               this user may open it\n"
                "12-1.2.3.4  %-*s  A-LONG-SERIAL-NUMBER  this user may open it\n",
                node, "NODE", node, (dev + "hidraw1").c_str(), node, (dev + "hidraw5").c_str());
  EXPECT_EQ(wide.out, expected);
}

// The objects of a JSON array of flat objects as a JSON parser of its own
// (Python's) reads them: every value a string, true or false; each string's
// code points are the bytes the line escaped. Empty when it is not such an
// array.
std::vector<std::map<std::string, std::string>> parsed_json_objects(const std::string& root, const std::string& text) {
  write_file(root + "/json.in", text);
  const std::string script =
      "import json, sys\n"
      "data = json.load(open(sys.argv[1], encoding='ascii'))\n"
      "assert isinstance(data, list)\n"
      "out = sys.stdout.buffer\n"
      "for device in data:\n"
      "    for key, value in device.items():\n"
      "        assert isinstance(value, (str, bool)), key\n"
      "        shown = value.encode('latin-1') if isinstance(value, str) else str(value).lower().encode()\n"
      "        out.write(key.encode() + b'=' + shown + b'\\0')\n"
      "    out.write(b'\\0')\n";
  write_file(root + "/read_json.py", script);
  const std::string command = "python3 -I '" + root + "/read_json.py' '" + root + "/json.in' > '" + root + "/json.out'";
  std::vector<std::map<std::string, std::string>> objects;
  if (std::system(command.c_str()) != 0) return objects;
  const std::string out = read_file(root + "/json.out");
  std::map<std::string, std::string> object;
  for (size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1) {
    const std::string field = out.substr(at, end - at);
    if (field.empty()) {
      objects.push_back(object);
      object.clear();
      continue;
    }
    const size_t equals = field.find('=');
    object[field.substr(0, equals)] = field.substr(equals + 1);
  }
  return objects;
}

// --list --json: one array, an object per device, each value as the
// device has it (a serial with quotes, backslashes, escapes and bytes past
// ASCII), the error only where the user may not open the node.
TEST_F(StationTree, ListAsJsonIsOneArrayOfTheDevicesForScripts) {
  plug(0, "3-2", "", 1);
  plug(1, "3-1", "S\"N\\1", 2);
  plug(2, "1-1.4", "\033]0;x\007\xe9\xc3\xa4", 3);
  plug(4, "2-1", "SN-OTHER", 5, OTHER_ID);
  refuse_open(0, EACCES);
  const child_run run = program({"--list", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.find('\033'), std::string::npos);
  const std::string dev = root + "/dev/";
  using object = std::map<std::string, std::string>;
  const std::vector<object> expected = {
      {{"port", "1-1.4"}, {"serial", "\033]0;x\007\xe9\xc3\xa4"}, {"node", dev + "hidraw2"},
       {"instance", "0003:16C0:0478.0003"}, {"access", "true"}},
      {{"port", "3-1"}, {"serial", "S\"N\\1"}, {"node", dev + "hidraw1"}, {"instance", "0003:16C0:0478.0002"},
       {"access", "true"}},
      {{"port", "3-2"}, {"serial", ""}, {"node", dev + "hidraw0"}, {"instance", "0003:16C0:0478.0001"},
       {"access", "false"}, {"error", "Permission denied"}},
  };
  EXPECT_EQ(parsed_json_objects(root, run.out), expected) << run.out;
  // The devices of --port, and none: still one array.
  const child_run one = program({"--list", "--json", "--port", "3-1"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(parsed_json_objects(root, one.out), std::vector<object>{expected[1]}) << one.out;
  const child_run none = program({"--json", "--list", "--port", "4-1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "[]\n");
  EXPECT_EQ(none.err, "No device found.\n");
}

TEST_F(StationTree, ListWithoutDevicesSaysSoAndExits1) {
  plug(0, "2-1", "", 1, OTHER_ID);
  const child_run run = program({"--list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "No device found.\n");
}

// ---- --port and --serial -----------------------------------------------------------

struct selection_case {
  const char* name;
  std::vector<std::string> args;
  unsigned updated;  // the node written to
};

const selection_case SELECTION_CASES[] = {
    {"by_port", {"--port", "3-2"}, 1},
    {"by_serial", {"--serial", "SN-B"}, 1},
    {"by_port_and_serial", {"--port", "3-1", "--serial", "SN-A"}, 0},
};

void PrintTo(const selection_case& c, std::ostream* os) { *os << c.name; }

class Selection : public StationTree, public ::testing::WithParamInterface<selection_case> {};

// One device chosen: the update prints what the program without options
// prints, byte for byte, and only that device is written to.
TEST_P(Selection, UpdatesOnlyThatDeviceWithTheProgramsOwnOutput) {
  const selection_case& c = GetParam();
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const child_run run = program(c.args);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "ZRM362_374_386_398_Updater with firmware version 8.43\n\n"
            "ZRM362/374/386/398 device detected\n"
            "Writing firmware" +
                std::string(BLOCKS, '.') +
                "\nZRM362/374/386/398 firmware version 8.43 updated succesfully\n\n"
                "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(node_path(c.updated)), reports_of_an_update(BLOCKS));
  EXPECT_EQ(read_file(node_path(1 - c.updated)), "");
}

INSTANTIATE_TEST_SUITE_P(Devices, Selection, ::testing::ValuesIn(SELECTION_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StationTree, SelectionNotThereWritesNothing) {
  struct missing_case {
    std::vector<std::string> args;
    const char* err;
  };
  plug(0, "3-1", "SN-A", 1);
  const missing_case cases[] = {
      {{"--port", "3-2"}, "No device at USB port 3-2.\n"},
      // One of two ports missing: neither is updated.
      {{"--port", "3-1", "--port", "1-1.4"}, "No device at USB port 1-1.4.\n"},
      {{"--serial", "SN-B"}, "No device with serial number SN-B.\n"},
      {{"--port", "3-1", "--serial", "SN-B"}, "No device with serial number SN-B.\n"},
      {{"--all", "--port", "4-1"}, "No device at USB port 4-1.\n"},
  };
  for (const missing_case& c : cases) {
    const child_run run = program(c.args);
    EXPECT_EQ(run.status, 1) << c.err;
    EXPECT_EQ(run.out, "") << c.err;
    EXPECT_EQ(run.err, std::string(c.err) + "Nothing was written to any device; --list shows the devices attached.\n");
  }
  EXPECT_EQ(read_file(node_path(0)), "");
}

// Several devices attached, several chosen: each chosen one updated, its own
// reports, and the station's lines and summary instead of a run's own output;
// the others not touched.
struct several_case {
  const char* name;
  std::vector<std::string> args;
  std::vector<unsigned> updated;  // the nodes written to
};

const several_case SEVERAL_CASES[] = {
    {"all_at_two_of_three_ports", {"--all", "--port", "3-1", "--port", "3-3"}, {0, 2}},
    {"two_ports", {"--port", "3-3", "--port", "3-1"}, {0, 2}},
    {"all_at_one_of_three_ports", {"--all", "--port", "3-2"}, {1}},
    {"a_serial_two_devices_have", {"--serial", "SN-AC"}, {0, 2}},
    {"all_with_a_serial", {"--all", "--serial", "SN-B"}, {1}},
};

void PrintTo(const several_case& c, std::ostream* os) { *os << c.name; }

class SeveralDevices : public StationTree, public ::testing::WithParamInterface<several_case> {};

TEST_P(SeveralDevices, UpdatesEachChosenOneAndNoOther) {
  const several_case& c = GetParam();
  const char* const ports[] = {"3-1", "3-2", "3-3"};
  plug(0, ports[0], "SN-AC", 1);
  plug(1, ports[1], "SN-B", 2);
  plug(2, ports[2], "SN-AC", 3);
  plug(3, "3-4", "SN-AC", 4, OTHER_ID);
  const child_run run = program(c.args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const std::vector<std::string> lines = lines_of(run.out);
  for (unsigned n = 0; n < 4; ++n) {
    const bool chosen = std::find(c.updated.begin(), c.updated.end(), n) != c.updated.end();
    EXPECT_EQ(read_file(node_path(n)), chosen ? reports_of_an_update(BLOCKS) : "") << n;
    if (n == 3) continue;
    const std::string port = ports[n];
    EXPECT_EQ(count_of(lines, port + ": started on " + node_path(n) + ", serial number "), chosen ? 1u : 0u) << run.out;
    EXPECT_EQ(count_of(lines, port + ": updated after "), chosen ? 1u : 0u) << run.out;
    EXPECT_EQ(count_of(lines, port + "      SN-"), chosen ? 1u : 0u) << run.out;  // its summary row
  }
  ASSERT_FALSE(lines.empty());
  const std::string n = std::to_string(c.updated.size());
  EXPECT_EQ(lines.back(), n + " of " + n + (c.updated.size() == 1 ? " device updated." : " devices updated."));
}

INSTANTIATE_TEST_SUITE_P(Devices, SeveralDevices, ::testing::ValuesIn(SEVERAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- access ---------------------------------------------------------------------------

// A node this user may read but not write is no use to an update: --list
// says so, and the update stops with the reason.
TEST_F(StationTree, NodeThatMayBeReadButNotWrittenIsOneThisUserMayNotOpen) {
  plug(0, "3-1", "SN-A", 1);
  refuse_open(0, EACCES, true);
  const child_run list = program({"--list"});
  EXPECT_EQ(list.status, 0);
  const std::vector<std::string> listed = lines_of(list.out);
  ASSERT_EQ(listed.size(), 2u) << list.out;  // the heading and the device
  EXPECT_EQ(listed[1].rfind("3-1 ", 0), 0u) << list.out;
  const std::string access = "  this user may not open it: Permission denied";
  ASSERT_GT(listed[1].size(), access.size());
  EXPECT_EQ(listed[1].substr(listed[1].size() - access.size()), access) << list.out;
  const child_run update = program({"--port", "3-1"});
  EXPECT_EQ(update.status, 1);
  EXPECT_NE((update.out + update.err).find("device found at " + node_path(0) + ", but this user may not open it: "
                                           "Permission denied"),
            std::string::npos)
      << update.out << update.err;
  EXPECT_EQ(read_file(node_path(0)), "");
}

size_t open_descriptors() {
  size_t n = 0;
  DIR* dir = opendir("/proc/self/fd");
  // Only the test's main thread lists directories; readdir_r is deprecated in its favour.
  // cppcheck-suppress readdirCalled
  while (dir && readdir(dir)) ++n;
  if (dir) closedir(dir);
  return n;
}

// A station looks at every device plugged in for months: looking leaves no
// descriptor behind, whether the node opened or not.
TEST_F(StationTree, LookingAtDevicesLeavesNoDescriptorOpen) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  plug(2, "3-3", "SN-C", 3);
  refuse_open(1, EACCES);
  const size_t before = open_descriptors();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(station_find_devices().size(), 3u);
    station_device device;
    ASSERT_TRUE(station_probe(2, &device));
  }
  EXPECT_EQ(open_descriptors(), before);
}

// ---- --all ---------------------------------------------------------------------------

std::map<std::string, std::string> json_fields(const std::string& line) {
  // The log's lines are flat objects of strings and numbers.
  std::map<std::string, std::string> fields;
  size_t at = 1;
  while (at < line.size() && line[at] == '"') {
    const size_t key_end = line.find('"', at + 1);
    const std::string key = line.substr(at + 1, key_end - at - 1);
    size_t value_start = key_end + 2;
    size_t value_end;
    if (line[value_start] == '"') {
      value_end = value_start + 1;
      while (line[value_end] != '"') value_end += line[value_end] == '\\' ? 2 : 1;
      fields[key] = line.substr(value_start + 1, value_end - value_start - 1);
      ++value_end;
    } else {
      value_end = line.find_first_of(",}", value_start);
      fields[key] = line.substr(value_start, value_end - value_start);
    }
    at = value_end + 1;
  }
  return fields;
}

// A JSON string's text: its escapes (\\, \", \\u00XX for a byte) undone.
std::string json_text(const std::string& escaped) {
  std::string text;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\' || i + 1 == escaped.size()) {
      text += escaped[i];
    } else if (escaped[i + 1] == 'u' && i + 5 < escaped.size()) {
      text += static_cast<char>(std::stoi(escaped.substr(i + 2, 4), nullptr, 16));
      i += 5;
    } else {
      text += escaped[++i];
    }
  }
  return text;
}

// Four devices at once: two that take every report, one this user may not
// open and one that stops taking reports after report 7. The others finish
// intact, each device holds only its own reports, and the summary and the
// log say which was which.
TEST_F(StationTree, AllUpdatesEveryDeviceAtOnceEachItsOwn) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "", 2);
  plug(2, "3-3", "SN-C", 3);
  plug(3, "3-4", "SN-D", 4);
  refuse_open(1, EACCES);
  std::vector<kernel_write> stops(8);
  stops[7] = {5000, ETIMEDOUT};  // the device stops reading: the write stays in the kernel until usbhid gives up
  script(2, stops);
  const std::string log = root + "/station.log";
  write_file(log, "{\"an\":\"earlier line\"}\n");
  const child_run run = program({"--all", "--log", log});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  const std::string all = reports_of_an_update(BLOCKS);
  EXPECT_EQ(read_file(node_path(0)), all);
  EXPECT_EQ(read_file(node_path(1)), "");
  EXPECT_EQ(read_file(node_path(2)), all.substr(0, 7 * REPORT));
  EXPECT_EQ(read_file(node_path(3)), all);
  // At once, not one after another: every device that took reports took its
  // first before any of them took its last.
  std::map<std::string, std::pair<long long, long long>> written;  // node: first and last write
  for (const std::string& line : lines_of(read_file(kernel_journal))) {
    const std::string node = line.substr(0, line.find(' '));
    const long long ns = std::stoll(line.substr(line.find(' ') + 1));
    auto found = written.emplace(node, std::make_pair(ns, ns)).first;
    found->second.second = ns;
  }
  ASSERT_EQ(written.size(), 3u);
  long long latest_first = 0, earliest_last = LLONG_MAX;
  for (const auto& [node, times] : written) {
    latest_first = std::max(latest_first, times.first);
    earliest_last = std::min(earliest_last, times.second);
  }
  EXPECT_LT(latest_first, earliest_last);

  // In a file, a line when each device's update starts and one when it
  // ends, nothing of the flow's own output; the summary last.
  const std::vector<std::string> lines = lines_of(run.out);
  const std::string dev = root + "/dev/";
  ASSERT_GE(lines.size(), 5u);
  const std::string not_opened = "3-2: failed after # s, 0 of 10 blocks written, serial number -: "
                                 "ZRM362/374/386/398 device found at " + dev +
                                 "hidraw1, but this user may not open it: Permission denied";
  const std::string timed_out = "3-3: failed after # s, 7 of 10 blocks written, serial number SN-C: "
                                "error writing to ZRM362/374/386/398: Timed out writing to device.";
  EXPECT_TRUE(lines_are(std::vector<std::string>(lines.begin(), lines.end() - 5),
                        {"3-1: started on " + dev + "hidraw0, serial number SN-A",
                         "3-1: updated after # s, 10 of 10 blocks written, serial number SN-A",
                         "3-2: started on " + dev + "hidraw1, serial number -", not_opened,
                         "3-3: started on " + dev + "hidraw2, serial number SN-C", timed_out,
                         "3-4: started on " + dev + "hidraw3, serial number SN-D",
                         "3-4: updated after # s, 10 of 10 blocks written, serial number SN-D"}))
      << run.out;
  ASSERT_GE(lines.size(), 6u);
  const std::vector<std::string> summary(lines.end() - 5, lines.end());
  const char* const expected_summary[][4] = {
      {"3-1", "SN-A", "updated", ""},
      {"3-2", "-", "failed",
       "ZRM362/374/386/398 device found at %s, but this user may not open it: Permission denied"},
      {"3-3", "SN-C", "failed", "error writing to ZRM362/374/386/398: Timed out writing to device."},
      {"3-4", "SN-D", "updated", ""},
  };
  for (size_t i = 0; i < 4; ++i) {
    char start_of_row[128];
    std::snprintf(start_of_row, sizeof start_of_row, "%-8s %-16s %-11s ", expected_summary[i][0],
                  expected_summary[i][1], expected_summary[i][2]);
    EXPECT_EQ(summary[i].rfind(start_of_row, 0), 0u) << summary[i];
    char error[512];
    std::snprintf(error, sizeof error, expected_summary[i][3], (dev + "hidraw1").c_str());
    const size_t seconds_end = summary[i].find(" s", std::strlen(start_of_row)) + 2;
    EXPECT_EQ(summary[i].substr(seconds_end), *error ? std::string("  ") + error : "") << summary[i];
  }
  EXPECT_EQ(summary[4], "2 of 4 devices updated.");

  // The log: the earlier line kept, then one line per device as it ended.
  const std::vector<std::string> logged = lines_of(read_file(log));
  ASSERT_EQ(logged.size(), 5u) << read_file(log);
  EXPECT_EQ(logged[0], "{\"an\":\"earlier line\"}");
  std::map<std::string, std::map<std::string, std::string>> by_port;
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  std::set<std::string> run_names;
  for (size_t i = 1; i < logged.size(); ++i) {
    const auto fields = json_fields(logged[i]);
    by_port[fields.at("port")] = fields;
    EXPECT_EQ(fields.at("time").size(), 20u) << logged[i];  // 2027-01-03T11:31:59Z
    EXPECT_EQ(fields.at("program"), "8.43") << logged[i];
    EXPECT_EQ(fields.at("firmware"), "8.43") << logged[i];
    EXPECT_EQ(fields.at("host"), host) << logged[i];
    EXPECT_EQ(fields.at("run").size(), 36u) << logged[i];
    run_names.insert(fields.at("run"));
    // A failed update's line carries its record; an updated one's does not.
    EXPECT_EQ(fields.size(), fields.at("result") == "updated" ? 12u : 13u) << logged[i];
  }
  EXPECT_EQ(run_names.size(), 4u);
  const std::string banner = "ZRM362_374_386_398_Updater with firmware version 8.43\n\n";
  EXPECT_EQ(json_text(by_port["3-3"].at("record")),
            banner + "ZRM362/374/386/398 device detected\nWriting firmware........Timed out writing to device.\n"
                     "error writing to ZRM362/374/386/398\n\n");
  EXPECT_EQ(json_text(by_port["3-2"].at("record")),
            banner + "ZRM362/374/386/398 device found at " + dev +
                "hidraw1, but this user may not open it: Permission denied\n\n"
                "Install the udev rule 70-zrm-updater.rules from the download as README.txt says and reconnect the "
                "device,\nor run this program once with sudo.\n\n");
  const char* const expected_log[][6] = {
      {"3-1", "SN-A", "hidraw0", "updated", "10", ""},
      {"3-2", "", "hidraw1", "failed", "0",
       "ZRM362/374/386/398 device found at %s, but this user may not open it: Permission denied"},
      {"3-3", "SN-C", "hidraw2", "failed", "7", "error writing to ZRM362/374/386/398: Timed out writing to device."},
      {"3-4", "SN-D", "hidraw3", "updated", "10", ""},
  };
  for (const auto& row : expected_log) {
    const auto& fields = by_port[row[0]];
    char error[512];
    std::snprintf(error, sizeof error, row[5], (dev + "hidraw1").c_str());
    EXPECT_EQ(fields.at("serial"), row[1]) << row[0];
    EXPECT_EQ(fields.at("node"), dev + row[2]) << row[0];
    EXPECT_EQ(fields.at("result"), row[3]) << row[0];
    EXPECT_EQ(fields.at("blocks"), row[4]) << row[0];
    EXPECT_EQ(fields.at("error"), error) << row[0];
  }
}

// The process among the station's runs that holds this node open, or -1.
pid_t run_holding(pid_t station, const std::string& node) {
  std::ifstream children("/proc/" + std::to_string(station) + "/task/" + std::to_string(station) + "/children");
  for (pid_t child; children >> child;) {
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (!dir) continue;
    bool holds = false;
    // Only the test's main thread lists directories; readdir_r is deprecated in its favour.
    // cppcheck-suppress readdirCalled
    while (const dirent* entry = readdir(dir)) {
      char target[512];
      const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      holds = holds || (n > 0 && std::string(target, static_cast<size_t>(n)) == node);
    }
    closedir(dir);
    if (holds) return child;
  }
  return -1;
}

// A run that dies is that device's result; the other device's update goes
// on to its end. (SIGKILL, as the kernel's out-of-memory killer sends: a
// sanitizer would turn a SIGSEGV into a report and an exit status.)
TEST_F(StationTree, CrashOfOneRunIsItsOwnResult) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const child_run run = program({"--all"}, [&](pid_t station) {
    ASSERT_TRUE(node_reaches(1, 2 * REPORT));
    const pid_t crashing = run_holding(station, node_path(1));
    ASSERT_GT(crashing, 0);
    kill(crashing, SIGKILL);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(read_file(node_path(0)), reports_of_an_update(BLOCKS));
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("3-1      SN-A             updated ", 0), 0u) << run.out;
  const std::string& crashed = lines[lines.size() - 2];
  EXPECT_EQ(crashed.rfind("3-2      SN-B             crashed ", 0), 0u) << run.out;
  EXPECT_EQ(crashed.substr(crashed.find(" s  ") + 4), std::string("ended by signal 9 (") + strsignal(SIGKILL) + ")");
  EXPECT_EQ(lines.back(), "1 of 2 devices updated.");
  EXPECT_EQ(count_of(lines, "3-2: crashed after "), 1u) << run.out;
  EXPECT_EQ(count_of(lines, "3-2: Writing firmware"), 0u) << run.out;
}

TEST_F(StationTree, AllWithoutDevicesSaysSoAndExits1) {
  const child_run run = program({"--all"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "No device found.\n");
}

// A log that cannot be opened stops the program before it opens a device.
TEST_F(StationTree, LogThatCannotBeOpenedStopsBeforeAnyDevice) {
  plug(0, "3-1", "SN-A", 1);
  const std::string log = root + "/station.log";
  {
    const std::lock_guard<std::mutex> hold(kernel_lock);
    kernel_open_refusals[log] = {EACCES, false};
  }
  for (const char* mode : {"--all", "--watch"}) {
    child_run run;
    const std::vector<std::string> opened = opened_in(root + "/dev", [&] { run = program({mode, "--log", log}); });
    EXPECT_EQ(run.status, 1) << mode;
    EXPECT_EQ(run.out, "") << mode;
    EXPECT_EQ(run.err, "Cannot open the log file " + log + ": Permission denied\nNo device was updated.\n");
    EXPECT_EQ(opened, std::vector<std::string>{}) << mode;
  }
  EXPECT_EQ(read_file(node_path(0)), "");
}

const char* const FINISHING_TWO =
    "Finishing the 2 updates running; Ctrl+C again stops them now, and those devices will need the update again.\n";
const char* const ENDING = "Ending every update now: the devices stopped keep incomplete firmware.\n";

// A log that cannot be written does not stop the updates, and is told once,
// with the reason the write itself gave; the exit status says so.
struct log_failure_case {
  const char* name;
  log_fault faults;
  const char* reason;  // a regular expression
};

const log_failure_case LOG_FAILURE_CASES[] = {
    {"disk_full", {ENOSPC, -1, 0}, "No space left on device"},
    // A short write sets no errno: what errno held before is not the reason.
    {"line_cut_short", {0, 10, 0}, "only 10 of [0-9]+ bytes were written"},
    {"line_not_put_on_disk", {0, -1, EIO}, "Input/output error"},
};

void PrintTo(const log_failure_case& c, std::ostream* os) { *os << c.name; }

class LogFailure : public StationTree, public ::testing::WithParamInterface<log_failure_case> {};

TEST_P(LogFailure, IsToldOnceWithItsReasonAndTheStatusIs1) {
  const log_failure_case& c = GetParam();
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const std::string log = watch_log(c.faults);
  const child_run run = program({"--all", "--log", log});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(std::regex_match(run.err, std::regex("Cannot write to the log file " + log + ": " + c.reason + "\n")))
      << run.err;
  EXPECT_EQ(read_file(node_path(0)), reports_of_an_update(BLOCKS));
  EXPECT_EQ(read_file(node_path(1)), reports_of_an_update(BLOCKS));
  EXPECT_EQ(lines_of(run.out).back(), "2 of 2 devices updated.");
}

INSTANTIATE_TEST_SUITE_P(Log, LogFailure, ::testing::ValuesIn(LOG_FAILURE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Each device's line is written and on disk (fsync) before the station
// reports the next device's end: a station that loses power keeps every line.
TEST_F(StationTree, EachLogLineIsOnDiskBeforeTheNextDeviceEnds) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  plug(2, "3-3", "SN-C", 3);
  const std::string log = watch_log();
  const child_run run = program({"--all", "--log", log});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(lines_of(read_file(log_journal)),
            (std::vector<std::string>{"write 1", "fsync 1", "write 2", "fsync 2", "write 3", "fsync 3"}));
  EXPECT_EQ(lines_of(read_file(log)).size(), 3u);
}

// A station started with SIGCHLD ignored (trap '' CHLD in a shell script,
// some supervisors) would have its runs reaped for it, and learn nothing of
// how they ended: it sets SIGCHLD back to its default before its first run.
TEST_F(StationTree, StationStartedWithSigchldIgnoredCountsEachRunByItsEnd) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  refuse_open(1, EACCES);
  const child_run run = program({"--all"}, nullptr, [] { std::signal(SIGCHLD, SIG_IGN); });
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].rfind("3-1      SN-A             updated ", 0), 0u) << run.out;
  EXPECT_EQ(lines[lines.size() - 2].rfind("3-2      SN-B             failed ", 0), 0u) << run.out;
  EXPECT_EQ(lines.back(), "1 of 2 devices updated.");
}

// A second Ctrl+C, a second after the first, ends every update; the summary
// says which were interrupted.
TEST_F(StationTree, SecondInterruptEndsEveryUpdateAndTheSummarySaysSo) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const child_run run = program({"--all"}, [&](pid_t station) {
    ASSERT_TRUE(node_reaches(0, 3 * REPORT));
    ASSERT_TRUE(node_reaches(1, 3 * REPORT));
    kill(station, SIGINT);
    ASSERT_TRUE(said(FINISHING_TWO));
    station_time += 1000000000LL;
    kill(station, SIGINT);
  });
  const size_t at_end[2] = {read_file(node_path(0)).size(), read_file(node_path(1)).size()};
  EXPECT_EQ(run.status, 1);
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string& row = lines[lines.size() - 3 + i];
    EXPECT_EQ(row.find("interrupted"), 26u) << row;  // the result column
    EXPECT_EQ(row.substr(row.size() - 11), "interrupted") << row;
    EXPECT_LT(at_end[i], BLOCKS * REPORT);
  }
  // Nothing reaches the devices once the program has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(read_file(node_path(0)).size(), at_end[0]);
  EXPECT_EQ(read_file(node_path(1)).size(), at_end[1]);
  EXPECT_EQ(lines.back(), "0 of 2 devices updated.");
  EXPECT_EQ(run.err, std::string(FINISHING_TWO) + ENDING);
}

// Stop requests as timeout(1), a shell's kill to a process group and an
// impatient owner send them: only one that comes a second or more after the
// first ends the running updates.
TEST_F(StationTree, StopRequestsWithinASecondOfTheFirstAreOne) {
  struct request_case {
    const char* name;
    std::vector<int> signals;  // the first, then the others at the station's time after it below
    long long after_ns;
  };
  const request_case cases[] = {
      {"one_sigterm", {SIGTERM}, 0},
      {"two_sigterms_at_once", {SIGTERM, SIGTERM}, 0},
      {"ctrl_c_then_sigterm_within_the_second", {SIGINT, SIGTERM, SIGINT}, 999999999LL},
  };
  const std::string all = reports_of_an_update(BLOCKS);
  for (const request_case& c : cases) {
    plug(0, "3-1", "SN-A", 1);
    plug(1, "3-2", "SN-B", 2);
    station_time = 0;
    const child_run run = program({"--all"}, [&](pid_t station) {
      ASSERT_TRUE(node_reaches(0, 2 * REPORT));
      ASSERT_TRUE(node_reaches(1, 2 * REPORT));
      kill(station, c.signals[0]);
      ASSERT_TRUE(said(FINISHING_TWO));
      station_time = c.after_ns;
      for (size_t i = 1; i < c.signals.size(); ++i) kill(station, c.signals[i]);
    });
    EXPECT_EQ(run.status, 0) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, FINISHING_TWO) << c.name;
    EXPECT_EQ(lines_of(run.out).back(), "2 of 2 devices updated.") << c.name;
    EXPECT_TRUE(read_file(node_path(0)) == all) << c.name;
    EXPECT_TRUE(read_file(node_path(1)) == all) << c.name;
    unplug(0);
    unplug(1);
  }
}

// One device chosen: its output stays the program's own, byte for byte; a
// first Ctrl+C lets it finish too, and says so on standard error.
TEST_F(StationTree, OneDeviceLetsItsUpdateFinishAtTheFirstInterrupt) {
  plug(0, "3-1", "SN-A", 1);
  const child_run run = program({"--port", "3-1"}, [&](pid_t station) {
    ASSERT_TRUE(node_reaches(0, 2 * REPORT));
    kill(station, SIGINT);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.err,
            "Finishing the 1 update running; Ctrl+C again stops it now, and that device will need the update again.\n");
  EXPECT_EQ(lines_of(run.out).back(),
            "Please close this window and disconnect USB Micro cable to restart the ZRM362/374/386/398");
  EXPECT_TRUE(read_file(node_path(0)) == reports_of_an_update(BLOCKS));
}

// Output that has nowhere to go is dropped: a hangup (closing the ssh
// window the station was started from), a pipe whose reader has gone
// (--all | head -2) or a terminal closed under it ends no update, and every
// update is logged.
TEST_F(StationTree, HangupOrClosedOutputEndsNoUpdate) {
  enum class loss { hangup, pipe_closed, terminal_closed };
  const std::pair<const char*, loss> cases[] = {
      {"hangup", loss::hangup}, {"pipe_closed", loss::pipe_closed}, {"terminal_closed", loss::terminal_closed}};
  const std::string all = reports_of_an_update(BLOCKS);
  for (const auto& named : cases) {
    const char* const name = named.first;
    const loss what = named.second;
    plug(0, "3-1", "SN-A", 1);
    plug(1, "3-2", "SN-B", 2);
    const std::string log = root + "/" + name + ".log";
    int ends[2] = {-1, -1};  // the test's end, the station's
    if (what == loss::pipe_closed) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      ends[0] = fds[0];
      ends[1] = fds[1];
    } else if (what == loss::terminal_closed) {
      ends[0] = posix_openpt(O_RDWR | O_NOCTTY);
      ASSERT_GE(ends[0], 0);
      ASSERT_EQ(grantpt(ends[0]), 0);
      ASSERT_EQ(unlockpt(ends[0]), 0);
    }
    const std::string terminal = what == loss::terminal_closed ? ptsname(ends[0]) : "";
    child_streams = [&] {
      if (what == loss::pipe_closed) {
        dup2(ends[1], 1);
        dup2(ends[1], 2);
      } else if (what == loss::terminal_closed) {
        // The terminal as the station's own, as a login's: its close hangs
        // the session up.
        setsid();
        const int fd = open(terminal.c_str(), O_RDWR);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("TERM", "xterm", 1);
      }
      if (ends[0] >= 0) close(ends[0]);
      if (ends[1] >= 0) close(ends[1]);
    };
    // The terminal is read until it is closed: the table is drawn on it.
    // (The reader starts once the station is forked: a fork beside a
    // running thread may copy a lock that thread holds.)
    std::atomic<bool> reading{what == loss::terminal_closed};
    std::thread reader;
    const child_run run = program({"--all", "--log", log}, [&](pid_t station) {
      if (ends[1] >= 0) close(ends[1]);
      reader = std::thread([&] {
        char buffer[4096];
        while (reading) {
          pollfd fd = {ends[0], POLLIN, 0};
          if (poll(&fd, 1, 10) > 0 && read(ends[0], buffer, sizeof buffer) <= 0) break;
        }
      });
      ASSERT_TRUE(node_reaches(0, 2 * REPORT));
      ASSERT_TRUE(node_reaches(1, 2 * REPORT));
      if (what == loss::hangup) kill(station, SIGHUP);
      reading = false;
      reader.join();
      if (ends[0] >= 0) close(ends[0]);
    });
    reading = false;
    if (reader.joinable()) reader.join();
    child_streams = nullptr;
    EXPECT_EQ(run.status, 0) << name;
    EXPECT_EQ(run.signal, 0) << name;
    EXPECT_TRUE(read_file(node_path(0)) == all) << name;
    EXPECT_TRUE(read_file(node_path(1)) == all) << name;
    const std::vector<std::string> logged = lines_of(read_file(log));
    ASSERT_EQ(logged.size(), 2u) << name;
    for (const std::string& line : logged) EXPECT_EQ(json_fields(line).at("result"), "updated") << name;
    unplug(0);
    unplug(1);
  }
}

// The station's runs, its child processes.
std::vector<pid_t> runs_of(pid_t station) {
  std::ifstream children("/proc/" + std::to_string(station) + "/task/" + std::to_string(station) + "/children");
  std::vector<pid_t> runs;
  for (pid_t child; children >> child;) runs.push_back(child);
  return runs;
}

// A field of /proc/PID/stat after the command's name: 0 the state, 2 the process group.
std::string stat_field(pid_t pid, int field) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream after_name(stat.substr(stat.rfind(')') + 1));
  std::string value;
  for (int i = 0; i <= field; ++i) after_name >> value;
  return value;
}

// Waits up to 20 s for the process to be stopped by SIGSTOP.
bool stopped(pid_t pid) {
  const auto start = clock_type::now();
  while (ms_since(start) < 20000) {
    if (stat_field(pid, 0) == "T") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Waits up to 20 s for the file to hold at least this many lines.
bool has_lines(const std::string& path, size_t lines) {
  const auto start = clock_type::now();
  while (ms_since(start) < 20000) {
    if (lines_of(read_file(path)).size() >= lines) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A pseudo-terminal: the test types on it and reads what the station shows
// there. Its output is read all along, so that the station never waits on a
// full terminal, by a process of its own: a thread of the test running while
// the test forks the station could leave a lock of the allocator (a
// sanitizer's) held in the station and its runs.
class pseudo_terminal {
 public:
  pseudo_terminal() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    name_ = ptsname(master_);
    // Held until the station has ended: without a side open the master reads nothing.
    slave_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    tcgetattr(slave_, &settings);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // "\n" stays "\n"
    tcsetattr(slave_, TCSANOW, &settings);
    const winsize size = {40, 160, 0, 0};
    ioctl(slave_, TIOCSWINSZ, &size);
    char path[] = "/tmp/station-terminal-XXXXXX";
    const int file = mkstemp(path);
    if (file < 0) return;
    shown_path_ = path;
    reader_ = fork();
    if (reader_ == 0) {
      syscall(SYS_close, slave_);
      char buffer[4096];
      for (;;) {
        const ssize_t n = static_cast<ssize_t>(syscall(SYS_read, master_, buffer, sizeof buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        syscall(SYS_write, file, buffer, static_cast<size_t>(n));
      }
      _exit(0);
    }
    close(file);
  }
  ~pseudo_terminal() {
    shown();
    if (master_ >= 0) close(master_);
    if (!shown_path_.empty()) unlink(shown_path_.c_str());
  }
  pseudo_terminal(const pseudo_terminal&) = delete;
  pseudo_terminal& operator=(const pseudo_terminal&) = delete;

  bool ready() const { return slave_ >= 0 && reader_ > 0; }

  // In the station's process, before it starts: a session of its own with
  // this terminal as its controlling terminal (its process group the
  // foreground one), on standard output, standard error or both.
  void attach(bool out, bool err) const {
    setsid();
    const int fd = ::open(name_.c_str(), O_RDWR | O_CLOEXEC);
    ioctl(fd, TIOCSCTTY, 0);
    if (out) dup2(fd, 1);
    if (err) dup2(fd, 2);
    close(fd);
    setenv("TERM", "xterm", 1);
  }

  // Ctrl+C on the keyboard: the terminal sends SIGINT to its foreground process group.
  void press_ctrl_c() const {
    const char key = 3;
    if (::write(master_, &key, 1) != 1) ADD_FAILURE() << "cannot type on the terminal";
  }

  // Everything shown, once the station has ended.
  std::string shown() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
    if (reader_ > 0) waitpid(reader_, nullptr, 0);
    reader_ = -1;
    return shown_path_.empty() ? std::string() : read_file(shown_path_);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  std::string shown_path_;
  pid_t reader_ = -1;
};

// Each run in a process group of its own: a Ctrl+C at the terminal goes to
// the station alone, which passes it on or not.
TEST_F(StationTree, EachRunIsInAProcessGroupOfItsOwn) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  std::vector<std::pair<pid_t, std::string>> groups;  // each run and its process group
  std::string station_group;
  const child_run run = program({"--all"}, [&](pid_t station) {
    ASSERT_TRUE(node_reaches(0, 2 * REPORT));
    ASSERT_TRUE(node_reaches(1, 2 * REPORT));
    station_group = stat_field(station, 2);
    for (const pid_t pid : runs_of(station)) groups.emplace_back(pid, stat_field(pid, 2));
  });
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(groups.size(), 2u);
  for (const auto& [pid, group] : groups) {
    EXPECT_EQ(group, std::to_string(pid));
    EXPECT_NE(group, station_group);
  }
}

// One device stopped by Ctrl+C (the second, a second after the first) ends
// as the program without options does: by the signal, so that a shell loop
// over devices stops too, and with no word of its own.
TEST_F(StationTree, OneDeviceStoppedByCtrlCEndsByTheSignal) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const std::string finishing =
      "Finishing the 1 update running; Ctrl+C again stops it now, and that device will need the update again.\n";
  const child_run run = program({"--port", "3-1"}, [&](pid_t station) {
    ASSERT_TRUE(node_reaches(0, 2 * REPORT));
    kill(station, SIGINT);
    ASSERT_TRUE(said(finishing));
    station_time += 1000000000LL;
    kill(station, SIGINT);
  });
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(run.status, -1);
  EXPECT_EQ(run.err, finishing);
  EXPECT_LT(read_file(node_path(0)).size(), BLOCKS * REPORT);
  EXPECT_EQ(read_file(node_path(1)), "");
}

// ---- --watch -------------------------------------------------------------------------

// The kernel's message for a hidraw node plugged in or out.
std::string kernel_event(const char* action, unsigned number) {
  const std::string devpath = "/devices/usb3/3-1/3-1:1.0/0003:16C0:0478.0001/hidraw/hidraw" + std::to_string(number);
  std::string message = std::string(action) + "@" + devpath;
  message.push_back('\0');
  for (const std::string& property :
       {std::string("ACTION=") + action, "DEVPATH=" + devpath, std::string("SUBSYSTEM=hidraw"),
        "DEVNAME=hidraw" + std::to_string(number), std::string("SEQNUM=4711")}) {
    message += property;
    message.push_back('\0');
  }
  return message;
}

class Watch : public StationTree {
 protected:
  int events[2] = {-1, -1};  // the station's end, the test's end

  void SetUp() override {
    StationTree::SetUp();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, events), 0);
  }
  void TearDown() override {
    close(events[0]);
    close(events[1]);
    StationTree::TearDown();
  }
  void send_event(const char* action, unsigned number) const {
    const std::string message = kernel_event(action, number);
    ASSERT_EQ(send(events[1], message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
  }

  // The station on the test's events, with the devices attached at its start.
  child_run station(const std::vector<std::string>& ports, const std::string& log,
                    const std::function<void(pid_t)>& meanwhile, const std::function<void()>& before = nullptr) {
    return run_in_child(
        [this, ports, log] {
          station_options options;
          options.mode = station_mode::watch;
          options.ports = ports;
          options.log_path = log;
          std::vector<station_device> attached;
          for (const station_device& device : station_find_devices()) {
            if (ports.empty() || std::find(ports.begin(), ports.end(), device.port) != ports.end()) {
              attached.push_back(device);
            }
          }
          const int log_fd = log.empty() ? -1 : station_log_open(log);
          return station_update(options, attached, events[0], log_fd);
        },
        meanwhile, before);
  }
};


// A device left in is updated once, however often it is heard of; one
// unplugged and plugged in again (the kernel giving it the same node) is
// updated again; a device at another port than the station's is left alone.
TEST_F(Watch, UpdatesEachDeviceAsItIsPluggedInOncePerPlugIn) {
  plug(0, "3-1", "SN-A", 1);  // attached before the station starts
  const std::string all = reports_of_an_update(BLOCKS);
  const std::string log = root + "/station.log";
  const child_run run = station({"3-1", "3-2"}, log, [&](pid_t pid) {
    plug(1, "3-2", "SN-B", 2);
    send_event("add", 1);
    plug(2, "3-3", "SN-C", 3);
    send_event("add", 2);
    ASSERT_TRUE(node_reaches(1, all.size()));
    ASSERT_TRUE(node_reaches(0, all.size()));
    send_event("add", 0);  // heard of again, never unplugged
    unplug(1);
    send_event("remove", 1);
    plug(1, "3-2", "SN-B", 4);  // a new plug-in, the freed node reused
    send_event("add", 1);
    ASSERT_TRUE(node_reaches(1, all.size()));
    // The end of the second update: its line in the log.
    const auto start = clock_type::now();
    while (lines_of(read_file(log)).size() < 3 && ms_since(start) < 20000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(node_path(0)), all);
  EXPECT_EQ(read_file(node_path(1)), all);  // the second plug-in's update
  EXPECT_EQ(read_file(node_path(2)), "");
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_EQ(count_of(lines, "3-1: updated after "), 1u) << run.out;
  EXPECT_EQ(count_of(lines, "3-2: updated after "), 2u) << run.out;
  EXPECT_EQ(count_of(lines, "3-3: "), 0u) << run.out;
  EXPECT_EQ(lines.back(), "3 of 3 devices updated.");
  const std::vector<std::string> logged = lines_of(read_file(log));
  ASSERT_EQ(logged.size(), 3u);
  for (const std::string& line : logged) EXPECT_EQ(json_fields(line).at("result"), "updated") << line;
}

// A station at four ports takes a device at each of them, and none elsewhere.
TEST_F(Watch, AtSeveralPortsTakesADeviceAtEachOfThem) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-5", "SN-E", 2);  // not one of the station's ports
  const std::string log = root + "/station.log";
  const child_run run = station({"3-1", "3-2", "3-3", "3-4"}, log, [&](pid_t pid) {
    for (unsigned n = 2; n <= 4; ++n) {
      plug(n, "3-" + std::to_string(n), "SN-" + std::to_string(n), n + 1);
      send_event("add", n);
    }
    send_event("add", 1);
    ASSERT_TRUE(has_lines(log, 4));
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (unsigned n : {0U, 2U, 3U, 4U}) EXPECT_EQ(read_file(node_path(n)), reports_of_an_update(BLOCKS)) << n;
  EXPECT_EQ(read_file(node_path(1)), "");
  EXPECT_EQ(lines_of(run.out).back(), "4 of 4 devices updated.");
}

// An unplug makes the station forget the device that went, and only that
// one: a device left in is not updated again when it is heard of again (a
// re-sent add), and the one unplugged is updated when it comes back.
TEST_F(Watch, UnplugForgetsOnlyTheDeviceThatWent) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const std::string all = reports_of_an_update(BLOCKS);
  const std::string log = root + "/station.log";
  const child_run run = station({}, log, [&](pid_t pid) {
    ASSERT_TRUE(has_lines(log, 2));
    unplug(1);
    send_event("remove", 1);
    send_event("add", 0);  // the one left in, heard of again
    plug(1, "3-2", "SN-B", 3);  // back, a new plug-in
    send_event("add", 1);
    ASSERT_TRUE(has_lines(log, 3));
    // Every event before this one's has been taken when its update has ended.
    plug(2, "3-3", "SN-C", 4);
    send_event("add", 2);
    ASSERT_TRUE(has_lines(log, 4));
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(node_path(0)), all);
  EXPECT_EQ(read_file(node_path(1)), all);
  EXPECT_EQ(read_file(node_path(2)), all);
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_EQ(count_of(lines, "3-1: updated after "), 1u) << run.out;
  EXPECT_EQ(count_of(lines, "3-2: updated after "), 2u) << run.out;
  EXPECT_EQ(lines.back(), "4 of 4 devices updated.");
}

struct stop_case {
  const char* name;
  int signals;         // SIGTERMs sent while the update runs, the second a second after the first
  const char* result;  // the update's
  bool whole;          // the device took every report
};

const stop_case STOP_CASES[] = {
    {"first_signal_lets_running_updates_finish", 1, "updated", true},
    {"second_signal_ends_them", 2, "interrupted", false},
};

void PrintTo(const stop_case& c, std::ostream* os) { *os << c.name; }

class WatchStop : public Watch, public ::testing::WithParamInterface<stop_case> {};

// Stopped by signals, the station takes no new devices, and ends with
// status 0 whatever its devices' results: systemctl stop leaves the unit
// inactive, not failed.
TEST_P(WatchStop, TakesNoNewDevicesAndEndsWell) {
  const stop_case& c = GetParam();
  plug(0, "3-1", "SN-A", 1);
  const child_run run = station({}, "", [&](pid_t pid) {
    ASSERT_TRUE(node_reaches(0, 2 * REPORT));
    kill(pid, SIGTERM);
    ASSERT_TRUE(said("Finishing the 1 update running"));
    plug(1, "3-2", "SN-B", 2);  // too late: the station is stopping
    send_event("add", 1);
    station_time += 1000000000LL;
    if (c.signals == 2) kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(read_file(node_path(0)).size() == BLOCKS * REPORT, c.whole);
  EXPECT_EQ(read_file(node_path(1)), "");
  const std::vector<std::string> lines = lines_of(run.out);
  EXPECT_EQ(count_of(lines, std::string("3-1: ") + c.result + " after "), 1u) << run.out;
  EXPECT_EQ(count_of(lines, "3-2: "), 0u) << run.out;
  EXPECT_EQ(lines_of(run.err).front(),
            "Finishing the 1 update running; Ctrl+C again stops it now, and that device will need the update again.");
}

INSTANTIATE_TEST_SUITE_P(Signals, WatchStop, ::testing::ValuesIn(STOP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

struct journal_case {
  const char* name;
  int stream;  // JOURNAL_STREAM: 0 unset, 1 the station's standard output, 2 another stream's
  bool prefixed;
};

const journal_case JOURNAL_CASES[] = {
    {"without_journal", 0, false},
    {"journal", 1, true},
    // Its output sent elsewhere by a program it was started from: not the journal's.
    {"journal_of_another_stream", 2, false},
};

void PrintTo(const journal_case& c, std::ostream* os) { *os << c.name; }

class Journal : public Watch, public ::testing::WithParamInterface<journal_case> {};

// Without a terminal a station says what it waits for, then writes a line
// when a device's update starts and one when it ends, nothing of the
// flow's own output ("Please close this window...", empty lines); under
// systemd each carries the journal's priority: a start info (6), an update
// notice (5), a failure err (3), so that journalctl -p err lists the
// failures alone.
TEST_P(Journal, OneLineAtTheStartAndOneAtTheEndOfEachUpdateWithItsPriority) {
  const journal_case& c = GetParam();
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN\033[2J", 2);
  std::vector<kernel_write> stops(8);
  stops[7] = {5000, ETIMEDOUT};
  script(1, stops);
  const std::string log = root + "/station.log";
  const child_run run = run_in_child(
      [&] {
        struct stat out{};
        fstat(STDOUT_FILENO, &out);
        const std::string stream = std::to_string(out.st_dev) + ":" + std::to_string(out.st_ino + (c.stream == 2));
        if (c.stream) setenv("JOURNAL_STREAM", stream.c_str(), 1);
        station_options options;
        options.mode = station_mode::watch;
        options.ports = {"3-1", "3-2"};
        return station_update(options, station_find_devices(), events[0], station_log_open(log));
      },
      [&](pid_t pid) {
        const auto start = clock_type::now();
        while (lines_of(read_file(log)).size() < 2 && ms_since(start) < 20000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGTERM);
      });
  // Stopped by a signal after a failure: the failure is in the output and
  // the log, the station's status 0.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  const std::string dev = root + "/dev/";
  const std::string info = c.prefixed ? "<6>" : "", notice = c.prefixed ? "<5>" : "", err = c.prefixed ? "<3>" : "";
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 6u) << run.out;
  EXPECT_EQ(lines[0], info + "Waiting for devices at USB ports 3-1, 3-2; Ctrl+C or SIGTERM stops the station.");
  EXPECT_TRUE(lines_are(std::vector<std::string>(lines.begin() + 1, lines.end() - 1),
                        {info + "3-1: started on " + dev + "hidraw0, serial number SN-A",
                         notice + "3-1: updated after # s, 10 of 10 blocks written, serial number SN-A",
                         info + "3-2: started on " + dev + "hidraw1, serial number SN?[2J",
                         err + "3-2: failed after # s, 7 of 10 blocks written, serial number SN?[2J: " +
                             "error writing to ZRM362/374/386/398: Timed out writing to device."}))
      << run.out;
  EXPECT_EQ(lines.back(), notice + "1 of 2 devices updated.");
}

INSTANTIATE_TEST_SUITE_P(Output, Journal, ::testing::ValuesIn(JOURNAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The log renamed under a running station, as logrotate does it: the next
// device's line goes to a file at the log's path, the renamed file keeps
// what it had, and no line is lost. SIGHUP (logrotate's postrotate,
// systemctl reload) lets the renamed file go at once.
TEST_F(Watch, LogRenamedUnderTheStationLosesNoLine) {
  struct rotate_case {
    const char* name;
    bool create;  // a new empty file made at the path (logrotate's create)
    bool hangup;  // then SIGHUP
  };
  const rotate_case cases[] = {
      {"renamed", false, false},
      {"renamed_and_created", true, false},
      {"renamed_created_and_reloaded", true, true},
  };
  unsigned plug_in = 1;
  for (const rotate_case& c : cases) {
    const std::string log = root + "/" + c.name + ".log";
    const std::string rotated = log + ".1";
    const auto lines_in = [](const std::string& path, size_t n) {
      const auto start = clock_type::now();
      while (lines_of(read_file(path)).size() < n && ms_since(start) < 20000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return lines_of(read_file(path)).size() == n;
    };
    const auto holds_open = [](pid_t pid, const std::string& path) {
      const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
      bool holds = false;
      DIR* dir = opendir(fds.c_str());
      // cppcheck-suppress readdirCalled
      while (const dirent* entry = dir ? readdir(dir) : nullptr) {
        char target[512];
        const ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        holds = holds || (n > 0 && std::string(target, static_cast<size_t>(n)) == path);
      }
      if (dir) closedir(dir);
      return holds;
    };
    const child_run run = station({}, log, [&](pid_t pid) {
      plug(0, "3-1", "SN-A", plug_in++);
      send_event("add", 0);
      ASSERT_TRUE(lines_in(log, 1)) << c.name;
      ASSERT_EQ(rename(log.c_str(), rotated.c_str()), 0);
      if (c.create) write_file(log, "");
      if (c.hangup) {
        kill(pid, SIGHUP);
        const auto start = clock_type::now();
        while (holds_open(pid, rotated) && ms_since(start) < 20000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_FALSE(holds_open(pid, rotated)) << c.name;
        EXPECT_TRUE(holds_open(pid, log)) << c.name;
      }
      plug(1, "3-2", "SN-B", plug_in++);
      send_event("add", 1);
      ASSERT_TRUE(lines_in(log, 1)) << c.name;
      kill(pid, SIGTERM);
    });
    EXPECT_EQ(run.status, 0) << c.name << run.err;
    const std::vector<std::string> before = lines_of(read_file(rotated));
    const std::vector<std::string> after = lines_of(read_file(log));
    ASSERT_EQ(before.size(), 1u) << c.name;
    ASSERT_EQ(after.size(), 1u) << c.name;
    EXPECT_EQ(json_fields(before[0]).at("port"), "3-1") << c.name;
    EXPECT_EQ(json_fields(after[0]).at("port"), "3-2") << c.name;
    unplug(0);
    unplug(1);
  }
}

// ---- the metrics file ------------------------------------------------------------------

// Prometheus' own check of a metrics file's text (promtool, Debian's prometheus).
::testing::AssertionResult promtool_accepts(const std::string& root, const std::string& text) {
  write_file(root + "/check.prom", text);
  const std::string command = "promtool check metrics < '" + root + "/check.prom' > '" + root + "/promtool.out' 2>&1";
  if (std::system(command.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "promtool: " << read_file(root + "/promtool.out") << "on\n" << text;
}

const char* const METRICS_HEAD =
    "# HELP zrm_updater_updates_total Device updates ended since the station started, by result.\n"
    "# TYPE zrm_updater_updates_total counter\n";
const char* const METRICS_INFO =
    "# HELP zrm_updater_info The station's program and the firmware it installs.\n"
    "# TYPE zrm_updater_info gauge\n"
    "zrm_updater_info{program=\"8.43\",firmware=\"8.43\"} 1\n";

std::string metrics_expected(int updated, int failed, int running, const std::string& last_ends) {
  return std::string(METRICS_HEAD) + "zrm_updater_updates_total{result=\"updated\"} " + std::to_string(updated) +
         "\nzrm_updater_updates_total{result=\"failed\"} " + std::to_string(failed) +
         "\nzrm_updater_updates_total{result=\"interrupted\"} 0\n"
         "zrm_updater_updates_total{result=\"crashed\"} 0\n"
         "# HELP zrm_updater_updates_running Device updates running now.\n"
         "# TYPE zrm_updater_updates_running gauge\n"
         "zrm_updater_updates_running " + std::to_string(running) +
         "\n# HELP zrm_updater_last_update_end_timestamp_seconds When the last update of each result ended, in "
         "seconds since 1970.\n"
         "# TYPE zrm_updater_last_update_end_timestamp_seconds gauge\n" + last_ends + METRICS_INFO;
}

// The text, every result's counter there from the start, and promtool's
// word on it; a result's end time only once one has ended so.
TEST(Metrics, TextIsPrometheusOwnFormat) {
  if (std::system("command -v promtool > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool not found (Debian's prometheus, which scripts/install-deps.sh installs)";
  }
  station_metrics metrics;
  const std::string none = station_metrics_text(metrics);
  EXPECT_EQ(none, metrics_expected(0, 0, 0, ""));
  char root[] = "/tmp/station-metrics-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  EXPECT_TRUE(promtool_accepts(root, none));
  metrics.running = 3;
  metrics.ended[0] = 12;
  metrics.ended[1] = 2;
  metrics.ended[3] = 1;
  metrics.last_end[0] = 1767225600.25;
  metrics.last_end[3] = 1767225500;
  const std::string some = station_metrics_text(metrics);
  EXPECT_EQ(some, std::string(METRICS_HEAD) +
                      "zrm_updater_updates_total{result=\"updated\"} 12\n"
                      "zrm_updater_updates_total{result=\"failed\"} 2\n"
                      "zrm_updater_updates_total{result=\"interrupted\"} 0\n"
                      "zrm_updater_updates_total{result=\"crashed\"} 1\n"
                      "# HELP zrm_updater_updates_running Device updates running now.\n"
                      "# TYPE zrm_updater_updates_running gauge\n"
                      "zrm_updater_updates_running 3\n"
                      "# HELP zrm_updater_last_update_end_timestamp_seconds When the last update of each result "
                      "ended, in seconds since 1970.\n"
                      "# TYPE zrm_updater_last_update_end_timestamp_seconds gauge\n"
                      "zrm_updater_last_update_end_timestamp_seconds{result=\"updated\"} 1767225600.250\n"
                      "zrm_updater_last_update_end_timestamp_seconds{result=\"crashed\"} 1767225500.000\n" +
                      METRICS_INFO);
  EXPECT_TRUE(promtool_accepts(root, some));
  std::system((std::string("rm -rf '") + root + "'").c_str());
}

// A station with --metrics replaces the file at its start and at every
// start and end of an update, each time by a rename: a reader sees one
// whole file or the next (its inode changes, the file itself is never
// written to), and nothing is left beside it.
TEST_F(Watch, MetricsFileIsReplacedWholeAtEveryStartAndEnd) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  std::vector<kernel_write> stops(8);
  stops[7] = {6000, 0};
  script(1, stops);
  const std::string dir = root + "/node-exporter";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir << ": " << std::strerror(errno);
  const std::string path = dir + "/zrm-updater.prom";
  const std::string log = root + "/station.log";
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  const double began = static_cast<double>(std::time(nullptr));
  std::vector<std::string> seen;  // each whole text the reader saw, once
  std::vector<ino_t> inodes;
  bool partial = false;
  const child_run run = run_in_child(
      [&] {
        station_options options;
        options.mode = station_mode::watch;
        options.metrics_path = path;
        return station_update(options, station_find_devices(), events[0], station_log_open(log));
      },
      [&](pid_t pid) {
        const auto start = clock_type::now();
        // The last file read stays open until the next is: its inode number
        // cannot be taken by a later file while it is, so a reader that
        // missed a version in between still sees the number change.
        int held = -1;
        while (lines_of(read_file(log)).size() < 2 && ms_since(start) < 20000) {
          // A reader a millisecond apart, which leaves the runs their CPU on a small machine.
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          struct stat st{};
          fstat(fd, &st);
          std::string text;
          char buffer[4096];
          for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
          if (held >= 0) close(held);
          held = fd;
          const bool whole = text.rfind(METRICS_HEAD, 0) == 0 && text.size() > std::strlen(METRICS_INFO) &&
                             text.compare(text.size() - std::strlen(METRICS_INFO), std::string::npos, METRICS_INFO) == 0;
          partial = partial || !whole;
          if (seen.empty() || seen.back() != text) seen.push_back(text);
          if (inodes.empty() || inodes.back() != st.st_ino) inodes.push_back(st.st_ino);
        }
        if (held >= 0) close(held);
        kill(pid, SIGTERM);
      });
  const double ended = static_cast<double>(std::time(nullptr)) + 1;
  EXPECT_EQ(run.status, 0) << run.err;  // a station stopped by a signal, whatever the devices' results
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(partial);
  // Every change a new file: the reader saw at least the updates running
  // and the failed one ended (the last change may come after its last look).
  EXPECT_GE(inodes.size(), 2u);
  EXPECT_EQ(inodes.size(), seen.size());
  // The file itself never written to: each replacement a rename onto it
  // (two starts and two ends), its writing in another file.
  int renamed = 0, written = 0;
  alignas(inotify_event) char events_read[8192];
  for (ssize_t n; (n = read(watch, events_read, sizeof events_read)) > 0;) {
    for (char* at = events_read; at < events_read + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len && std::string(event->name) == "zrm-updater.prom") {
        renamed += (event->mask & IN_MOVED_TO) ? 1 : 0;
        written += (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) ? 1 : 0;
      }
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(renamed, 4);
  EXPECT_EQ(written, 0);
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{".", "..", "zrm-updater.prom"}));
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // the node exporter's user reads it
  // At the end: one updated, one failed, none running, when each ended.
  const std::string last = read_file(path);
  const std::regex ends(
      "zrm_updater_last_update_end_timestamp_seconds\\{result=\"updated\"\\} ([0-9]+\\.[0-9]{3})\n"
      "zrm_updater_last_update_end_timestamp_seconds\\{result=\"failed\"\\} ([0-9]+\\.[0-9]{3})\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(last, found, ends)) << last;
  EXPECT_EQ(last, metrics_expected(1, 1, 0, found.str(0)));
  for (const int i : {1, 2}) {
    EXPECT_GE(std::stod(found.str(i)), began);
    EXPECT_LE(std::stod(found.str(i)), ended);
  }
}

// A metrics file that can no longer be replaced is told once, and the
// updates go on to their end, logged.
TEST_F(Watch, MetricsFileThatCannotBeReplacedIsToldOnceAndChangesNothingElse) {
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const std::string path = root + "/gone/zrm-updater.prom";  // its folder taken away under the station
  const std::string log = root + "/station.log";
  const child_run run = run_in_child(
      [&] {
        station_options options;
        options.mode = station_mode::watch;
        options.metrics_path = path;
        return station_update(options, station_find_devices(), events[0], station_log_open(log));
      },
      [&](pid_t pid) {
        const auto start = clock_type::now();
        while (lines_of(read_file(log)).size() < 2 && ms_since(start) < 20000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGTERM);
      });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Cannot write the metrics file " + path + ": No such file or directory\n");
  const std::vector<std::string> logged = lines_of(read_file(log));
  ASSERT_EQ(logged.size(), 2u);
  for (const std::string& line : logged) EXPECT_EQ(json_fields(line).at("result"), "updated") << line;
  EXPECT_EQ(read_file(node_path(0)), reports_of_an_update(BLOCKS));
  EXPECT_EQ(read_file(node_path(1)), reports_of_an_update(BLOCKS));
}

// The metrics file is made, every count at zero, before any device is
// looked at; one that cannot be made stops the station there.
TEST_F(StationTree, MetricsFileIsMadeBeforeAnyDevice) {
  const std::string path = root + "/zrm-updater.prom";
  const child_run none = program({"--all", "--metrics", path});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "No device found.\n");
  EXPECT_EQ(read_file(path), metrics_expected(0, 0, 0, ""));
  plug(0, "3-1", "SN-A", 1);
  child_run run;
  const std::vector<std::string> opened =
      opened_in(root + "/dev", [&] { run = program({"--all", "--metrics", "/proc/zrm-updater.prom"}); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("Cannot write the metrics file /proc/zrm-updater.prom: ", 0), 0u) << run.err;
  EXPECT_EQ(run.err.substr(run.err.find('\n')), "\nNo device was updated.\n");
  EXPECT_EQ(opened, std::vector<std::string>{});
  EXPECT_EQ(read_file(node_path(0)), "");
}

// The CLOCK_MONOTONIC times, in ns, at which the writes to the node began.
std::vector<long long> write_times(const std::string& node) {
  std::vector<long long> times;
  for (const std::string& line : lines_of(read_file(kernel_journal))) {
    if (line.rfind(node + " ", 0) == 0) times.push_back(std::stoll(line.substr(node.size() + 1)));
  }
  return times;
}

// One device stops reading while others are written (the kernel's hidraw
// lock in the stand-in): a run that ends closes its node, and a device
// plugged in opens its node, only once the stopped device's write has
// returned, so that the others' writes never wait behind them. Every device
// but the stopped one is updated.
TEST_F(Watch, ADeviceThatStopsReadingHoldsUpNoOther) {
  minors_lock_reset(true);
  plug(0, "3-1", "SN-STOPS", 1);
  plug(2, "3-3", "SN-SLOW", 3);
  plug(3, "3-4", "SN-ENDS", 4);
  std::vector<kernel_write> stops(3);
  stops[2] = {4000, 0};  // its third report: held 4 s, past its 250 ms
  script(0, stops);
  // Slow but in time: its update lasts across the stall.
  script(2, std::vector<kernel_write>(BLOCKS, kernel_write{200, 0}));
  const std::string log = root + "/station.log";
  const std::string all = reports_of_an_update(BLOCKS);
  const child_run run = station({}, log, [&](pid_t pid) {
    const auto start = clock_type::now();
    while (write_times(node_path(0)).size() < 3 && ms_since(start) < 20000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(write_times(node_path(0)).size(), 3u);
    // A second into the stall (its timeout long past), a device is plugged in.
    const long long held_from = write_times(node_path(0))[2];
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long wait_ns = held_from + 1000000000LL - (now.tv_sec * 1000000000LL + now.tv_nsec);
    if (wait_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait_ns));
    plug(1, "3-2", "SN-NEW", 2);
    send_event("add", 1);
    while (lines_of(read_file(log)).size() < 4 && ms_since(start) < 30000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(node_path(0)).size(), 3 * REPORT);
  for (const unsigned n : {1u, 2u, 3u}) EXPECT_TRUE(read_file(node_path(n)) == all) << n;
  std::map<std::string, std::string> results;
  for (const std::string& line : lines_of(read_file(log))) {
    const auto fields = json_fields(line);
    results[fields.at("port")] = fields.at("result") + " " + fields.at("blocks");
  }
  const std::map<std::string, std::string> expected = {
      {"3-1", "failed 2"}, {"3-2", "updated 10"}, {"3-3", "updated 10"}, {"3-4", "updated 10"}};
  EXPECT_EQ(results, expected) << read_file(log);
  // Every run closed its node itself, none left it to the end of its process.
  std::map<std::string, int> open_nodes;
  for (const std::string& line : lines_of(read_file(kernel_opens))) {
    open_nodes[line.substr(line.find(' ') + 1)] += line.rfind("open ", 0) == 0 ? 1 : -1;
  }
  for (const auto& [node, left_open] : open_nodes) EXPECT_EQ(left_open, 0) << node << "\n" << read_file(kernel_opens);
}

// A run killed while its write is held (the kernel's out-of-memory killer)
// leaves nothing that holds the others up: the station clears what it had
// marked once it has reaped it, and a device plugged in next is updated.
TEST_F(Watch, ARunKilledDuringItsStallHoldsUpNoOther) {
  plug(0, "3-1", "SN-STOPS", 1);
  std::vector<kernel_write> stops(3);
  stops[2] = {20000, 0};
  script(0, stops);
  const std::string log = root + "/station.log";
  const child_run run = station({}, log, [&](pid_t pid) {
    const auto start = clock_type::now();
    while (write_times(node_path(0)).size() < 3 && ms_since(start) < 20000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(write_times(node_path(0)).size(), 3u);
    // A second into the stall, its 250 ms long past.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const pid_t stalled = run_holding(pid, node_path(0));
    ASSERT_GT(stalled, 0);
    kill(stalled, SIGKILL);
    plug(1, "3-2", "SN-NEXT", 2);
    send_event("add", 1);
    while (lines_of(read_file(log)).size() < 2 && ms_since(start) < 20000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> results;
  for (const std::string& line : lines_of(read_file(log))) {
    const auto fields = json_fields(line);
    results[fields.at("port")] = fields.at("result");
  }
  const std::map<std::string, std::string> expected = {{"3-1", "crashed"}, {"3-2", "updated"}};
  EXPECT_EQ(results, expected);
  EXPECT_TRUE(read_file(node_path(1)) == reports_of_an_update(BLOCKS));
}

// The station's open descriptors and its memory, as the kernel counts them.
struct station_use {
  size_t descriptors = 0;
  long rss_kb = 0;   // VmRSS
  long data_kb = 0;  // VmData: its heap and other private memory
};

station_use use_of(pid_t pid) {
  station_use use;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = dir ? readdir(dir) : nullptr) use.descriptors += entry->d_name[0] != '.' ? 1 : 0;
  if (dir) closedir(dir);
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) use.rss_kb = std::stol(line.substr(6));
    if (line.rfind("VmData:", 0) == 0) use.data_kb = std::stol(line.substr(7));
  }
  return use;
}

// A station left running for months: 1,000 plug-ins and unplugs, a hundred
// devices at a time on a hundred ports, each updated and logged. From the
// 100th plug-in to the 1,000th its descriptors stay the same and its memory
// does not grow with the devices it has seen.
TEST_F(Watch, AThousandPlugInsLeaveItsDescriptorsAndMemoryAsTheyWere) {
  constexpr unsigned AT_ONCE = 100;
  constexpr unsigned ROUNDS = 10;
  const std::string log = root + "/station.log";
  const std::string all = reports_of_an_update(BLOCKS);
  station_use at_100, at_1000;
  unsigned plug_in = 0;
  const child_run run = station({}, log, [&](pid_t pid) {
    const auto children_of = [pid] {
      return read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    };
    for (unsigned round = 0; round < ROUNDS; ++round) {
      for (unsigned n = 0; n < AT_ONCE; ++n) {
        ++plug_in;
        plug(n, "2-" + std::to_string(n + 1), "SN-" + std::to_string(plug_in), plug_in);
        send_event("add", n);
      }
      const auto start = clock_type::now();
      while (lines_of(read_file(log)).size() < plug_in && ms_since(start) < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(lines_of(read_file(log)).size(), plug_in);
      for (unsigned n = 0; n < AT_ONCE; ++n) {
        ASSERT_TRUE(read_file(node_path(n)) == all) << "plug-in " << plug_in - AT_ONCE + n + 1;
        unplug(n);
        send_event("remove", n);
      }
      // Every run reaped and every event read (the socket empty) before the station is measured.
      while ((!children_of().empty() || [this] {
               int queued = 0;
               ioctl(events[1], TIOCOUTQ, &queued);
               return queued > 0;
             }()) &&
             ms_since(start) < 30000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (round == 0) at_100 = use_of(pid);
      if (round == ROUNDS - 1) at_1000 = use_of(pid);
    }
    kill(pid, SIGTERM);
  });
  EXPECT_EQ(run.status, 0) << run.err;
  std::printf("the station at the 100th plug-in: %zu descriptors, VmRSS %ld kB, VmData %ld kB\n"
              "at the 1,000th: %zu descriptors, VmRSS %ld kB, VmData %ld kB\n",
              at_100.descriptors, at_100.rss_kb, at_100.data_kb, at_1000.descriptors, at_1000.rss_kb,
              at_1000.data_kb);
  EXPECT_EQ(at_1000.descriptors, at_100.descriptors);
#if !defined(__SANITIZE_ADDRESS__)  // AddressSanitizer keeps freed memory in quarantine
  // A run kept per device (its output, its record, its name) would be a
  // kilobyte or more each: 900 of them far past this.
  EXPECT_LE(at_1000.rss_kb, at_100.rss_kb + 256);
  EXPECT_LE(at_1000.data_kb, at_100.data_kb + 256);
#endif
  const std::vector<std::string> logged = lines_of(read_file(log));
  ASSERT_EQ(logged.size(), AT_ONCE * ROUNDS);
  std::set<std::string> names;
  for (const std::string& line : logged) {
    const auto fields = json_fields(line);
    EXPECT_EQ(fields.at("result"), "updated") << line;
    names.insert(fields.at("run"));
  }
  EXPECT_EQ(names.size(), AT_ONCE * ROUNDS);
}

struct further_signal_case {
  const char* name;
  bool watching;
  int status;
};

const further_signal_case FURTHER_SIGNAL_CASES[] = {
    {"all", false, 1},
    // A station stopped by a signal ends well whatever its devices' results.
    {"watch", true, 0},
};

void PrintTo(const further_signal_case& c, std::ostream* os) { *os << c.name; }

class FurtherSignals : public Watch, public ::testing::WithParamInterface<further_signal_case> {};

// The requests after the one that ends every update change nothing, and
// say nothing. The runs are held stopped meanwhile, so that they are
// running whatever the machine's load; and the station too while the last
// two signals are sent, a second after the first, so that it takes them
// together: the one that ends the updates and one more.
TEST_P(FurtherSignals, SayNothingMore) {
  const further_signal_case& c = GetParam();
  plug(0, "3-1", "SN-A", 1);
  plug(1, "3-2", "SN-B", 2);
  const std::string err = root + "/child.err";
  const auto meanwhile = [&](pid_t station) {
    ASSERT_TRUE(node_reaches(0, 2 * REPORT));
    ASSERT_TRUE(node_reaches(1, 2 * REPORT));
    const std::vector<pid_t> runs = runs_of(station);
    ASSERT_EQ(runs.size(), 2u);
    for (const pid_t pid : runs) {
      kill(pid, SIGSTOP);
      ASSERT_TRUE(stopped(pid));
    }
    kill(station, SIGTERM);
    ASSERT_TRUE(has_lines(err, 1));
    station_time += 1000000000LL;
    kill(station, SIGSTOP);
    ASSERT_TRUE(stopped(station));
    kill(station, SIGINT);
    kill(station, SIGTERM);
    kill(station, SIGCONT);
    ASSERT_TRUE(has_lines(err, 2));
    for (const pid_t pid : runs) kill(pid, SIGCONT);
  };
  const child_run run = c.watching ? station({}, "", meanwhile) : program({"--all"}, meanwhile);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.err, std::string(FINISHING_TWO) + ENDING);
  EXPECT_EQ(lines_of(run.out).back(), "0 of 2 devices updated.");
  EXPECT_LT(read_file(node_path(0)).size(), BLOCKS * REPORT);
  EXPECT_LT(read_file(node_path(1)).size(), BLOCKS * REPORT);
}

INSTANTIATE_TEST_SUITE_P(Signals, FurtherSignals, ::testing::ValuesIn(FURTHER_SIGNAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl+C typed at the station's terminal reaches the station's process
// group, not the runs': the first lets the running update finish.
TEST_F(Watch, CtrlCAtTheTerminalLetsTheRunningUpdateFinish) {
  plug(0, "3-1", "SN-A", 1);
  pseudo_terminal terminal;
  ASSERT_TRUE(terminal.ready());
  const child_run run = station(
      {}, "",
      [&](pid_t) {
        ASSERT_TRUE(node_reaches(0, 2 * REPORT));
        terminal.press_ctrl_c();
      },
      [&] { terminal.attach(true, true); });
  const std::string shown = terminal.shown();
  EXPECT_EQ(run.status, 0) << shown;
  EXPECT_EQ(read_file(node_path(0)), reports_of_an_update(BLOCKS));
  EXPECT_NE(shown.find("Finishing the 1 update running; Ctrl+C again stops it now, and that device will need the "
                       "update again.\n"),
            std::string::npos)
      << shown;
  EXPECT_EQ(shown.substr(shown.size() - 23), "1 of 1 device updated.\n") << shown;
}

// ---- what the station shows ------------------------------------------------------------

// A serial number holding a terminal's escape sequences (clear the screen,
// set the window's title) is shown with '?' for each byte that is not
// printable, in every output that names it: the lines of --all and of
// --watch, the table on a terminal, and the summary.
TEST_F(Watch, HostileSerialIsShownHarmlessEverywhere) {
  const std::string hostile = "SN\033[2J\033]0;x\007";
  const std::string shown_as = "SN?[2J?]0;x?";
  struct output_case {
    const char* name;
    bool watching;
    bool terminal;
    std::vector<std::string> lines;  // the lines that name it
  };
  const output_case cases[] = {
      {"all_lines", false, false,
       {"3-1: started on " + node_path(0) + ", serial number " + shown_as, "3-1      " + shown_as + "     updated "}},
      // A station's summary counts the devices; their lines went by as each ended.
      {"watch_lines", true, false, {"3-1: started on " + node_path(0) + ", serial number " + shown_as}},
      {"all_table", false, true, {"3-1      " + shown_as + "     [", "3-1      " + shown_as + "     updated "}},
  };
  for (const output_case& c : cases) {
    plug(0, "3-1", hostile, 1);
    plug(1, "3-2", "SN-B", 2);
    write_file(node_path(0), "");
    write_file(node_path(1), "");
    pseudo_terminal terminal;
    ASSERT_TRUE(terminal.ready());
    const auto before = [&] {
      if (c.terminal) terminal.attach(true, false);
    };
    const child_run run = c.watching ? station({}, "", [&](pid_t pid) {
      ASSERT_TRUE(node_reaches(0, BLOCKS * REPORT));
      ASSERT_TRUE(node_reaches(1, BLOCKS * REPORT));
      kill(pid, SIGTERM);
    }, before)
                                     : program({"--all"}, nullptr, before);
    const std::string out = c.terminal ? terminal.shown() : run.out;
    EXPECT_EQ(run.status, 0) << c.name;
    for (const char* harmful : {"\033[2J", "\033]", "\007"}) {
      EXPECT_EQ(out.find(harmful), std::string::npos) << c.name << ": " << out;
    }
    const std::vector<std::string> lines = lines_of(out);
    for (const std::string& line : c.lines) EXPECT_GE(count_of(lines, line), 1u) << c.name << ": " << line << "\nin\n" << out;
  }
}

// The table is for a person at a terminal: it is drawn where standard
// output is one, whatever standard error is, and a file gets plain lines.
TEST_F(StationTree, TableOnlyWhereStandardOutputIsATerminal) {
  struct terminal_case {
    const char* name;
    bool out_on_terminal;
    bool err_on_terminal;
  };
  const terminal_case cases[] = {
      {"output_on_a_terminal", true, false},
      {"errors_on_a_terminal", false, true},
  };
  for (const terminal_case& c : cases) {
    plug(0, "3-1", "SN-A", 1);
    plug(1, "3-2", "SN-B", 2);
    write_file(node_path(0), "");
    write_file(node_path(1), "");
    pseudo_terminal terminal;
    ASSERT_TRUE(terminal.ready());
    const child_run run =
        program({"--all"}, nullptr, [&] { terminal.attach(c.out_on_terminal, c.err_on_terminal); });
    const std::string shown = terminal.shown();
    EXPECT_EQ(run.status, 0) << c.name;
    const std::string out = c.out_on_terminal ? shown : run.out;
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back(), "2 of 2 devices updated.") << c.name;
    // The table's rows, redrawn in place.
    EXPECT_EQ(count_of(lines, "3-1      SN-A             [") > 0, c.out_on_terminal) << c.name << ": " << out;
    EXPECT_EQ(out.find("\033[") != std::string::npos, c.out_on_terminal) << c.name << ": " << out;
    EXPECT_EQ(count_of(lines, "3-1: started on ") > 0, !c.out_on_terminal) << c.name << ": " << out;
    if (!c.out_on_terminal) {
      EXPECT_EQ(shown, "") << c.name;
    }
  }
}

// ---- the link pinned to one device ----------------------------------------------------

struct pin_case {
  const char* name;
  std::function<void()> meanwhile;  // what happens between the listing and the run's open
  bool opened;                                  // the run opened hidraw1
};

// A run is given its device's node and HID device: it opens that node, not
// the first of the identity, and not a node the kernel has given to another
// device since.
TEST_F(StationTree, PinnedLinkOpensItsOwnDeviceOrNone) {
  const pin_case cases[] = {
      {"its_own_among_others", [] {}, true},
      {"unplugged_and_its_node_given_to_another",
       [this] {
         unplug(1);
         plug(1, "3-2", "SN-B", 9);
       },
       false},
      {"unplugged", [this] { unplug(1); }, false},
      // Between the run's look at the node and its open: only an open node
      // is sure to stay its device's.
      {"its_node_given_to_another_as_it_is_opened",
       [this] {
         on_open(1, [this] {
           unplug(1);
           plug(1, "3-2", "SN-B", 9);
         });
       },
       false},
  };
  for (const pin_case& c : cases) {
    plug(0, "3-1", "SN-A", 1);
    plug(1, "3-2", "SN-B", 2);
    station_device device;
    ASSERT_TRUE(station_probe(1, &device));
    c.meanwhile();
    const child_run run = run_in_child([&] {
      hidraw_pin(device.number, device.instance.c_str());
      const bool opened = device_open();
      std::printf("%s", opened ? fd_path(device_handle).c_str() : "none");
      return 0;
    });
    EXPECT_EQ(run.out, c.opened ? node_path(1) : "none") << c.name;
    {
      const std::lock_guard<std::mutex> hold(kernel_lock);
      kernel_open_hooks.clear();
    }
    unplug(0);
    unplug(1);
  }
}

// ---- the device events -----------------------------------------------------------------

std::string udev_message(uint32_t magic, uint32_t offset_shift, const std::string& properties) {
  std::string message(40, '\0');
  std::memcpy(&message[0], "libudev", 8);
  const uint32_t fields[] = {htonl(magic), 40, 40 + offset_shift, static_cast<uint32_t>(properties.size())};
  std::memcpy(&message[8], fields, sizeof fields);
  return message + properties;
}

// Where a message is read from: its last byte the last of a page, the next
// page one that may not be read, so that a read past the message's end
// stops the test.
class at_a_page_end {
 public:
  at_a_page_end() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // An anonymous mapping has no file: -1 is what MAP_ANONYMOUS asks for.
    // cppcheck-suppress invalidFunctionArg
    void* pages = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    base_ = static_cast<char*>(pages);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~at_a_page_end() {
    if (base_) munmap(base_, 2 * page_);
  }
  at_a_page_end(const at_a_page_end&) = delete;
  at_a_page_end& operator=(const at_a_page_end&) = delete;

  bool ready() const { return base_ != nullptr; }
  const char* hold(const std::string& message) {
    char* at = base_ + page_ - message.size();
    std::copy(message.begin(), message.end(), at);
    return at;
  }

 private:
  size_t page_ = 0;
  char* base_ = nullptr;
};

TEST(Uevents, AreReadFromTheKernelsAndUdevsMessages) {
  using namespace std::string_literals;
  const std::string udev_add = "ACTION=add\0DEVPATH=/devices/x/hidraw/hidraw7\0SUBSYSTEM=hidraw\0DEVNAME=/dev/hidraw7\0"s;
  struct event_case {
    const char* name;
    std::string message;
    bool read;
    const char* action;
    const char* subsystem;
    const char* devname;
  };
  const event_case cases[] = {
      {"kernel_add", kernel_event("add", 3), true, "add", "hidraw", "hidraw3"},
      {"kernel_remove", kernel_event("remove", 12), true, "remove", "hidraw", "hidraw12"},
      // The kernel's last property without its NUL, as a udev one below.
      {"kernel_cut_short", kernel_event("add", 5).substr(0, kernel_event("add", 5).size() - 1), true, "add", "hidraw",
       "hidraw5"},
      {"kernel_first_line_only", "add@/devices/x", false, "", "", ""},
      {"udev_add", udev_message(0xfeedcafe, 0, udev_add), true, "add", "hidraw", "hidraw7"},
      // A last property without its NUL is read as far as it goes.
      {"udev_cut_short", udev_message(0xfeedcafe, 0, udev_add.substr(0, udev_add.size() - 1)), true, "add",
       "hidraw", "hidraw7"},
      {"udev_wrong_magic", udev_message(0xcafefeed, 0, udev_add), false, "", "", ""},
      {"udev_properties_past_the_end", udev_message(0xfeedcafe, 8, udev_add), false, "", "", ""},
      {"udev_header_cut_short", std::string("libudev\0\xfe\xed\xca\xfe"s), false, "", "", ""},
      {"no_action_at_the_start", "ACTION=add\0SUBSYSTEM=hidraw\0"s, false, "", "", ""},
      {"no_subsystem", "add@/devices/x\0ACTION=add\0"s, false, "", "", ""},
      {"empty", "", false, "", "", ""},
  };
  at_a_page_end buffer;
  ASSERT_TRUE(buffer.ready());
  for (const event_case& c : cases) {
    station_uevent event;
    EXPECT_EQ(station_uevent_parse(buffer.hold(c.message), c.message.size(), &event), c.read) << c.name;
    if (!c.read) continue;
    EXPECT_EQ(event.action, c.action) << c.name;
    EXPECT_EQ(event.subsystem, c.subsystem) << c.name;
    EXPECT_EQ(event.devname, c.devname) << c.name;
  }
}

// ---- the kernel's netlink socket ---------------------------------------------------------
//
// The station's own socket on NETLINK_KOBJECT_UEVENT, in a network namespace
// the test makes as root (unshare(CLONE_NEWNET)): udev's group there carries
// only what the test sends, and the kernel's group what the test has the
// kernel send (a message to the kernel's socket, which it passes on to the
// group as its own, from port 0) besides the machine's own events, which name
// no node of the test's tree (its nodes are numbered from 9001).

// The network namespace made, as a descriptor; -1 when it cannot be made.
int new_network_namespace() {
  int ns = -1;
  // A thread's network namespace is its own: the test's others stay where they are.
  std::thread([&ns] {
    if (unshare(CLONE_NEWNET) == 0) ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  return ns;
}

// A netlink socket of the device events in the namespace, to send from.
int uevent_socket_in(int ns) {
  int fd = -1;
  std::thread([&] {
    if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
  }).join();
  return fd;
}

bool send_to(int fd, const std::string& message, uint32_t port, uint32_t groups) {
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  to.nl_groups = groups;
  return sendto(fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(message.size());
}

// The kernel's message as the kernel sends it: handed to the kernel's own
// socket, which passes it on to the kernel's group from port 0.
bool kernel_sends(int fd, const std::string& message) {
  nlmsghdr header{};
  header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + message.size());
  header.nlmsg_type = NLMSG_MIN_TYPE;
  header.nlmsg_flags = NLM_F_REQUEST;
  std::string request(reinterpret_cast<const char*>(&header), sizeof header);
  request.resize(NLMSG_HDRLEN);
  return send_to(fd, request + message, 0, 0);
}

// This process as user nobody that keeps CAP_NET_ADMIN, which a send to a
// netlink group takes.
bool become_a_user_that_may_send() {
  if (prctl(PR_SET_KEEPCAPS, 1) != 0 || setresuid(65534, 65534, 65534) != 0) return false;
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1U << CAP_NET_ADMIN;
  return syscall(SYS_capset, &header, data) == 0;
}

// udev's message for the node: its header, then its properties.
std::string udev_event(const char* action, unsigned number) {
  using namespace std::string_literals;
  const std::string properties = "ACTION="s + action + "\0DEVPATH=/devices/usb3/3-1/3-1:1.0/0003:16C0:0478.0001/hidraw/hidraw"s +
                                 std::to_string(number) + "\0SUBSYSTEM=hidraw\0DEVNAME=/dev/hidraw"s +
                                 std::to_string(number) + "\0SEQNUM=4711\0"s;
  std::string message(40, '\0');
  std::memcpy(&message[0], "libudev", 8);
  const uint32_t fields[] = {htonl(0xfeedcafe), 40, 40, static_cast<uint32_t>(properties.size())};
  std::memcpy(&message[8], fields, sizeof fields);
  return message + properties;
}

// The station's event socket as the kernel lists it for its namespace: its
// port and its groups; false while it has none, or is not in namespace ns yet.
bool station_socket(pid_t station, int ns, uint32_t* port, uint32_t* groups) {
  struct stat in = {}, made = {};
  if (stat(("/proc/" + std::to_string(station) + "/ns/net").c_str(), &in) != 0 || fstat(ns, &made) != 0 ||
      in.st_ino != made.st_ino) {
    return false;
  }
  std::istringstream table(read_file("/proc/" + std::to_string(station) + "/net/netlink"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string socket;
    unsigned protocol = 0;
    unsigned long pid = 0;
    std::string group_bits;
    fields >> socket >> protocol >> pid >> group_bits;
    const unsigned long bits = std::strtoul(group_bits.c_str(), nullptr, 16);
    if (protocol == NETLINK_KOBJECT_UEVENT && pid != 0 && bits != 0) {
      *port = static_cast<uint32_t>(pid);
      *groups = static_cast<uint32_t>(bits);
      return true;
    }
  }
  return false;
}

struct netlink_case {
  const char* name;
  bool udevd_runs;
  uint32_t groups;  // the station's
};

const netlink_case NETLINK_CASES[] = {
    // udev's group: a device is taken once udev's rules have given it to the station's user.
    {"udevd_runs", true, 2},
    {"no_udevd", false, 1},
};

void PrintTo(const netlink_case& c, std::ostream* os) { *os << c.name; }

class Netlink : public StationTree, public ::testing::WithParamInterface<netlink_case> {
 protected:
  std::string control;  // the station's sign that udevd runs
  void TearDown() override {
    station_udev_control = "/run/udev/control";
    StationTree::TearDown();
  }
};

// The station hears the group of whoever tells of devices with their
// permissions set, and takes messages only from that sender: udev's from
// root, the kernel's from the kernel. Sent first, each message it is to
// drop; last the one it takes: when that device is updated, the others have
// been read and dropped.
TEST_P(Netlink, HearsTheRightGroupFromTheRightSender) {
  const netlink_case& c = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  const int ns = new_network_namespace();
  ASSERT_GE(ns, 0) << std::strerror(errno);
  control = root + "/udev-control";
  if (c.udevd_runs) write_file(control, "");
  station_udev_control = control.c_str();
  const int sender = uevent_socket_in(ns);
  ASSERT_GE(sender, 0);
  // Attached at the start: once it is being written to, the station has
  // looked at the devices attached, and the others are plugged in.
  plug(9000, "3-9", "SN-0", 1);
  const std::string log = root + "/station.log";
  uint32_t port = 0, groups = 0;
  const child_run run = program(
      {"--watch", "--log", log},
      [&](pid_t station) {
        const auto start = clock_type::now();
        while (!station_socket(station, ns, &port, &groups) && ms_since(start) < 20000) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_NE(port, 0u);
        ASSERT_TRUE(node_reaches(9000, REPORT));
        plug(9001, "3-1", "SN-A", 2);  // to be taken
        plug(9002, "3-2", "SN-B", 3);  // told of by a sender not to be trusted
        plug(9003, "3-3", "SN-C", 4);  // told of on the group not heard
        if (c.udevd_runs) {
          // To udev's group, from a user other than root that may send there.
          const pid_t user = fork();
          if (user == 0) {
            const int fd = uevent_socket_in(ns);
            _exit(fd >= 0 && become_a_user_that_may_send() && send_to(fd, udev_event("add", 9002), 0, 2) ? 0 : 1);
          }
          int status = -1;
          waitpid(user, &status, 0);
          EXPECT_EQ(status, 0);
          EXPECT_TRUE(kernel_sends(sender, kernel_event("add", 9003)));
          EXPECT_TRUE(send_to(sender, udev_event("add", 9001), 0, 2));
        } else {
          // To the kernel's group, but not from the kernel.
          EXPECT_TRUE(send_to(sender, kernel_event("add", 9002), 0, 1));
          EXPECT_TRUE(send_to(sender, udev_event("add", 9003), 0, 2));
          EXPECT_TRUE(kernel_sends(sender, kernel_event("add", 9001)));
        }
        EXPECT_TRUE(has_lines(log, 2));
        kill(station, SIGTERM);
      },
      [&] { ASSERT_EQ(setns(ns, CLONE_NEWNET), 0); });
  close(sender);
  close(ns);
  EXPECT_EQ(groups, c.groups);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(read_file(node_path(9001)) == reports_of_an_update(BLOCKS));
  EXPECT_EQ(read_file(node_path(9002)).size(), 0u);
  EXPECT_EQ(read_file(node_path(9003)).size(), 0u);
  EXPECT_EQ(lines_of(run.out).back(), "2 of 2 devices updated.") << run.out;
}

INSTANTIATE_TEST_SUITE_P(Events, Netlink, ::testing::ValuesIn(NETLINK_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the table and the log line --------------------------------------------------------

// A run whose end cannot be learned (its process is not the station's to
// wait for) is no update to count, whatever it printed: failed, with why.
TEST(Runs, WhoseEndCannotBeLearnedFailWithTheReason) {
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  station_run run;
  run.pid = gone;
  run.out = "ZRM362/374/386/398 device detected\nWriting firmware" + std::string(BLOCKS, '.') +
            "\nZRM362/374/386/398 firmware version 8.43 updated succesfully\n";
  run_finish(&run);
  EXPECT_EQ(run.result, run_result::failed);
  EXPECT_EQ(run_error(run), "no exit status from its process: No child processes");
}

std::string stdout_of(const std::function<void()>& fn) {
  std::fflush(stdout);
  char path[] = "/tmp/station-out-XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(1);
  dup2(file, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(file);
  std::string out = read_file(path);
  unlink(path);
  return out;
}

// On a terminal the rows are redrawn in place: up to the first row, erase,
// and the rows again.
TEST(LiveTable, RedrawsItsRowsInPlace) {
  std::vector<station_run> runs(2);
  runs[0].device.port = "3-1";
  runs[0].device.serial = "SN-A";
  runs[0].out = "ZRM362_374_386_398_Updater with firmware version 8.43\n\nZRM362/374/386/398 device detected\n"
                "Writing firmware.....";
  runs[1].device.node = "/dev/hidraw4";  // no port found
  runs[1].result = run_result::failed;
  runs[1].out = runs[0].out.substr(0, runs[0].out.size() - 2) + "Timed out writing to device.\n";
  runs[1].err = "error writing to ZRM362/374/386/398\n\n";
  report r;
  r.style = report_style::table;
  const std::string out = stdout_of([&] {
    report_draw(&r, runs);
    report_draw(&r, runs);
  });
  // A row is cut to the terminal's width (80 where it cannot be asked), so
  // that none takes two lines and throws the redraw off.
  const std::string rows =
      "3-1      SN-A             [##########----------]   5/10  writing\n"
      "/dev/hidraw4 -                failed at block 3: timed out\n";
  EXPECT_EQ(out, rows + "\033[2A\r\033[J" + rows);
  EXPECT_EQ(r.rows_drawn, 2);
}

// A row of a device that was not updated gives its state and reason in
// the bar's place, so that 80 columns keep them in view; a row still too
// wide is cut at 79.
TEST(LiveTable, RowOfAFailureKeepsItsReasonInView) {
  const std::string head = "ZRM362_374_386_398_Updater with firmware version 8.43\n\nZRM362/374/386/398 device detected\n"
                           "Writing firmware";
  struct ended_case {
    const char* name;
    run_result result;
    std::string out;
    std::string err;
    int signal;
    const char* serial;
    std::string row;
  };
  const ended_case cases[] = {
      {"timed_out", run_result::failed, head + std::string(8, '.') + "Timed out writing to device.\n",
       "error writing to ZRM362/374/386/398\n\n", 0, "ZRM-0042119-ABCD",
       "1-1.2.3  ZRM-0042119-ABCD failed at block 8: timed out"},
      {"unplugged", run_result::failed, head + std::string(100, '.') + "err 19: No such device\n",
       "error writing to ZRM362/374/386/398\n\n", 0, "ZRM-0042119-ABCD",
       "1-1.2.3  ZRM-0042119-ABCD failed at block 100: no such device"},
      {"not_opened", run_result::failed, "ZRM362_374_386_398_Updater with firmware version 8.43\n\n",
       "ZRM362/374/386/398 device found at /dev/hidraw5, but this user may not open it: Permission denied\n", 0,
       "ZRM-0042119-ABCD", "1-1.2.3  ZRM-0042119-ABCD failed: may not open it: Permission denied"},
      {"crashed", run_result::crashed, head + ".....", "", SIGKILL, "SN",
       std::string("1-1.2.3  SN               crashed at block 5: ended by signal 9 (") + strsignal(SIGKILL) + ")"},
      {"interrupted", run_result::interrupted, head + "....", "", SIGINT, "SN",
       "1-1.2.3  SN               interrupted at block 4"},
      {"cut_at_79", run_result::failed, head + std::string(8, '.') + "Timed out writing to device.\n", "", 0,
       "A-SERIAL-NUMBER-OF-FORTY-CHARACTERS-1234",
       "1-1.2.3  A-SERIAL-NUMBER-OF-FORTY-CHARACTERS-1234 failed at block 8: timed out"},
  };
  for (const ended_case& c : cases) {
    std::vector<station_run> runs(1);
    runs[0].device.port = "1-1.2.3";
    runs[0].device.serial = c.serial;
    runs[0].result = c.result;
    runs[0].out = c.out;
    runs[0].err = c.err;
    runs[0].signal = c.signal;
    report r;
    r.style = report_style::table;
    const std::string out = stdout_of([&] { report_draw(&r, runs); });
    EXPECT_EQ(out, c.row.substr(0, 79) + "\n") << c.name;
  }
}

// The cursor cannot go up past the top of the screen: 30 rows on a screen
// of 24 lines (where its size cannot be asked) are 22 rows and a count.
TEST(LiveTable, TallerThanTheScreenShowsItsFirstRowsAndHowManyMore) {
  std::vector<station_run> runs(30);
  for (size_t i = 0; i < runs.size(); ++i) runs[i].device.port = "1-1." + std::to_string(i + 1);
  report r;
  r.style = report_style::table;
  const std::vector<std::string> lines = lines_of(stdout_of([&] { report_draw(&r, runs); }));
  ASSERT_EQ(lines.size(), 23u);
  EXPECT_EQ(lines[21].rfind("1-1.22 ", 0), 0u) << lines[21];
  EXPECT_EQ(lines[22], "(8 more)");
  EXPECT_EQ(r.rows_drawn, 23);
}

TEST(Log, LineIsOneJsonObjectWithEveryByteOfTheSerialEscaped) {
  const station_log_entry entry = {"0f3c2a8e-5b1d-4c6e-9a7f-2d4b6c8e0a1f",
                                   "1-1.4",
                                   "S\"N\\1\n\xe9",
                                   "/dev/hidraw2",
                                   "failed",
                                   7,
                                   "error writing to ZRM362/374/386/398: Timed out writing to device.",
                                   3.04,
                                   "Writing firmware........Timed out writing to device.\n"};
  EXPECT_EQ(station_log_line(entry, "2027-01-03T11:31:59Z", "bench-7"),
            "{\"time\":\"2027-01-03T11:31:59Z\",\"program\":\"8.43\",\"firmware\":\"8.43\",\"host\":\"bench-7\","
            "\"run\":\"0f3c2a8e-5b1d-4c6e-9a7f-2d4b6c8e0a1f\",\"port\":\"1-1.4\",\"serial\":\"S\\\"N\\\\1\\u000a\\u00e9\","
            "\"node\":\"/dev/hidraw2\",\"result\":\"failed\",\"blocks\":7,"
            "\"error\":\"error writing to ZRM362/374/386/398: Timed out writing to device.\",\"seconds\":3.0,"
            "\"record\":\"Writing firmware........Timed out writing to device.\\u000a\"}\n");
}

TEST(Log, RunNamesAreVersion4UuidsEachItsOwn) {
  std::set<std::string> names;
  for (int i = 0; i < 1000; ++i) {
    const std::string name = station_run_name();
    ASSERT_EQ(name.size(), 36u) << name;
    for (size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(name[at], '-') << name;
    EXPECT_EQ(name[14], '4') << name;
    EXPECT_NE(std::string("89ab").find(name[19]), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 1000u);
}

// The count of the summary in words that fit any number.
TEST(Summary, CountsInWordsThatFitAnyNumber) {
  const struct {
    int updated, ended;
    const char* line;
  } cases[] = {{0, 0, "0 devices updated.\n"},
               {1, 1, "1 of 1 device updated.\n"},
               {0, 1, "0 of 1 device updated.\n"},
               {2, 3, "2 of 3 devices updated.\n"}};
  for (const auto& c : cases) {
    report r;
    r.style = report_style::lines;
    // Not on a terminal, no empty line before it.
    EXPECT_EQ(stdout_of([&] { report_summary(&r, {}, c.updated, c.ended); }), c.line);
  }
}

}  // namespace
