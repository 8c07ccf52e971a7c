// The station: starts a run per device, watches them with poll(), and gathers their output.
//
// It is the shape of make -j and of ninja's SubprocessSet: a child process
// per job and the parent reading their output through pipes, so that a
// device's fault, or a crash of its run, is that run's result alone.
#include "station.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>

#include "hidraw.h"
#include "log.h"
#include "metrics.h"
#include "report.h"
#include "runs.h"
#include "uevent.h"

namespace {

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

long long (*station_clock)() = monotonic_ns;

namespace {

// Two stop requests count as two only this far apart: timeout(1) and a
// shell's kill to a process group send SIGTERM twice at once.
constexpr long long SECOND_REQUEST_AFTER_NS = 1000000000LL;

// What the handler hands the station's loop: the signal and when it came.
struct signal_record {
  int number;
  long long at_ns;
};

int signal_pipe[2] = {-1, -1};

void on_signal(int number) {
  const int saved = errno;
  const signal_record record = {number, station_clock()};
  // A full pipe already holds enough signals to act on; a record is far
  // below PIPE_BUF, so it is written whole or not at all.
  if (write(signal_pipe[1], &record, sizeof record) < 0) {
  }
  errno = saved;
}

bool catch_signals() {
  if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: poll() is to return for it.
  // A closed terminal or pipe must not end the station: SIGHUP reopens the
  // log, and output to a stream that has gone is dropped (SIGPIPE ignored,
  // its write fails).
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
         sigaction(SIGHUP, &action, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

bool wanted(const station_options& options, const station_device& device) {
  if (!options.ports.empty()) {
    bool at_a_port = false;
    for (const std::string& port : options.ports) at_a_port = at_a_port || port == device.port;
    if (!at_a_port) return false;
  }
  return options.serial.empty() || options.serial == device.serial;
}

struct station {
  const station_options* options = nullptr;
  std::vector<station_run> runs;
  report out;
  int log_fd = -1;
  bool log_failed = false;
  std::set<std::string> taken;  // HID device instances this station has started a run on
  bool stopping = false;        // no new devices
  bool stop_asked = false;      // by a signal, at stop_asked_ns
  long long stop_asked_ns = 0;
  bool interrupted = false;     // every run has been told to end
  bool wait_failed = false;     // the loop could not wait for the runs
  bool forget_ended = false;    // a station lets the runs it has reported go
  int ended = 0;                // runs that ended, and of them those that updated their device
  int updated = 0;
  station_metrics metrics;      // kept in --metrics' file at every start and end of an update
  bool metrics_failed = false;  // the file could not be replaced (told once)
};

int running(const station& s) {
  int n = 0;
  for (const station_run& run : s.runs) n += run.result == run_result::running ? 1 : 0;
  return n;
}

// The metrics file as the station stands now. One that cannot be replaced
// is told once; the updates go on (the log and the journal have them).
void keep_metrics(station* s) {
  if (s->metrics.path.empty()) return;
  s->metrics.running = running(*s);
  if (station_metrics_write(s->metrics)) return;
  if (!s->metrics_failed) {
    const int error = errno;
    report_pause(&s->out);
    report_prefix(stderr, PRIORITY_ERR);
    std::fprintf(stderr, "Cannot write the metrics file %s: %s\n", station_echoed(s->metrics.path).c_str(),
                 std::strerror(error));
    report_draw(&s->out, s->runs);
  }
  s->metrics_failed = true;
}

// SIGHUP (logrotate's postrotate, systemctl reload): the log's path anew.
void reopen_log(station* s) {
  if (s->log_fd >= 0) s->log_fd = station_log_reopen(s->log_fd, s->options->log_path, true);
}

void log_ended(station* s, const station_run& run) {
  if (s->log_fd < 0) return;
  const std::string error = run.result == run_result::updated ? std::string() : run_error(run);
  const station_log_entry entry = {run.name,         run.device.port,         run.device.serial,
                                   run.device.node,  run_result_name(run.result), run_blocks_taken(run),
                                   error,            run.seconds,             run.record};
  // A log renamed under the station (logrotate's create) gets no more lines:
  // they go to the new file at its path, SIGHUP or not.
  s->log_fd = station_log_reopen(s->log_fd, s->options->log_path, false);
  std::string reason;
  if (station_log_write(s->log_fd, entry, &reason)) return;
  if (!s->log_failed) {
    report_prefix(stderr, PRIORITY_ERR);
    std::fprintf(stderr, "Cannot write to the log file %s: %s\n", station_echoed(s->options->log_path).c_str(),
                 reason.c_str());
  }
  s->log_failed = true;
}

void ended(station* s, station_run* run) {
  ++s->ended;
  if (run->result == run_result::updated) ++s->updated;
  report_ended(&s->out, run);
  log_ended(s, *run);
  station_metrics_ended(&s->metrics, run_result_name(run->result));
  keep_metrics(s);
}

void start(station* s, const station_device& device) {
  s->taken.insert(device.instance);
  station_run run;
  run.device = device;
  run.name = station_run_name();
  if (!run_start(&run)) {
    const int error = errno;
    report_pause(&s->out);
    report_prefix(stderr, PRIORITY_ERR);
    std::fprintf(stderr, "Cannot start an update for the device at %s: %s\n", device.node.c_str(),
                 std::strerror(error));
    // The summary and the log give the reason as a run's own.
    run.err = std::string("no process for its update: ") + std::strerror(error) + "\n";
    run.result = run_result::failed;
  }
  s->runs.push_back(run);
  report_started(&s->out, s->runs.back());
  if (run.result != run_result::running) {
    ended(s, &s->runs.back());
  } else {
    keep_metrics(s);
  }
}

void interrupt_all(station* s) {
  s->interrupted = true;
  s->stopping = true;
  for (const station_run& run : s->runs) {
    if (run.result == run_result::running && run.pid > 0) kill(run.pid, SIGINT);
  }
}

// The runs whose streams have both ended: their processes are done or about to be.
void finish_ended(station* s) {
  for (station_run& run : s->runs) {
    if (run.result != run_result::running || run.out_fd >= 0 || run.err_fd >= 0) continue;
    run_finish(&run);
    ended(s, &run);
  }
  if (!s->forget_ended) return;
  // A station runs for months: it keeps the counts, not the runs.
  s->runs.erase(std::remove_if(s->runs.begin(), s->runs.end(),
                               [](const station_run& run) { return run.result != run_result::running; }),
                s->runs.end());
}

void read_output(station* s, size_t index, bool from_err) {
  const std::string got = run_read(&s->runs[index], from_err);
  if (!got.empty()) report_output(&s->out, &s->runs[index], from_err, got);
}

// Every device of the options attached and not yet taken, as if each had
// just been plugged in: after events were lost.
void take_attached(station* s) {
  for (const station_device& device : station_find_devices()) {
    if (!s->taken.count(device.instance) && wanted(*s->options, device)) start(s, device);
  }
}

// A device plugged in, or gone; only hidraw nodes matter. A device is
// taken once: it stays in programming mode after its update, and comes
// back as a new HID device only when it has been unplugged.
void on_event(station* s, const station_uevent& event) {
  unsigned number = 0;
  if (event.subsystem != "hidraw" || !parse_hidraw_name(event.devname.c_str(), &number)) return;
  if (event.action == "add") {
    station_device device;
    if (s->stopping || !station_probe(number, &device)) return;
    if (s->taken.count(device.instance) || !wanted(*s->options, device)) return;
    start(s, device);
    return;
  }
  if (event.action != "remove") return;
  // Forget the devices that are gone, so that the set stays as small as the hub.
  std::set<std::string> present;
  for (const unsigned n : hidraw_numbers()) {
    char instance[64];
    if (hidraw_instance(n, instance, sizeof instance)) present.insert(instance);
  }
  for (auto it = s->taken.begin(); it != s->taken.end();) {
    it = present.count(*it) ? std::next(it) : s->taken.erase(it);
  }
}

// The stopping note: how many updates are let finish, and what a second
// request costs. The table makes way for it.
void say_finishing(station* s) {
  const int n = running(*s);
  report_pause(&s->out);
  report_prefix(stderr, PRIORITY_NOTICE);
  if (n == 1) {
    std::fprintf(stderr,
                 "Finishing the 1 update running; Ctrl+C again stops it now, and that device will need the update "
                 "again.\n");
  } else {
    std::fprintf(stderr,
                 "Finishing the %d updates running; Ctrl+C again stops them now, and those devices will need the "
                 "update again.\n",
                 n);
  }
  report_draw(&s->out, s->runs);
}

// A stop request: the first takes no new devices and lets the running
// updates finish; one that comes at least a second after it ends them.
void on_stop_request(station* s, long long at_ns) {
  if (!s->stop_asked) {
    s->stop_asked = true;
    s->stop_asked_ns = at_ns;
    s->stopping = true;
    // With nothing running the station just ends.
    if (running(*s) > 0) say_finishing(s);
    return;
  }
  if (s->interrupted || at_ns - s->stop_asked_ns < SECOND_REQUEST_AFTER_NS || running(*s) == 0) return;
  interrupt_all(s);
  // One device ends as the program without options does: silently.
  if (s->out.style == report_style::relay) return;
  report_pause(&s->out);
  report_prefix(stderr, PRIORITY_WARNING);
  std::fprintf(stderr, "Ending every update now: the devices stopped keep incomplete firmware.\n");
  report_draw(&s->out, s->runs);
}

void on_signals(station* s) {
  signal_record got[16];
  ssize_t n;
  while ((n = read(signal_pipe[0], got, sizeof got)) > 0) {
    for (size_t i = 0; i < static_cast<size_t>(n) / sizeof got[0]; ++i) {
      if (got[i].number == SIGHUP) {
        reopen_log(s);
      } else {
        on_stop_request(s, got[i].at_ns);
      }
    }
  }
}

// --watch ended by a signal ends well whatever the devices' results (they
// are in the log and the output): a service stopped is not a service failed.
int exit_status(const station& s, bool watching) {
  if (s.log_failed || s.wait_failed) return 1;
  if (watching) return 0;
  return s.updated != s.ended ? 1 : 0;
}

}  // namespace

int station_update(const station_options& options, const std::vector<station_device>& devices, int events_fd,
                   int log_fd) {
  station s;
  s.options = &options;
  s.log_fd = log_fd;
  const bool watching = events_fd >= 0;
  s.out.style = report_choose(options.mode == station_mode::selected && devices.size() == 1);
  s.out.journal = s.out.style == report_style::lines && report_is_journal(STDOUT_FILENO);
  s.out.keep_ended_rows = !watching;
  s.forget_ended = watching;
  if (!catch_signals()) {
    std::fprintf(stderr, "Cannot catch Ctrl+C: %s\n", std::strerror(errno));
    return 1;
  }
  s.metrics.path = options.metrics_path;
  // Started with SIGCHLD ignored (trap '' CHLD in a script, some
  // supervisors), the station would have its runs reaped for it and could
  // not learn how any of them ended.
  std::signal(SIGCHLD, SIG_DFL);
  if (watching) report_waiting(&s.out, options.ports, options.serial);
  for (const station_device& device : devices) start(&s, device);
  report_draw(&s.out, s.runs);

  std::vector<pollfd> fds;
  std::vector<std::pair<size_t, bool>> owners;  // the run and stream of each descriptor after the first two
  for (;;) {
    const bool listening = watching && !s.stopping;
    if (!listening && running(s) == 0) break;
    fds.assign({{signal_pipe[0], POLLIN, 0}, {listening ? events_fd : -1, POLLIN, 0}});
    owners.clear();
    for (size_t i = 0; i < s.runs.size(); ++i) {
      for (const bool from_err : {false, true}) {
        const int fd = from_err ? s.runs[i].err_fd : s.runs[i].out_fd;
        if (fd < 0) continue;
        fds.push_back({fd, POLLIN, 0});
        owners.emplace_back(i, from_err);
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
      report_prefix(stderr, PRIORITY_ERR);
      std::fprintf(stderr, "Cannot wait for the updates: %s\n", std::strerror(errno));
      s.wait_failed = true;
      interrupt_all(&s);
      break;
    }
    if (fds[0].revents) on_signals(&s);
    if (fds[1].revents && !s.stopping) {
      station_uevent event;
      int got;
      while ((got = station_uevent_receive(events_fd, &event)) != 0) {
        if (got > 0) on_event(&s, event);
        // The socket's buffer ran over (a hub of devices at once): what was
        // missed is in sysfs.
        if (got < 0) take_attached(&s);
      }
    }
    for (size_t k = 0; k < owners.size(); ++k) {
      if (fds[k + 2].revents) read_output(&s, owners[k].first, owners[k].second);
    }
    finish_ended(&s);
    report_draw(&s.out, s.runs);
  }
  report_summary(&s.out, s.runs, s.updated, s.ended);

  const int status = exit_status(s, watching);
  // One device, as the program without options: Ctrl+C ends it by the signal.
  if (s.out.style == report_style::relay && s.interrupted) {
    std::signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
  return status;
}

namespace {

// --list --json: one array, an object per device, for scripts. port is ""
// where the device's port was not found, serial "" where it has none.
void list_json(const std::vector<station_device>& devices) {
  std::string out = "[";
  for (size_t i = 0; i < devices.size(); ++i) {
    const station_device& device = devices[i];
    out += i == 0 ? "\n" : ",\n";
    out += "{\"port\":" + station_json_string(device.port) + ",\"serial\":" + station_json_string(device.serial) +
           ",\"node\":" + station_json_string(device.node) + ",\"instance\":" + station_json_string(device.instance) +
           ",\"access\":" + (device.open_error == 0 ? "true" : "false");
    if (device.open_error != 0) out += ",\"error\":" + station_json_string(std::strerror(device.open_error));
    out += "}";
  }
  out += devices.empty() ? "]\n" : "\n]\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// --list: a header row, then a row per device, each column as wide as its
// longest value.
void list_table(const std::vector<station_device>& devices) {
  std::vector<std::vector<std::string>> rows = {{"PORT", "NODE", "SERIAL", "ACCESS"}};
  for (const station_device& device : devices) {
    rows.push_back({device.port.empty() ? "-" : device.port, station_printable(device.node),
                    device.serial.empty() ? "-" : station_printable(device.serial),
                    device.open_error == 0 ? std::string("this user may open it")
                                           : std::string("this user may not open it: ") +
                                                 std::strerror(device.open_error)});
  }
  size_t widths[3] = {0, 0, 0};
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    for (size_t c = 0; c < 3; ++c) out += row[c] + std::string(widths[c] - row[c].size() + 2, ' ');
    out += row[3] + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int list_devices(const station_options& options) {
  std::vector<station_device> devices;
  for (const station_device& device : station_find_devices()) {
    if (wanted(options, device)) devices.push_back(device);
  }
  // A script reading the JSON gets an array, empty or not.
  if (options.json) list_json(devices);
  if (devices.empty()) {
    std::fprintf(stderr, "No device found.\n");
    return 1;
  }
  if (!options.json) list_table(devices);
  return 0;
}

// The devices the options name, every one of them there; else why not.
bool select_devices(const station_options& options, std::vector<station_device>* selected) {
  const std::vector<station_device> found = station_find_devices();
  selected->clear();
  for (const station_device& device : found) {
    if (wanted(options, device)) selected->push_back(device);
  }
  bool all_there = true;
  for (const std::string& port : options.ports) {
    bool there = false;
    for (const station_device& device : found) there = there || device.port == port;
    if (!there) {
      std::fprintf(stderr, "No device at USB port %s.\n", port.c_str());
      all_there = false;
    }
  }
  if (!options.serial.empty() && selected->empty()) {
    std::fprintf(stderr, "No device with serial number %s.\n", station_echoed(options.serial).c_str());
    all_there = false;
  }
  if (selected->empty() && options.ports.empty() && options.serial.empty()) {
    std::fprintf(stderr, "No device found.\n");
    return false;
  }
  if (!all_there) {
    std::fprintf(stderr, "Nothing was written to any device; --list shows the devices attached.\n");
  }
  return all_there;
}

}  // namespace

int station_main(int argc, char** argv) {
  station_options options;
  if (!station_parse_options(argc, argv, &options) || !station_check_files(options)) return 2;
  switch (options.mode) {
    case station_mode::help:
      station_print_help(argv[0]);
      return 0;
    case station_mode::version:
      station_print_version();
      return 0;
    case station_mode::list:
      return list_devices(options);
    case station_mode::selected:
    case station_mode::all:
    case station_mode::watch:
      break;
  }
  // A log that cannot be written stops the station before it touches a device.
  const int log_fd = options.log_path.empty() ? -1 : station_log_open(options.log_path);
  if (!options.log_path.empty() && log_fd < 0) return 1;
  // So does a metrics file that cannot be made; it is there, every count
  // at zero, before any device is looked at.
  station_metrics none;
  none.path = options.metrics_path;
  if (!none.path.empty() && !station_metrics_write(none)) {
    std::fprintf(stderr, "Cannot write the metrics file %s: %s\nNo device was updated.\n",
                 station_echoed(none.path).c_str(), std::strerror(errno));
    return 1;
  }
  int events_fd = -1;
  std::vector<station_device> devices;
  if (options.mode == station_mode::watch) {
    events_fd = station_uevent_open();
    if (events_fd < 0) {
      std::fprintf(stderr, "Cannot listen for devices being plugged in: %s\n", std::strerror(errno));
      return 1;
    }
    // The devices attached already are plugged in as far as the station is concerned.
    for (const station_device& device : station_find_devices()) {
      if (wanted(options, device)) devices.push_back(device);
    }
  } else if (!select_devices(options, &devices)) {
    return 1;
  }
  return station_update(options, devices, events_fd, log_fd);
}
