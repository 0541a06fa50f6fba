#pragma once

#include <cstdint>
#include <string>

// A status line on standard error, for a long run whose transcript goes to a file or a pipe while
// standard error is a terminal, as download tools show theirs: which line is playing (out of how
// many, when the script is a regular file), what complay is doing (sending; pausing or waiting for
// the port, with the time left of it), the time since the start and an estimate of the time left.
// It is rewritten in place at most ten times a second, erased before anything else goes to
// standard error, and ends as one summary line. Nothing of it reaches standard output. It is off
// with COMPLAY_PROGRESS=0, and wherever standard error is not a terminal or standard output is.

// Reads a COMPLAY_PROGRESS value (nullptr when it is unset; empty counts as unset). False when it
// is neither 0 nor 1.
bool read_progress_setting(const char* text, bool& wanted);

enum class activity { sending, pausing, waiting_for_port };

// What the status line tells at a moment.
struct progress_state {
    long long line = 0;          // the line (script piece) playing, from 1
    long long lines_total = -1;  // -1 when the script's length is not known
    activity doing = activity::sending;
    long long started_ms = 0;       // when the run started
    long long activity_end_ms = 0;  // when the pause or the wait for the port ends
    long long line_pause_ms = 0;    // this line's pause
    long long later_pause_ms = 0;   // the pauses of the lines after it
};

// The status line's text at now_ms, such as
//   line 12 of 340 | pausing, 9:52 left | 0:14 elapsed, about 1:02:10 to go
std::string status_text(const progress_state& state, long long now_ms);

// A duration as m:ss, or h:mm:ss from an hour on.
std::string duration_text(long long ms);

// For the run of the named script about to start. With shown false, every other call here does
// nothing.
void start_progress(bool shown, const char* script_name);

// A line starts: its command is being sent, and its pause comes after.
void progress_line(std::int32_t pause_ms);
// The line's pause starts now.
void progress_pause();
// The port is lost, and waited for until until_ms (a monotonic_ms time).
void progress_port_lost(long long until_ms);
// The lost port is waited for again (at a later line), still until until_ms.
void progress_port_waited(long long until_ms);
// It is back; or the wait ran out, and the run plays on without it.
void progress_port_back();
void progress_port_gone();

// Rewrites the line if it has changed and was last written at least 100 ms ago.
void progress_refresh();
// Erases the line, before something else is written to standard error; the next refresh shows it
// again.
void progress_clear();
// Erases the line for good and leaves the summary (lines played, the time taken, losses and
// comebacks of the port).
void finish_progress(bool stopped);
