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

double terminal_byte_seconds(const pseudo_terminal& terminal) {
    termios settings{};
    if (terminal.held_side < 0 || tcgetattr(terminal.held_side, &settings) != 0) {
        return 0;
    }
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
            return seconds_per_byte(s.baud);
        }
    }
    return 0;
}

void close_pseudo_terminal(pseudo_terminal& terminal) {
    for (int* fd : {&terminal.device_end, &terminal.held_side}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
}
