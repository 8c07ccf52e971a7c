// What a station shows of its runs: a live table on a terminal, plain lines elsewhere, and the summary.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "runs.h"

enum class report_style {
  relay,  // one device: its run's own output, byte for byte, as the program without options prints it
  table,  // a terminal: one row per device, redrawn in place
  lines,  // a pipe, a file or the journal: a line when a device's update starts and one when it ends
};

// The priorities the journal reads from a line's "<N>" prefix (syslog's).
enum report_priority { PRIORITY_ERR = 3, PRIORITY_WARNING = 4, PRIORITY_NOTICE = 5, PRIORITY_INFO = 6 };

// The table on a terminal that can move its cursor, else lines; relay
// when asked for.
report_style report_choose(bool one_device);

struct report {
  report_style style = report_style::lines;
  bool journal = false;         // standard output is the journal's stream: each line gets its priority
  bool keep_ended_rows = true;  // --all keeps a row per device; a station lets rows of ended runs go
  int rows_drawn = 0;           // table rows on the screen below the last plain line
};

// Whether the stream (STDOUT_FILENO, STDERR_FILENO) is the journal's, as
// systemd tells a service in JOURNAL_STREAM ("DEVICE:INODE").
bool report_is_journal(int fd);
// The "<N>" prefix of a line of this priority on the stream, or nothing
// where the stream is not the journal's; for a message of the station's
// own on standard error, written before it.
void report_prefix(FILE* stream, report_priority priority);

// What a station waiting for devices takes, and how it stops (--watch).
void report_waiting(report* r, const std::vector<std::string>& ports, const std::string& serial);

// A device's name on the screen: its port, else its node.
std::string report_device_name(const station_device& device);

void report_started(report* r, const station_run& run);
// Output of a run that has just come in: shown as it comes in relay style
// alone; the others show the result.
void report_output(report* r, station_run* run, bool from_err, const std::string& text);
void report_ended(report* r, station_run* run);
// Redraws the table (table style only).
void report_draw(report* r, const std::vector<station_run>& runs);
// Takes the table off the screen, for a message of the station's own
// above it; report_draw puts it back.
void report_pause(report* r);

// One line per run, then how many of all those that ended were updated
// (a station keeps no rows of the runs it has reported), in words that fit
// any number: "0 devices updated.", "1 of 1 device updated.".
void report_summary(report* r, const std::vector<station_run>& runs, int updated, int ended);

// Why an ended run did not update its device, short enough to stay in a
// row of 80 columns: "failed at block 8: timed out".
std::string report_state_of_ended(const station_run& run);
