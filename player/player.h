#pragma once

// The whole run of the program: the command line, opening the port and the script, and one cycle
// per script line. Gives the exit status:
//   0 script played, 1 port not opened, 2 usage or a bad setting, 3 script not opened or not read
//   to its end, 4 a command did not reach the device.
// A stop request ends the run early, with the port closed. A failure's reason goes to standard
// error.
int run_player(int argc, char** argv);

// Writes out what the console still holds and gives the run's final status: 5 instead of 0 when
// the transcript could not be written (a full disk, say), with the reason on standard error.
int finish_run(int status);

// The cycle of one script piece: send its command field and byte 13, wait 10 ms, echo what the
// device sent, announce the pause and print the remark, wait out the pause, echo again. A port
// lost before the line is waited for first; one lost while the command is written is waited for
// and the command sent again, once. Gives false when the command did not reach the device (a
// byte could not be written). A stop request cuts it short.
bool play_line(char* line);
