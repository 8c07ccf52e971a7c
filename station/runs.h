// One update run per device, each in a process of its own, and what the station reads of it.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "devices.h"

enum class run_result { running, updated, failed, interrupted, crashed };

struct station_run {
  station_device device;
  std::string name;  // unique to this update (station_run_name)
  pid_t pid = -1;
  int flag = -1;  // its flag among the runs' held writes, -1 for none
  int out_fd = -1;  // the run's standard output, -1 once it has ended
  int err_fd = -1;  // the run's standard error, likewise
  std::string out;  // everything the run printed, on each stream
  std::string err;
  std::string record;  // both streams as they came: the flow's own output, exactly
  timespec started{};
  run_result result = run_result::running;
  double seconds = 0;
  int signal = 0;  // the signal that ended it, 0 when it exited
};

// Starts the update flow on the device in a child process of its own, the
// link pinned to the device's node, its output in two pipes to the station.
// False when no process could be made.
bool run_start(station_run* run);

// Reads what the run's stream fd has for it; at the end of the stream its
// descriptor is closed and set to -1. Returns the bytes read this time.
std::string run_read(station_run* run, bool from_err);

// After both streams ended: waits for the process and sets the result; a
// process that cannot be waited for is a failed run, with the reason.
void run_finish(station_run* run);

// The blocks the device has taken: the dots after "Writing firmware", but
// for a last one whose write failed.
int run_blocks_taken(const station_run& run);
// The dots so far: blocks taken and the one on its way.
int run_blocks_begun(const station_run& run);

// Why the run failed, in one line: its stop message and the link's reason.
std::string run_error(const station_run& run);

// The blocks a whole update writes with this program's image.
int run_blocks_total();

const char* run_result_name(run_result result);
