// The station's output: ninja's way of a status line, a table row per device redrawn on a terminal.
#include "report.h"

#include <sys/ioctl.h>
#include <unistd.h>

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
  if (run.result != run_result::running) {
    if (run.result == run_result::updated) return run_result_name(run.result);
    return std::string(run_result_name(run.result)) + ": " + run_error(run);
  }
  return run_blocks_begun(run) > 0 ? "writing" : "starting";
}

std::string row_of(const station_run& run, int total) {
  const int done = run.result == run_result::running ? run_blocks_begun(run) : run_blocks_taken(run);
  const int filled = total > 0 ? done * BAR_WIDTH / total : 0;
  char row[512];
  std::snprintf(row, sizeof row, "%-8s %-16s [%s%s] %3d/%d  %s", report_device_name(run.device).c_str(),
                serial_shown(run.device).c_str(), std::string(static_cast<size_t>(filled), '#').c_str(),
                std::string(static_cast<size_t>(BAR_WIDTH - filled), '-').c_str(), done, total,
                state_of(run).c_str());
  return row;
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

void prefixed_line(const station_run& run, const std::string& line) {
  put(report_device_name(run.device) + (line.empty() ? ":" : ": " + station_printable(line)) + "\n");
}

}  // namespace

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
  char line[512];
  std::snprintf(line, sizeof line, "%s: started on %s, serial number %s\n", report_device_name(run.device).c_str(),
                run.device.node.c_str(), serial_shown(run.device).c_str());
  put(line);
  std::fflush(stdout);
}

void report_output(report* r, station_run* run, bool from_err, const std::string& text) {
  if (r->style == report_style::relay) {
    std::fwrite(text.data(), 1, text.size(), from_err ? stderr : stdout);
    std::fflush(from_err ? stderr : stdout);
    return;
  }
  if (r->style != report_style::lines) return;
  std::string& partial = run->partial[from_err ? 1 : 0];
  partial += text;
  for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
    prefixed_line(*run, partial.substr(0, end));
  }
  std::fflush(stdout);
}

void report_ended(report* r, station_run* run) {
  if (r->style == report_style::relay) return;
  const station_run& ended = *run;
  char line[1024];
  std::snprintf(line, sizeof line, "%s: %s after %.1f s, %d of %d blocks written%s%s",
                report_device_name(ended.device).c_str(), run_result_name(ended.result), ended.seconds,
                run_blocks_taken(ended), run_blocks_total(), ended.result == run_result::updated ? "" : ": ",
                ended.result == run_result::updated ? "" : run_error(ended).c_str());
  if (r->style == report_style::lines) {
    // A line the run did not end (the dots of an update cut short) ends here.
    for (std::string& partial : run->partial) {
      if (!partial.empty()) prefixed_line(ended, partial);
      partial.clear();
    }
    put(station_printable(line) + "\n");
    std::fflush(stdout);
    return;
  }
  if (!r->keep_ended_rows) {
    clear_table(r);
    put(station_printable(line) + "\n");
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
  // The table stays on the screen as it ended, the summary below it.
  r->rows_drawn = 0;
  put("\n");
  for (const station_run& run : runs) {
    char line[1024];
    const std::string error = station_printable(run_error(run));
    std::snprintf(line, sizeof line, "%-8s %-16s %-11s %6.1f s%s%s\n", report_device_name(run.device).c_str(),
                  serial_shown(run.device).c_str(), run_result_name(run.result), run.seconds,
                  error.empty() ? "" : "  ", error.c_str());
    put(line);
  }
  std::printf("%d of %d devices updated.\n", updated, ended);
  std::fflush(stdout);
}
