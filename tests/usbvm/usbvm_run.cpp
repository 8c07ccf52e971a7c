// Runs the updater in an ARM test machine, whose busybox cannot time its
// output: records what the host's checks need, as guest.py's reader does in
// an x86-64 machine.
//
// Usage: usbvm_run PREFIX UID [-a NODE] [-w NODE]... -- PROGRAM [ARG...]
//   PREFIX   gets PREFIX.stdout.txt and PREFIX.stderr.txt (the output, byte
//            for byte), PREFIX.times.txt (a line per piece read:
//            CLOCK_MONOTONIC seconds, "out" or "err", its size) and
//            PREFIX.result.txt ("started T", "ended T" when the process was
//            reaped, "status N" or "signal N", then "opens NODE N" for each
//            watched node)
//   UID      the user and group the program runs as, with no other groups;
//            0 leaves it root
//   -a NODE  before the start, an ACL gives UID read and write on NODE, as
//            systemd-logind does for the seat's user of a uaccess device
//   -w NODE  counts the opens of NODE by anyone while the program runs
//            (inotify IN_OPEN; a refused open makes no event)
// The program gets PATH=/bin and LANG=C and nothing else.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void fail(const char* what, const std::string& about) {
  std::fprintf(stderr, "usbvm_run: %s %s: %s\n", what, about.c_str(), std::strerror(errno));
  std::exit(1);
}

void put_le(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The kernel's xattr form of a POSIX ACL: version 2, then (tag, permissions,
// id) per entry: user::rw-, user:UID:rw-, group::---, mask::rw-, other::---.
void give_access(const char* node, uint32_t uid) {
  const uint32_t none = 0xFFFFFFFF;
  const struct {
    uint32_t tag, permissions, id;
  } entries[] = {{0x01, 6, none}, {0x02, 6, uid}, {0x04, 0, none}, {0x10, 6, none}, {0x20, 0, none}};
  std::string acl;
  put_le(acl, 2, 4);
  for (const auto& e : entries) {
    put_le(acl, e.tag, 2);
    put_le(acl, e.permissions, 2);
    put_le(acl, e.id, 4);
  }
  if (setxattr(node, "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) fail("cannot set the ACL of", node);
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) fail("cannot write", path);
    data += n;
    size -= static_cast<size_t>(n);
  }
}

int create(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("cannot create", path);
  return fd;
}

// Adds the opens that inotify has queued on WATCHES to OPENS.
void count_opens(int watches, const std::map<int, std::string>& watched, std::map<std::string, int>& opens) {
  alignas(inotify_event) char events[4096];
  ssize_t n = 0;
  while ((n = read(watches, events, sizeof events)) > 0) {
    for (ssize_t i = 0; i < n;) {
      inotify_event event{};
      std::memcpy(&event, events + i, sizeof event);
      const auto node = watched.find(event.wd);
      if ((event.mask & IN_OPEN) != 0 && node != watched.end()) ++opens[node->second];
      i += static_cast<ssize_t>(sizeof event + event.len);
    }
  }
}

[[noreturn]] void start_program(int out, int err, uid_t uid, char** argv) {
  const int in = open("/dev/null", O_RDONLY);
  if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(126);
  char path[] = "PATH=/bin";
  char lang[] = "LANG=C";
  char* environment[] = {path, lang, nullptr};
  execve(argv[0], argv, environment);
  _exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PREFIX UID [-a NODE] [-w NODE]... -- PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const std::string prefix = argv[1];
  const auto uid = static_cast<uid_t>(std::strtoul(argv[2], nullptr, 10));
  const int watches = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watches < 0) fail("inotify_init1", "");
  std::map<int, std::string> watched;
  std::map<std::string, int> opens;
  int at = 3;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    const std::string option = argv[at];
    const char* node = argv[at + 1];
    if (option == "-a") {
      give_access(node, uid);
    } else if (option == "-w") {
      const int wd = inotify_add_watch(watches, node, IN_OPEN);
      if (wd < 0) fail("cannot watch", node);
      watched[wd] = node;
      opens[node] = 0;
    } else {
      std::fprintf(stderr, "usbvm_run: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) {
    std::fprintf(stderr, "usbvm_run: no -- PROGRAM\n");
    return 2;
  }

  const std::string names[2] = {prefix + ".stdout.txt", prefix + ".stderr.txt"};
  const int files[2] = {create(names[0]), create(names[1])};
  const std::string times_name = prefix + ".times.txt";
  const int times = create(times_name);
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) fail("pipe2", "");

  const double started = now();
  const pid_t child = fork();
  if (child < 0) fail("fork", "");
  if (child == 0) start_program(out[1], err[1], uid, argv + at + 1);
  close(out[1]);
  close(err[1]);
  // Readable once the child has ended: its end is timed when it comes, not
  // when its pipes are drained.
  const int process = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (process < 0) fail("pidfd_open", "");

  pollfd polled[4] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {process, POLLIN, 0}, {watches, POLLIN, 0}};
  const char* const streams[2] = {"out", "err"};
  double ended = 0;
  int status = 0;
  bool reaped = false;
  char buffer[65536];
  while (polled[0].fd >= 0 || polled[1].fd >= 0 || !reaped) {
    if (poll(polled, 4, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll", "");
    }
    const double when = now();
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      const ssize_t n = read(polled[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        write_all(files[i], buffer, static_cast<size_t>(n), names[i]);
        char line[64];
        const int size = std::snprintf(line, sizeof line, "%.6f %s %zd\n", when, streams[i], n);
        write_all(times, line, static_cast<size_t>(size), times_name);
      } else if (n == 0 || errno != EINTR) {
        close(polled[i].fd);
        polled[i].fd = -1;
      }
    }
    if (polled[2].fd >= 0 && polled[2].revents != 0) {
      if (waitpid(child, &status, 0) != child) fail("waitpid", "");
      ended = when;
      reaped = true;
      close(polled[2].fd);
      polled[2].fd = -1;
    }
    if (polled[3].revents != 0) count_opens(watches, watched, opens);
  }
  count_opens(watches, watched, opens);

  std::string result = "started " + std::to_string(started) + "\nended " + std::to_string(ended) + "\n";
  result += WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status)) + "\n"
                              : "signal " + std::to_string(WTERMSIG(status)) + "\n";
  for (const auto& [node, count] : opens) result += "opens " + node + " " + std::to_string(count) + "\n";
  const std::string result_name = prefix + ".result.txt";
  const int result_file = create(result_name);
  write_all(result_file, result.data(), result.size(), result_name);
  return 0;
}
