// The serial link on POSIX systems, through termios.
//
// Port names follow the COM numbering of the original platform (see port_path.h). Only a
// character device is opened: a port name that leads to a regular file, a directory or a FIFO is
// refused, so that a mistaken entry never has commands written into it.
//
// The port is held exclusively, as a COM port is opened without sharing: flock() keeps out every
// program that takes the same lock (including a second complay, even as root), and TIOCEXCL makes
// the kernel refuse any further open of the terminal by anyone but root. The kernel keeps that
// mark for as long as anyone holds the terminal (a pseudo-terminal's device does), so it is taken
// off again when the process ends, whichever way it returns; a stop request closes the port
// before the process ends by its signal.
//
// A COM port starts each open with an empty receive queue; a terminal keeps what arrived while
// no one had it open (a late reply to the previous run), so that is discarded at the open.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "link/link.h"
#include "link/port_path.h"
#include "platform/platform.h"

namespace {

int port_fd = -1;
// Received bytes that the last count found and that have not been read since: they are there to
// read, so asking the kernel again before each of them would only cost a system call.
int counted_waiting = 0;

bool entry_exists(const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0;
}

bool is_character_device(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISCHR(status.st_mode);
}

speed_t speed_code(int baud_rate) {
    switch (baud_rate) {
        case 1200:
            return B1200;
        case 2400:
            return B2400;
        case 4800:
            return B4800;
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        default:
            return B0;
    }
}

// 8 data bits, no parity, one stop bit, the receiver on and modem lines ignored, and a raw line
// discipline, as a COM port has none. Hardware flow control stays as the driver set it. The
// terminal's XON/XOFF handling goes with the rest of the line discipline: the kernel turns it on
// for every terminal, and left on it would swallow those two bytes from the device and stop all
// writes, for good, at a reply that holds a Ctrl-S.
void configure(int fd, int baud_rate) {
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        return;
    }
    settings.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // Reads never block: a byte is read only after it has been counted.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    speed_t speed = speed_code(baud_rate);
    if (speed != B0) {
        cfsetispeed(&settings, speed);
        cfsetospeed(&settings, speed);
    }
    tcsetattr(fd, TCSANOW, &settings);
}

void release_exclusive_use() {
    if (port_fd >= 0) {
        ioctl(port_fd, TIOCNXCL);
    }
}

}  // namespace

int open_port(const char* port_name, int baud_rate) {
    std::string path = port_path(port_name, std::getenv("COMPLAY_PORTS"), entry_exists);
    if (path.empty() || !is_character_device(path.c_str())) {
        return 0;
    }
    // Non-blocking, so that the open never waits for a modem's carrier.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    ioctl(fd, TIOCEXCL);
    static bool release_registered = false;
    if (!release_registered) {
        release_registered = std::atexit(release_exclusive_use) == 0;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    configure(fd, baud_rate);
    tcflush(fd, TCIFLUSH);
    port_fd = fd;
    counted_waiting = 0;
    return 1;
}

// A transfer that a signal interrupts is taken up again, unless the signal asked to stop.
int write_port(const char* buffer, int count) {
    ssize_t written;
    do {
        written = write(port_fd, buffer, static_cast<std::size_t>(count));
    } while (written < 0 && errno == EINTR && !stop_requested());
    return written < 0 ? 0 : static_cast<int>(written);
}

int read_port(char* buffer, int count) {
    ssize_t got;
    do {
        got = read(port_fd, buffer, static_cast<std::size_t>(count));
    } while (got < 0 && errno == EINTR && !stop_requested());
    if (got <= 0) {
        counted_waiting = 0;  // what was counted is not there after all (the device has gone)
        return 0;
    }
    counted_waiting = got < counted_waiting ? counted_waiting - static_cast<int>(got) : 0;
    return static_cast<int>(got);
}

void wait_until_sent() {
    // write() only queues the bytes in the kernel; the pause after a command counts from when
    // the command has left the port.
    while (tcdrain(port_fd) != 0 && errno == EINTR && !stop_requested()) {
    }
}

int bytes_waiting() {
    if (counted_waiting > 0) {
        return counted_waiting;
    }
    int count = 0;
    if (ioctl(port_fd, FIONREAD, &count) != 0 || count < 0) {
        count = 0;
    }
    counted_waiting = count;
    return count;
}

void close_port() {
    release_exclusive_use();
    close(port_fd);
    port_fd = -1;
    counted_waiting = 0;
}
