#pragma once

// Any line speed, standard or not, on POSIX systems: on Linux through the kernel's termios2
// interface (TCGETS2 and TCSETS2 with BOTHER), which the C library's termios does not reach
// (any_speed_linux.cpp); elsewhere through termios (any_speed_standard.cpp).

// Sets the port's input and output speed to this many bits per second; the rest of its settings
// stay. False when the kernel refused.
bool set_any_speed(int fd, int speed);

// The output speed that the driver has set, in bits per second; 0 when it cannot tell.
int driver_speed(int fd);
