#pragma once

#include <deque>

#include <string>
#include <vector>
#include "platform/platform.h"

// A stand-in for the serial link's platform half and for the platform, recording what the player
// does with them. Bytes put in `arriving` reach the receive queue at the next sleep, as a
// device's reply does.
struct fake_system {
    std::string opened_port;  // name passed to open_port
    int opened_baud = 0;
    std::string chosen_line;  // as choose_line was given it, described; empty when not called
    bool open_succeeds = true;
    std::string open_failure;  // what open_port_failure tells
    bool closed = false;
    bool discarded = false;         // discard_unsent was called
    std::string sent;               // every byte written to the port
    int writes_until_failure = -1;  // negative: writes never fail
    int lose_at_write = 0;          // the port is lost at this write (1 for the first)
    int lose_at_sleep = 0;          // or during this sleep
    bool lost = false;
    int reopens_until_back = 0;        // failed reopen_port calls before the port is back
    int reopens = 0;                   // reopen_port calls
    long long now_ms = 0;              // the clock, moved on by each sleep
    int drains_after_send = 0;         // wait_until_sent calls
    std::vector<int> sleeps;           // every sleep_ms, in milliseconds
    std::deque<std::string> arriving;  // one entry delivered per sleep
    std::string received_queue;        // bytes waiting to be read
    int lost_reads = 0;                // reads that deliver nothing although bytes were counted
    std::string port_calls;            // 'c' for each bytes_waiting, 'r' for each read_port
    int stop_at_sleep = 0;             // a stop request comes during this sleep (1 for the first)
    int stop_at_read = 0;              // or during this read_port
    bool stop = false;
    int stop_at_reopen = 0;  // a stop request comes with this reopen_port call
    bool stdout_is_console = false;
    bool stdout_terminal = false;
    bool stderr_terminal = false;
    int stderr_columns = 80;
    std::string stderr_text;         // every write_stderr_now
    bool script_is_regular = true;   // what is_regular_file says
    void (*sleep_tick)() = nullptr;  // a sleep longer than tick_interval_ms calls it on the way
    int tick_interval_ms = 0;
    std::vector<std::string> stdout_writes;  // each write_stdout call
    output_result stdout_result = output_result::written;

    std::string stdout_text() const;
    void reset();
};

extern fake_system fake;
