/*
 * Tests the POSIX port layer against pseudo-terminals that pty_pair sets up under a port
 * directory. It covers which names and directory entries open_port accepts, the termios line it
 * sets and puts back, byte transfers both ways, unplugging and replugging the device side,
 * exclusive use, sleep_ms timing and a wait_for whose call keeps failing. The port lives in state
 * the link keeps between calls, not in a handle the test owns. So most tests make a pty_pair, call
 * open_port, act through send_byte, receive_byte, bytes_waiting or wait_on_port, and end with
 * close_port. open_port returns 1 on success and 0 on refusal, and open_port_failure gives the
 * reason.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "link/any_speed.h"
#include "link/link.h"
#include "platform/platform.h"
#include "platform/wait_posix.h"
#include "tests/pty_pair.h"
#include "tests/scoped_fd.h"

namespace {

// Each name is tried while com1 really exists, so a refusal cannot come from an empty directory.
// The names cover zero, negatives, no number, upper case, trailing text, a leading zero, path
// tricks that lead back to com1, another prefix and the empty string.
TEST(OpenPort, NamesThatAreNotComNWithNAtLeast1NameNoDevice) {
    pty_pair pty("com1");
    const char* names[] = {"com0",  "com-48",       "com-119", "com",  "COM1", "com1x",
                           "com01", "com1/../com1", "../com1", "tty1", ""};
    for (const char* name : names) {
        EXPECT_EQ(0, open_port(name, 19200)) << name;
    }
}

// Only com1 is in the port directory, so com2 must fail even on a system where the device that
// com2 traditionally stands for exists.
TEST(OpenPort, WithAPortDirectoryOnlyItsEntryIsOpened) {
    pty_pair pty("com1");
    // /dev/ttyS1, com2's traditional device, may well exist: it must not be tried.
    EXPECT_EQ(0, open_port("com2", 19200));
}

// A plain file, a FIFO, a directory and a symbolic link to the file stand as com2 to com5, and
// every one must be refused.
TEST(OpenPort, AnEntryThatIsNotACharacterDeviceIsRefusedAndLeftUntouched) {
    pty_pair pty("com1");
    const std::string file = pty.ports + "/com2";
    const std::string content = "1,100 a user's script, not a port\n";
    {
        std::ofstream out(file, std::ios::binary);
        out << content;
    }
    const std::string fifo = pty.ports + "/com3";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string directory = pty.ports + "/com4";
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    const std::string link_to_file = pty.ports + "/com5";
    ASSERT_EQ(0, symlink(file.c_str(), link_to_file.c_str()));

    for (const char* name : {"com2", "com3", "com4", "com5"}) {
        EXPECT_EQ(0, open_port(name, 19200)) << name;
    }
    // Reading the whole file back shows that the refused opens left it exactly as written, with no
    // byte or setting written to it.
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(content, std::string(std::istreambuf_iterator<char>(in), {}));
    unlink(link_to_file.c_str());
    rmdir(directory.c_str());
    unlink(fifo.c_str());
    unlink(file.c_str());
}

// The target path does not exist, so the failure text must name both the entry and what it points
// to, followed by the system's text for a missing file.
TEST(OpenPort, ADanglingAssignmentFailsNamingWhatItLeadsTo) {
    pty_pair pty("com1");
    std::string dangling = pty.ports + "/com2";
    ASSERT_EQ(0, symlink("/nonexistent/tty", dangling.c_str()));
    EXPECT_EQ(0, open_port("com2", 19200));
    EXPECT_EQ(dangling + " -> /nonexistent/tty: No such file or directory", open_port_failure());
    unlink(dangling.c_str());
}

// Each special device is linked in as com2 in turn and must be refused with a reason that names
// its kind of terminal.
TEST(OpenPort, TerminalsThatAreNoPortsAreRefusedWithoutBeingOpened) {
    struct refused_case {
        const char* device;
        std::string reason;
    };
    const refused_case cases[] = {
        {"/dev/ptmx",
         "not a serial port (a pseudo-terminal master, which makes a new terminal at each open)"},
        {"/dev/tty", "not a serial port (the terminal of whoever opens it)"},
        {"/dev/console", "not a serial port (a console)"},
        {"/dev/null", "not a serial port (not a terminal)"},
    };
    pty_pair pty("com1");
    const std::string entry = pty.ports + "/com2";
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.device);
        // Devices this system lacks are skipped rather than failed, since a missing target would
        // give the missing-file message instead of the expected reason.
        if (access(c.device, F_OK) != 0) {
            continue;  // a container without a console
        }
        ASSERT_EQ(0, symlink(c.device, entry.c_str()));
        EXPECT_EQ(0, open_port("com2", 19200));
        EXPECT_EQ(entry + ": " + c.reason, open_port_failure());
        // The link is removed before the next case so that symlink can create com2 again.
        unlink(entry.c_str());
    }
}

// With no chosen line, open_port must give 19200 baud both ways and 8N1. The line must also be
// raw: no line editing, echo or signals, no CR/NL translation, no software flow control and no
// output processing.
TEST(OpenPort, SetsARawLineAt19200Baud8N1) {
    pty_pair pty("com4");
    ASSERT_EQ(1, open_port("com4", 19200));
    termios settings{};
    ASSERT_EQ(0, tcgetattr(pty.device, &settings));
    EXPECT_EQ(B19200, cfgetospeed(&settings));
    EXPECT_EQ(B19200, cfgetispeed(&settings));
    EXPECT_EQ(static_cast<tcflag_t>(CS8), settings.c_cflag & CSIZE);
    EXPECT_EQ(0u, settings.c_cflag & (PARENB | CSTOPB));
    EXPECT_EQ(0u, settings.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(0u, settings.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF));
    EXPECT_EQ(0u, settings.c_oflag & OPOST);
    close_port();
}

// For each setting, read_serial_line parses it and choose_line makes it the line for the next
// open. The terminal is then checked while the port is open and again after close_port.
TEST(OpenPort, SetsTheChosenLineAsThePseudoTerminalKeepsIt) {
    struct chosen_case {
        const char* setting;
        int speed;
        bool two_stop_bits;
        tcflag_t hardware_flow;  // CRTSCTS or 0
        tcflag_t software_flow;  // IXON | IXOFF or 0
    };
    // A pseudo-terminal keeps the speed, the stop bits and the flow control, and forces 8 data
    // bits and no parity, which the link lets pass there.
    const chosen_case cases[] = {
        {"9600 7E1", 9600, false, CRTSCTS, 0},  // hardware flow control left as it was
        {"250000 8N2 rtscts", 250000, true, CRTSCTS, 0},
        {"4000000 6S1", 4000000, false, CRTSCTS, 0},
        {"115200 8O2 xonxoff", 115200, true, 0, IXON | IXOFF},
        {"31250,5M1,none", 31250, false, 0, 0},
    };
    for (const chosen_case& c : cases) {
        SCOPED_TRACE(c.setting);
        pty_pair pty("com4");
        termios before{};
        ASSERT_EQ(0, tcgetattr(pty.device, &before));
        // With CRTSCTS set beforehand, cases that name no flow control (7E1, 6S1) expect it kept,
        // and the xonxoff and none cases expect it cleared.
        before.c_cflag |= CRTSCTS;  // a driver's own hardware flow control, for "none" to clear
        ASSERT_EQ(0, tcsetattr(pty.device, TCSANOW, &before));
        serial_line line;
        ASSERT_TRUE(read_serial_line(c.setting, line));
        choose_line(line);
        EXPECT_EQ(1, open_port("com4", line.speed)) << open_port_failure();
        // The choice is cleared right after the open, so it does not carry into the next case or
        // into later tests' opens.
        choose_line(std::nullopt);
        termios during{};
        ASSERT_EQ(0, tcgetattr(pty.device, &during));
        // The speed is compared as a plain number through driver_speed, because 250000 and 31250
        // are not among the usual B constants that cfgetospeed reports.
        EXPECT_EQ(c.speed, driver_speed(pty.device));
        EXPECT_EQ(c.two_stop_bits, (during.c_cflag & CSTOPB) != 0);
        EXPECT_EQ(c.hardware_flow, during.c_cflag & CRTSCTS);
        EXPECT_EQ(c.software_flow, during.c_iflag & (IXON | IXOFF));
        EXPECT_EQ(0u, during.c_lflag & (ICANON | ECHO | ISIG)) << "the line is not raw";
        // The line holds bytes both ways at that setting.
        EXPECT_EQ(1, send_byte('7'));
        EXPECT_EQ("7", pty.read_device());
        close_port();
        termios after{};
        ASSERT_EQ(0, tcgetattr(pty.device, &after));
        // Only c_cflag is compared, since it holds the stop bits and CRTSCTS that the chosen lines
        // changed.
        EXPECT_EQ(before.c_cflag, after.c_cflag) << "the settings were not put back";
    }
}

// The terminal is put into a cooked 9600-baud state first, so putting it back is plainly different
// from the raw 19200 line that open_port sets.
TEST(OpenPort, PutsBackTheSettingsItFoundWhenItCloses) {
    pty_pair pty("com2");
    scoped_fd opened(open(pty.terminal.c_str(), O_RDWR | O_NOCTTY));
    const int terminal = opened.fd;
    ASSERT_GE(terminal, 0);
    termios found{};
    ASSERT_EQ(0, tcgetattr(terminal, &found));
    cfsetospeed(&found, B9600);
    cfsetispeed(&found, B9600);
    found.c_lflag |= ICANON | ECHO;
    found.c_iflag |= IXON | ICRNL;
    ASSERT_EQ(0, tcsetattr(terminal, TCSANOW, &found));
    // The settings are read back after setting them, because the pseudo-terminal may not keep
    // every flag asked for. The comparisons below must use what it actually holds.
    ASSERT_EQ(0, tcgetattr(terminal, &found));

    ASSERT_EQ(1, open_port("com2", 19200));
    termios during{};
    ASSERT_EQ(0, tcgetattr(terminal, &during));
    EXPECT_EQ(B19200, cfgetospeed(&during));
    close_port();
    termios after{};
    ASSERT_EQ(0, tcgetattr(terminal, &after));
    EXPECT_EQ(B9600, cfgetospeed(&after));
    EXPECT_EQ(found.c_lflag, after.c_lflag);
    EXPECT_EQ(found.c_iflag, after.c_iflag);
    EXPECT_EQ(found.c_oflag, after.c_oflag);
    EXPECT_EQ(found.c_cflag, after.c_cflag);
}

// Once the link is removed, the same name fails with the system's error instead. This shows the
// reason is found afresh from the entry at each open.
TEST(OpenPort, ACharacterDeviceThatIsNotATerminalIsRefusedWithItsReason) {
    pty_pair pty("com1");
    const std::string null_port = pty.ports + "/com3";
    ASSERT_EQ(0, symlink("/dev/null", null_port.c_str()));
    EXPECT_EQ(0, open_port("com3", 19200));
    EXPECT_EQ(null_port + ": not a serial port (not a terminal)", open_port_failure());
    unlink(null_port.c_str());
    EXPECT_EQ(0, open_port("com3", 19200));
    EXPECT_EQ(null_port + ": No such file or directory", open_port_failure());
}

// Going out are newline, carriage return, Ctrl-C, DEL and 0xff; coming in are ^D, ^Z, XOFF (0x13)
// and XON (0x11). A cooked or flow-controlled line would change or swallow these bytes.
TEST(Transfers, PassEveryByteUnchangedInBothDirections) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    const std::string command = "1\n\r\x03\x7f\xff";
    for (char c : command) {
        EXPECT_EQ(1, send_byte(c));
    }
    // Draining the output before reading the device side makes sure that read sees the whole
    // command.
    wait_until_sent();
    EXPECT_EQ(command, pty.read_device());

    EXPECT_EQ(0, bytes_waiting());
    const std::string reply = "ok\r\n\x04\x1a\xb9\x13\x11\x03";
    pty.write_device(reply);
    // The 20 ms pause gives the pseudo-terminal time to deliver the reply, so bytes_waiting can
    // count all ten bytes at once.
    sleep_ms(20);
    EXPECT_EQ(static_cast<int>(reply.size()), bytes_waiting());
    std::string got;
    while (bytes_waiting() > 0) {
        got += static_cast<char>(receive_byte());
    }
    EXPECT_EQ(reply, got);
    close_port();
}

// Bytes written while the port is closed must be gone after the next open_port, so a late reply
// from an earlier run is never read as an answer. Only "new", written after the open, may arrive.
TEST(Transfers, BytesThatArrivedBeforeTheOpenAreNotReceived) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    close_port();
    pty.write_device("late reply to the last run\r\n");
    sleep_ms(20);
    ASSERT_EQ(1, open_port("com1", 19200));
    EXPECT_EQ(0, bytes_waiting());
    pty.write_device("new");
    sleep_ms(20);
    std::string got;
    while (bytes_waiting() > 0) {
        got += static_cast<char>(receive_byte());
    }
    EXPECT_EQ("new", got);
    close_port();
}

// A forked child writes 'z' 30 ms after the parent starts waiting, so receive_byte must still be
// waiting at that point rather than give up at once.
TEST(Transfers, ReceiveByteWaitsForALateByte) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    pid_t writer = fork();
    if (writer == 0) {
        usleep(30000);
        (void)!write(pty.device, "z", 1);
        _exit(0);
    }
    EXPECT_EQ('z', receive_byte());
    waitpid(writer, nullptr, 0);
    close_port();
}

// After the unplug, the first failed write marks the port lost and later writes fail too.
// close_port clears the mark.
TEST(Transfers, AnUnpluggedDeviceFailsWritesAndLosesThePort) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    pty.unplug();
    EXPECT_EQ(0, send_byte('x'));
    EXPECT_TRUE(port_lost());
    EXPECT_EQ(0, send_byte('y')) << "nothing is written once the port is lost";
    close_port();
    EXPECT_FALSE(port_lost());
}

// The port's life on a real terminal: the rules that the player's stand-in follows.
TEST(PortLife, AHangUpInAWaitIsSeenAtOnceAndWhatCameBeforeItIsKept) {
    // A thread writes "abc" after 100 ms and hangs up 20 ms later. The 3000 ms wait must return
    // false in under 1500 ms, and the three bytes must still be readable after the hang-up.
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    std::thread device([&] {
        usleep(100000);
        pty.write_device("abc");
        usleep(20000);
        pty.unplug();
    });
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    EXPECT_FALSE(wait_on_port(3000)) << "the wait ran its time";
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(1500));
    device.join();
    EXPECT_TRUE(port_lost());
    std::string got;
    while (bytes_waiting() > 0) {
        got += static_cast<char>(receive_byte());
    }
    EXPECT_EQ("abc", got);
    // Let go at once: another program may open the terminal now.
    EXPECT_EQ(0, reopen_port()) << "the device is not back";
    EXPECT_TRUE(port_lost()) << "a reopen that fails leaves the port lost";
    // Only after the replug does reopen_port succeed. It clears the lost mark, and a byte goes
    // through again.
    pty.replug();
    EXPECT_EQ(1, reopen_port());
    EXPECT_FALSE(port_lost());
    EXPECT_EQ(1, send_byte('x'));
    EXPECT_EQ("x", pty.read_device());
    close_port();
}

// A second descriptor on the same terminal takes the three counted bytes. receive_byte then
// returns -1 without marking the port lost, and the next byte still arrives normally.
TEST(PortLife, BytesThatAnotherReaderTakesAreNoLoss) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    // Root opens a terminal whatever its exclusive mark says, as ModemManager would.
    scoped_fd other(open(pty.terminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
    ASSERT_GE(other.fd, 0);
    pty.write_device("123");
    usleep(20000);
    EXPECT_EQ(3, bytes_waiting());
    char taken[16];
    EXPECT_EQ(3, read(other.fd, taken, sizeof taken)) << "the other reader got nothing";
    EXPECT_EQ(-1, receive_byte()) << "the counted bytes are gone";
    EXPECT_FALSE(port_lost());
    pty.write_device("4");
    EXPECT_TRUE(wait_on_port(50));
    EXPECT_EQ('4', receive_byte());
    close_port();
}

// The port is lost first. Then reopen_port is retried with wait_for_port_entry between tries, and
// the replug at 200 ms must end a wait early, so the loop finishes well inside one 5 s wait.
TEST(PortLife, TheWaitForALostPortEndsWhenItsEntryComesBack) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    pty.unplug();
    EXPECT_FALSE(wait_on_port(1000));
    ASSERT_TRUE(port_lost());
    std::thread device([&] {
        usleep(200000);
        pty.replug();
    });
    // Each wait would last 5 s unless something changed where the port comes back. Another
    // program's terminal appearing ends one too: then the port is tried, and waited for again.
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    int tries = 1;
    // The 12 s limit stops the loop if the entry never returns. tries counts the reopen attempts
    // for the failure message.
    while (reopen_port() == 0 && clock::now() - start < std::chrono::seconds(12)) {
        wait_for_port_entry(5000);
        ++tries;
    }
    auto waited = clock::now() - start;
    device.join();
    EXPECT_FALSE(port_lost()) << "never back, after " << tries << " tries";
    EXPECT_LT(waited, std::chrono::milliseconds(2500)) << "the entry's return went unseen";
    close_port();
}

// The forked child exits 0 only if its open of the held port fails. After close_port, the parent
// must be able to open the port again.
TEST(OpenPort, HoldsThePortExclusively) {
    pty_pair pty;
    ASSERT_EQ(1, open_port("com1", 19200));
    pid_t second = fork();
    if (second == 0) {
        _exit(open_port("com1", 19200) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(second, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a second open succeeded";
    close_port();
    ASSERT_EQ(1, open_port("com1", 19200)) << "the port stays locked after closing";
    close_port();
}

// Opens the port in a child process that ends with exit(), without closing it; as an ordinary
// user when the test runs as root, since the kernel's exclusive mark does not bind root.
int open_and_exit_as_user(const std::string& terminal) {
    // As root, the child makes the terminal writable for all and becomes user 65534, exiting 2 if
    // either step fails. Exit 0 means open_port succeeded. std::exit ends the process normally
    // without close_port.
    pid_t child = fork();
    if (child == 0) {
        if (getuid() == 0 && (chmod(terminal.c_str(), 0666) != 0 || setuid(65534) != 0)) {
            _exit(2);
        }
        std::exit(open_port("com1", 19200) == 1 ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    // Returns -1 when the child did not exit normally, for example when a signal killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Mode 0755 lets the unprivileged child reach the port directory. Both children must open the
// port, so the first one's exclusive hold must end when its process ends.
TEST(OpenPort, ExclusiveUseEndsWithTheProcessEvenWithoutClosing) {
    pty_pair pty;
    ASSERT_EQ(0, chmod(pty.ports.c_str(), 0755));
    // The device side keeps the terminal in use, as a pseudo-terminal's device does.
    EXPECT_EQ(0, open_and_exit_as_user(pty.terminal));
    EXPECT_EQ(0, open_and_exit_as_user(pty.terminal)) << "the port stayed locked";
}

// 300 ms must take at least 300 ms, with a wide 900 ms ceiling for a loaded machine. Zero and
// negative times must return at once.
TEST(SleepMs, WaitsAtLeastTheTimeAsked) {
    using clock = std::chrono::steady_clock;
    auto start = clock::now();
    sleep_ms(300);
    auto elapsed = clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_LT(elapsed, std::chrono::milliseconds(900));
    start = clock::now();
    sleep_ms(0);
    sleep_ms(-5);
    EXPECT_LT(clock::now() - start, std::chrono::milliseconds(50));
}

// Each of the forty sleeps, alternating 10 ms and 1 ms, must last at least its time, from the very
// first one on.
TEST(SleepMs, NeverEndsEarlyOnceItHasLearnedTheWakeUpDelay) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 40; ++i) {
        auto start = clock::now();
        sleep_ms(i % 2 == 0 ? 10 : 1);
        EXPECT_GE(clock::now() - start, std::chrono::milliseconds(i % 2 == 0 ? 10 : 1)) << i;
    }
}

}  // namespace

namespace {

// Given to wait_for as its last argument. It always returns false, so that argument never ends the
// wait.
bool never() {
    return false;
}

// A child whose descriptor limit is zero asks wait_for to wait on stdin. It must report timed_out
// while using under 150 ms of CPU time, which retrying the failing call in a tight loop would
// exceed.
TEST(Waiting, AWaitWhoseCallKeepsFailingSleepsInsteadOfSpinning) {
    // With no descriptors allowed, ppoll fails at once (EINVAL) for every descriptor it is given.
    pid_t child = fork();
    if (child == 0) {
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            _exit(3);
        }
        rusage before{};
        getrusage(RUSAGE_SELF, &before);
        wait_end end = wait_for(STDIN_FILENO, POLLIN, 300000000LL, never);
        rusage after{};
        getrusage(RUSAGE_SELF, &after);
        auto cpu_us = [](const rusage& usage) {
            return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                   usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
        };
        // cpu_us adds user and system time in microseconds, so 150000 means 150 ms of CPU.
        bool idle = cpu_us(after) - cpu_us(before) < 150000;
        _exit(end == wait_end::timed_out && idle ? 0 : 1);
    }
    int status = -1;
    // The parent checks every 10 ms for up to 5 s and kills a child that is still running. A wait
    // that never ends then fails the test instead of hanging it.
    for (int waited_ms = 0; waitpid(child, &status, WNOHANG) == 0 && waited_ms < 5000;
         waited_ms += 10) {
        usleep(10000);
    }
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the wait spun or never ended: " << status;
}

}  // namespace
