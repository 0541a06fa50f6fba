// How complay ends when it is asked to stop or its reader goes away, and which ports and bytes it
// takes as its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/end_to_end.h"
#include "tests/scoped_fd.h"

namespace {

// The settings of the terminal behind a port entry, as another program would find them.
std::string terminal_settings(const std::string& entry) {
    int fd = open(entry.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios settings{};
    bool got = fd >= 0 && tcgetattr(fd, &settings) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return got ? std::string(reinterpret_cast<const char*>(&settings), sizeof settings) : "";
}

// Runs a command line through the shell's redirections (`$@` is the command), and gives what
// it wrote to standard error in `errors`.
process_result run_redirected(const std::string& redirections,
                              const std::vector<std::string>& command, std::string& errors) {
    const std::string error_file = scratch + "/errors.txt";
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"$0\" " + redirections,
                                     error_file};
    argv.insert(argv.end(), command.begin(), command.end());
    process_result result = run_process(argv);
    errors = read_file(error_file);
    unlink(error_file.c_str());
    return result;
}

// Whether a thread of the process (or of the Wine process that runs it) waits in a write to a
// full pipe, within timeout_s seconds. The kernel names that wait pipe_write (anon_pipe_write
// in newer kernels).
bool waits_writing_a_pipe(int pid, double timeout_s) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (double deadline = monotonic_seconds() + timeout_s; monotonic_seconds() < deadline;
         usleep(20000)) {
        std::error_code error;
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            if (read_file(task.path().string() + "/wchan").find("pipe_write") !=
                std::string::npos) {
                return true;
            }
        }
        if (error) {
            return false;  // the process has ended
        }
    }
    return false;
}

// The status of a program that ended by `signal_number`, as the tests' runner reports it. Under
// Wine a Ctrl-C ends the Windows program with STATUS_CONTROL_C_EXIT, of which the process
// status keeps the low byte.
int stopped_status(int signal_number) {
    return program.wine ? 0x3a : 128 + signal_number;
}

TEST(Stopping, AStopSignalEndsTheRunAtOnceWithTheTranscriptWholeAndThePortFree) {
    virtual_device device;
    const std::string script = script_file("stop.txt", "1,20 one\n2,5000 long pause\n3 never\n");
    const std::string transcript =
        reply("1") + "sleep 20.  one\r\n" + reply("2") + "sleep 5000.  long pause\r\n";
    // Wine ends a program at once on SIGTERM and SIGHUP; it turns SIGINT into a Ctrl-C.
    std::vector<int> signals = {SIGINT};
    if (!program.wine) {
        // Ctrl-\ too: it stops complay as Ctrl-C does, and then ends it by SIGQUIT, without the
        // core file that the signal would otherwise leave.
        signals.insert(signals.end(), {SIGTERM, SIGHUP, SIGQUIT});
    }
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    const std::string found = terminal_settings(ports + "/com1");
    for (int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
        device.settle();
        const std::string before = device.received();
        child_process run(unprivileged(complay({script})));
        ASSERT_TRUE(device.wait_received(before + "1\r2\r", 20));
        usleep(200000);  // well into the long pause
        double asked = monotonic_seconds();
        kill(run.pid, signal_number);
        process_result ended = run.finish(20);
        EXPECT_LT(monotonic_seconds() - asked, 1.0);
        EXPECT_EQ(stopped_status(signal_number), ended.status);
        EXPECT_TRUE(shows(transcript, ended.output));
        usleep(100000);
        EXPECT_TRUE(device.got(before + "1\r2\r")) << "sent after the stop";

        if (!program.wine) {
            EXPECT_EQ(found, terminal_settings(ports + "/com1")) << "the port was left changed";
        }

        device.settle();
        process_result next = run_process(unprivileged(complay({script_file("next.txt", "9\n")})));
        EXPECT_EQ(0, next.status) << "the port stayed locked";
        EXPECT_TRUE(shows(reply("9") + "\r\n", next.output));
    }
}

TEST(Stopping, AStopWhileTheScriptOpensFreesThePort) {
    if (program.wine) {
        GTEST_SKIP() << "SIGTERM ends a Windows program outright under Wine";
    }
    virtual_device device;
    const std::string fifo = scratch + "/script.fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    const std::string found = terminal_settings(ports + "/com1");
    // Opening a FIFO waits for a writer: complay has opened the port and waits there.
    child_process run(unprivileged(complay({fifo})));
    usleep(300000);
    kill(run.pid, SIGTERM);
    process_result ended = run.finish(20);
    unlink(fifo.c_str());
    EXPECT_EQ(128 + SIGTERM, ended.status);
    EXPECT_EQ("", ended.output);
    EXPECT_EQ(found, terminal_settings(ports + "/com1")) << "the port was left changed";
    process_result next = run_process(unprivileged(complay({script_file("next.txt", "9\n")})));
    EXPECT_EQ(0, next.status) << "the port stayed locked";
}

TEST(Stopping, StopSignalsIgnoredAtStartStayIgnored) {
    if (program.wine) {
        GTEST_SKIP() << "Wine turns SIGINT into a Ctrl-C whatever the disposition";
    }
    virtual_device device;
    // As nohup or a script's background job starts it.
    child_process run({"sh", "-c", "trap '' INT TERM HUP; exec \"$0\" \"$@\"", COMPLAY_PATH,
                       script_file("ignored.txt", "1,400 pause\n2;after\n")});
    ASSERT_TRUE(device.wait_received("1\r", 20));
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        kill(run.pid, signal_number);
    }
    process_result ended = run.finish(20);
    EXPECT_EQ(0, ended.status);
    EXPECT_TRUE(
        shows(reply("1") + "sleep 400.  pause\r\n" + reply("2") + ";after\r\n", ended.output));
}

TEST(Stopping, ASecondStopGivesUpOnAReaderThatDoesNotRead) {
    virtual_device device;
    std::string script;
    for (int i = 0; i < 40; ++i) {
        script += std::to_string(i) + ";" + std::string(250, 'r') + "\n";
    }
    script += "99,5000 long pause\n";
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    // Nobody reads the pipe: the transcript fills it, and complay waits for room.
    child_process run(unprivileged(complay({script_file("stuck.txt", script)})), out[1]);
    close(out[1]);
    // The first stop must find the transcript stuck: wait until it is, however long the
    // machine takes to fill the pipe.
    ASSERT_TRUE(device.wait_received("0\r", 60));
    ASSERT_TRUE(waits_writing_a_pipe(run.pid, 120)) << "complay never waited for the full pipe";
    kill(run.pid, SIGINT);
    usleep(300000);
    EXPECT_TRUE(run.running()) << "the first stop did not wait to write out the transcript";
    double asked = monotonic_seconds();
    kill(run.pid, SIGINT);
    process_result ended = run.finish(30);
    close(out[0]);
    EXPECT_FALSE(ended.timed_out) << "the second stop did not give up on the reader";
    EXPECT_LT(monotonic_seconds() - asked, 15.0);
    EXPECT_EQ(program.wine ? 0x3a : 128 + SIGINT, ended.status);
    process_result next = run_process(unprivileged(complay({script_file("next.txt", "9\n")})));
    EXPECT_EQ(0, next.status) << "the port stayed locked";
}

TEST(Stopping, AReaderThatStopsEarlyEndsNeitherTheRunNorThePort) {
    virtual_device device;
    std::string script;
    std::string commands;
    for (int i = 0; i < 30; ++i) {
        script += std::to_string(i) + ",20 " + std::string(200, 'r') + "\n";
        commands += std::to_string(i) + "\r";
    }
    child_process run(unprivileged(complay({script_file("long-remarks.txt", script)})));
    EXPECT_TRUE(run.read_until(std::string(10, 'r'), 20));
    run.close_output();
    process_result ended = run.finish(60);
    EXPECT_FALSE(ended.timed_out);
    EXPECT_EQ(0, ended.status);
    EXPECT_TRUE(device.got(commands)) << "the script was not played to its end";

    process_result next = run_process(unprivileged(complay({script_file("next.txt", "9\n")})));
    EXPECT_EQ(0, next.status) << "the port stayed locked";
}

TEST(Stopping, OtherSignalsNeverShortenAPause) {
    virtual_device device;
    const std::string script = script_file("pause.txt", "1,400 pause\n2;after\n");
    // A stop and a continue wake the pause's wait (sigtimedwait returns EINTR after them), which
    // must then wait out the rest.
    const std::vector<std::vector<int>> deliveries = {{SIGTSTP, SIGCONT}, {SIGSTOP, SIGCONT}};
    for (const std::vector<int>& signals : deliveries) {
        SCOPED_TRACE(strsignal(signals.front()));
        device.settle();
        const std::string before = device.received();
        child_process run(complay({script}));
        ASSERT_TRUE(device.wait_received(before + "1\r", 20));
        double sent = monotonic_seconds();
        for (int round = 0; round < 3; ++round) {
            usleep(50000);
            for (int signal_number : signals) {
                kill(run.pid, signal_number);
            }
        }
        ASSERT_TRUE(device.wait_received(before + "1\r2\r", 20));
        EXPECT_GE(monotonic_seconds() - sent, 0.4) << "the pause was cut short";
        process_result ended = run.finish();
        EXPECT_EQ(0, ended.status);
        EXPECT_TRUE(
            shows(reply("1") + "sleep 400.  pause\r\n" + reply("2") + ";after\r\n", ended.output));
    }
}

TEST(Ports, OnlyATerminalInThePortDirectoryIsPlayedToAndARefusalSaysWhy) {
    if (program.wine) {
        GTEST_SKIP() << "Windows names its COM ports itself; Wine maps them to files";
    }
    const std::string script = script_file("one.txt", "1\n");
    const std::string file = ports + "/com6";
    const std::string content = "a user's notes\n";
    write_file(file, content);
    ASSERT_EQ(0, symlink("/dev/null", (ports + "/com5").c_str()));
    struct refusal_case {
        std::string port;
        std::string reason;  // the line on standard error
    };
    ASSERT_EQ(0, symlink("/dev/ptmx", (ports + "/com4").c_str()));
    ASSERT_EQ(0, symlink("/dev/ttyUSB97", (ports + "/com3").c_str()));
    const refusal_case cases[] = {
        // A missing entry is an error, with no other device tried in its place.
        {"com7", "complay: " + ports + "/com7: No such file or directory\n"},
        // A regular file is not a port, and stays as it was.
        {"com6", "complay: " + ports + "/com6: not a serial port (not a character device)\n"},
        // Nor is a character device that is not a terminal.
        {"com5", "complay: " + ports + "/com5: not a serial port (not a terminal)\n"},
        // Nor a terminal that is no port: a pseudo-terminal master would make a new terminal.
        {"com4", "complay: " + ports +
                     "/com4: not a serial port (a pseudo-terminal master, which makes a new "
                     "terminal at each open)\n"},
        // A link to a device that is not there names what is to be plugged in.
        {"com3", "complay: " + ports + "/com3 -> /dev/ttyUSB97: No such file or directory\n"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.port);
        std::string errors;
        process_result refused =
            run_redirected("", complay({"-c" + c.port.substr(3), script}), errors);
        EXPECT_EQ(1, refused.status);
        EXPECT_EQ("error at initialize " + c.port + "\r\n", refused.output);
        EXPECT_EQ(c.reason, errors);
    }
    EXPECT_EQ(content, read_file(file));
    unlink(file.c_str());
    for (const char* entry : {"/com5", "/com4", "/com3"}) {
        unlink((ports + entry).c_str());
    }

    // A port that another program holds, and one the user may not open.
    virtual_device device;
    child_process holder(complay({script_file("hold.txt", "1,1000 holding\n")}));
    ASSERT_TRUE(device.wait_received("1\r", 20));
    std::string errors;
    process_result busy = run_redirected("", unprivileged(complay({script})), errors);
    EXPECT_EQ(1, busy.status);
    EXPECT_NE(std::string::npos, errors.find("(another program holds the port)")) << errors;
    EXPECT_EQ(0, holder.finish().status);
    if (getuid() == 0) {
        char terminal[PATH_MAX];
        ASSERT_NE(nullptr, realpath((ports + "/com1").c_str(), terminal));
        ASSERT_EQ(0, chmod(terminal, 0660));
        process_result denied = run_redirected("", unprivileged(complay({script})), errors);
        chmod(terminal, 0666);
        EXPECT_EQ(1, denied.status);
        EXPECT_NE(std::string::npos, errors.find(": Permission denied (the port belongs to group "))
            << errors;
    }
    process_result no_script = run_redirected("", complay({scratch + "/missing.txt"}), errors);
    EXPECT_EQ(3, no_script.status);
    EXPECT_EQ("complay: " + scratch + "/missing.txt: No such file or directory\n", errors);
}

TEST(Ports, RepliesThatCameBeforeTheRunAreNotShown) {
    if (program.wine) {
        // A Windows COM port starts each open with an empty queue; Wine's stand-in, a terminal,
        // keeps what arrived while no program had it open.
        GTEST_SKIP() << "Wine keeps what the terminal received while no program had it open";
    }
    virtual_device device("com1", {"--delay", "300"});
    // The reply to "1" comes after complay has ended, while the port is closed.
    process_result first = play({script_file("first.txt", "1\n")});
    EXPECT_EQ("\r\n", first.output);
    usleep(500000);
    process_result second = play({script_file("second.txt", "2,450\n")});
    EXPECT_EQ(0, second.status);
    EXPECT_TRUE(shows("sleep 450. \r\n" + reply("2"), second.output));
}

TEST(Output, ASlowNonBlockingPipeGetsEveryByte) {
    virtual_device device;
    std::string script;
    std::string expected;
    for (int i = 0; i < 100; ++i) {
        std::string remark = ";" + std::string(240, static_cast<char>('a' + i % 26));
        script += std::to_string(i) + remark + "\n";
        expected += reply(std::to_string(i)) + remark + "\r\n";
    }
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    // A small pipe that another program in the pipeline has made non-blocking.
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    child_process run(complay({script_file("much.txt", script)}), out[1]);
    close(out[1]);
    usleep(500000);
    std::string got;
    char buffer[512];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0; usleep(2000)) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    EXPECT_EQ(0, run.finish().status);
    EXPECT_TRUE(shows(expected, got));
}

}  // namespace

namespace {

TEST(Output, ATranscriptThatCannotBeWrittenEndsWithStatus5AndSaysWhy) {
    virtual_device device;
    std::string errors;
    process_result full =
        run_redirected(">/dev/full", complay({script_file("full.txt", "1,20 a\n2\n")}), errors);
    EXPECT_EQ(5, full.status);
    EXPECT_TRUE(device.got("1\r2\r")) << "the script was not played to its end";
    EXPECT_NE(std::string::npos,
              errors.find("complay: the transcript could not be written to standard output: "))
        << errors;
    if (!program.wine) {
        EXPECT_NE(std::string::npos, errors.find("No space left on device")) << errors;
    }
}

}  // namespace

namespace {

TEST(Ports, ADeviceThatIsNoTerminalIsNeverOpened) {
    if (program.wine || getuid() != 0) {
        GTEST_SKIP() << "needs a device node of its own, which only root can make";
    }
    // A device with /dev/null's numbers, and com5 linked to it: opening some devices starts
    // something (a watchdog), so it must not even be opened to be found out.
    const std::string node = scratch + "/not-a-terminal";
    const std::string entry = ports + "/com5";
    ASSERT_EQ(0, mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)));
    ASSERT_EQ(0, symlink(node.c_str(), entry.c_str()));
    scoped_fd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_GE(inotify_add_watch(watch.fd, node.c_str(), IN_OPEN), 0);
    char events[4096];
    {
        scoped_fd opened(open(node.c_str(), O_RDONLY));
        ASSERT_GE(opened.fd, 0) << "this file system does not open devices";
    }
    ASSERT_GT(read(watch.fd, events, sizeof events), 0) << "an open goes unseen here";

    std::string errors;
    process_result refused =
        run_redirected("", complay({"-c5", script_file("one.txt", "1\n")}), errors);
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("complay: " + entry + ": not a serial port (not a terminal)\n", errors);
    EXPECT_EQ(-1, read(watch.fd, events, sizeof events)) << "complay opened the device";
    unlink(entry.c_str());
    unlink(node.c_str());
}

}  // namespace

namespace {

TEST(Ports, APortFrom10OnIsReachedByItsDeviceNameAndNoFileIsWritten) {
    if (!program.wine || program.every_port_mapped) {
        GTEST_SKIP() << "Windows port names, under Wine with COM10 mapped";
    }
    virtual_device device("com10");
    // A file in the current folder named as the port, which CreateFileA would open for "com10".
    const std::string folder = scratch + "/work";
    mkdir(folder.c_str(), 0755);
    const std::string decoy = folder + "/com10";
    write_file(decoy, "a user's notes\n");
    std::vector<std::string> command = {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder};
    for (const std::string& part : complay({"-c:", script_file("ten.txt", "10,20\n")})) {
        command.push_back(part);
    }
    process_result run = run_process(command);
    EXPECT_EQ(0, run.status) << run.output;
    EXPECT_TRUE(device.got("10\r"));
    EXPECT_EQ("a user's notes\n", read_file(decoy));
    unlink(decoy.c_str());
}

}  // namespace
