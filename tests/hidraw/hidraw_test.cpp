// The Linux device link against a hidraw tree made by the test: discovery, permission, writes, timeouts.
//
// The tree stands in for sysfs and /dev: class/hidrawN/device/uevent files
// and plain files as device nodes. write() is the test's own (below), a
// stand-in for the kernel that holds, refuses or shortens a write as a case
// scripts it, and otherwise appends the report to the node's file, so that
// the file records what the device took. open(), readdir() and
// pthread_create() are the test's own too: a node's open can be refused with
// any errno, a directory listed in the reverse of the file system's order,
// and the link's writer thread started late.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "hidraw.h"
#include "image.h"
#include "update.h"

namespace {

// ---- the stand-in kernel ------------------------------------------------------

struct kernel_write {
  unsigned hold_ms = 0;  // how long write() blocks before it returns
  int error = 0;         // nonzero: write() fails with this errno
  bool zero = false;     // write() returns 0
};

// What the kernel does with each write to a node of the tree, in order;
// writes past the end are taken at once.
// The link's writer thread reads these, and may still be in a held write
// when the program exits: nothing here has a destructor to race with it.
std::vector<kernel_write>& kernel_script = *new std::vector<kernel_write>;
std::mutex& kernel_lock = *new std::mutex;
std::atomic<size_t> kernel_writes{0};
// The CLOCK_MONOTONIC nanoseconds at which the last scripted write() began.
std::atomic<long> kernel_write_began_ns{0};
// Opens of these paths fail with the errno given.
std::map<std::string, int>& kernel_open_refusals = *new std::map<std::string, int>;
// readdir() gives a directory's entries in the reverse of the file system's order.
std::atomic<bool> listing_reversed{false};
// The next thread created starts this many ms late.
std::atomic<unsigned> next_thread_start_delay_ms{0};
// The next sleep of a thread other than the main one (the link's writer, in
// its pause before a write) ends this many ms late.
std::atomic<unsigned> next_writer_wake_delay_ms{0};

void set_kernel_script(std::vector<kernel_write> script) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  kernel_script = std::move(script);
}
kernel_write scripted_write(size_t index) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  return index < kernel_script.size() ? kernel_script[index] : kernel_write{};
}
void refuse_open(const std::string& path, int error) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  kernel_open_refusals[path] = error;
}
int open_refusal(const char* path) {
  const std::lock_guard<std::mutex> hold(kernel_lock);
  const auto found = kernel_open_refusals.find(path);
  return found == kernel_open_refusals.end() ? 0 : found->second;
}
char tree_dev_dir[256] = "/nonexistent";

std::string fd_path(int fd) {
  char link[64];
  char target[512];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

}  // namespace

// Every write() of this test program comes here; only those to the tree's
// device nodes are scripted.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  if (fd_path(fd).rfind(std::string(tree_dev_dir) + "/", 0) == 0) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    kernel_write_began_ns = now.tv_nsec;
    const size_t index = kernel_writes++;
    const kernel_write what = scripted_write(index);
    if (what.hold_ms) std::this_thread::sleep_for(std::chrono::milliseconds(what.hold_ms));
    if (what.error) {
      errno = what.error;
      return -1;
    }
    if (what.zero) return 0;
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
  if (const int error = open_refusal(path)) {
    errno = error;
    return -1;
  }
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

// The whole listing is read on the first call for a directory and handed
// out in the order asked for.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" dirent* readdir(DIR* dir) {
  static std::mutex& lock = *new std::mutex;
  static DIR* listed = nullptr;
  static std::vector<dirent>& entries = *new std::vector<dirent>;
  static size_t next = 0;
  using readdir_function = dirent* (*)(DIR*);
  // With 64-bit file offsets on a 32-bit system (the armhf build) the
  // headers turn this definition into readdir64, whose entries it copies:
  // the real one is readdir64 too, not the 32-bit readdir.
  static const auto real = reinterpret_cast<readdir_function>(
      dlsym(RTLD_NEXT, sizeof(dirent::d_ino) == sizeof(uint64_t) ? "readdir64" : "readdir"));
  const std::lock_guard<std::mutex> hold(lock);
  if (dir != listed) {
    listed = dir;
    entries.clear();
    next = 0;
    while (const dirent* entry = real(dir)) entries.push_back(*entry);
    if (listing_reversed) std::reverse(entries.begin(), entries.end());
  }
  if (next == entries.size()) {
    listed = nullptr;  // the next opendir may reuse the pointer
    return nullptr;
  }
  return &entries[next++];
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request, timespec* remain) {
  using sleep_function = int (*)(clockid_t, int, const timespec*, timespec*);
  static const auto real = reinterpret_cast<sleep_function>(dlsym(RTLD_NEXT, "clock_nanosleep"));
  const int result = real(clock, flags, request, remain);
  if (result == 0 && syscall(SYS_gettid) != getpid()) {
    if (const unsigned delay_ms = next_writer_wake_delay_ms.exchange(0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
  }
  return result;
}

namespace {
struct late_start {
  void* (*start)(void*);
  void* arg;
  unsigned delay_ms;
};
void* start_late(void* what) {
  const late_start late = *static_cast<late_start*>(what);
  delete static_cast<late_start*>(what);
  std::this_thread::sleep_for(std::chrono::milliseconds(late.delay_ms));
  return late.start(late.arg);
}
}  // namespace

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): the C library's names are reserved ones
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* arg) {
  using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
  const unsigned delay_ms = next_thread_start_delay_ms.exchange(0);
  if (delay_ms == 0) return real(thread, attributes, start, arg);
  // The new thread owns the record (start_late frees it); cppcheck does not
  // follow it through the call of the real pthread_create.
  // cppcheck-suppress [unreadVariable, unusedAllocatedMemory]
  auto* late = new (std::nothrow) late_start{start, arg, delay_ms};
  if (!late) return EAGAIN;
  const int result = real(thread, attributes, start_late, late);
  if (result != 0) delete late;
  return result;
}

namespace {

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

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string uevent(const char* hid_id) {
  return std::string("DRIVER=hid-generic\nHID_ID=") + hid_id + "\nHID_NAME=test\nMODALIAS=hid:b0003\n";
}
const char* const DEVICE_ID = "0003:000016C0:00000478";

// A fresh tree under /tmp, readable by everyone (a refused open must be
// refused by the node, not by the way to it).
class HidrawTree : public ::testing::Test {
 protected:
  std::string root;

  void SetUp() override {
    char pattern[] = "/tmp/hidraw-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    chmod(root.c_str(), 0755);
    mkdir((root + "/class").c_str(), 0755);
    mkdir((root + "/dev").c_str(), 0755);
    class_dir = root + "/class";
    dev_dir = root + "/dev";
    hidraw_class_dir = class_dir.c_str();
    hidraw_dev_dir = dev_dir.c_str();
    std::snprintf(tree_dev_dir, sizeof tree_dev_dir, "%s", dev_dir.c_str());
    set_kernel_script({});
    {
      const std::lock_guard<std::mutex> hold(kernel_lock);
      kernel_open_refusals.clear();
    }
    listing_reversed = false;
    kernel_writes = 0;
    device_handle = -1;
  }
  void TearDown() override {
    device_close();
    // Let a write that a case left held finish before the tree goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(pending_ms));
    std::system(("rm -rf '" + root + "'").c_str());
  }

  // hidrawN with this HID_ID (nullptr: no uevent), and its node unless gone.
  void add_node(unsigned number, const char* hid_id, bool node = true, mode_t mode = 0666) {
    const std::string entry = class_dir + "/hidraw" + std::to_string(number);
    mkdir(entry.c_str(), 0755);
    mkdir((entry + "/device").c_str(), 0755);
    if (hid_id) write_file(entry + "/device/uevent", uevent(hid_id));
    if (node) {
      const std::string path = node_path(number);
      write_file(path, "");
      chmod(path.c_str(), mode);
    }
  }
  std::string node_path(unsigned number) const { return dev_dir + "/hidraw" + std::to_string(number); }

  unsigned pending_ms = 0;

 private:
  std::string class_dir;
  std::string dev_dir;
};

// ---- discovery ---------------------------------------------------------------

struct tree_node {
  unsigned number;
  const char* hid_id;  // nullptr: no uevent file
  bool node = true;    // false: the device node is gone
};

struct discovery_case {
  const char* name;
  std::vector<tree_node> nodes;
  int opened;  // the number N of the node found, -1 for none
};

const discovery_case DISCOVERY_CASES[] = {
    {"only_the_device", {{0, DEVICE_ID}}, 0},
    // Numbers, not names, give the order: hidraw10 sorts before hidraw2 as text.
    {"lowest_number_first", {{10, DEVICE_ID}, {2, DEVICE_ID}, {11, DEVICE_ID}}, 2},
    {"another_device_enumerated_first", {{0, "0003:0000046D:0000C52B"}, {1, DEVICE_ID}}, 1},
    {"same_ids_on_bluetooth_are_not_it", {{0, "0005:000016C0:00000478"}, {1, DEVICE_ID}}, 1},
    {"other_vendor", {{0, "0003:000016C1:00000478"}}, -1},
    {"other_product", {{0, "0003:000016C0:00000479"}}, -1},
    {"no_uevent", {{0, nullptr}, {3, DEVICE_ID}}, 3},
    {"identity_cut_short", {{0, "0003:000016C0"}, {1, "0003:000016C0:00000478X"}}, -1},
    // Unplugged between the listing and the open: skipped, as on Windows.
    {"node_gone", {{0, DEVICE_ID, false}, {1, DEVICE_ID}}, 1},
    {"only_node_gone", {{0, DEVICE_ID, false}}, -1},
    {"empty", {}, -1},
};

void PrintTo(const discovery_case& c, std::ostream* os) { *os << c.name; }

// Each case with the directory listed in both orders: whatever order the
// file system lists its entries in, one of the two puts a higher node first.
class Discovery : public HidrawTree, public ::testing::WithParamInterface<std::tuple<discovery_case, bool>> {};

TEST_P(Discovery, OpensTheFirstNodeOfTheIdentityAndNoOther) {
  const discovery_case& c = std::get<0>(GetParam());
  listing_reversed = std::get<1>(GetParam());
  for (const tree_node& n : c.nodes) add_node(n.number, n.hid_id, n.node);
  // Stray entries of the class directory are not nodes.
  mkdir((root + "/class/hidrawX").c_str(), 0755);
  mkdir((root + "/class/other0").c_str(), 0755);

  const int watch = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  inotify_add_watch(watch, (root + "/dev").c_str(), IN_OPEN);

  hidraw_refusal refused;
  const int fd = find_hid_device(DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID, &refused);
  std::vector<std::string> opened;
  alignas(inotify_event) char events[4096];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      opened.emplace_back(event->name);
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);

  EXPECT_EQ(refused.path[0], '\0');
  if (c.opened < 0) {
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(opened, std::vector<std::string>{});
    return;
  }
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd_path(fd), node_path(static_cast<unsigned>(c.opened)));
  // The search stops at the first match: no other node is opened at all.
  EXPECT_EQ(opened, std::vector<std::string>{"hidraw" + std::to_string(c.opened)});
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Nodes, Discovery, ::testing::Combine(::testing::ValuesIn(DISCOVERY_CASES), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_listed_in_reverse" : "_listed");
                         });

// ---- a child process: device_open and the whole flow --------------------------

struct child_run {
  int status = -1;   // exit status, -1 when it did not exit
  int signal = 0;    // the signal that ended it
  std::string out;
  std::string err;
  long long ms = 0;  // from fork to its end
};

// Runs fn in a child with its output in files. as_user: as a user whom a
// node of mode 0 refuses (root is never refused), nobody when run as root.
child_run run_in_child(const std::string& dir, bool as_user, const std::function<void()>& fn,
                       const std::function<void(pid_t)>& meanwhile = nullptr) {
  const std::string out = dir + "/child.out";
  const std::string err = dir + "/child.err";
  std::fflush(stdout);
  std::fflush(stderr);
  const auto start = clock_type::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) _exit(99);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    if (as_user && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                                      setresuid(65534, 65534, 65534) != 0)) {
      _exit(98);
    }
    fn();
    std::exit(0);
  }
  if (meanwhile) meanwhile(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  child_run run;
  run.ms = ms_since(start);
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

const char* const BANNER = "ZRM362_374_386_398_Updater with firmware version 8.43\n\n";
const char* const WRITE_ERROR = "error writing to ZRM362/374/386/398\n\n";

std::string permission_text(const std::string& path, const std::string& reason = "Permission denied") {
  return "ZRM362/374/386/398 device found at " + path + ", but this user may not open it: " + reason +
         "\n\n"
         "Install the udev rule 70-zrm-updater.rules from the download as README.txt says and reconnect "
         "the device,\nor run this program once with sudo.\n\n";
}

TEST_F(HidrawTree, RefusedDeviceIsNamedWithTheFixAndEndsTheRun) {
  add_node(0, "0003:0000046D:0000C52B");
  add_node(1, DEVICE_ID, true, 0);
  add_node(2, DEVICE_ID, true, 0);
  const child_run run = run_in_child(root, true, [] { std::exit(device_open() ? 0 : 3); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The first refused node is the one named; no hold follows.
  EXPECT_EQ(run.err, permission_text(node_path(1)));
  EXPECT_LT(run.ms, 2000);
}

TEST_F(HidrawTree, RefusedDeviceBeforeOneThatOpensIsSkippedSilently) {
  add_node(0, DEVICE_ID, true, 0);
  add_node(1, DEVICE_ID, true, 0666);
  const child_run run = run_in_child(root, true, [this] {
    const bool opened = device_open();
    std::exit(opened && fd_path(device_handle) == node_path(1) ? 0 : 3);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
}

TEST_F(HidrawTree, NoDeviceAndARefusedDecoyIsPlainNotFound) {
  add_node(0, "0003:0000046D:0000C52B", true, 0);
  add_node(1, DEVICE_ID, false);
  const child_run run = run_in_child(root, true, [] { std::exit(device_open() ? 0 : 3); });
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out + run.err, "");
}

// Kills the child when it has not ended within ms: a wait that never ends
// fails its case instead of the whole run.
std::function<void(pid_t)> kill_after(long long ms) {
  return [ms](pid_t child) {
    const auto start = clock_type::now();
    while (ms_since(start) < ms) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child, SIGKILL);
  };
}

struct refusal_case {
  const char* name;
  std::vector<tree_node> nodes;
  std::vector<std::pair<unsigned, int>> refused;  // a node, and the errno its open fails with
  unsigned named;                                 // the node the message names
  const char* reason;
};

const refusal_case REFUSAL_CASES[] = {
    {"permission_denied", {{0, DEVICE_ID}}, {{0, EACCES}}, 0, "Permission denied"},
    // A device cgroup (a container) or a security module refuses with EPERM.
    {"operation_not_permitted", {{0, DEVICE_ID}}, {{0, EPERM}}, 0, "Operation not permitted"},
    // The reason is the refused open's, not what a later node's failure left in errno.
    {"refused_then_gone", {{1, DEVICE_ID}, {2, DEVICE_ID, false}}, {{1, EACCES}}, 1, "Permission denied"},
    {"refused_then_busy", {{1, DEVICE_ID}, {2, DEVICE_ID}}, {{1, EPERM}, {2, EBUSY}}, 1, "Operation not permitted"},
    {"refused_twice", {{1, DEVICE_ID}, {2, DEVICE_ID}}, {{1, EPERM}, {2, EACCES}}, 1, "Operation not permitted"},
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class Refusal : public HidrawTree, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(Refusal, NamesTheFirstRefusedNodeWithTheReasonItWasRefused) {
  const refusal_case& c = GetParam();
  for (const tree_node& n : c.nodes) add_node(n.number, n.hid_id, n.node);
  for (const auto& [number, error] : c.refused) refuse_open(node_path(number), error);
  const child_run run = run_in_child(root, false, [] { std::exit(device_open() ? 0 : 3); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, permission_text(node_path(c.named), c.reason));
}

INSTANTIATE_TEST_SUITE_P(Opens, Refusal, ::testing::ValuesIn(REFUSAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Descriptor 0 is a descriptor like any other: started with standard input
// closed, the program gets the device as 0 and writes to it.
TEST_F(HidrawTree, DeviceOpenedAsDescriptorZeroIsTheDevice) {
  add_node(0, DEVICE_ID);
  const child_run run = run_in_child(root, false, [this] {
    close(0);
    const bool opened = device_open();
    const int handle = device_handle;
    const unsigned char report[1088] = {};
    const bool sent = opened && device_send(report, sizeof report, 0.25);
    std::printf("opened %d as %d, sent %d, the node took %zu bytes\n", opened, handle, sent,
                read_file(node_path(0)).size());
  });
  EXPECT_EQ(run.out, "opened 1 as 0, sent 1, the node took 1089 bytes\n");
  EXPECT_EQ(run.status, 0);
}

// ---- writes --------------------------------------------------------------------

std::vector<unsigned char> payload(size_t size = 1088) {
  std::vector<unsigned char> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<unsigned char>(i * 7 + 1);
  return p;
}

std::string report_of(const std::vector<unsigned char>& p) {
  return std::string(1, '\0') + std::string(p.begin(), p.end());
}

// Standard output written while fn ran.
std::string stdout_of(const std::function<void()>& fn) {
  std::fflush(stdout);
  char path[] = "/tmp/hidraw-out-XXXXXX";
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

struct write_case {
  const char* name;
  kernel_write kernel;
  unsigned timeout_ms;
  bool result;
  const char* printed;
  bool taken;                // the node's file holds the report afterwards
  long long min_ms, max_ms;  // the call's duration, the 250 ms pause included
};

// The upper bounds leave room for a loaded machine; what they show is that
// the call returns at its own timeout, not when the kernel lets go.
const write_case WRITE_CASES[] = {
    {"taken_at_once", {}, 250, true, "", true, 250, 600},
    {"taken_within_the_timeout", {150, 0, false}, 250, true, "", true, 400, 800},
    {"first_report_taken_after_two_seconds", {2000, 0, false}, 3000, true, "", true, 2250, 2800},
    {"held_past_the_timeout", {3000, 0, false}, 250, false, "Timed out writing to device.\n", false, 500, 900},
    // A USB device that stops taking reports: the kernel holds the write for
    // its own 5 s USB timeout, then fails it.
    {"held_past_the_first_timeout", {5100, ETIMEDOUT, false}, 3000, false, "Timed out writing to device.\n", false,
     3250, 3700},
    // Unplugged before the write: the kernel's hidraw says ENODEV.
    {"device_gone", {0, ENODEV, false}, 250, false, "err 19: No such device\n", false, 250, 600},
    // Unplugged while the report is on its way: the host controller ends
    // the transfer, and the write fails with EPROTO.
    {"device_removed_during_the_write", {40, EPROTO, false}, 250, false, "err 71: Protocol error\n", false, 250,
     650},
    {"zero_bytes", {0, 0, true}, 250, false, "Number of bytes transfered was less than or equal to zero\n", false,
     250, 600},
};

void PrintTo(const write_case& c, std::ostream* os) { *os << c.name; }

class Writes : public HidrawTree, public ::testing::WithParamInterface<write_case> {};

TEST_P(Writes, ReturnsWhatTheKernelDidWithinTheTimeout) {
  const write_case& c = GetParam();
  add_node(0, DEVICE_ID);
  ASSERT_TRUE(device_open());
  set_kernel_script({c.kernel});
  const std::vector<unsigned char> p = payload();
  bool result = !c.result;
  long long ms = 0;
  const std::string printed = stdout_of([&] {
    const auto start = clock_type::now();
    result = device_send(p.data(), static_cast<int>(p.size()), c.timeout_ms / 1000.0);
    ms = ms_since(start);
  });
  EXPECT_EQ(result, c.result);
  EXPECT_EQ(printed, c.printed);
  EXPECT_GE(ms, c.min_ms);
  EXPECT_LT(ms, c.max_ms);
  EXPECT_EQ(kernel_writes, 1u);
  EXPECT_EQ(read_file(node_path(0)), c.taken ? report_of(p) : std::string());
  pending_ms = c.result ? 0 : c.kernel.hold_ms;
}

INSTANTIATE_TEST_SUITE_P(Kernel, Writes, ::testing::ValuesIn(WRITE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidrawTree, ReportOfExactly1089BytesGoesOutAnd1090AreRefused) {
  add_node(0, DEVICE_ID);
  ASSERT_TRUE(device_open());
  const std::vector<unsigned char> longest = payload(1089);
  const std::vector<unsigned char> too_long = payload(1090);
  bool sent = false, refused = true;
  long long refused_ms = 0;
  const std::string printed = stdout_of([&] {
    sent = device_send(longest.data(), 1089, 0.25);
    const auto start = clock_type::now();
    refused = device_send(too_long.data(), 1090, 0.25);
    refused_ms = ms_since(start);
  });
  EXPECT_TRUE(sent);
  EXPECT_FALSE(refused);
  EXPECT_EQ(printed, "Attempted to load 1090 bytes into buffer sized 1090.\n");
  EXPECT_GE(refused_ms, 250);  // the pause comes first, also before a refusal
  EXPECT_EQ(kernel_writes, 1u);
  EXPECT_EQ(read_file(node_path(0)), report_of(longest));
}

TEST_F(HidrawTree, NoDeviceNoPauseNoWrite) {
  const std::vector<unsigned char> p = payload();
  const auto start = clock_type::now();
  EXPECT_FALSE(device_send(p.data(), 1088, 0.25));
  EXPECT_LT(ms_since(start), 100);
  EXPECT_EQ(kernel_writes, 0u);
}

// A write the kernel still holds owns the report buffer: the next report is
// refused until it is done, and then writing goes on.
TEST_F(HidrawTree, WriteHeldPastItsTimeoutBlocksTheNextUntilTheKernelLetsGo) {
  add_node(0, DEVICE_ID);
  ASSERT_TRUE(device_open());
  set_kernel_script({{1500, 0, false}});
  const std::vector<unsigned char> first = payload();
  std::vector<unsigned char> second = payload();
  second[0] = 0xAB;
  bool results[3] = {true, true, false};
  const std::string printed = stdout_of([&] {
    results[0] = device_send(first.data(), 1088, 0.25);   // times out at 500 ms
    results[1] = device_send(second.data(), 1088, 0.25);  // at 750 ms, still held
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    results[2] = device_send(second.data(), 1088, 0.25);  // after the kernel took the first
  });
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(printed, "Timed out writing to device.\nPrevious write still pending.\n");
  EXPECT_EQ(kernel_writes, 2u);
  // The held write went out as it was handed over, not with the refused bytes.
  EXPECT_EQ(read_file(node_path(0)), report_of(first) + report_of(second));
}

// The device closed after a write the kernel held past its timeout, then a
// file opened that may get the same descriptor number: the write still goes
// to the device, whose descriptor stays open until the write returns, and
// nothing goes to the file.
TEST_F(HidrawTree, CloseDuringAHeldWriteLeavesTheWriteToTheDevice) {
  add_node(0, DEVICE_ID);
  const std::string other = root + "/other";
  const child_run run = run_in_child(root, false, [&] {
    set_kernel_script({{800, 0, false}});
    if (!device_open()) std::exit(3);
    const std::vector<unsigned char> p = payload();
    const bool sent = device_send(p.data(), 1088, 0.25);
    device_close();
    const int reused = open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::printf("sent %d; the device took %zu bytes, the other file %zu\n", sent, read_file(node_path(0)).size(),
                read_file(other).size());
    close(reused);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "Timed out writing to device.\nsent 0; the device took 1089 bytes, the other file 0\n");
}

struct late_writer_case {
  const char* name;
  unsigned start_delay_ms;  // the writer thread starts this late (it is made by the first send)
  unsigned wake_delay_ms;   // the writer wakes this late from the pause before the second write
  unsigned takes_ms;        // the two sends take at least this long
};

const late_writer_case LATE_WRITER_CASES[] = {
    {"thread_started_late", 800, 0, 800 + 250},
    {"woken_late_from_the_pause", 0, 600, 250 + 250 + 600},
};

void PrintTo(const late_writer_case& c, std::ostream* os) { *os << c.name; }

class LateWriter : public HidrawTree, public ::testing::WithParamInterface<late_writer_case> {};

// A machine too busy to run the writer when the pause ends delays the
// write, and the 250 ms timeout counts from its start: a device that takes
// the report at once has not timed out.
TEST_P(LateWriter, IsNotADeviceThatTimesOut) {
  const late_writer_case& c = GetParam();
  add_node(0, DEVICE_ID);
  const child_run run = run_in_child(root, false, [&] {
    if (!device_open()) std::exit(3);
    const std::vector<unsigned char> p = payload();
    const auto start = clock_type::now();
    next_thread_start_delay_ms = c.start_delay_ms;
    const bool first = device_send(p.data(), 1088, 0.25);
    next_writer_wake_delay_ms = c.wake_delay_ms;
    const bool second = device_send(p.data(), 1088, 0.25);
    const long long ms = ms_since(start);
    std::printf("sent %d %d, %s; the device took %zu bytes\n", first, second, ms >= c.takes_ms ? "late" : "not late",
                read_file(node_path(0)).size());
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "sent 1 1, late; the device took 2178 bytes\n");
}

INSTANTIATE_TEST_SUITE_P(Writes, LateWriter, ::testing::ValuesIn(LATE_WRITER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A 250 ms wait for a write that begins in the last quarter of a second ends
// in the next second: it still ends at its timeout. In a child that is
// killed when the wait does not end.
TEST_F(HidrawTree, WaitThatEndsInTheNextSecondEndsAtItsTimeout) {
  add_node(0, DEVICE_ID);
  constexpr int ATTEMPTS = 5;
  const child_run run = run_in_child(
      root, false,
      [] {
        set_kernel_script(std::vector<kernel_write>(ATTEMPTS, kernel_write{600, 0, false}));
        if (!device_open()) std::exit(3);
        const std::vector<unsigned char> p = payload();
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
          // The call pauses 250 ms first: begun at .60 s, its write begins at
          // about .85 s and the wait for it ends at about .10 s of the next second.
          timespec at{};
          clock_gettime(CLOCK_MONOTONIC, &at);
          at.tv_sec += 1;
          at.tv_nsec = 600000000L;
          clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
          const auto start = clock_type::now();
          const bool sent = device_send(p.data(), 1088, 0.25);
          const long long ms = ms_since(start);
          const long began = kernel_write_began_ns;
          if (began >= 770000000L && began < 980000000L) {
            std::printf("sent %d, returned %s\n", sent, ms >= 500 && ms < 900 ? "at the timeout" : "late");
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the held write ends
        }
        std::printf("the wait never began in the last quarter of a second\n");
      },
      kill_after(10000));
  EXPECT_EQ(run.signal, 0) << "the wait never ended";
  // An attempt whose wait began elsewhere in the second (a loaded machine) is tried again.
  const std::string timed_out = "Timed out writing to device.\n";
  std::string attempts;
  while (attempts.size() < run.out.size() && run.out.compare(attempts.size(), timed_out.size(), timed_out) == 0) {
    attempts += timed_out;
  }
  EXPECT_NE(attempts, "");
  EXPECT_EQ(run.out.substr(attempts.size()), "sent 0, returned at the timeout\n");
}

// ---- the whole flow ---------------------------------------------------------------

std::string dots(int n) { return std::string(static_cast<size_t>(n), '.'); }

struct flow_case {
  const char* name;
  size_t failing_write;  // from 0
  kernel_write kernel;
  const char* reason;  // what the link prints after the dots
};

const flow_case FLOW_CASES[] = {
    {"first_block_not_taken", 0, {6000, 0, false}, "Timed out writing to device.\n"},
    {"third_block_not_taken", 2, {6000, 0, false}, "Timed out writing to device.\n"},
    {"unplugged_before_block_3", 2, {0, ENODEV, false}, "err 19: No such device\n"},
    {"unplugged_during_block_5", 4, {30, EPROTO, false}, "err 71: Protocol error\n"},
    {"block_2_taken_with_zero_bytes", 1, {0, 0, true},
     "Number of bytes transfered was less than or equal to zero\n"},
};

void PrintTo(const flow_case& c, std::ostream* os) { *os << c.name; }

class Flow : public HidrawTree, public ::testing::WithParamInterface<flow_case> {};

// The stop text comes right after the link's reason, and the program ends
// then: no hold, and no waiting for a write the kernel still holds.
TEST_P(Flow, StopsAtTheFailedBlockAndEndsAtOnce) {
  const flow_case& c = GetParam();
  add_node(0, DEVICE_ID);
  std::vector<kernel_write> script(c.failing_write + 1);
  script[c.failing_write] = c.kernel;
  set_kernel_script(script);
  const child_run run = run_in_child(root, false, [] { std::exit(run_update()); });
  const int blocks = static_cast<int>(c.failing_write) + 1;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, std::string(BANNER) + "ZRM362/374/386/398 device detected\nWriting firmware" + dots(blocks) +
                         c.reason);
  EXPECT_EQ(run.err, WRITE_ERROR);
  const long long timeout = c.failing_write == 0 ? 3000 : 250;
  const long long ends_by = blocks * 250LL + timeout + 1000;
  EXPECT_LT(run.ms, c.kernel.hold_ms ? ends_by : blocks * 250LL + 1000);
  // The device took every block before the failed one, as the image has them.
  const std::string taken = read_file(node_path(0));
  ASSERT_EQ(taken.size(), c.failing_write * 1089);
  for (size_t block = 0; block < c.failing_write; ++block) {
    std::vector<unsigned char> expected(1088, 0);
    image_copy_block(static_cast<int32_t>(block * 1024), 1024, expected.data() + 64);
    expected[1] = static_cast<unsigned char>((block * 1024) >> 8);
    EXPECT_EQ(taken.substr(block * 1089, 1089), report_of(expected)) << "block " << block;
  }
}

INSTANTIATE_TEST_SUITE_P(Failures, Flow, ::testing::ValuesIn(FLOW_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidrawTree, FlowWithoutDeviceEndsAtOnceWithTheNotFoundText) {
  add_node(0, "0003:0000046D:0000C52B");
  const child_run run = run_in_child(root, false, [] { std::exit(run_update()); });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, BANNER);
  EXPECT_EQ(run.err,
            "No ZRM362/374/398 device found!\n"
            "Please connect ZRM362/374/386/398 using USB Micro cable\n\n"
            "Only in case of erased firmware, please insert a pin into the backup\n"
            "firmware update switch on the bottom side of the ZRM362/374/386/398 device\n\n"
            "Please close this window and try again\n\n");
  EXPECT_LT(run.ms, 1000);
  EXPECT_EQ(HOLD_SECONDS, 0);
}

// Ctrl+C while writing ends the program by the signal, and nothing more
// reaches the device.
TEST_F(HidrawTree, InterruptWhileWritingEndsTheProgramAndTheWrites) {
  add_node(0, DEVICE_ID);
  const std::string node = node_path(0);
  size_t at_interrupt = 0;
  const child_run run = run_in_child(
      root, false, [] { std::exit(run_update()); },
      [&](pid_t child) {
        const auto start = clock_type::now();
        struct stat st = {};
        while (ms_since(start) < 10000 && (stat(node.c_str(), &st) != 0 || st.st_size < 3L * 1089)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        at_interrupt = static_cast<size_t>(st.st_size);
        kill(child, SIGINT);
      });
  EXPECT_EQ(run.signal, SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const size_t after = read_file(node).size();
  EXPECT_GE(at_interrupt, 3u * 1089);
  EXPECT_LE(after, at_interrupt + 1089);  // at most the write already in the kernel
  EXPECT_EQ(after % 1089, 0u);
  EXPECT_EQ(run.out.rfind(std::string(BANNER) + "ZRM362/374/386/398 device detected\nWriting firmware...", 0), 0u);
}

}  // namespace
