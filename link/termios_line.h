#pragma once

#include <termios.h>

#include "link/serial_line.h"

// POSIX systems: the framing that a terminal's settings hold, as a line: its data bits, its
// parity (mark and space through CMSPAR) and its stop bits. The speed and the flow control are
// left as a default line has them: the speed is read with driver_speed (any_speed.h), and what
// the flow flags mean depends on what was asked.
serial_line framing_of(const termios& settings);
