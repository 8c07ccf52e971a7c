// The yardstick of the Linux program's writing phase on a real USB stack:
// the same shape of loop with nothing else in it. A dot, a 250 ms pause and
// one blocking write of a 1,089-byte report to the hidraw node, 213 times,
// on one thread.
//
// Usage: bare_loop /dev/hidrawN
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s /dev/hidrawN\n", argv[0]);
    return 2;
  }
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  static unsigned char report[1089];
  std::fputs("Writing firmware", stdout);
  std::fflush(stdout);
  for (int block = 0; block < 213; ++block) {
    std::fputs(".", stdout);
    std::fflush(stdout);
    timespec pause = {0, 250000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    report[1] = static_cast<unsigned char>(block);  // a block address byte, as the program sends
    if (write(fd, report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
      std::fprintf(stderr, "write %d: %s\n", block + 1, std::strerror(errno));
      return 1;
    }
  }
  std::fputs("\n", stdout);
  std::fflush(stdout);
  return 0;
}
