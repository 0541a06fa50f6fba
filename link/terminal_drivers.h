#pragma once

#include <string>

// Linux: which device numbers are terminals that a serial port can be, decided before anything
// is opened. Opening has effects of its own for some devices (a watchdog starts counting, a tape
// rewinds when it is closed), and a pseudo-terminal master makes a fresh terminal at each open.
//
// The kernel lists its terminal drivers in /proc/tty/drivers, one a line:
//   NAME  NODE  MAJOR  MINORS  TYPE
// with MINORS a number or a range such as 64-111, and TYPE "serial", "pty:slave", "pty:master",
// "console", "system", "system:/dev/tty", "system:console" and so on.

struct terminal_verdict {
    bool known = false;  // the list was read and says something about this device
    bool may_open = false;
    std::string refusal;  // why not, as "not a serial port (...)"
};

// What the list says about the device MAJOR:MINOR. A device that is in no line is not a terminal.
// An empty list (not readable) decides nothing.
terminal_verdict judge_terminal(const std::string& drivers, unsigned major, unsigned minor);
