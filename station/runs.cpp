// The update runs of a station: a child process per device, its output read through pipes.
#include "runs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hidraw.h"
#include "image.h"
#include "update.h"

namespace {

const char WRITING[] = "Writing firmware";

double seconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The run's output after "Writing firmware": its dots, then the link's reason
// when a write failed.
void split_writing(const std::string& out, size_t* dots, std::string* reason) {
  *dots = 0;
  reason->clear();
  const size_t at = out.find(WRITING);
  if (at == std::string::npos) return;
  size_t end = at + sizeof WRITING - 1;
  while (end < out.size() && out[end] == '.') ++end;
  *dots = end - (at + sizeof WRITING - 1);
  if (end < out.size() && out[end] != '\n') *reason = out.substr(end);
}

std::string first_line(const std::string& text) {
  const size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// A child of a station starts with the descriptors it needs and no others:
// the station's other runs' pipes, its log and its event socket are not its
// business.
void close_other_descriptors() {
  if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
  const long most = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < (most > 0 && most < 65536 ? most : 1024); ++fd) close(fd);
}

// A flag per run, in memory the station shares with every run: set by the
// run while a write of its own is held past its timeout, cleared by it when
// the write returns, and by the station once it has reaped the run, so that
// a run that dies (a crash, SIGKILL) holds no other up. Made before the first
// run; none where it cannot be had.
constexpr size_t HELD_FLAGS = 512;
std::atomic<unsigned char>* held_flags() {
  static std::atomic<unsigned char>* const flags = [] {
    const size_t size = HELD_FLAGS * sizeof(std::atomic<unsigned char>);
    // An anonymous mapping takes no file: its descriptor is -1 by rule.
    // cppcheck-suppress invalidFunctionArg
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return static_cast<std::atomic<unsigned char>*>(nullptr);
    auto* made = static_cast<std::atomic<unsigned char>*>(memory);
    for (size_t i = 0; i < HELD_FLAGS; ++i) new (&made[i]) std::atomic<unsigned char>(0);
    return made;
  }();
  return flags;
}

// The flags the station's running runs have, by the station's own count.
bool flag_taken[HELD_FLAGS] = {};

// The run is gone: whatever it left in its flag holds no one up.
void release_flag(station_run* run) {
  if (run->flag < 0) return;
  held_flags()[run->flag].store(0);
  flag_taken[run->flag] = false;
  run->flag = -1;
}

[[noreturn]] void run_in_child(const station_run& run, int out, int err, pid_t station) {
  // Its own process group: Ctrl+C at the terminal is the station's to pass
  // on or not (a station stopping lets running updates finish).
  setpgid(0, 0);
  // A station that dies ends its runs, as the program ends its own update.
  prctl(PR_SET_PDEATHSIG, SIGINT);
  if (getppid() != station) _exit(1);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // A hangup or a closed stream never cuts an update short: the station
  // alone decides when a run ends.
  std::signal(SIGHUP, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  dup2(out, 1);
  dup2(err, 2);
  close_other_descriptors();
  hidraw_pin(run.device.number, run.device.instance.c_str());
  // A device that stops reading holds up no other: this run opens and
  // closes its node only while no other run's write is held, and closes it
  // itself before it ends, however the flow ends.
  hidraw_share_held_writes(held_flags(), HELD_FLAGS, run.flag < 0 ? HELD_FLAGS : static_cast<size_t>(run.flag));
  std::atexit(hidraw_finish);
  std::exit(run_update());
}

}  // namespace

bool run_start(station_run* run) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t station = getpid();
  // A flag of its own, where one is free (else it only waits for others').
  run->flag = -1;
  if (held_flags()) {
    for (size_t i = 0; i < HELD_FLAGS && run->flag < 0; ++i) {
      if (!flag_taken[i]) run->flag = static_cast<int>(i);
    }
    if (run->flag >= 0) flag_taken[run->flag] = true;
  }
  clock_gettime(CLOCK_MONOTONIC, &run->started);
  // Until the child has its own handlers and process group, a Ctrl+C would
  // reach the station's handler twice, once through the child.
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &previous);
  const pid_t pid = fork();
  if (pid == 0) run_in_child(*run, out[1], err[1], station);
  sigprocmask(SIG_SETMASK, &previous, nullptr);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    release_flag(run);
    close(out[0]);
    close(err[0]);
    return false;
  }
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  run->pid = pid;
  run->out_fd = out[0];
  run->err_fd = err[0];
  run->result = run_result::running;
  return true;
}

std::string run_read(station_run* run, bool from_err) {
  int& fd = from_err ? run->err_fd : run->out_fd;
  std::string& all = from_err ? run->err : run->out;
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    close(fd);  // the end, or a read error that ends it as well
    fd = -1;
    break;
  }
  all += got;
  run->record += got;
  return got;
}

void run_finish(station_run* run) {
  int status = 0;
  pid_t waited;
  while ((waited = waitpid(run->pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int error = errno;
  release_flag(run);
  run->seconds = seconds_since(run->started);
  if (waited < 0) {
    // Its end is not known, so neither is whether the device was updated.
    run->err = std::string("no exit status from its process: ") + std::strerror(error) + "\n" + run->err;
    run->result = run_result::failed;
    return;
  }
  if (WIFSIGNALED(status)) {
    run->signal = WTERMSIG(status);
    run->result = run->signal == SIGINT || run->signal == SIGTERM ? run_result::interrupted : run_result::crashed;
  } else {
    run->result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? run_result::updated : run_result::failed;
  }
}

int run_blocks_begun(const station_run& run) {
  size_t dots = 0;
  std::string reason;
  split_writing(run.out, &dots, &reason);
  return static_cast<int>(dots);
}

int run_blocks_taken(const station_run& run) {
  size_t dots = 0;
  std::string reason;
  split_writing(run.out, &dots, &reason);
  // The last dot is the block on its way, unless the run got past it.
  if (dots > 0 && run.result != run_result::updated) --dots;
  return static_cast<int>(dots);
}

std::string run_error(const station_run& run) {
  switch (run.result) {
    case run_result::running:
    case run_result::updated:
      return std::string();
    case run_result::interrupted:
      return "interrupted";
    case run_result::crashed: {
      char text[128];
      std::snprintf(text, sizeof text, "ended by signal %d (%s)", run.signal, strsignal(run.signal));
      return text;
    }
    case run_result::failed:
      break;
  }
  size_t dots = 0;
  std::string reason;
  split_writing(run.out, &dots, &reason);
  std::string error = first_line(run.err);
  reason = first_line(reason);
  if (!reason.empty()) error += error.empty() ? reason : ": " + reason;
  return error.empty() ? "ended with no message" : error;
}

int run_blocks_total() {
  // The flow's own walk: block 0, then every block that holds firmware.
  int blocks = 0;
  for (int32_t address = 0; address < CODE_SPACE_SIZE; address += BLOCK_SIZE) {
    if (address == 0 ||
        (image_has_data(address, address + BLOCK_SIZE - 1) && !image_is_blank(address, BLOCK_SIZE))) {
      ++blocks;
    }
  }
  return blocks;
}

const char* run_result_name(run_result result) {
  switch (result) {
    case run_result::running:
      return "running";
    case run_result::updated:
      return "updated";
    case run_result::failed:
      return "failed";
    case run_result::interrupted:
      return "interrupted";
    case run_result::crashed:
      return "crashed";
  }
  return "?";
}
