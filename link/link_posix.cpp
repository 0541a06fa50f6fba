// The serial link on POSIX systems, through termios.
//
// Port names follow the COM numbering of the original platform (see port_path.h). Only a
// terminal that can be a serial port is opened: on Linux, the device's numbers are looked up in
// the kernel's list of terminal drivers first, and only a serial driver's or a pseudo-terminal
// slave is opened; elsewhere (or where that list cannot be read) a character device is opened
// and refused when it is not a terminal. A regular file, a directory or a FIFO is never opened,
// so that a mistaken entry never has commands written into it.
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
//
// The port's settings are the machine's, not the program's: the ones found at the open are put
// back before the port is closed, on every way out, as terminal programs do.
//
// The descriptor stays non-blocking, so that no transfer can block where a stop request would
// have to interrupt it: a write that finds the line full waits in wait_for, which a stop ends
// even when it lands just before the wait.
//
// A hang-up shows in every wait, as the port is watched there (POLLHUP). While the port is lost,
// inotify watches the folder of its entry and of the entry's target, so that its return is seen
// at once rather than at the next try.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "link/any_speed.h"
#include "link/link.h"
#include "link/port_loss.h"
#include "link/port_path.h"
#include "link/terminal_drivers.h"
#include "link/termios_line.h"
#include "platform/platform.h"
#include "platform/wait_posix.h"

namespace {

int port_fd = -1;
std::string opened_path;        // the port's entry, as it was opened
std::string opened_target_dir;  // the folder of the device the entry led to
int entry_watch = -1;           // inotify, while the port is lost
termios found_settings{};       // as the port was before the open
bool settings_found = false;
long long byte_ns = 0;     // how long a byte takes on the line
std::string open_failure;  // why the last open failed

bool entry_exists(const std::string& path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0;
}

// The group's name from /etc/group, where the groups that own serial ports (dialout, uucp) are
// kept; its number when it is not there. Read directly, so that a statically linked complay
// needs no name service libraries at run time.
std::string group_name(gid_t gid) {
    std::string number = std::to_string(gid);
    std::ifstream groups("/etc/group");
    for (std::string line; std::getline(groups, line);) {
        // name:password:number:members
        std::size_t name_end = line.find(':');
        std::size_t number_start = line.find(':', name_end + 1);
        if (number_start != std::string::npos &&
            line.compare(number_start + 1, number.size() + 1, number + ":") == 0) {
            return line.substr(0, name_end);
        }
    }
    return number;
}

// The reason an open failed, in words a user at a bench can act on.
std::string explain(const std::string& path, int error) {
    std::string shown = path;
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    if (length > 0 && error == ENOENT) {
        // A link to nothing: what it names is what the user has to plug in.
        shown += " -> " + std::string(target, static_cast<std::size_t>(length));
    }
    std::string text = shown + ": " + std::strerror(error);
    struct stat status {};
    if (error == EACCES && stat(path.c_str(), &status) == 0) {
        std::string name = group_name(status.st_gid);
        text += " (the port belongs to group " + name + ": add your user to it, then log in again)";
    } else if (error == EBUSY || error == EWOULDBLOCK) {
        text += " (another program holds the port)";
    }
    return text;
}

bool refuse(const std::string& why) {
    open_failure = why;
    return false;
}

// The speeds that termios names on this system; a chosen line's other speeds go through
// set_any_speed.
speed_t named_speed(int speed) {
    struct named {
        int speed;
        speed_t code;
    };
    static const named speeds[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},
        {150, B150},         {200, B200},         {300, B300},         {600, B600},
        {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
        {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
        {115200, B115200},   {230400, B230400},
#ifdef B4000000
        {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
        {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000},
        {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
#endif
    };
    for (const named& n : speeds) {
        if (n.speed == speed) {
            return n.code;
        }
    }
    return B0;
}

// A raw line discipline, as a COM port has none. The terminal's XON/XOFF handling goes with the
// rest of it: the kernel turns it on for every terminal, and left on it would swallow those two
// bytes from the device and stop all writes, for good, at a reply that holds a Ctrl-S.
void make_raw(termios& settings) {
    settings.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~OPOST;
    settings.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Reads never block: a byte is read only after it has been counted.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
}

// 8 data bits, no parity, one stop bit, the receiver on and modem lines ignored, and a raw line
// discipline. Hardware flow control stays as the driver set it.
void configure(int fd, int baud_rate) {
    termios settings{};
    settings_found = tcgetattr(fd, &settings) == 0;
    if (!settings_found) {
        return;
    }
    found_settings = settings;
    make_raw(settings);
    settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    speed_t speed = named_speed(baud_rate);
    if (speed != B0) {
        cfsetispeed(&settings, speed);
        cfsetospeed(&settings, speed);
    }
    tcsetattr(fd, TCSANOW, &settings);
    serial_line line;  // 8N1: 10 bits a byte
    line.speed = baud_rate;
    byte_ns = character_ns(line);
}

std::optional<serial_line> chosen_line;  // from COMPLAY_LINE

// Whether the terminal is the slave side of a pseudo-terminal, which has no framing: Linux's driver
// keeps 8 data bits and no parity whatever it is told.
bool is_pseudo_terminal(int fd) {
    struct stat status {};
    unsigned int first_slave_major = 136;  // the kernel's Unix98 pseudo-terminal slaves: 136-143
    return fstat(fd, &status) == 0 && major(status.st_rdev) >= first_slave_major &&
           major(status.st_rdev) < first_slave_major + 8;
}

// The line as a terminal's settings have it, with the flow control described as it was chosen.
serial_line line_in(const termios& settings, int speed, flow_control chosen) {
    serial_line line = framing_of(settings);
    line.speed = speed;
    bool hardware = (settings.c_cflag & CRTSCTS) != 0;
    tcflag_t software_flags = settings.c_iflag & (IXON | IXOFF);
    line.flow = flow_shown(chosen, hardware, software_flags == (IXON | IXOFF),
                           !hardware && software_flags == 0);
    return line;
}

// Whether the driver keeps the line that was asked: the speed within 2%, the framing where the
// terminal has one, the flow control when it was chosen.
bool kept(const serial_line& asked, const serial_line& set, bool framed) {
    long long off = static_cast<long long>(set.speed) - asked.speed;
    return off * off * 2500 <= static_cast<long long>(asked.speed) * asked.speed &&
           set.stop_bits == asked.stop_bits && set.flow == asked.flow &&
           (!framed || (set.data_bits == asked.data_bits && set.parity == asked.parity));
}

// Sets up the chosen line and checks what the driver made of it; false, with open_failure set,
// when the port does not keep it.
bool configure_line(int fd, const std::string& path, const serial_line& line) {
    termios settings{};
    settings_found = tcgetattr(fd, &settings) == 0;
    if (!settings_found) {
        return refuse(path + ": the port's settings cannot be read: " + std::strerror(errno));
    }
    found_settings = settings;
    make_raw(settings);
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    settings.c_cflag |= sizes[line.data_bits - 5] | CREAD | CLOCAL;
    if (line.parity != 'N') {
        settings.c_cflag |= PARENB;
        settings.c_cflag |= line.parity == 'M' || line.parity == 'S' ? CMSPAR : 0;
        settings.c_cflag |= line.parity == 'O' || line.parity == 'M' ? PARODD : 0;
    }
    settings.c_cflag |= line.stop_bits == 2 ? CSTOPB : 0;
    if (line.flow != flow_control::as_driver) {
        settings.c_cflag &= ~CRTSCTS;
        settings.c_cflag |= line.flow == flow_control::hardware ? CRTSCTS : 0;
        settings.c_iflag |= line.flow == flow_control::software ? IXON | IXOFF : 0;
    }
    speed_t code = named_speed(line.speed);
    if (code != B0) {
        cfsetispeed(&settings, code);
        cfsetospeed(&settings, code);
    }
    const std::string asked = describe_line(line);
    if (tcsetattr(fd, TCSANOW, &settings) != 0 || (code == B0 && !set_any_speed(fd, line.speed))) {
        return refuse(path + ": the driver refused the line " + asked + ": " +
                      std::strerror(errno));
    }
    termios now{};
    if (tcgetattr(fd, &now) != 0) {
        return refuse(path + ": the port's settings cannot be read: " + std::strerror(errno));
    }
    serial_line set = line_in(now, driver_speed(fd), line.flow);
    bool framed = !is_pseudo_terminal(fd);
    if (!kept(line, set, framed)) {
        if (!framed) {
            set.data_bits = line.data_bits;  // not the driver's to keep
            set.parity = line.parity;
        }
        return refuse(path + ": the driver set the line to " + describe_line(set) + ", not " +
                      asked + " as asked");
    }
    byte_ns = character_ns(line);
    return true;
}

// Puts the settings back and takes the exclusive mark off; the descriptor stays open.
void let_go() {
    if (port_fd >= 0) {
        if (settings_found) {
            tcsetattr(port_fd, TCSANOW, &found_settings);
        }
        ioctl(port_fd, TIOCNXCL);
    }
}

// What the kernel's list of terminal drivers says about the device; nothing where there is no
// such list.
terminal_verdict judge(const struct stat& entry) {
    std::ifstream list("/proc/tty/drivers");
    std::string drivers((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
    return judge_terminal(drivers, major(entry.st_rdev), minor(entry.st_rdev));
}

// Opens the port at path for exclusive use; gives the descriptor or -1, with open_failure set.
int open_terminal(const std::string& path) {
    struct stat entry {};
    if (stat(path.c_str(), &entry) != 0) {
        refuse(explain(path, errno));
        return -1;
    }
    if (!S_ISCHR(entry.st_mode)) {
        refuse(path + ": not a serial port (not a character device)");
        return -1;
    }
    terminal_verdict verdict = judge(entry);
    if (verdict.known && !verdict.may_open) {
        refuse(path + ": " + verdict.refusal);
        return -1;
    }
    // Non-blocking, so that the open never waits for a modem's carrier.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        refuse(explain(path, errno));
        return -1;
    }
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || !S_ISCHR(opened.st_mode) || opened.st_rdev != entry.st_rdev ||
        !isatty(fd)) {
        refuse(path + ": not a serial port (not a terminal)");
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        refuse(explain(path, errno));
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

bool asked_to_stop() {
    return stop_requested();
}

void release() {
    let_go();
    close(port_fd);
    port_fd = -1;
}

void stop_watching_entry() {
    if (entry_watch >= 0) {
        close(entry_watch);
        entry_watch = -1;
    }
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A returning port shows as an entry made or renamed into its folder, or one whose owner or
// mode udev has just set.
void watch_entry() {
    stop_watching_entry();
    entry_watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (entry_watch < 0) {
        return;
    }
    const uint32_t changes = IN_CREATE | IN_MOVED_TO | IN_ATTRIB;
    inotify_add_watch(entry_watch, folder_of(opened_path).c_str(), changes);
    if (!opened_target_dir.empty()) {
        inotify_add_watch(entry_watch, opened_target_dir.c_str(), changes);
    }
}

bool shows_hang_up(int fd) {
    pollfd watched{fd, 0, 0};
    return poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

bool system_open(const char* port_name, int baud_rate, bool /*reopening*/) {
    open_failure.clear();
    std::string path = port_path(port_name, std::getenv("COMPLAY_PORTS"), entry_exists);
    if (path.empty()) {
        return refuse(std::string(port_name) + ": no such port (ports are com1 to com9999)");
    }
    int fd = open_terminal(path);
    if (fd < 0) {
        return false;
    }
    ioctl(fd, TIOCEXCL);
    static bool release_registered = false;
    if (!release_registered) {
        release_registered = std::atexit(let_go) == 0;
    }
    port_fd = fd;
    if (!chosen_line) {
        configure(fd, baud_rate);
    } else if (!configure_line(fd, path, *chosen_line)) {
        release();
        return false;
    }
    tcflush(fd, TCIFLUSH);
    stop_watching_entry();
    opened_path = path;
    char* target = realpath(path.c_str(), nullptr);
    opened_target_dir = target != nullptr ? folder_of(target) : "";
    std::free(target);
    return true;
}

void choose_line(std::optional<serial_line> line) {
    chosen_line = line;
}

std::string open_port_failure() {
    return open_failure;
}

void system_close(bool watch_for_return) {
    if (port_fd >= 0) {
        release();
    }
    stop_watching_entry();
    if (watch_for_return) {
        watch_entry();
    }
}

// A write that a signal interrupts is taken up again, unless the signal asked to stop; a write
// that finds the line full waits for room, or for the hang-up that ends it.
port_transfer system_write(const char* buffer, int count) {
    port_transfer done;
    while (port_fd >= 0) {
        ssize_t written = write(port_fd, buffer, static_cast<std::size_t>(count));
        if (written >= 0) {
            done.count = static_cast<int>(written);
            return done;
        }
        int error = errno;
        if (port_gone(port_call::write, written, error, false)) {
            done.lost = true;
            return done;
        }
        if (error == EAGAIN) {
            if (wait_for(port_fd, POLLOUT, -1, asked_to_stop) != wait_end::ready) {
                return done;
            }
        } else if (error != EINTR || stop_requested()) {
            return done;
        }
    }
    return done;
}

port_transfer system_read(char* buffer, int count) {
    port_transfer done;
    ssize_t got;
    do {
        got = read(port_fd, buffer, static_cast<std::size_t>(count));
    } while (got < 0 && errno == EINTR && !stop_requested());
    int error = errno;
    if (got > 0) {
        done.count = static_cast<int>(got);
        return done;
    }
    done.lost = port_gone(port_call::read, got, error, shows_hang_up(port_fd));
    return done;
}

port_transfer system_count() {
    port_transfer done;
    int count = 0;
    if (ioctl(port_fd, FIONREAD, &count) != 0) {
        done.lost = port_gone(port_call::count, -1, errno, false);
        return done;
    }
    done.count = std::max(count, 0);
    return done;
}

// write() only queues the bytes in the kernel; the pause after a command counts from when the
// command has left the port. tcdrain cannot be woken by a stop that comes just before it, so the
// kernel's queue is waited out in wait_for, a byte time at a time, and tcdrain is left only the
// few bytes in the port's own transmitter.
bool system_wait_until_sent() {
    int queued = 0;
    for (;;) {
        if (ioctl(port_fd, TIOCOUTQ, &queued) != 0) {
            return !port_gone(port_call::drain, -1, errno, false);
        }
        if (queued <= 0) {
            break;
        }
        long long wait_ns = std::max(static_cast<long long>(queued) * byte_ns, 100000LL);
        if (wait_for(-1, 0, wait_ns, asked_to_stop) == wait_end::given_up) {
            return true;
        }
    }
    while (tcdrain(port_fd) != 0) {
        int error = errno;
        if (port_gone(port_call::drain, -1, error, false)) {
            return false;
        }
        if (error != EINTR || stop_requested()) {
            break;
        }
    }
    return true;
}

port_wake system_wait(long long deadline_ns, bool for_bytes, bool exact) {
    short shown = 0;
    wait_end end = wait_until(deadline_ns, port_fd, for_bytes ? POLLIN : 0, shown, exact);
    if (end == wait_end::given_up) {
        return port_wake::stop;
    }
    if (end == wait_end::timed_out) {
        return port_wake::time_up;
    }
    return (shown & (POLLHUP | POLLERR | POLLNVAL)) != 0 ? port_wake::hang_up : port_wake::bytes;
}

void system_wait_for_entry(long long deadline_ns) {
    short shown = 0;
    if (wait_until(deadline_ns, entry_watch, POLLIN, shown, false) == wait_end::ready) {
        char events[4096];
        while (read(entry_watch, events, sizeof events) > 0) {
        }
    }
}

// A stalled line (flow control held off) would keep its unsent bytes, and the close would wait
// for them up to the driver's closing time (30 s by default) and then send them after all.
void system_discard_unsent() {
    if (port_fd >= 0) {
        tcflush(port_fd, TCOFLUSH);
    }
}
