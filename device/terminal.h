#pragma once

#include <string>

// The device's pseudo-terminal. The device reads commands from and writes answers to its own
// end; the other side is the port that complay opens. The device holds that side open as well,
// so that the terminal survives complay closing and reopening the port between runs. The side
// keeps the kernel's default settings, as a serial port does until a program configures it.

struct pseudo_terminal {
    int device_end = -1;  // non-blocking
    int held_side = -1;
    std::string path;  // of the port's side, as /dev/pts/N
};

// Gives an error message, or an empty string. Without XON/XOFF, the side starts as a Windows COM
// port does.
std::string open_pseudo_terminal(pseudo_terminal& terminal, bool xon_xoff);

// The time a byte takes on the line the port is set to (complay sets 19200 baud, 8N1, unless
// told otherwise): a start bit, the data bits, a parity bit if any and the stop bits. 0 when the
// speed is unknown.
double terminal_byte_seconds(const pseudo_terminal& terminal);

// The line the program has set on the port, as "19200 8N1" (speed, data bits, parity, stop
// bits), with " rtscts" and " xonxoff" after it for the flow control that is on; empty when it
// cannot be read. A pseudo-terminal always shows 8 data bits and no parity.
std::string terminal_line(const pseudo_terminal& terminal);

// Closes both ends, as an unplugged device does.
void close_pseudo_terminal(pseudo_terminal& terminal);
