// Console output and pauses shared by the whole program.
#pragma once

#if defined(__GNUC__)
#define UPDATER_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define UPDATER_PRINTF(fmt, args)
#endif

// printf to standard output, flushed at once so progress shows as it happens.
// Returns the number of characters written.
int progress_print(const char* format, ...) UPDATER_PRINTF(1, 2);

// Prints the message and a line break on standard error, holds for
// HOLD_SECONDS so the user can read it, and ends the process with status 1.
[[noreturn]] void stop_with_error(const char* format, ...) UPDATER_PRINTF(1, 2);

// Blocks for the given time, truncated to whole milliseconds. Each
// platform brings its own.
void pause_seconds(double seconds);

// How long the program holds before it ends, after its last message: a fact
// of the platform. A Windows console window closes with the program, so
// there it stays open long enough to be read; a terminal stays by itself.
extern const double HOLD_SECONDS;
