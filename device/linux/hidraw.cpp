// The device link on Linux, over the kernel's hidraw interface.
//
// The kernel's usbhid driver frames each write as an output report (on the
// interrupt OUT endpoint, or as SET_REPORT when the device has none), as the
// Windows HID class driver does, so the reports are the Windows program's
// byte for byte.
#include "hidraw.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "console.h"

const char* hidraw_class_dir = "/sys/class/hidraw";
const char* hidraw_dev_dir = "/dev";
int device_handle = -1;

namespace {

// The one node a run of several is given, or none (hidraw_pin).
bool pinned = false;
unsigned pinned_number = 0;
char pinned_instance[64] = "";

constexpr unsigned PAUSE_BEFORE_WRITE_MS = 250;
constexpr unsigned BUS_USB = 0x0003;

// ---- discovery -------------------------------------------------------------

// Reads the hex number at text up to the separator end (0: the end of the
// text or line); false unless there was one.
bool parse_hex_field(const char** text, char end, unsigned* value) {
  char* stop = nullptr;
  const unsigned long parsed = std::strtoul(*text, &stop, 16);
  if (stop == *text || parsed > 0xFFFFFFFFUL) return false;
  if (end ? *stop != end : (*stop != '\0' && *stop != '\n')) return false;
  *value = static_cast<unsigned>(parsed);
  *text = stop + 1;
  return true;
}

}  // namespace

bool parse_hidraw_name(const char* name, unsigned* number) {
  constexpr char PREFIX[] = "hidraw";
  if (std::strncmp(name, PREFIX, sizeof PREFIX - 1) != 0) return false;
  const char* digits = name + sizeof PREFIX - 1;
  if (*digits < '0' || *digits > '9') return false;
  char* stop = nullptr;
  const unsigned long parsed = std::strtoul(digits, &stop, 10);
  if (*stop != '\0' || parsed > 0xFFFFFFFFUL) return false;
  *number = static_cast<unsigned>(parsed);
  return true;
}

std::vector<unsigned> hidraw_numbers() {
  std::vector<unsigned> numbers;
  DIR* dir = opendir(hidraw_class_dir);
  if (!dir) return numbers;
  // Only the main thread lists directories; readdir_r is deprecated in its favour.
  // cppcheck-suppress readdirCalled
  while (const dirent* entry = readdir(dir)) {
    unsigned number = 0;
    if (parse_hidraw_name(entry->d_name, &number)) numbers.push_back(number);
  }
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

bool hidraw_has_identity(unsigned number, uint16_t vendor_id, uint16_t product_id) {
  char path[256];
  std::snprintf(path, sizeof path, "%s/hidraw%u/device/uevent", hidraw_class_dir, number);
  FILE* file = std::fopen(path, "re");
  if (!file) return false;
  bool match = false;
  char line[256];
  constexpr char KEY[] = "HID_ID=";
  while (std::fgets(line, sizeof line, file)) {
    if (std::strncmp(line, KEY, sizeof KEY - 1) != 0) continue;
    const char* at = line + sizeof KEY - 1;
    unsigned bus = 0, vendor = 0, product = 0;
    match = parse_hex_field(&at, ':', &bus) && parse_hex_field(&at, ':', &vendor) &&
            parse_hex_field(&at, 0, &product) && bus == BUS_USB && vendor == vendor_id && product == product_id;
    break;
  }
  std::fclose(file);
  return match;
}

bool hidraw_instance(unsigned number, char* instance, size_t size) {
  char link[256];
  std::snprintf(link, sizeof link, "%s/hidraw%u/device", hidraw_class_dir, number);
  char target[4096];
  if (!realpath(link, target)) return false;
  const char* slash = std::strrchr(target, '/');
  const char* name = slash ? slash + 1 : target;
  if (std::strlen(name) >= size) return false;
  std::snprintf(instance, size, "%s", name);
  return true;
}

void hidraw_pin(unsigned number, const char* instance) {
  pinned = true;
  pinned_number = number;
  std::snprintf(pinned_instance, sizeof pinned_instance, "%s", instance);
}

namespace {

// A pinned link takes its own node only, and only while the device behind it
// is the one it was given: a node freed by an unplugged device is handed to
// whichever device comes next. The device is looked at once the node is
// open: while it is held open the kernel cannot give its number away.
bool is_pinned_number(unsigned number) { return !pinned || number == pinned_number; }
bool is_pinned_device(unsigned number) {
  if (!pinned) return true;
  char instance[sizeof pinned_instance];
  return hidraw_instance(number, instance, sizeof instance) && std::strcmp(instance, pinned_instance) == 0;
}

// ---- the writer thread -------------------------------------------------------
//
// write() to hidraw returns only when the device has taken the report, or
// when the kernel's own USB timeout (5 s) ends it, and a signal does not
// interrupt it. The program keeps its shorter timeouts by handing each report
// to one thread that does nothing but write, and waiting for that thread with
// a timeout. A write that outlives its timeout stays with the thread, which
// owns the report below until the kernel is done with it.
//
// The report is handed over before the pause, and the writer itself pauses
// until its write is due: the write then begins when the pause ends, as
// with no thread in between, instead of when the writer has been woken for
// it (a wake-up on another CPU is slow in an emulated machine).

pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t write_changed;  // on the monotonic clock, set up with the thread
bool writer_started = false;

// handed_over: the writer may be in the pause before the write; in_kernel:
// it has begun the write.
enum class write_stage { idle, handed_over, in_kernel, finished };
write_stage stage = write_stage::idle;
int write_fd = -1;
unsigned char write_buffer[REPORT_BUFFER_SIZE];
size_t write_length = 0;
timespec write_due;    // CLOCK_MONOTONIC, the end of the pause
timespec write_began;  // CLOCK_MONOTONIC, when the writer began the write
ssize_t write_result = 0;
int write_errno = 0;
bool close_when_written = false;  // the device was closed while its write was in the kernel
bool start_awaited = false;       // the caller's timeout is past and the write has not begun
bool write_counted = false;       // the write in the kernel is marked in this run's flag

// Every run's flag, set while a write of its own is held past its timeout
// (hidraw_share_held_writes); none when alone.
std::atomic<unsigned char>* held_writes = nullptr;
size_t held_count = 0;
size_t held_mine = 0;
static_assert(std::atomic<unsigned char>::is_always_lock_free, "the flags are shared between processes");

bool a_write_is_held() {
  for (size_t i = 0; i < held_count; ++i) {
    if (held_writes[i].load() != 0) return true;
  }
  return false;
}

void mark_held(bool held) {
  if (held_writes && held_mine < held_count) held_writes[held_mine].store(held ? 1 : 0);
}

// Waits until no run's write is held past its timeout: an open or close of
// a node now would hold the others' writes behind that one.
void wait_for_held_writes() {
  if (!held_writes) return;
  const timespec pause = {0, 2000000};  // 2 ms
  while (a_write_is_held()) nanosleep(&pause, nullptr);
}

void close_node(int fd) {
  wait_for_held_writes();
  close(fd);
}

// Sleeps until the CLOCK_MONOTONIC time at; signals do not cut it short.
void sleep_until(const timespec& at) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

void* writer_main(void*) {
  pthread_mutex_lock(&write_lock);
  for (;;) {
    while (stage != write_stage::handed_over) pthread_cond_wait(&write_changed, &write_lock);
    const timespec due = write_due;
    pthread_mutex_unlock(&write_lock);
    sleep_until(due);
    pthread_mutex_lock(&write_lock);
    stage = write_stage::in_kernel;
    clock_gettime(CLOCK_MONOTONIC, &write_began);
    if (start_awaited) pthread_cond_broadcast(&write_changed);
    const int fd = write_fd;
    const size_t length = write_length;
    pthread_mutex_unlock(&write_lock);
    const ssize_t result = write(fd, write_buffer, length);
    const int error = errno;
    pthread_mutex_lock(&write_lock);
    if (write_counted) {
      write_counted = false;
      mark_held(false);
    }
    if (close_when_written) {
      // The caller has let this descriptor go: no write comes for it.
      pthread_mutex_unlock(&write_lock);
      close_node(fd);
      pthread_mutex_lock(&write_lock);
      close_when_written = false;
    }
    write_result = result;
    write_errno = error;
    stage = write_stage::finished;
    pthread_cond_broadcast(&write_changed);
  }
  return nullptr;
}

// A child made by fork() has no writer, whatever its parent had.
void forget_writer_in_child() {
  pthread_mutex_init(&write_lock, nullptr);
  writer_started = false;
  stage = write_stage::idle;
  close_when_written = false;
  start_awaited = false;
  write_counted = false;
}

// Starts the writer once; called with write_lock held.
bool start_writer() {
  if (writer_started) return true;
  static bool fork_handler_set = false;
  if (!fork_handler_set) fork_handler_set = pthread_atfork(nullptr, nullptr, forget_writer_in_child) == 0;
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&write_changed, &attributes);
  pthread_condattr_destroy(&attributes);

  // Signals are for the main thread: Ctrl+C must end the program, not the
  // write, and the writer then dies with the process.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_attr_t thread_attributes;
  pthread_attr_init(&thread_attributes);
  pthread_attr_setdetachstate(&thread_attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  writer_started = pthread_create(&thread, &thread_attributes, writer_main, nullptr) == 0;
  pthread_attr_destroy(&thread_attributes);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return writer_started;
}

timespec after(timespec at, unsigned ms) {
  at.tv_sec += ms / 1000;
  at.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (at.tv_nsec >= 1000000000L) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000L;
  }
  return at;
}

}  // namespace

int find_hid_device(uint16_t vendor_id, uint16_t product_id, hidraw_refusal* refused) {
  refused->path[0] = '\0';
  refused->error = 0;
  for (const unsigned number : hidraw_numbers()) {
    if (!is_pinned_number(number) || !hidraw_has_identity(number, vendor_id, product_id)) continue;
    char path[sizeof refused->path];
    std::snprintf(path, sizeof path, "%s/hidraw%u", hidraw_dev_dir, number);
    wait_for_held_writes();
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0) {
      if (is_pinned_device(number)) return fd;
      close(fd);
      continue;
    }
    if ((error == EACCES || error == EPERM) && refused->path[0] == '\0' && is_pinned_device(number)) {
      std::snprintf(refused->path, sizeof refused->path, "%s", path);
      refused->error = error;
    }
  }
  return -1;
}

bool device_open() {
  device_close();
  hidraw_refusal refused;
  device_handle = find_hid_device(DEVICE_VENDOR_ID, DEVICE_PRODUCT_ID, &refused);
  // Without a udev rule only root may open hidraw nodes: the usual case on
  // Linux, and "not found" would send the user looking for a cable fault.
  if (device_handle < 0 && refused.path[0] != '\0') {
    stop_with_error(
        "ZRM362/374/386/398 device found at %s, but this user may not open it: %s\n\n"
        "Install the udev rule 70-zrm-updater.rules from the download as README.txt says and reconnect "
        "the device,\n"
        "or run this program once with sudo.\n",
        refused.path, std::strerror(refused.error));
  }
  return device_handle >= 0;
}

void device_close() {
  if (device_handle < 0) return;
  // The descriptor of a write still in the kernel is closed by the writer
  // when the write returns, so that the write goes neither to a closed
  // descriptor nor to whatever reuses its number. (A write handed over but
  // not begun is never left behind: write_report waits for it to begin.)
  pthread_mutex_lock(&write_lock);
  const bool in_kernel = stage == write_stage::in_kernel;
  if (in_kernel) close_when_written = true;
  pthread_mutex_unlock(&write_lock);
  if (!in_kernel) close_node(device_handle);
  device_handle = -1;
}

void hidraw_share_held_writes(std::atomic<unsigned char>* held, size_t count, size_t mine) {
  held_writes = held;
  held_count = held ? count : 0;
  held_mine = mine;
}

void hidraw_finish() {
  pthread_mutex_lock(&write_lock);
  if (writer_started) {
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 10;
    while (stage == write_stage::in_kernel &&
           pthread_cond_timedwait(&write_changed, &write_lock, &deadline) != ETIMEDOUT) {
    }
  }
  const bool in_kernel = stage == write_stage::in_kernel;
  pthread_mutex_unlock(&write_lock);
  if (!in_kernel) device_close();
}

bool device_send(const unsigned char* data, int length, double timeout_seconds) {
  if (device_handle < 0) return false;
  return write_report(device_handle, data, static_cast<unsigned>(length),
                      static_cast<unsigned>(timeout_seconds * 1000));
}

bool write_report(int handle, const unsigned char* data, unsigned length, unsigned timeout_ms) {
  // The device needs this gap between reports while it programs its flash.
  // The writer keeps it before the write (see above); this call keeps it
  // before a refusal.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const timespec due = after(now, PAUSE_BEFORE_WRITE_MS);
  if (length > REPORT_BUFFER_SIZE - 1) {
    sleep_until(due);
    progress_print("Attempted to load %i bytes into buffer sized %i.\n", static_cast<int>(length),
                   static_cast<int>(REPORT_BUFFER_SIZE));
    return false;
  }

  pthread_mutex_lock(&write_lock);
  // Only a caller that goes on after a timed-out write meets this: the
  // report buffer still belongs to the write the kernel holds, unless the
  // kernel lets it go during the pause.
  if (stage == write_stage::in_kernel) {
    pthread_mutex_unlock(&write_lock);
    sleep_until(due);
    pthread_mutex_lock(&write_lock);
    if (stage == write_stage::in_kernel) {
      pthread_mutex_unlock(&write_lock);
      progress_print("Previous write still pending.\n");
      return false;
    }
  }
  if (!start_writer()) {
    pthread_mutex_unlock(&write_lock);
    sleep_until(due);
    progress_print("Unable to start the writing thread, why?\n");
    return false;
  }
  write_buffer[0] = 0;  // report ID
  std::memcpy(write_buffer + 1, data, length);
  write_fd = handle;
  write_length = length + 1;
  write_due = due;
  stage = write_stage::handed_over;
  pthread_cond_broadcast(&write_changed);

  // The timeout counts from the write's start. That is the end of the pause
  // unless the machine is too busy to wake the writer then, and a writer
  // woken late says nothing about the device: the wait is for the device.
  timespec deadline = after(due, timeout_ms);
  while (stage != write_stage::finished) {
    if (pthread_cond_timedwait(&write_changed, &write_lock, &deadline) != ETIMEDOUT) continue;
    if (stage == write_stage::handed_over) {
      start_awaited = true;
      while (stage == write_stage::handed_over) pthread_cond_wait(&write_changed, &write_lock);
      start_awaited = false;
    }
    if (stage == write_stage::finished) break;
    const timespec from_start = after(write_began, timeout_ms);
    if (from_start.tv_sec > deadline.tv_sec ||
        (from_start.tv_sec == deadline.tv_sec && from_start.tv_nsec > deadline.tv_nsec)) {
      deadline = from_start;
      continue;
    }
    // Held past its timeout: the other runs open and close no node until
    // the kernel lets it go.
    if (held_writes && !write_counted) {
      write_counted = true;
      mark_held(true);
    }
    pthread_mutex_unlock(&write_lock);
    progress_print("Timed out writing to device.\n");
    return false;
  }
  stage = write_stage::idle;
  const ssize_t written = write_result;
  const int error = write_errno;
  pthread_mutex_unlock(&write_lock);

  if (written < 0) {
    errno = error;
    print_system_error();
    return false;
  }
  if (written == 0) {
    progress_print("Number of bytes transfered was less than or equal to zero\n");
    return false;
  }
  return true;
}

void print_system_error() {
  const int code = errno;
  std::printf("err %ld: %s\n", static_cast<long>(code), std::strerror(code));
}
