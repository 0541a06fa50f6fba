#pragma once

#include <optional>
#include <string>

#include "link/serial_line.h"

// The one serial port of the process. Every transfer is one byte and one platform call; nothing
// is buffered here. Only open_port reports failure; transfer counts are passed on unexamined.
// link.cpp holds what every platform shares; link_posix.cpp and link_win32.cpp the rest.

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

// Why the last open_port gave 0: the port's path and the system's reason, with a hint for the
// usual troubles (permission, another program holding the port).
std::string open_port_failure();

// Whether the device behind the port has gone since the port was opened: an adapter unplugged,
// a line hung up. The port is closed the moment that shows (an adapter that comes back while its
// old port is still held open gets another name), and the transfers after it move nothing.
bool port_lost();

// Tries once to open again the port that open_port opened, with the same settings, exclusive
// use and fresh receive queue. Gives 1 when it is back (and no longer lost), 0 when it is not
// (missing, busy in another program, not a terminal).
int reopen_port();

// Write and read up to count bytes; each gives the number that the platform reports moved.
int write_port(const char* buffer, int count);
int read_port(char* buffer, int count);

// Writes one byte; gives the number of bytes written (1, or 0 when the write failed).
int send_byte(char byte);

// Returns once the bytes written so far have left the port.
void wait_until_sent();

// The number of received bytes that can be read at once (0 when the port cannot tell).
int bytes_waiting();

// Waits until a byte has arrived and gives it (0 to 255), polling every 5 ms; -1 when the read
// delivered no byte, the port was lost or the user asked to stop while it waited.
int receive_byte();

// Throws away what was written but has not left the port yet, so that closing a stalled line
// neither waits for it nor sends it later. For a stop request.
void discard_unsent();

// Closes the port, putting back the settings it had before the open where the system keeps them.
void close_port();
