// complay-device as a user meets it: what it publishes in a shared port directory, what it
// leaves behind, and how it runs a program.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/end_to_end.h"
#include "tests/scoped_fd.h"

namespace {

// The device's own tests need no Windows program; they run once, natively.
#define SKIP_UNDER_WINE()                                                     \
    if (program.wine) {                                                       \
        GTEST_SKIP() << "the device is the same whichever complay it serves"; \
    }

// Runs the device with standard error joined to standard output.
process_result run_device(const std::vector<std::string>& arguments, double timeout_s = 30) {
    // sh runs exec "$@" 2>&1 with "sh" as $0, so DEVICE_PATH and the arguments become "$@" and the
    // device replaces the shell with standard error sent to standard output; run_process captures
    // both as one output.
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1", "sh", DEVICE_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_process(argv, timeout_s);
}

std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    // readlink does not terminate what it stores, so the length builds the string; a missing path
    // or a non-link gives -1 and thus an empty string.
    ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

bool exists(const std::string& path) {
    struct stat status {};
    // lstat, not stat, so a dangling link, such as one to an absent /dev/ttyUSB0, still counts as
    // existing.
    return lstat(path.c_str(), &status) == 0;
}

std::set<std::string> entries(const std::string& directory, const std::string& prefix = "") {
    std::set<std::string> names;
    std::error_code error;
    // The error_code form makes a missing directory give an empty set instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        std::string name = entry.path().filename().string();
        // Compares the first prefix.size() characters; an empty prefix matches every name.
        if (name.compare(0, prefix.size(), prefix) == 0) {
            names.insert(name);
        }
    }
    return names;
}

// A directory of the test's own, removed with everything in it.
struct scratch_directory {
    explicit scratch_directory(const std::string& name) : path(scratch + "/" + name) {
        // If the directory already exists, mkdir fails and the test uses it as it is.
        mkdir(path.c_str(), 0755);
    }
    // rm -rf removes links inside without following them, so the targets they name are untouched.
    ~scratch_directory() { run_process({"rm", "-rf", path}); }
    std::string path;
};

TEST(VirtualDevice, NeverTouchesAnEntryItDidNotMake) {
    SKIP_UNDER_WINE();
    scratch_directory user("user-ports");
    const std::string adapter = user.path + "/com1";
    // The user's own entries under port names: a link to an adapter path and a regular file.
    ASSERT_EQ(0, symlink("/dev/ttyUSB0", adapter.c_str()));
    const std::string notes = user.path + "/com2";
    write_file(notes, "not a port\n");

    for (const std::string name : {"com1", "com2"}) {
        SCOPED_TRACE(name);
        process_result refused = run_device({"--ports", user.path, "--name", name, "--", "true"});
        EXPECT_EQ(69, refused.status);
        EXPECT_NE(std::string::npos,
                  refused.output.find(user.path + "/" + name + " already exists"))
            << refused.output;
        EXPECT_NE(std::string::npos, refused.output.find("killed")) << refused.output;
    }
    // Run once more on com1 to see the refusal tell where the user's link points.
    process_result told = run_device({"--ports", user.path, "--name", "com1", "--", "true"});
    EXPECT_NE(std::string::npos, told.output.find("(a link to /dev/ttyUSB0)")) << told.output;
    // After the refusals both entries are exactly as the user left them.
    EXPECT_EQ("/dev/ttyUSB0", link_target(adapter));
    EXPECT_EQ("not a port\n", read_file(notes));

    // A port directory that the user keeps for real adapters is not the device's default.
    setenv("COMPLAY_PORTS", user.path.c_str(), 1);
    // The program the device runs must see a port directory other than the user's, though
    // COMPLAY_PORTS named it.
    process_result ran = run_device({"--", "sh", "-c", "echo \"$COMPLAY_PORTS\""});
    // Restored before the expectations, so a failed check does not leave the suite's port
    // directory changed for later tests.
    setenv("COMPLAY_PORTS", ports.c_str(), 1);
    EXPECT_EQ(0, ran.status);
    EXPECT_EQ(std::string::npos, ran.output.find(user.path)) << ran.output;
    EXPECT_EQ("/dev/ttyUSB0", link_target(adapter));
}

TEST(VirtualDevice, ASecondDeviceOnTheSameNameIsRefusedAndTheFirstKeepsItsPort) {
    SKIP_UNDER_WINE();
    virtual_device first("com3");
    const std::string link = ports + "/com3";
    const std::string target = link_target(link);
    // The refused second device exits 69, and the link still points where the first device put it.
    process_result second = run_device({"--ports", ports, "--name", "com3"});
    EXPECT_EQ(69, second.status);
    EXPECT_EQ(target, link_target(link));
    // The first device still takes commands: the script's "5" arrives as "5\r".
    process_result run = play({"-c3", script_file("three.txt", "5\n")});
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(first.got("5\r"));
}

TEST(VirtualDevice, RemovesItsLinkAtExitOnlyWhileItIsItsOwn) {
    SKIP_UNDER_WINE();
    const std::string link = ports + "/com4";
    {
        virtual_device device("com4");
        EXPECT_TRUE(exists(link));
    }
    EXPECT_FALSE(exists(link)) << "the device left its link behind";

    // Started directly so its pid can be signalled; its first line of output shows it is running.
    child_process device({DEVICE_PATH, "--ports", ports, "--name", "com4"});
    ASSERT_TRUE(device.read_until("\n", 10));
    // The user points com4 elsewhere while the device runs.
    ASSERT_EQ(0, unlink(link.c_str()));
    ASSERT_EQ(0, symlink("/dev/ttyUSB4", link.c_str()));
    kill(device.pid, SIGTERM);
    // SIGTERM ends it with status 0 here, and the user's replacement link must survive.
    EXPECT_EQ(0, device.finish(10).status);
    EXPECT_EQ("/dev/ttyUSB4", link_target(link));
    // Removes the replacement so com4 is free for later tests.
    unlink(link.c_str());
}

TEST(VirtualDevice, LeavesNoDirectoryItMadeBehind) {
    SKIP_UNDER_WINE();
    scratch_directory temporary("device-tmp");  // not the suite's own TMPDIR, scratch/tmp
    // Saves the suite's TMPDIR to restore after the cases.
    const std::string suite_temporary = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", temporary.path.c_str(), 1);
    // A snapshot of the complay-ports- entries in /tmp, to show the cases add none there either.
    const std::set<std::string> in_tmp = entries("/tmp", "complay-ports-");
    const std::string bad_table = script_file("bad-table.txt", "1 -> one\n");
    struct start_case {
        std::vector<std::string> arguments;
        int status;
    };
    // Each case starts the device once and ends at once, with its expected status: 64 for a bad
    // argument or reply table, 70 for a log or capture that cannot be opened, the program's own
    // status, and 127 when the program cannot be run.
    const start_case cases[] = {
        {{"--replies", "/nonexistent/replies.txt", "--", "true"}, 64},
        {{"--replies", bad_table, "--", "true"}, 64},
        {{"--replies", scratch, "--", "true"}, 64},
        {{"--log", "/nonexistent/log", "--", "true"}, 70},
        {{"--capture", "/nonexistent/capture", "--", "true"}, 70},
        {{"--delay", "-1", "--", "true"}, 64},
        {{"--", "true"}, 0},
        {{"--", "false"}, 1},
        {{"--", "/nonexistent/program"}, 127},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(c.status, run_device(c.arguments).status);
        // After each case the device's temporary directory must be empty again.
        EXPECT_EQ(std::set<std::string>(), entries(temporary.path));
    }
    setenv("TMPDIR", suite_temporary.c_str(), 1);
    EXPECT_EQ(in_tmp, entries("/tmp", "complay-ports-"));

    // A port directory that is missing is made, and removed again at the end.
    const std::string made = temporary.path + "/made/ports";
    child_process device({DEVICE_PATH, "--ports", made, "--name", "com2"});
    ASSERT_TRUE(device.read_until("\n", 10));
    // The first line starts with the new port's path and a blank; made.size() + 6 covers the six
    // characters of "/com2 ".
    EXPECT_EQ(made + "/com2 ", device.output.substr(0, made.size() + 6));
    kill(device.pid, SIGINT);
    // SIGINT ends it with status 0, and both levels of the directory it made must be gone.
    EXPECT_EQ(0, device.finish(10).status);
    EXPECT_EQ(std::set<std::string>(), entries(temporary.path));
}

TEST(VirtualDevice, RunsAProgramWithNothingOfItsOwnOpenAndEndsWithItsStatus) {
    SKIP_UNDER_WINE();
    const std::string log = scratch + "/program.log";
    const std::string capture = scratch + "/program.capture";
    process_result listed =
        run_device({"--log", log, "--capture", capture, "--", "ls", "-l", "/proc/self/fd/"});
    EXPECT_EQ(0, listed.status);
    EXPECT_NE(std::string::npos, listed.output.find("/proc/")) << listed.output;
    EXPECT_EQ(std::string::npos, listed.output.find(log)) << listed.output;
    EXPECT_EQ(std::string::npos, listed.output.find(capture)) << listed.output;
    EXPECT_EQ(std::string::npos, listed.output.find("ptmx")) << listed.output;

    // The device ends with its program's exit code, or with 128 plus the signal number when the
    // program dies of a signal: 143 for SIGTERM.
    EXPECT_EQ(7, run_device({"--", "sh", "-c", "exit 7"}).status);
    EXPECT_EQ(128 + SIGTERM, run_device({"--", "sh", "-c", "kill -TERM $$"}).status);
}

TEST(VirtualDevice, PassesASignalThatAProcessSentOnToItsProgram) {
    SKIP_UNDER_WINE();
    // The program reports interrupts by source after printing "ready"; one SIGINT sent to the
    // device's pid must count once, as from a process.
    child_process device(
        {DEVICE_PATH, "--ports", ports, "--name", "com8", "--", INTERRUPT_COUNTER_PATH});
    ASSERT_TRUE(device.read_until("ready", 10)) << device.output;
    kill(device.pid, SIGINT);
    process_result counted = device.finish(10);
    EXPECT_NE(std::string::npos,
              counted.output.find("interrupts from the terminal: 0, from a process: 1"))
        << counted.output;

    // SIGTERM ends the program, and the device ends the same way.
    child_process waiting({DEVICE_PATH, "--ports", ports, "--name", "com8", "--", "sh", "-c",
                           "echo ready; exec sleep 20"});
    ASSERT_TRUE(waiting.read_until("ready", 10));
    // Timed from the kill: a program that missed SIGTERM would run out its 20 s sleep, far past
    // the 10 s allowed.
    double sent = monotonic_seconds();
    kill(waiting.pid, SIGTERM);
    EXPECT_EQ(128 + SIGTERM, waiting.finish(30).status);
    EXPECT_LT(monotonic_seconds() - sent, 10.0) << "the program did not get the signal";
    // The link goes on this way of ending too.
    EXPECT_FALSE(exists(ports + "/com8"));
}

TEST(VirtualDevice, StopSignalsIgnoredAtStartStayIgnoredForItAndItsProgram) {
    SKIP_UNDER_WINE();
    // As nohup or a script's background job starts it: the program hears no SIGTERM either.
    child_process device({"sh", "-c", "trap '' INT TERM HUP; exec \"$0\" \"$@\"", DEVICE_PATH,
                          "--ports", ports, "--name", "com8", "--", "sh", "-c",
                          "echo ready; sleep 0.5; kill -TERM $$; echo survived"});
    ASSERT_TRUE(device.read_until("ready", 10));
    // All three stop signals reach the device, which goes on ignoring them and hands none on.
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        kill(device.pid, signal_number);
    }
    process_result ended = device.finish(20);
    // The program lives through its own SIGTERM, since an ignored disposition is inherited across
    // exec, and the device ends with its status 0.
    EXPECT_EQ(0, ended.status);
    EXPECT_NE(std::string::npos, ended.output.find("survived")) << ended.output;
}

TEST(VirtualDevice, ComesBackUnderTheSameNameAfterVanishing) {
    SKIP_UNDER_WINE();
    // The device goes away at its second command, as the expectation below states, and comes back
    // under com1.
    virtual_device device("com1", {"--vanish-after", "2", "--replug-after", "300"});
    const std::string link = ports + "/com1";
    process_result first = [] {
        // With waiting off, complay does not wait for the lost port, so the third command fails
        // and the run gives status 4.
        scoped_environment no_waiting("COMPLAY_PORT_WAIT", "0");
        // The pause gives the device time to go before the third command is written.
        return play({script_file("lives.txt", "1\n2,300\n3\n")});
    }();
    EXPECT_FALSE(first.timed_out);
    EXPECT_TRUE(device.got("1\r2\r")) << "the device vanished at its second command";
    EXPECT_EQ(4, first.status) << "the third command went nowhere";
    // Polls every 10 ms, for up to 10 s, for the link to reappear.
    double deadline = monotonic_seconds() + 10;
    while (!exists(link) && monotonic_seconds() < deadline) {
        usleep(10000);
    }
    ASSERT_TRUE(exists(link)) << "the device did not come back";
    // chmod follows the link, making the returned port readable and writable by all before complay
    // opens it.
    chmod(link.c_str(), 0666);
    process_result second = play({script_file("second-life.txt", "4\n")});
    EXPECT_EQ(0, second.status);
    EXPECT_TRUE(shows(reply("4") + "\r\n", second.output));
    // The device's record holds the first life's two commands and then the second life's "4".
    EXPECT_TRUE(device.got("1\r2\r4\r"));
    const std::string log = device.log();
    // In the log "vanished" precedes "back", and the second life's command comes after "back".
    std::size_t vanished = log.find("vanished");
    std::size_t back = log.find("\nback ");
    ASSERT_NE(std::string::npos, vanished) << log;
    ASSERT_NE(std::string::npos, back) << log;
    EXPECT_LT(vanished, back);
    EXPECT_LT(back, log.find("command", back)) << "the second life's command is logged after it";
}

TEST(VirtualDevice, DropsACommandThatNeverEnds) {
    SKIP_UNDER_WINE();
    virtual_device device("com1", {"--instant"});
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    scoped_fd opened(open((ports + "/com1").c_str(), O_RDWR | O_NOCTTY));
    const int port = opened.fd;
    ASSERT_GE(port, 0);
    // 70000 bytes with no byte 13, more than the device keeps of one command, as the last
    // expectation checks.
    const std::string endless(70000, 'x');
    // write may take fewer bytes than asked, so the loop goes on until all 70000 are in.
    for (std::size_t at = 0; at < endless.size();) {
        ssize_t n = write(port, endless.data() + at, endless.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<std::size_t>(n);
    }
    // A short command right after; its "5" must show in the log joined to the tail of the x's.
    ASSERT_EQ(2, write(port, "5\r", 2));
    double deadline = monotonic_seconds() + 10;
    while (device.log().find("command") == std::string::npos && monotonic_seconds() < deadline) {
        usleep(10000);
    }
    const std::string log = device.log();
    EXPECT_NE(std::string::npos, log.find("dropped")) << log.substr(0, 300);
    EXPECT_NE(std::string::npos, log.find("xxxx5\n")) << "the tail after the cut is a command";
    EXPECT_LT(log.size(), 10000u) << "the endless command was kept whole";
}

// Starts the device publishing com8 and running `program`, both in the foreground of a terminal
// of their own, as in a shell, the device leading the terminal's session; `terminal` gets the
// terminal's other side.
pid_t device_on_a_terminal(const char* program, const char* argument, int& terminal) {
    // forkpty makes the child the leader of a new session whose controlling terminal is the
    // pseudo-terminal; the parent gets the other side in terminal.
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl(DEVICE_PATH, DEVICE_PATH, "--ports", ports.c_str(), "--name", "com8", "--", program,
              argument, static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit leaves the parent's atexit handlers and stdio
        // buffers alone in the child.
        _exit(127);
    }
    return pid;
}

TEST(VirtualDevice, ACtrlCOnTheTerminalReachesTheProgramOnce) {
    SKIP_UNDER_WINE();
    int terminal = -1;
    pid_t pid = device_on_a_terminal(INTERRUPT_COUNTER_PATH, nullptr, terminal);
    ASSERT_GE(pid, 0);
    std::string seen;
    // Reads the terminal in 50 ms polls for up to 10 s, keeping all it has seen; a poll with
    // nothing to read adds no bytes.
    auto read_until = [&](const std::string& text) {
        double deadline = monotonic_seconds() + 10;
        while (seen.find(text) == std::string::npos && monotonic_seconds() < deadline) {
            pollfd fd{terminal, POLLIN, 0};
            char buffer[256];
            ssize_t n = poll(&fd, 1, 50) > 0 ? read(terminal, buffer, sizeof buffer) : 0;
            seen.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        return seen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(read_until("ready")) << seen;
    // The terminal's line discipline turns byte 3 into SIGINT for the foreground process group.
    ASSERT_EQ(1, write(terminal, "\x03", 1));  // Ctrl-C
    EXPECT_TRUE(read_until("interrupts from")) << seen;
    int status = -1;
    waitpid(pid, &status, 0);
    close(terminal);
    // The terminal turns the program's line feed into "\r\n"; one interrupt from the terminal and
    // none from a process means the device did not pass it on a second time.
    EXPECT_NE(std::string::npos,
              seen.find("interrupts from the terminal: 1, from a process: 0\r\n"))
        << seen;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(exists(ports + "/com8"));
}

TEST(VirtualDevice, ATerminalThatClosesUnderItHangsUpItsProgramToo) {
    SKIP_UNDER_WINE();
    // The terminal closes, as a window closed under it: the kernel's SIGHUP reaches the
    // session's leader alone.
    int terminal = -1;
    pid_t pid = device_on_a_terminal("sleep", "30", terminal);
    ASSERT_GE(pid, 0);
    // Waits for the link, and then 200 ms more for the program to start.
    for (double deadline = monotonic_seconds() + 10;
         !exists(ports + "/com8") && monotonic_seconds() < deadline;) {
        usleep(10000);
    }
    usleep(200000);  // the program started
    double closed_at = monotonic_seconds();
    close(terminal);
    int status = -1;
    // Polls without blocking, so the device can be killed if it is still running after 10 s.
    while (waitpid(pid, &status, WNOHANG) == 0 && monotonic_seconds() < closed_at + 10) {
        usleep(10000);
    }
    if (monotonic_seconds() >= closed_at + 10) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_LT(monotonic_seconds() - closed_at, 5.0) << "the program ran on";
    // The device itself must die of SIGHUP rather than exit, and still remove its link.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << status;
    EXPECT_FALSE(exists(ports + "/com8"));
}

TEST(VirtualDevice, LogsHowLongItsTerminalHeldItsBytesBack) {
    SKIP_UNDER_WINE();
    // A program that sends a command and only reads the answer a second later: the terminal
    // holds the device back meanwhile, where a UART would drop what it could not keep.
    const std::string log = scratch + "/held.log";
    // Puts the port into raw mode without echo, sends "1" and byte 13, then reads nothing for a
    // second before draining it for a second.
    const std::string late_reader =
        "p=$COMPLAY_PORTS/com8; stty raw -echo <$p; printf '1\\r' >$p; sleep 1; "
        "timeout 1 cat <$p >/dev/null; true";
    process_result run = run_device({"--ports", ports, "--name", "com8", "--instant", "--flood",
                                     "300000", "--log", log, "--", "sh", "-c", late_reader});
    EXPECT_EQ(0, run.status) << run.output;
    std::vector<log_entry> held = log_entries(read_file(log), "held");
    ASSERT_FALSE(held.empty()) << read_file(log);
    // At least half of the reader's one-second delay must show in the first "held" entry.
    EXPECT_GE(held.front().last - held.front().first, 0.5);
    unlink(log.c_str());
}

TEST(VirtualDevice, HelpGoesToStandardOutputAndAnUnknownOptionIsNamed) {
    SKIP_UNDER_WINE();
    process_result help = run_process({DEVICE_PATH, "--help"});
    EXPECT_EQ(0, help.status);
    // find gives 0 only when the usage text starts the output.
    EXPECT_EQ(0u, help.output.find("usage: complay-device")) << help.output;
    process_result unknown = run_device({"--frobnicate"});
    // run_device joins standard error in, so the message is in the output; the option is named
    // first and the usage follows at once.
    EXPECT_EQ(64, unknown.status);
    EXPECT_EQ(0u, unknown.output.find("complay-device: unknown option --frobnicate\nusage:"))
        << unknown.output;
}

}  // namespace
