// The serial link on POSIX systems, through termios.
//
// Port names follow the COM numbering of the original platform: comN (N at least 1) is the entry
// comN of the port directory when there is one (a symbolic link to the device, the way a user
// assigns a number to /dev/ttyUSB0), and /dev/ttyS(N-1) otherwise. The port directory is
// $COMPLAY_PORTS, or /dev when that is unset. No other name reaches the file system.
//
// The port is held exclusively, as a COM port is opened without sharing: flock() keeps out every
// program that takes the same lock (including a second complay, even as root), and TIOCEXCL makes
// the kernel refuse any further open of the terminal by anyone but root. The kernel keeps that
// mark for as long as anyone holds the terminal (a pseudo-terminal's device does), so it is taken
// off again when the process ends, whichever way it returns.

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
#include "platform/platform.h"

namespace {

int port_fd = -1;
int counted_waiting = 0;  // received bytes known to be queued and not yet read

constexpr int poll_interval_ms = 5;

// The device path for comN, or an empty string when the name is not comN with N at least 1.
std::string port_path(const char* port_name) {
    std::string name = port_name;
    if (name.size() < 4 || name.size() > 7 || name.compare(0, 3, "com") != 0) {
        return "";
    }
    long number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return "";
        }
        number = number * 10 + (name[i] - '0');
    }
    if (number < 1 || name[3] == '0') {
        return "";
    }
    const char* ports = std::getenv("COMPLAY_PORTS");
    std::string assigned =
        std::string(ports != nullptr && *ports != '\0' ? ports : "/dev") + "/" + name;
    struct stat entry {};
    if (lstat(assigned.c_str(), &entry) == 0) {
        return assigned;
    }
    return "/dev/ttyS" + std::to_string(number - 1);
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

int write_port(const char* buffer, int count) {
    ssize_t written;
    do {
        written = write(port_fd, buffer, static_cast<std::size_t>(count));
    } while (written < 0 && errno == EINTR);
    return written < 0 ? 0 : static_cast<int>(written);
}

int read_port(char* buffer, int count) {
    ssize_t got;
    do {
        got = read(port_fd, buffer, static_cast<std::size_t>(count));
    } while (got < 0 && errno == EINTR);
    return got < 0 ? 0 : static_cast<int>(got);
}

void release_exclusive_use() {
    if (port_fd >= 0) {
        ioctl(port_fd, TIOCNXCL);
    }
}

}  // namespace

int open_port(const char* port_name, int baud_rate) {
    std::string path = port_path(port_name);
    if (path.empty()) {
        return 0;
    }
    // Non-blocking, so that the open never waits for a modem's carrier.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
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
    port_fd = fd;
    return 1;
}

int send_byte(char byte) {
    return write_port(&byte, 1);
}

void wait_until_sent() {
    // write() only queues the bytes in the kernel; the pause after a command counts from when
    // the command has left the port.
    while (tcdrain(port_fd) != 0 && errno == EINTR) {
    }
}

int bytes_waiting() {
    int count = 0;
    if (ioctl(port_fd, FIONREAD, &count) != 0) {
        count = 0;
    }
    counted_waiting = count;
    return count;
}

int receive_byte() {
    // Bytes already counted are there to read: only an empty count needs asking again.
    while (counted_waiting < 1 && bytes_waiting() < 1) {
        sleep_ms(poll_interval_ms);
    }
    char byte = 0;
    if (read_port(&byte, 1) != 1) {
        counted_waiting = 0;
        return -1;
    }
    --counted_waiting;
    return static_cast<unsigned char>(byte);
}

void close_port() {
    release_exclusive_use();
    close(port_fd);
    port_fd = -1;
    counted_waiting = 0;
}
