// The kernel's termios2 is declared here from its documented interface (the generic layout, which
// x86 and ARM share), rather than by including the kernel's headers: those define their own
// struct termios and clash with the C library's <termios.h>, which the rest of the link uses.

#include "link/any_speed.h"

#include <sys/ioctl.h>

namespace {

struct kernel_termios2 {
    unsigned int c_iflag;
    unsigned int c_oflag;
    unsigned int c_cflag;
    unsigned int c_lflag;
    unsigned char c_line;
    unsigned char c_cc[19];
    unsigned int c_ispeed;
    unsigned int c_ospeed;
};

constexpr unsigned long get_termios2 = _IOR('T', 0x2A, kernel_termios2);
constexpr unsigned long set_termios2 = _IOW('T', 0x2B, kernel_termios2);
constexpr unsigned int speed_bits = 0010017;    // CBAUD: the speed's code in c_cflag
constexpr unsigned int other_speed = 0010000;   // BOTHER: the speed is in c_ispeed and c_ospeed
constexpr unsigned int input_speed_shift = 16;  // IBSHIFT: the input speed's code, when it differs

}  // namespace

bool set_any_speed(int fd, int speed) {
    kernel_termios2 settings{};
    if (ioctl(fd, get_termios2, &settings) != 0) {
        return false;
    }
    // An input speed code of 0 makes the input speed the output speed.
    settings.c_cflag &= ~(speed_bits | (speed_bits << input_speed_shift));
    settings.c_cflag |= other_speed;
    settings.c_ispeed = static_cast<unsigned int>(speed);
    settings.c_ospeed = static_cast<unsigned int>(speed);
    return ioctl(fd, set_termios2, &settings) == 0;
}

int driver_speed(int fd) {
    kernel_termios2 settings{};
    if (ioctl(fd, get_termios2, &settings) != 0) {
        return 0;
    }
    return static_cast<int>(settings.c_ospeed);
}
