// The station's counts for Prometheus' node exporter: a file in Prometheus' text format, replaced whole.
#pragma once

#include <string>

// The results an ended update counts under, as the log names them.
constexpr int METRICS_RESULTS = 4;
extern const char* const METRICS_RESULT_NAMES[METRICS_RESULTS];  // "updated", "failed", "interrupted", "crashed"

struct station_metrics {
  std::string path;                            // empty: no file kept
  long long ended[METRICS_RESULTS] = {};       // updates ended since the station started, by result
  double last_end[METRICS_RESULTS] = {};       // when the last of each ended (seconds since 1970), 0 for never
  int running = 0;                             // updates running now
};

// Counts an update that ended now with this result ("updated", ...).
void station_metrics_ended(station_metrics* metrics, const char* result);

// The file's text: each metric's HELP and TYPE lines and its samples.
std::string station_metrics_text(const station_metrics& metrics);

// Replaces the file at metrics.path with the text, atomically: written to a
// file of its own beside it (a name the node exporter does not read), on
// disk, then renamed over it, so that a reader sees the old file or the new
// one, never part of one. False, with errno, when it could not be done;
// no file is then left beside it.
bool station_metrics_write(const station_metrics& metrics);
