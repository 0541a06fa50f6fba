#pragma once

#include <sys/types.h>

#include <cstdio>

#include "device/options.h"
#include "device/published_port.h"
#include "device/reply_table.h"
#include "device/terminal.h"

// The one loop of the device: it waits on its end of the terminal, on the clock of the line and
// on signals, and moves bytes: commands in, answers out at the line's speed.
//
// Signals only record themselves (through a pipe that the loop watches). SIGINT, SIGTERM and
// SIGHUP end serving; while a program runs they are passed on to it, except those that the
// terminal sent, which the program has had already, as it shares the terminal's process group.
// SIGCHLD tells that the program has ended.
//
// A command that never ends (a stream without carriage returns) is dropped, with a log line,
// once it is longer than longest_command bytes.

constexpr std::size_t longest_command = 65536;

struct device_run {
    const device_options* options = nullptr;
    const reply_table* table = nullptr;
    pseudo_terminal* terminal = nullptr;
    published_port* port = nullptr;
    std::FILE* log = nullptr;
    std::FILE* capture = nullptr;
    pid_t program = -1;  // -1 when serving without one
};

struct device_ending {
    int status = 0;  // the program's exit status, or 0 when serving ended
    int signal = 0;  // the signal that ended the program, if one did
};

// Sets up the signal pipe and handlers; call before starting the program. False when there is
// no pipe to be had. A stop signal that was ignored when the device started (nohup) stays
// ignored.
bool watch_signals();

// In a program's child process before exec: the dispositions the device was started with.
void restore_inherited_signals();

device_ending run_event_loop(device_run& run);
