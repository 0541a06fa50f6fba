#include "player/player.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "link/link.h"
#include "player/console.h"
#include "tests/fake_system.h"
#include "tests/script_file.h"

namespace {

class Player : public ::testing::Test {
protected:
    void SetUp() override {
        fake.reset();
        console_open();
    }
    // What was written to standard output since the last call.
    std::string printed() {
        console_flush();
        std::string text = fake.stdout_text();
        fake.stdout_writes.clear();
        return text;
    }
    std::string play(const std::string& text) {
        std::string line = text;
        EXPECT_TRUE(play_line(line.data()));
        return printed();
    }
};

struct cycle_case {
    std::string line;
    std::string sent;
    std::string printed;
    std::vector<int> sleeps;
};

TEST_F(Player, EachLineSendsAnnouncesPrintsAndPauses) {
    const cycle_case cases[] = {
        {"12AB,250 first step\n", "12AB\r", "sleep 250.  first step\r\n", {10, 250}},
        {"x=5;set speed\n", "5\r", ";set speed\r\n", {10}},
        {"REM 10 , 20", "10 \r", "sleep 20. \r\n", {10, 20}},
        {"7,, ,100ms\n", "7\r", "sleep 100. ms\r\n", {10, 100}},
        {"5,abc\n", "5\r", "abc\r\n", {10}},
        {"3,0 zero\n", "3\r", "sleep 0.  zero\r\n", {10}},
        {"\n", "\r", "\r\n", {10}},
        {"-- comment --\n", "\r", "\r\n", {10}},
        {"note;500\n", "500\r", "\r\n", {10}},
        {"a,b 42,9\n", "42\r", "sleep 9. \r\n", {10, 9}},
        {"9;250 ms", "9\r", ";250 ms\r\n", {10}},
        {std::string("1\0"
                     "2,5\n",
                     6),
         "1\r",
         "\r\n",
         {10}},
        {"1,99999999999 r\n", "1\r", "sleep 2147483647.  r\r\n", {10, 2147483647}},
    };
    for (const cycle_case& c : cases) {
        SCOPED_TRACE("line: " + c.line);
        SetUp();
        EXPECT_EQ(c.printed, play(c.line));
        EXPECT_EQ(c.sent, fake.sent);
        EXPECT_EQ(c.sleeps, fake.sleeps);
        EXPECT_EQ(1, fake.drains_after_send);
    }
}

TEST_F(Player, RepliesWithinTheFirstPauseComeBeforeTheRemarkAndLaterOnesAfter) {
    fake.arriving = {"12AB OK\r\n", "late\n"};
    EXPECT_EQ("12AB OK\r\r\nsleep 250.  first step\r\nlate\r\n", play("12AB,250 first step\n"));
    // Without a pause, a reply later than 10 ms opens the next line's output.
    fake.arriving = {"", "5 OK\n"};
    EXPECT_EQ("\r\n", play("5\n"));
    EXPECT_EQ("5 OK\r\n\r\n", play("6\n"));
}

TEST_F(Player, ADrainEndsWhenACountedByteCannotBeRead) {
    fake.arriving = {"abc"};
    fake.lost_reads = 1;
    // The first drain gives up; the second finds the bytes still queued.
    EXPECT_EQ("\r\nabc", play("1\n"));
}

TEST_F(Player, TheDrainCountsTheQueueBeforeEveryByte) {
    fake.arriving = {"abc"};
    EXPECT_EQ("abc\r\n", play("1\n"));
    // c: a count, r: a read. Every read follows a count that found the byte; each drain ends
    // with a count that finds the queue empty.
    const std::string calls = fake.port_calls;
    EXPECT_EQ(3, std::count(calls.begin(), calls.end(), 'r')) << calls;
    EXPECT_EQ(std::string::npos, calls.find("rr")) << calls;
    EXPECT_EQ('c', calls[calls.find('r') - 1]) << calls;
    EXPECT_EQ("cc", calls.substr(calls.size() - 2)) << calls;
}

TEST_F(Player, AFailedWriteDoesNotStopTheLine) {
    fake.writes_until_failure = 1;
    std::string line = "123,5 r\n";
    EXPECT_FALSE(play_line(line.data()));
    EXPECT_EQ("1", fake.sent);
    EXPECT_EQ(std::vector<int>({10, 5}), fake.sleeps);
    EXPECT_EQ("sleep 5.  r\r\n", printed());
}

using Script = script_file_fixture;

int run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return run_player(static_cast<int>(arguments.size()), argv.data());
}

TEST_F(Player, TheCommandLineChoosesThePortAndTheScript) {
    Script script("1\n");
    const std::string& s = script.path();
    const std::string usage = "usage:/opt/bench/bin/complay [-cN] filename\r\n";
    struct command_line_case {
        std::vector<std::string> arguments;
        int status;
        std::string port;  // empty: the port is never opened
        std::string printed_start;
    };
    const command_line_case cases[] = {
        {{"complay"}, 2, "", usage},
        {{"complay", "-c5"}, 2, "", usage},
        {{"complay", s}, 0, "com1", "\r\n"},
        {{"complay", "-c5", s}, 0, "com5", "\r\n"},
        {{"complay", "-c12", s}, 0, "com1", "\r\n"},
        {{"complay", "-c", s}, 0, "com-48", "\r\n"},
        {{"complay", "-c\xb9", s}, 0, "com-119", "\r\n"},
        {{"complay", "-c5", s, "ignored", "too"}, 0, "com5", "\r\n"},
        {{"complay", "-C5", s}, 3, "com1", "Error at open file -C5\r\n"},
        {{"complay", "-x", s}, 3, "com1", "Error at open file -x\r\n"},
        {{"complay", "/nonexistent/s.txt"}, 3, "com1", "Error at open file /nonexistent/s.txt\r\n"},
        {{"complay", "/tmp"}, 3, "com1", "Error at open file /tmp\r\n"},
    };
    for (const command_line_case& c : cases) {
        SCOPED_TRACE("arguments: " + ::testing::PrintToString(c.arguments));
        SetUp();
        EXPECT_EQ(c.status, run(c.arguments));
        EXPECT_EQ(c.port, fake.opened_port);
        if (!c.port.empty()) {
            EXPECT_EQ(19200, fake.opened_baud);
        }
        EXPECT_EQ(c.printed_start, printed());
        EXPECT_EQ(!c.port.empty(), fake.closed) << "an opened port is closed on every way out";
    }
}

TEST_F(Player, APortThatCannotOpenEndsTheRunBeforeTheScriptIsLookedAt) {
    fake.open_succeeds = false;
    EXPECT_EQ(1, run({"complay", "-c", "/nonexistent/s.txt"}));
    EXPECT_EQ("error at initialize com-48\r\n", printed());
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(Player, PlaysTheWholeScriptThenClosesThePort) {
    Script script(
        "1,5 one\n\n2;two\x1a"
        "3\n");
    fake.arriving = {"1 OK\r\n", "", "", "2 OK\r\n"};
    EXPECT_EQ(0, run({"complay", script.path()}));
    EXPECT_EQ("1\r\r2\r", fake.sent);
    EXPECT_EQ("1 OK\r\r\nsleep 5.  one\r\n\r\n2 OK\r\r\n;two\r\n", printed());
    EXPECT_EQ(std::vector<int>({10, 5, 10, 10}), fake.sleeps);
    EXPECT_TRUE(fake.closed);
}

TEST_F(Player, AnEmptyScriptOpensAndClosesThePort) {
    Script script("");
    EXPECT_EQ(0, run({"complay", script.path()}));
    EXPECT_TRUE(fake.closed);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ("", printed());
}

TEST_F(Player, AFailedWritePlaysToTheEndThenReportsStatus4) {
    Script script("11,5 a\n22 b\n33;c\n");
    fake.writes_until_failure = 2;
    EXPECT_EQ(4, run({"complay", "-c3", script.path()}));
    EXPECT_EQ("11", fake.sent);
    EXPECT_EQ(std::vector<int>({10, 5, 10, 10}), fake.sleeps);
    EXPECT_TRUE(fake.closed);
    EXPECT_EQ("sleep 5.  a\r\n\r\n;c\r\nerror at write com3\r\n", printed());
}

TEST_F(Player, AStopRequestEndsTheRunWhereItComesWithThePortClosed) {
    struct stop_case {
        std::string when;
        int stop_at_sleep;
        int stop_at_read;
        std::string sent;
        std::string printed;
        std::vector<int> sleeps;
        int status;
    };
    // The replies: "1 OK" within the first 10 ms, "late" during line 1's pause, "2 OK" within
    // line 2's first 10 ms.
    const stop_case cases[] = {
        {"in the 10 ms after the first command", 1, 0, "1\r", "", {10}, 130},
        {"in the first line's pause", 2, 0, "1\r", "1 OK\r\nsleep 50.  one\r\n", {10, 50}, 130},
        {"in the 10 ms after the second command",
         3,
         0,
         "1\r2\r",
         "1 OK\r\nsleep 50.  one\r\nlate\r\n",
         {10, 50, 10},
         130},
        {"while the first reply is read", 0, 2, "1\r", "1 ", {10}, 130},
        // Without a stop the failed write of "3" is reported at the end.
        {"never",
         0,
         0,
         "1\r2\r",
         "1 OK\r\nsleep 50.  one\r\nlate\r\n2 OK\r\n;two\r\n\r\nerror at write com1\r\n",
         {10, 50, 10, 10},
         4},
    };
    Script script("1,50 one\n2;two\n3\n");
    for (const stop_case& c : cases) {
        SCOPED_TRACE("a stop request " + c.when);
        SetUp();
        fake.arriving = {"1 OK\n", "late\n", "2 OK\n"};
        fake.stop_at_sleep = c.stop_at_sleep;
        fake.stop_at_read = c.stop_at_read;
        fake.writes_until_failure = 4;  // a failed write is not reported after a stop
        EXPECT_EQ(c.status, run({"complay", script.path()}));
        EXPECT_EQ(c.sent, fake.sent);
        EXPECT_EQ(c.printed, printed());
        EXPECT_EQ(c.sleeps, fake.sleeps);
        EXPECT_TRUE(fake.closed);
    }
}

TEST_F(Player, AStopDiscardsWhatHasNotLeftThePortBeforeClosingIt) {
    Script script("1,50 one\n2\n");
    fake.stop_at_sleep = 2;
    EXPECT_EQ(130, run({"complay", script.path()}));
    EXPECT_TRUE(fake.discarded);
    EXPECT_TRUE(fake.closed);

    SetUp();
    EXPECT_EQ(0, run({"complay", script.path()}));
    EXPECT_FALSE(fake.discarded) << "a run that was not stopped lets every byte go out";
    EXPECT_TRUE(fake.closed);
}

TEST_F(Player, ATranscriptThatCannotBeWrittenGivesStatus5UnlessAnotherFailureCameFirst) {
    struct output_case {
        output_result result;
        int status;
        int final_status;
    };
    const output_case cases[] = {
        {output_result::failed, 0, 5},       {output_result::failed, 4, 4},
        {output_result::failed, 3, 3},       {output_result::reader_gone, 0, 0},
        {output_result::given_up, 130, 130}, {output_result::written, 0, 0},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.status);
        SetUp();
        fake.stdout_result = c.result;
        console_write("some transcript\n");
        EXPECT_EQ(c.final_status, finish_run(c.status));
        EXPECT_EQ(1u, fake.stdout_writes.size()) << "the transcript was not written out";
    }
}

TEST_F(Player, ReceiveBytePollsEvery5msUntilAByteArrivesOrAStopIsRequested) {
    fake.arriving = {"", "", "z"};
    EXPECT_EQ('z', receive_byte());
    EXPECT_EQ(std::vector<int>({5, 5, 5}), fake.sleeps);

    fake.reset();
    fake.stop_at_sleep = 2;
    EXPECT_EQ(-1, receive_byte());
    EXPECT_EQ(std::vector<int>({5, 5}), fake.sleeps);
}

}  // namespace
