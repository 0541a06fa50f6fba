// How complay ends when it is asked to stop or its reader goes away, and which ports and bytes it
// takes as its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace {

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
        signals.insert(signals.end(), {SIGTERM, SIGHUP});
    }
    for (int signal_number : signals) {
        SCOPED_TRACE(strsignal(signal_number));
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
        EXPECT_EQ(before + "1\r2\r", device.received()) << "sent after the stop";

        process_result next = run_process(unprivileged(complay({script_file("next.txt", "9\n")})));
        EXPECT_EQ(0, next.status) << "the port stayed locked";
        EXPECT_TRUE(shows(reply("9") + "\r\n", next.output));
    }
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
    EXPECT_EQ(commands, device.received()) << "the script was not played to its end";

    process_result next = run_process(unprivileged(complay({script_file("next.txt", "9\n")})));
    EXPECT_EQ(0, next.status) << "the port stayed locked";
}

TEST(Stopping, OtherSignalsNeverShortenAPause) {
    virtual_device device;
    const std::string script = script_file("pause.txt", "1,400 pause\n2;after\n");
    const std::vector<std::vector<int>> deliveries = {{SIGWINCH}, {SIGCHLD}, {SIGTSTP, SIGCONT}};
    for (const std::vector<int>& signals : deliveries) {
        SCOPED_TRACE(strsignal(signals.front()));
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

TEST(Ports, OnlyACharacterDeviceInThePortDirectoryIsPlayedTo) {
    if (program.wine) {
        GTEST_SKIP() << "Windows names its COM ports itself; Wine maps them to files";
    }
    const std::string script = script_file("one.txt", "1\n");
    // A missing entry is an error, with no other device tried in its place.
    process_result missing = play({"-c7", script});
    EXPECT_EQ(1, missing.status);
    EXPECT_EQ("error at initialize com7\r\n", missing.output);
    // A regular file is not a port, and stays as it was.
    const std::string file = ports + "/com6";
    const std::string content = "a user's notes\n";
    write_file(file, content);
    process_result refused = play({"-c6", script});
    EXPECT_EQ(1, refused.status);
    EXPECT_EQ("error at initialize com6\r\n", refused.output);
    EXPECT_EQ(content, read_file(file));
    unlink(file.c_str());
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
