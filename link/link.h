#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "link/serial_line.h"

// The one serial port of the process.
//
// Commands go out one byte and one platform call at a time. What the device sends is taken in as
// it arrives, whenever complay waits, into the link's own memory, and handed out by
// bytes_waiting and receive_byte in the order it came: a driver's receive queue is small (4 KB on
// many Windows drivers), and a device that talks through a long pause would otherwise lose bytes.
//
// The port's life is kept here, once for every system: open, lost, or closed. It is lost when a
// call shows that the device has gone (an adapter unplugged, a line hung up); it is let go at
// that moment (an adapter that comes back while its old port is still held open gets another
// name), and it stays lost until a reopen succeeds.
//
// link.cpp holds what every system shares; link_posix.cpp and link_win32.cpp make the calls
// declared at the end of this file.

// Opens and configures the port (8 data bits, no parity, one stop bit). Gives 1 when the port
// was opened, even if it rejected the configuration, and 0 when it could not be opened.
int open_port(const char* port_name, int baud_rate);

// Chooses the line that open_port and reopen_port set up from now on, speed included, in place of
// 8 data bits, no parity and one stop bit at open_port's speed. With a chosen line they read back
// what the driver set: a driver that refuses the line, changes its framing or flow control, or
// sets a speed more than 2% from it (more than a UART's receiver tolerates) fails the open, with
// the reason in open_port_failure. A pseudo-terminal, which has no framing, is held only to what
// it keeps (the speed, the stop bits and the flow control).
// std::nullopt goes back to the line as always.
void choose_line(std::optional<serial_line> line);

// Why the last open gave 0: the port's path and the system's reason, with a hint for the usual
// troubles (permission, another program holding the port).
std::string open_port_failure();

// Whether the port is lost: its device went away since it was opened, and no reopen has brought
// it back yet.
bool port_lost();

// When the port was lost, on monotonic_ms's clock.
long long port_lost_at_ms();

// Tries once to open again the port that open_port opened, with the same settings, exclusive use
// and fresh receive queue. Gives 1 when it is back (and no longer lost), 0 when it is not
// (missing, busy in another program, not a terminal); the port then stays lost.
int reopen_port();

// While the port is lost: waits up to `milliseconds`, or less when the place where the port
// comes back has changed (on Linux, the folder of its entry and of the entry's target).
void wait_for_port_entry(int milliseconds);

// Write and read up to count bytes; each gives the number moved (0 when the port is not open).
// A read takes what is there without waiting.
int write_port(const char* buffer, int count);
int read_port(char* buffer, int count);

// Writes one byte; gives the number of bytes written (1, or 0 when the write failed or the port
// is not open).
int send_byte(char byte);

// Returns once the bytes written so far have left the port.
void wait_until_sent();

// Waits the number of milliseconds, taking in what the device sends meanwhile. Gives false when
// the port was lost during the wait, which then ends at once; true when the wait ran its time, or
// ended at a stop request. On a port that is not open it is a plain sleep.
bool wait_on_port(int milliseconds);

// The number of received bytes that can be read at once: those taken in, or else those waiting
// in the port (0 when the port cannot tell).
int bytes_waiting();

// Gives the next received byte (0 to 255), waiting for one to arrive, in waits of at most 5 ms;
// -1 when a counted byte cannot be read (another program took it), the port was lost or the user
// asked to stop while it waited.
int receive_byte();

// The most that is taken in between two looks at what arrived. Past it, the rest waits in the
// port's driver, which may hold it back or drop it.
constexpr std::size_t taken_in_limit = 64u << 20;

// Whether taking in has stopped at taken_in_limit since the last call.
bool taking_in_stopped();

// Throws away what was written but has not left the port yet, so that closing a stalled line
// neither waits for it nor sends it later. For a stop request.
void discard_unsent();

// Closes the port, putting back the settings it had before the open where the system keeps them.
void close_port();

// ---------------------------------------------------------------------------------------------
// What each system does for link.cpp, which decides what the calls mean for the port's life. None
// of them is for the player. A call that shows that the device behind the port has gone says so
// in `lost`; it does not close the port itself.

struct port_transfer {
    int count = 0;  // the bytes moved
    bool lost = false;
};

// Opens and configures the port; false, with the reason for open_port_failure, when it cannot be
// had. `reopening`: the port was lost and must answer for its state to count as back.
bool system_open(const char* port_name, int baud_rate, bool reopening);

// Puts the port's settings back, lets go of it and closes it; nothing when it is not open.
// Then, with `watch_entry`, starts watching where it would come back, for system_wait_for_entry.
void system_close(bool watch_entry);

port_transfer system_write(const char* bytes, int count);

// Reads what is there, up to count bytes, without waiting: 0 bytes is not a loss.
port_transfer system_read(char* buffer, int count);

// The number of bytes waiting in the port's receive queue.
port_transfer system_count();

// Waits until the bytes written have left the port; false when it showed a loss.
bool system_wait_until_sent();

enum class port_wake { time_up, bytes, hang_up, stop };

// Waits until the monotonic_ns() deadline, a stop request, a hang-up of the port, or, with
// `for_bytes`, until the port has bytes to read. A port that is not open is not watched. An exact
// deadline (a pause's end) is met within microseconds and never early; another may be met late.
port_wake system_wait(long long deadline_ns, bool for_bytes, bool exact);

// Waits until the deadline, a stop request, or a change where the lost port comes back.
void system_wait_for_entry(long long deadline_ns);

void system_discard_unsent();
