// The metrics file: written beside its place and renamed over it, as node exporter's textfile collector asks.
#include "metrics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "firmware_version.h"

const char* const METRICS_RESULT_NAMES[METRICS_RESULTS] = {"updated", "failed", "interrupted", "crashed"};

namespace {

double now_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void station_metrics_ended(station_metrics* metrics, const char* result) {
  for (int i = 0; i < METRICS_RESULTS; ++i) {
    if (std::strcmp(result, METRICS_RESULT_NAMES[i]) != 0) continue;
    ++metrics->ended[i];
    metrics->last_end[i] = now_seconds();
  }
}

std::string station_metrics_text(const station_metrics& metrics) {
  std::string text =
      "# HELP zrm_updater_updates_total Device updates ended since the station started, by result.\n"
      "# TYPE zrm_updater_updates_total counter\n";
  char line[256];
  for (int i = 0; i < METRICS_RESULTS; ++i) {
    std::snprintf(line, sizeof line, "zrm_updater_updates_total{result=\"%s\"} %lld\n", METRICS_RESULT_NAMES[i],
                  metrics.ended[i]);
    text += line;
  }
  std::snprintf(line, sizeof line,
                "# HELP zrm_updater_updates_running Device updates running now.\n"
                "# TYPE zrm_updater_updates_running gauge\n"
                "zrm_updater_updates_running %d\n",
                metrics.running);
  text += line;
  text +=
      "# HELP zrm_updater_last_update_end_timestamp_seconds When the last update of each result ended, in seconds "
      "since 1970.\n"
      "# TYPE zrm_updater_last_update_end_timestamp_seconds gauge\n";
  // A result none has ended with has no sample yet.
  for (int i = 0; i < METRICS_RESULTS; ++i) {
    if (metrics.last_end[i] <= 0) continue;
    std::snprintf(line, sizeof line, "zrm_updater_last_update_end_timestamp_seconds{result=\"%s\"} %.3f\n",
                  METRICS_RESULT_NAMES[i], metrics.last_end[i]);
    text += line;
  }
  // The program is versioned as the firmware it installs.
  text +=
      "# HELP zrm_updater_info The station's program and the firmware it installs.\n"
      "# TYPE zrm_updater_info gauge\n"
      "zrm_updater_info{program=\"" FIRMWARE_VERSION "\",firmware=\"" FIRMWARE_VERSION "\"} 1\n";
  return text;
}

bool station_metrics_write(const station_metrics& metrics) {
  const size_t slash = metrics.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : metrics.path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? metrics.path : metrics.path.substr(slash + 1);
  // A dot first and no ".prom" at the end: the textfile collector reads *.prom files only.
  std::string temporary = dir + "." + name + ".XXXXXX";
  const int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) return false;
  // Readable by the node exporter's user; mkostemp makes it the owner's alone.
  bool written = fchmod(fd, 0644) == 0 && write_all(fd, station_metrics_text(metrics)) && fsync(fd) == 0;
  int error = errno;
  if (close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && rename(temporary.c_str(), metrics.path.c_str()) == 0) return true;
  if (written) error = errno;
  unlink(temporary.c_str());
  errno = error;
  return false;
}
