#include "device/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "device/outgoing_line.h"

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

// The speed in baud; 0 when it is not one of the usual ones.
int baud_of(const termios& settings) {
    struct speed {
        speed_t code;
        int baud;
    };
    static const speed speeds[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},
                                   {B9600, 9600},     {B19200, 19200},   {B38400, 38400},
                                   {B57600, 57600},   {B115200, 115200}, {B230400, 230400},
                                   {B460800, 460800}, {B921600, 921600}};
    speed_t code = cfgetospeed(&settings);
    for (const speed& s : speeds) {
        if (s.code == code) {
            return s.baud;
        }
    }
    return 0;
}

}  // namespace

double terminal_byte_seconds(const pseudo_terminal& terminal) {
    termios settings{};
    if (terminal.held_side < 0 || tcgetattr(terminal.held_side, &settings) != 0) {
        return 0;
    }
    int baud = baud_of(settings);
    return baud > 0 ? seconds_per_byte(baud) : 0;
}

std::string terminal_line(const pseudo_terminal& terminal) {
    termios settings{};
    if (terminal.held_side < 0 || tcgetattr(terminal.held_side, &settings) != 0) {
        return "";
    }
    tcflag_t size = settings.c_cflag & CSIZE;
    char data_bits = size == CS5 ? '5' : size == CS6 ? '6' : size == CS7 ? '7' : '8';
    char parity = (settings.c_cflag & PARENB) == 0 ? 'N' : (settings.c_cflag & PARODD) ? 'O' : 'E';
    char stop_bits = (settings.c_cflag & CSTOPB) ? '2' : '1';
    return std::to_string(baud_of(settings)) + " " + data_bits + parity + stop_bits;
}

void close_pseudo_terminal(pseudo_terminal& terminal) {
    for (int* fd : {&terminal.device_end, &terminal.held_side}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
