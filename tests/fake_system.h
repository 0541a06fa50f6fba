#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

// A stand-in for each system's part of the serial link and for the platform, recording what the
// link and the player do with them. The link's shared part (link.cpp) runs on it as it runs on a
// real port.
//
// The device behind the port can go: at a write (which then writes nothing and shows the loss),
// at (or a while after) every Nth command it receives, as complay-device --vanish-after does, or
// at a time. A port that has lost its device shows it at every look:
// each wait on it ends at once with a hang-up, and a read or a count that finds nothing left shows
// the loss. The device comes back back_after_ms after it went (never when negative), and a
// wait for the port's entry wakes the moment it does, as inotify would.
//
// Bytes in `arriving` reach the receive queue at the end of each wait that runs its time, one
// entry a wait, as a device's reply does; bytes in `arriving_at` at their time, waking a wait
// for bytes.
struct fake_system {
    std::string opened_port;  // name passed to the last open
    int opened_baud = 0;
    std::string chosen_line;  // as choose_line was given it, described; empty when not called
    bool open_succeeds = true;
    std::string open_failure;  // what open_port_failure tells
    bool port_open = false;
    int opens = 0;
    int reopens = 0;                  // opens of a lost port
    int let_go_at_loss = 0;           // closes of a port whose device went
    bool closed = false;              // the port was closed for good (close_port)
    bool discarded = false;           // discard_unsent was called
    std::string sent;                 // every byte written to the port
    int writes_until_failure = -1;    // negative: writes never fail
    int writes = 0;                   // write calls so far
    std::vector<long long> write_ms;  // when each byte was written
    std::vector<int> lose_at_writes;  // the device is gone at these writes (1 for the first)
    int vanish_after = 0;             // or goes at every vanish_after-th carriage return written
    long long vanish_delay_ms = 0;    // that long after it
    long long hang_up_at_ms = -1;     // or goes at this time
    long long back_after_ms = 0;      // it comes back this long after it went; negative: never
    int commands_since_back = 0;
    bool device_present = true;
    long long device_back_at_ms = -1;
    long long now_ns = 0;              // the clock, moved on by each wait
    int drains_after_send = 0;         // system_wait_until_sent calls
    std::vector<int> sleeps;           // every wait that ran its time, in milliseconds
    std::vector<int> entry_waits;      // every wait for the port's entry, in milliseconds
    std::deque<std::string> arriving;  // one entry delivered per wait that ran its time
    std::vector<std::pair<long long, std::string>> arriving_at;  // at these times, in ms
    std::string received_queue;                                  // bytes waiting to be read
    int lost_reads = 0;         // reads that deliver nothing although bytes were counted
    std::string port_calls;     // 'c' for each count, 'r' for each read
    int stop_at_sleep = 0;      // a stop request comes at the end of this wait (1 for the first)
    long long stop_at_ms = -1;  // or at this time
    int stop_at_read = 0;       // or during this read
    bool stop = false;
    int stop_at_reopen = 0;  // a stop request comes with this reopen
    bool stdout_is_console = false;
    bool stdout_terminal = false;
    bool stderr_terminal = false;
    int stderr_columns = 80;
    std::string stderr_text;         // every write_stderr_now
    bool script_is_regular = true;   // what is_regular_file says
    void (*sleep_tick)() = nullptr;  // the waits call it every tick_interval_ms
    int tick_interval_ms = 0;
    long long next_tick_ns = 0;
    std::vector<std::string> stdout_writes;  // each write_stdout call
    output_result stdout_result = output_result::written;

    long long now_ms() const { return now_ns / 1000000; }
    std::string stdout_text() const;
    void reset();
};

extern fake_system fake;
