#pragma once

// The whole run of the program: the command line, opening the port and the script, and one cycle
// per script line. Gives the exit status:
//   0 script played, 1 port not opened, 2 usage, 3 script not opened, 4 a write to the port failed.
// A stop request ends the run early, with the port closed. A failure's reason goes to standard
// error.
int run_player(int argc, char** argv);

// Writes out what the console still holds and gives the run's final status: 5 instead of 0 when
// the transcript could not be written (a full disk, say), with the reason on standard error.
int finish_run(int status);

// The cycle of one script piece: send its command field and byte 13, wait 10 ms, echo what the
// device sent, announce the pause and print the remark, wait out the pause, echo again. Gives
// false when a byte could not be written to the port. A stop request cuts it short.
bool play_line(char* line);
