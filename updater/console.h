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

// Prints the message and a line break on standard error, holds the window
// for 600 seconds so the user can read it, and ends the process with status 1.
[[noreturn]] void stop_with_error(const char* format, ...) UPDATER_PRINTF(1, 2);

// Blocks for the given time, truncated to whole milliseconds.
void pause_seconds(double seconds);
