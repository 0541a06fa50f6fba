// Any line speed on the other POSIX systems (the BSDs, macOS), whose termios speed values are the
// speeds themselves, so that the standard calls take any number the driver accepts.

#include <termios.h>

#include "link/any_speed.h"

bool set_any_speed(int fd, int speed) {
    termios settings{};
    return tcgetattr(fd, &settings) == 0 &&
           cfsetispeed(&settings, static_cast<speed_t>(speed)) == 0 &&
           cfsetospeed(&settings, static_cast<speed_t>(speed)) == 0 &&
           tcsetattr(fd, TCSANOW, &settings) == 0;
}

int driver_speed(int fd) {
    termios settings{};
    return tcgetattr(fd, &settings) == 0 ? static_cast<int>(cfgetospeed(&settings)) : 0;
}
