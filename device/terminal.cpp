#include "device/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/outgoing_line.h"
#include "link/any_speed.h"
#include "link/termios_line.h"

std::string open_pseudo_terminal(pseudo_terminal& terminal, bool xon_xoff) {
    int end = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (end < 0 || grantpt(end) != 0 || unlockpt(end) != 0) {
        std::string error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
        if (end >= 0) {
            close(end);
        }
        return error;
    }
    terminal.device_end = end;
    terminal.path = ptsname(end);
    terminal.held_side = open(terminal.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.held_side < 0) {
        return "cannot open " + terminal.path + ": " + std::strerror(errno);
    }
    fcntl(end, F_SETFL, fcntl(end, F_GETFL) | O_NONBLOCK);
    // The terminal otherwise keeps the kernel's defaults, which complay must change and, when it
    // closes, puts back. Echo is the exception: the device holds its terminal open between runs,
    // and an echoing terminal would hand the device's own late answers back to it as commands.
    termios settings{};
    if (tcgetattr(terminal.held_side, &settings) == 0) {
        settings.c_lflag &= ~(ECHO | ECHONL);
        if (!xon_xoff) {
            settings.c_iflag &= ~(IXON | IXOFF | IXANY);
        }
        tcsetattr(terminal.held_side, TCSANOW, &settings);
    }
    return "";
}

namespace {

// The line as the port's side of the terminal has it, and which flow control is on. A
// pseudo-terminal keeps the speed, the stop bits and the flow control that the program set, and
// always shows 8 data bits and no parity.
struct line_seen {
    serial_line line;
    bool rtscts = false;
    bool xonxoff = false;
};

bool read_line(const pseudo_terminal& terminal, line_seen& seen) {
    termios settings{};
    if (terminal.held_side < 0 || tcgetattr(terminal.held_side, &settings) != 0) {
        return false;
    }
    seen.line = framing_of(settings);
    seen.line.speed = driver_speed(terminal.held_side);
    seen.rtscts = (settings.c_cflag & CRTSCTS) != 0;
    seen.xonxoff = (settings.c_iflag & IXON) != 0;
    return true;
}

}  // namespace

double terminal_byte_seconds(const pseudo_terminal& terminal) {
    line_seen seen;
    if (!read_line(terminal, seen) || seen.line.speed <= 0) {
        return 0;
    }
    return seconds_per_byte(seen.line.speed, character_bits(seen.line));
}

std::string terminal_line(const pseudo_terminal& terminal) {
    line_seen seen;
    if (!read_line(terminal, seen)) {
        return "";
    }
    std::string text = describe_line(seen.line);  // the flow control is told below
    if (seen.rtscts) {
        text += " rtscts";
    }
    if (seen.xonxoff) {
        text += " xonxoff";
    }
    return text;
}

void close_pseudo_terminal(pseudo_terminal& terminal) {
    for (int* fd : {&terminal.device_end, &terminal.held_side}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
