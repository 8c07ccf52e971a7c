// The station's output: ninja's way of a status line, a table row per device redrawn on a terminal.
#include "report.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int BAR_WIDTH = 20;

void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// The terminal's size, 80 by 24 where it cannot be asked.
winsize terminal_size() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    size.ws_col = 80;
    size.ws_row = 24;
  }
  return size;
}

std::string serial_shown(const station_device& device) {
  return device.serial.empty() ? "-" : station_printable(device.serial);
}

std::string state_of(const station_run& run) {
  if (run.result != run_result::running) return report_state_of_ended(run);
  return run_blocks_begun(run) > 0 ? "writing" : "starting";
}

// A run that ended without its update has no bar: its state, with the
// reason, takes the bar's place, so that 80 columns show it.
std::string row_of(const station_run& run, int total) {
  char row[512];
  if (run.result != run_result::running && run.result != run_result::updated) {
    std::snprintf(row, sizeof row, "%-8s %-16s %s", report_device_name(run.device).c_str(),
                  serial_shown(run.device).c_str(), station_printable(state_of(run)).c_str());
    return row;
  }
  const int done = run.result == run_result::running ? run_blocks_begun(run) : run_blocks_taken(run);
  const int filled = total > 0 ? done * BAR_WIDTH / total : 0;
  std::snprintf(row, sizeof row, "%-8s %-16s [%s%s] %3d/%d  %s", report_device_name(run.device).c_str(),
                serial_shown(run.device).c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(BAR_WIDTH - filled), '-').c_str(), done, total,
                state_of(run).c_str());
  return row;
}

// The link's reason for a failed write, in a few words: "Timed out writing
// to device." is "timed out", "err 19: No such device" is "no such device".
std::string short_reason(std::string reason) {
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  if (reason == "Timed out writing to device") return "timed out";
  if (reason.rfind("Number of bytes transfered", 0) == 0) return "nothing written";
  if (reason.rfind("err ", 0) == 0 && reason.find(": ") != std::string::npos) reason.erase(0, reason.find(": ") + 2);
  // "Previous write still pending" reads "previous write still pending" in
  // a row; a name such as "ZRM362" keeps its capital.
  if (reason.size() > 1 && reason[0] >= 'A' && reason[0] <= 'Z' && reason[1] >= 'a' && reason[1] <= 'z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

// The line the journal or a file gets for a run, without its prefix.
std::string start_line(const station_run& run) {
  char line[1024];
  std::snprintf(line, sizeof line, "%s: started on %s, serial number %s", report_device_name(run.device).c_str(),
                run.device.node.c_str(), serial_shown(run.device).c_str());
  return station_printable(line);
}

std::string end_line(const station_run& run) {
  char line[2048];
  std::snprintf(line, sizeof line, "%s: %s after %.1f s, %d of %d blocks written, serial number %s%s%s",
                report_device_name(run.device).c_str(), run_result_name(run.result), run.seconds,
                run_blocks_taken(run), run_blocks_total(), serial_shown(run.device).c_str(),
                run.result == run_result::updated ? "" : ": ",
                run.result == run_result::updated ? "" : run_error(run).c_str());
  return station_printable(line);
}

report_priority priority_of(const station_run& run) {
  switch (run.result) {
    case run_result::updated:
      return PRIORITY_NOTICE;
    case run_result::interrupted:
      // Not the device's fault, but it needs the update again.
      return PRIORITY_WARNING;
    case run_result::running:
      return PRIORITY_INFO;
    case run_result::failed:
    case run_result::crashed:
      break;
  }
  return PRIORITY_ERR;
}

// A line of the station's on standard output, with its priority for the journal.
void put_line(const report& r, report_priority priority, const std::string& line) {
  if (r.journal) put("<" + std::to_string(static_cast<int>(priority)) + ">");
  put(line + "\n");
}

// Takes the table off the screen: the cursor goes back to its first row.
void clear_table(report* r) {
  if (r->rows_drawn == 0) return;
  // Up to the first row, and erase from there to the end of the screen.
  char up[32];
  std::snprintf(up, sizeof up, "\033[%dA\r\033[J", r->rows_drawn);
  put(up);
  r->rows_drawn = 0;
}

}  // namespace

std::string report_state_of_ended(const station_run& run) {
  const int block = run_blocks_begun(run);
  std::string state = run_result_name(run.result);
  if (run.result == run_result::updated || run.result == run_result::running) return state;
  if (block > 0) state += " at block " + std::to_string(block);
  if (run.result == run_result::interrupted) return state;
  if (run.result == run_result::crashed) return state + ": " + run_error(run);
  // The link's reason after the dots, else the run's own message, else the error as a whole.
  const size_t writing = run.out.find("Writing firmware");
  std::string reason;
  if (writing != std::string::npos) {
    const size_t end = run.out.find_first_not_of('.', writing + 16);
    if (end != std::string::npos && run.out[end] != '\n') reason = run.out.substr(end, run.out.find('\n', end) - end);
  }
  if (reason.empty()) {
    reason = run.err.substr(0, run.err.find('\n'));
    // "ZRM362/374/386/398 device found at /dev/hidraw5, but this user may not open it: ..."
    const size_t but = reason.find(", but this user ");
    if (but != std::string::npos) reason.erase(0, but + 16);
  }
  if (reason.empty()) reason = run_error(run);
  return state + ": " + short_reason(reason);
}

bool report_is_journal(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long device = std::strtoull(stream, &end, 10);
  if (errno != 0 || end == stream || *end != ':') return false;
  const char* inode_text = end + 1;
  const unsigned long long inode = std::strtoull(inode_text, &end, 10);
  if (errno != 0 || end == inode_text || *end != '\0') return false;
  struct stat st{};
  return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

void report_prefix(FILE* stream, report_priority priority) {
  if (!report_is_journal(fileno(stream))) return;
  const std::string prefix = "<" + std::to_string(static_cast<int>(priority)) + ">";
  std::fwrite(prefix.data(), 1, prefix.size(), stream);
}

void report_waiting(report* r, const std::vector<std::string>& ports, const std::string& serial) {
  std::string who = serial.empty() ? "devices" : "the device with serial number " + station_echoed(serial);
  std::string where = ports.empty() ? "every USB port" : ports.size() == 1 ? "USB port " : "USB ports ";
  for (size_t i = 0; i < ports.size(); ++i) where += (i ? ", " : "") + ports[i];
  report_pause(r);
  if (r->journal) put("<" + std::to_string(static_cast<int>(PRIORITY_INFO)) + ">");
  std::printf("Waiting for %s at %s; Ctrl+C or SIGTERM stops the station.\n", who.c_str(), where.c_str());
  std::fflush(stdout);
}

report_style report_choose(bool one_device) {
  if (one_device) return report_style::relay;
  // As ninja's LinePrinter: a terminal that is not dumb can redraw a line.
  const char* term = std::getenv("TERM");
  if (isatty(STDOUT_FILENO) && term && std::strcmp(term, "dumb") != 0) return report_style::table;
  return report_style::lines;
}

std::string report_device_name(const station_device& device) {
  return device.port.empty() ? device.node : device.port;
}

void report_started(report* r, const station_run& run) {
  if (r->style != report_style::lines) return;
  put_line(*r, PRIORITY_INFO, start_line(run));
  std::fflush(stdout);
}

void report_output(report* r, station_run* run, bool from_err, const std::string& text) {
  (void)run;
  // Elsewhere the flow's own output is the run's record (the summary's and
  // the log's reason), not lines for the journal.
  if (r->style != report_style::relay) return;
  std::fwrite(text.data(), 1, text.size(), from_err ? stderr : stdout);
  std::fflush(from_err ? stderr : stdout);
}

void report_ended(report* r, station_run* run) {
  if (r->style == report_style::relay) return;
  if (r->style == report_style::lines) {
    put_line(*r, priority_of(*run), end_line(*run));
    std::fflush(stdout);
    return;
  }
  if (!r->keep_ended_rows) {
    clear_table(r);
    put(end_line(*run) + "\n");
  }
}

void report_draw(report* r, const std::vector<station_run>& runs) {
  if (r->style != report_style::table) return;
  clear_table(r);
  const int total = run_blocks_total();
  const winsize size = terminal_size();
  const size_t width = static_cast<size_t>(size.ws_col - 1);
  std::vector<std::string> rows;
  for (const station_run& run : runs) {
    if (r->keep_ended_rows || run.result == run_result::running) rows.push_back(row_of(run, total));
  }
  // The cursor cannot go up past the top of the screen: a table taller than
  // the terminal shows its first rows and says how many more there are.
  const size_t most = size.ws_row > 2 ? size.ws_row - 1U : 1U;
  if (rows.size() > most) {
    const size_t more = rows.size() - (most - 1);
    rows.resize(most - 1);
    char line[64];
    std::snprintf(line, sizeof line, "(%zu more)", more);
    rows.emplace_back(line);
  }
  for (std::string& row : rows) {
    // A row wider than the terminal would take two lines and throw the redraw off.
    if (row.size() > width) row.resize(width);
    put(row + "\n");
    ++r->rows_drawn;
  }
  std::fflush(stdout);
}

void report_pause(report* r) {
  if (r->style == report_style::table) clear_table(r);
  std::fflush(stdout);
}

void report_summary(report* r, const std::vector<station_run>& runs, int updated, int ended) {
  if (r->style == report_style::relay) return;
  // The table stays on the screen as it ended, the summary below it after an empty line.
  if (r->style == report_style::table) put("\n");
  r->rows_drawn = 0;
  for (const station_run& run : runs) {
    char line[1024];
    const std::string error = station_printable(run_error(run));
    std::snprintf(line, sizeof line, "%-8s %-16s %-11s %6.1f s%s%s\n", report_device_name(run.device).c_str(),
                  serial_shown(run.device).c_str(), run_result_name(run.result), run.seconds,
                  error.empty() ? "" : "  ", error.c_str());
    put(line);
  }
  if (r->journal) put("<" + std::to_string(static_cast<int>(PRIORITY_NOTICE)) + ">");
  if (ended == 0) {
    std::printf("0 devices updated.\n");
  } else if (ended == 1) {
    std::printf("%d of 1 device updated.\n", updated);
  } else {
    std::printf("%d of %d devices updated.\n", updated, ended);
  }
  std::fflush(stdout);
}
