/*
 * Tests judge_terminal, which reads the kernel's terminal driver list as text and, for a device's
 * major and minor numbers, returns a verdict. The verdict says whether the list settled the
 * question, whether the device may be opened, and, if not, the refusal text. The first test runs a
 * table of devices against a fixed list with one driver of each kind. The second shows that an
 * empty list leaves every question undecided and refused.
 */
#include "link/terminal_drivers.h"

#include <gtest/gtest.h>

namespace {

// As the kernel lists them, with a driver of each kind.
const char drivers[] =
    "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
    "/dev/console         /dev/console    5       1 system:console\n"
    "/dev/ptmx            /dev/ptmx       5       2 system\n"
    "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
    "acm                  /dev/ttyACM   166 0-255 serial\n"
    "usbserial            /dev/ttyUSB   188 0-511 serial\n"
    "serial               /dev/ttyS       4 64-111 serial\n"
    "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
    "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
    "unknown              /dev/tty        4 1-63 console\n";

TEST(TerminalDrivers, OnlySerialDriversAndPseudoTerminalSlavesMayBeOpened) {
    struct verdict_case {
        unsigned major;
        unsigned minor;
        bool may_open;
        std::string refusal;
    };
    // A case is judged by finding a line whose major matches and whose minor range holds the
    // minor. For example, 4:111 falls inside serial's 64-111, 4:1 inside the console line's 1-63,
    // and 4:112 matches no line.
    const verdict_case cases[] = {
        {4, 64, true, ""},   // ttyS0
        {4, 111, true, ""},  // the last of the range
        {188, 0, true, ""},  // ttyUSB0
        {166, 3, true, ""},  // ttyACM3
        {136, 7, true, ""},  // /dev/pts/7
        {5, 2, false,
         "not a serial port (a pseudo-terminal master, which makes a new terminal "
         "at each open)"},
        {128, 1, false,
         "not a serial port (a pseudo-terminal master, which makes a new "
         "terminal at each open)"},
        {5, 0, false, "not a serial port (the terminal of whoever opens it)"},
        {5, 1, false, "not a serial port (a console)"},
        {4, 1, false, "not a serial port (a console)"},          // tty1
        {4, 0, false, "not a serial port (a console)"},          // tty0
        {4, 112, false, "not a serial port (not a terminal)"},   // past ttyS's range
        {1, 3, false, "not a serial port (not a terminal)"},     // /dev/null
        {10, 130, false, "not a serial port (not a terminal)"},  // a watchdog
    };
    for (const verdict_case& c : cases) {
        // Labels any failure with the case's major:minor pair.
        SCOPED_TRACE(std::to_string(c.major) + ":" + std::to_string(c.minor));
        terminal_verdict verdict = judge_terminal(drivers, c.major, c.minor);
        // Each device counts as decided when the list is present, even one that no line lists.
        EXPECT_TRUE(verdict.known);
        EXPECT_EQ(c.may_open, verdict.may_open);
        // Devices that may be opened expect an empty refusal.
        EXPECT_EQ(c.refusal, verdict.refusal);
    }
}

TEST(TerminalDrivers, WithoutTheListNothingIsDecided) {
    terminal_verdict verdict = judge_terminal("", 1, 3);
    EXPECT_FALSE(verdict.known);
    EXPECT_FALSE(verdict.may_open);
}

}  // namespace
