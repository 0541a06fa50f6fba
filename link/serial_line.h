#pragma once

#include <string>

// The line a port speaks: its speed, its framing and its flow control. complay speaks 19200 baud,
// 8 data bits, no parity and one stop bit, with hardware flow control as the driver has it and no
// XON/XOFF, unless COMPLAY_LINE chooses another line.

enum class flow_control {
    as_driver,  // hardware flow control as the driver has it, no XON/XOFF
    hardware,   // RTS/CTS
    software,   // XON/XOFF: the device's Ctrl-S and Ctrl-Q are the line's, not shown
    none
};

struct serial_line {
    int speed = 19200;  // bits per second
    int data_bits = 8;  // 5 to 8
    char parity = 'N';  // N(one), E(ven), O(dd), M(ark) or S(pace)
    int stop_bits = 1;  // 1 or 2
    flow_control flow = flow_control::as_driver;
};

constexpr int slowest_speed = 50;
constexpr int fastest_speed = 4000000;

// Reads a COMPLAY_LINE value: up to three words, separated by blanks or commas, in this order and
// each optional: a speed from 50 to 4000000, a framing such as 8N1 or 7E1 (data bits 5 to 8,
// parity N, E, O, M or S, stop bits 1 or 2) and a flow control (rtscts, xonxoff or none). What is
// not given stays as the default line. False when the text is not such a line; nullptr and empty
// give the default line.
bool read_serial_line(const char* text, serial_line& line);

// The line in the words COMPLAY_LINE takes: "9600 7E1", with " rtscts", " xonxoff" or " none"
// after it when the flow control was chosen.
std::string describe_line(const serial_line& line);

// The bits of one character on the line: a start bit, the data bits, a parity bit if there is
// one, and the stop bits.
int character_bits(const serial_line& line);

// How long one character takes on the line, in nanoseconds.
long long character_ns(const serial_line& line);

// The flow control that a port's flags show, described as it was chosen: hardware (RTS/CTS),
// software (XON/XOFF both ways) or neither of them on. When none was chosen, or the flags show a
// mixture that was never asked for, it is the driver's own.
flow_control flow_shown(flow_control chosen, bool hardware, bool software, bool neither);
