// What a station shows of its runs: a live table on a terminal, plain lines elsewhere, and the summary.
#pragma once

#include <string>
#include <vector>

#include "runs.h"

enum class report_style {
  relay,  // one device: its run's own output, byte for byte, as the program without options prints it
  table,  // a terminal: one row per device, redrawn in place
  lines,  // a pipe or a file: one line per event, each prefixed by the device's port
};

// The table on a terminal that can move its cursor, else lines; relay
// when asked for.
report_style report_choose(bool one_device);

struct report {
  report_style style = report_style::lines;
  bool keep_ended_rows = true;  // --all keeps a row per device; a station lets rows of ended runs go
  int rows_drawn = 0;           // table rows on the screen below the last plain line
};

// A device's name on the screen: its port, else its node.
std::string report_device_name(const station_device& device);

void report_started(report* r, const station_run& run);
// Output of a run that has just come in.
void report_output(report* r, station_run* run, bool from_err, const std::string& text);
void report_ended(report* r, station_run* run);
// Redraws the table (table style only).
void report_draw(report* r, const std::vector<station_run>& runs);
// Takes the table off the screen, for a message of the station's own
// above it; report_draw puts it back.
void report_pause(report* r);

// One line per run, then how many of all those that ended were updated
// (a station keeps no rows of the runs it has reported).
void report_summary(report* r, const std::vector<station_run>& runs, int updated, int ended);
