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

// A clock that only goes forward, in milliseconds.
long long monotonic_ms();

// Whether the user has asked the program to stop (Ctrl-C, Ctrl-Break, a hang-up or termination
// signal, the console window closing). Once asked, the run sends nothing more, writes out what
// it holds and ends.
bool stop_requested();

// Ends the process the way the stop request asked for (by the same signal on POSIX systems, so
// that a shell sees an interrupted program); returns at once when no stop was requested.
void end_if_stopped();

// The full path of the running executable, at most 255 characters; typed_name when the
// platform cannot tell.
std::string executable_path(const char* typed_name);

// Whether standard output is a character device (a console, a terminal).
bool stdout_is_character_device();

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
