// The Linux program with options: several devices, each updated by a run of its own.
#pragma once

#include <vector>

#include "devices.h"
#include "options.h"

// The program when it is given options; returns the exit status.
int station_main(int argc, char** argv);

// Updates the devices, each in a run of its own, and with events_fd (a
// socket of device events, -1 for none) each device of the options that is
// plugged in later, until a signal stops it. log_fd: -1 for no log.
// Returns the exit status.
int station_update(const station_options& options, const std::vector<station_device>& devices, int events_fd,
                   int log_fd);

// The clock the station times stop requests by (CLOCK_MONOTONIC, in ns):
// called in its signal handler, so async-signal-safe. Tests set their own.
extern long long (*station_clock)();
