#include "device/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/outgoing_line.h"
#include "link/any_speed.h"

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

struct line_seen {
    int speed = 0;  // bits per second; 0 when it cannot be read
    int data_bits = 8;
    char parity = 'N';
    int stop_bits = 1;
    bool rtscts = false;
    bool xonxoff = false;
};

// The line as the port's side of the terminal has it. A pseudo-terminal keeps the speed, the stop
// bits and the flow control that the program set, and always shows 8 data bits and no parity.
bool read_line(const pseudo_terminal& terminal, line_seen& line) {
    termios settings{};
    if (terminal.held_side < 0 || tcgetattr(terminal.held_side, &settings) != 0) {
        return false;
    }
    line.speed = driver_speed(terminal.held_side);
    tcflag_t size = settings.c_cflag & CSIZE;
    line.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    if ((settings.c_cflag & PARENB) == 0) {
        line.parity = 'N';
    } else if ((settings.c_cflag & CMSPAR) != 0) {
        line.parity = (settings.c_cflag & PARODD) ? 'M' : 'S';
    } else {
        line.parity = (settings.c_cflag & PARODD) ? 'O' : 'E';
    }
    line.stop_bits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    line.rtscts = (settings.c_cflag & CRTSCTS) != 0;
    line.xonxoff = (settings.c_iflag & IXON) != 0;
    return true;
}

}  // namespace

double terminal_byte_seconds(const pseudo_terminal& terminal) {
    line_seen line;
    if (!read_line(terminal, line) || line.speed <= 0) {
        return 0;
    }
    int bits = 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
    return seconds_per_byte(line.speed, bits);
}

std::string terminal_line(const pseudo_terminal& terminal) {
    line_seen line;
    if (!read_line(terminal, line)) {
        return "";
    }
    std::string text = std::to_string(line.speed) + " " + std::to_string(line.data_bits) +
                       line.parity + std::to_string(line.stop_bits);
    if (line.rtscts) {
        text += " rtscts";
    }
    if (line.xonxoff) {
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
