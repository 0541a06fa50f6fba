#pragma once

#include <cstddef>
#include <string>

// What the player and the link need of the operating system besides the serial port.

// Prepares the process for a run (console modes, timer resolution, stop requests);
// finish_platform undoes it.
void start_platform();
void finish_platform();

// Waits the full number of milliseconds; nothing for zero or less. Only a stop request ends the
// wait early.
void sleep_ms(int milliseconds);

// A clock that only goes forward, in milliseconds, and the same clock in nanoseconds.
long long monotonic_ms();
long long monotonic_ns();

// Whether the user has asked the program to stop (Ctrl-C, Ctrl-Break, Ctrl-\\, a hang-up or
// termination signal, the console window closing). Once asked, the run sends nothing more, writes
// out what it holds and ends.
bool stop_requested();

// Ends the process the way the stop request asked for (by the same signal on POSIX systems, so
// that a shell sees an interrupted program); returns at once when no stop was requested.
void end_if_stopped();

// The full path of the running executable, at most 255 characters; typed_name when the
// platform cannot tell.
std::string executable_path(const char* typed_name);

// Whether standard output is a character device (a console, a terminal).
bool stdout_is_character_device();

// Whether the path names a regular file (not a FIFO, a device or a folder).
bool is_regular_file(const char* path);

// Standard error, for the status line: whether it and standard output are terminals (consoles),
// and how many columns it has (0 when it cannot tell).
bool stderr_is_terminal();
bool stdout_is_terminal();
int stderr_columns();

// Writes the text to standard error if it can take it at once; otherwise (a terminal stopped with
// Ctrl-S, say) drops it, so that the run never waits for it.
void write_stderr_now(const std::string& text);

// While a tick is set, the waits call it every interval_ms, however they are cut up, without
// changing when they end. nullptr: no calls.
void tick_while_sleeping(void (*tick)(), int interval_ms);

enum class output_result {
    written,
    reader_gone,  // the reader went away (a closed pipe): not a failure of the run
    given_up,     // the user asked twice to stop while the writing waited
    failed        // standard output could not take them (a full disk, say): see output_failure
};

// Writes the bytes to standard output unchanged, waiting for a slow reader as long as it takes.
output_result write_stdout(const char* bytes, std::size_t count);

// The system's reason for the last write_stdout that failed.
std::string output_failure();
