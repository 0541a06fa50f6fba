#include "player/player.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "link/link.h"
#include "player/console.h"
#include "player/port_recovery.h"
#include "tests/fake_system.h"
#include "tests/port_life_rules.h"
#include "tests/run_player.h"
#include "tests/script_file.h"

namespace {

class Player : public ::testing::Test {
protected:
    void SetUp() override {
        // The port is closed before the fake is reset, so a port left open by an earlier case
        // cannot make its close land in the fresh fake's record.
        close_port();  // the link's own state, from an earlier case
        fake.reset();
        console_open();
    }
    // What was written to standard output since the last call.
    std::string printed() {
        // The console is flushed first; without it, text still buffered in the console would be
        // missing from the fake's stdout and would show up in a later call instead.
        console_flush();
        std::string text = fake.stdout_text();
        // Clearing the writes makes each call return only what came after the previous one, so one
        // test can check its output in steps.
        fake.stdout_writes.clear();
        return text;
    }
    std::string play(const std::string& text) {
        // A port is opened only once per fixture reset, so several play calls in a row act as
        // lines of the same run on the same open port.
        if (!fake.port_open) {
            open_port("com1", 19200);
        }
        std::string line = text;
        // play_line takes a writable char buffer, so the line is copied into a local string first;
        // a true result means every write of the line succeeded.
        EXPECT_TRUE(play_line(line.data()));
        return printed();
    }
};

// One table row: the script line, the bytes the port must receive, the transcript it must print
// and the sleeps in milliseconds, in order.
struct cycle_case {
    std::string line;
    std::string sent;
    std::string printed;
    std::vector<int> sleeps;
};

// Each row's sleeps begin with a fixed 10 ms wait after sending. A pause sleep follows only when
// the pause is above zero, as the "3,0 zero" row shows. In "1,99999999999 r" the pause saturates
// at 2147483647, the largest int. The NUL row ends the line at the NUL, so "2,5" after it is never
// seen.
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
        // TEST_F calls SetUp only once per test, so each row resets the fake and the console
        // itself and does not see the previous row's port, sleeps or output.
        SetUp();
        EXPECT_EQ(c.printed, play(c.line));
        EXPECT_EQ(c.sent, fake.sent);
        EXPECT_EQ(c.sleeps, fake.sleeps);
        // Every row drains the port exactly once after sending, even when nothing arrives.
        EXPECT_EQ(1, fake.drains_after_send);
    }
}

TEST_F(Player, RepliesWithinTheFirstPauseComeBeforeTheRemarkAndLaterOnesAfter) {
    // Each entry of arriving is a chunk the fake hands out at a successive look. Printed, each
    // "\n" from the device shows as "\r\n", so "12AB OK\r\n" comes out as "12AB OK\r\r\n".
    fake.arriving = {"12AB OK\r\n", "late\n"};
    EXPECT_EQ("12AB OK\r\r\nsleep 250.  first step\r\nlate\r\n", play("12AB,250 first step\n"));
    // Without a pause, a reply later than 10 ms opens the next line's output.
    fake.arriving = {"", "5 OK\n"};
    EXPECT_EQ("\r\n", play("5\n"));
    EXPECT_EQ("5 OK\r\n\r\n", play("6\n"));
}

TEST_F(Player, ADrainEndsWhenACountedByteCannotBeRead) {
    fake.arriving = {"abc"};
    // One read loses its counted bytes. The first drain stops there, and "abc" shows only after
    // the remark's line ending, from the drain at the next look.
    fake.lost_reads = 1;
    // The first drain gives up; the second finds the bytes still queued.
    EXPECT_EQ("\r\nabc", play("1\n"));
}

TEST_F(Player, TheDrainTakesWhatIsThereInOneReadAndEndsAtAnEmptyQueue) {
    fake.arriving = {"abc"};
    EXPECT_EQ("abc\r\n", play("1\n"));
    // c: a count, r: a read. The first drain counts the bytes, reads them all at once, hands them
    // out from the link's memory and ends with a count that finds the queue empty; the second
    // drain finds it empty too.
    EXPECT_EQ("crcc", fake.port_calls);
}

TEST_F(Player, AFailedWriteDoesNotStopTheLine) {
    open_port("com1", 19200);
    // Only the first write succeeds, so only "1" goes out. The 10 ms wait, the 5 ms pause and the
    // remark still follow, and the failure shows only in play_line's false result.
    fake.writes_until_failure = 1;
    std::string line = "123,5 r\n";
    EXPECT_FALSE(play_line(line.data()));
    EXPECT_EQ("1", fake.sent);
    EXPECT_EQ(std::vector<int>({10, 5}), fake.sleeps);
    EXPECT_EQ("sleep 5.  r\r\n", printed());
}

using Script = script_file_fixture;

// Only the single character after -c is read, as its value minus '0'. So "-c12" gives com1, a bare
// "-c" gives 0 minus 48, com-48, and "\xb9" as a signed char is -71, giving -119. Anything else in
// that place is taken as the script's name, after the default com1 is opened.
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
        // run_player_on returns the exit status: 2 for a usage error, 3 when the script cannot be
        // opened, 0 for a full run.
        EXPECT_EQ(c.status, run_player_on(c.arguments));
        EXPECT_EQ(c.port, fake.opened_port);
        if (!c.port.empty()) {
            EXPECT_EQ(19200, fake.opened_baud);
        }
        EXPECT_EQ(c.printed_start, printed());
        // The port is closed exactly when it was opened, for usage errors, open failures and full
        // runs alike.
        EXPECT_EQ(!c.port.empty(), fake.closed) << "an opened port is closed on every way out";
    }
}

TEST_F(Player, TakesIn64MiBBetweenTwoLooksAndSaysOnceWhenMoreCame) {
    Script script("1,100\n2,100\n");
    // Ten bytes more than the intake limit arrive at 50 ms and again at 200 ms, both inside
    // pauses, so the limit is passed twice while the warning must appear once.
    const std::string flood(taken_in_limit + 10, 'x');
    // In each line's pause, more than complay takes in between two looks.
    fake.arriving_at = {{50, flood}, {200, flood}};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, run_player_on({"complay", script.path()}));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        "complay: more than 64 MiB came from the device between two looks at the port; the rest "
        "was left to the port's driver, which may have dropped some of it\n",
        said)
        << "said once";
    // The stand-in's driver keeps the rest, so the drain after the pause shows it too.
    const std::string shown = printed();
    // Every byte of both floods still reaches the transcript; the excess left with the fake's
    // driver is picked up at the next drain.
    EXPECT_EQ(2 * flood.size(),
              static_cast<std::size_t>(std::count(shown.begin(), shown.end(), 'x')));
}

TEST_F(Player, APortThatCannotOpenEndsTheRunBeforeTheScriptIsLookedAt) {
    fake.open_succeeds = false;
    // "-c" makes the port com-48 and swallows no argument, so the nonexistent script is never
    // opened. The status is 1 for the port, not 3 for the file.
    EXPECT_EQ(1, run_player_on({"complay", "-c", "/nonexistent/s.txt"}));
    EXPECT_EQ("error at initialize com-48\r\n", printed());
    EXPECT_TRUE(fake.sent.empty());
}

TEST_F(Player, PlaysTheWholeScriptThenClosesThePort) {
    // The \x1a byte ends the script, so "3" after it is never sent. The empty line still sends a
    // bare "\r" and waits its 10 ms, which makes four sleeps.
    Script script(
        "1,5 one\n\n2;two\x1a"
        "3\n");
    fake.arriving = {"1 OK\r\n", "", "", "2 OK\r\n"};
    EXPECT_EQ(0, run_player_on({"complay", script.path()}));
    EXPECT_EQ("1\r\r2\r", fake.sent);
    EXPECT_EQ("1 OK\r\r\nsleep 5.  one\r\n\r\n2 OK\r\r\n;two\r\n", printed());
    EXPECT_EQ(std::vector<int>({10, 5, 10, 10}), fake.sleeps);
    EXPECT_TRUE(fake.closed);
}

TEST_F(Player, AnEmptyScriptOpensAndClosesThePort) {
    Script script("");
    EXPECT_EQ(0, run_player_on({"complay", script.path()}));
    EXPECT_TRUE(fake.closed);
    EXPECT_TRUE(fake.sent.empty());
    EXPECT_EQ("", printed());
}

TEST_F(Player, AFailedWritePlaysToTheEndThenReportsStatus4) {
    Script script("11,5 a\n22 b\n33;c\n");
    // The run goes on through all three lines after the failed write, and the failure shows only
    // as status 4 and a closing message naming com3.
    fake.writes_until_failure = 2;
    EXPECT_EQ(4, run_player_on({"complay", "-c3", script.path()}));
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
        {"while the first reply is read", 0, 1, "1\r", "1", {10}, 130},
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
        // The fourth write, of "3", would fail, and the rows stopped before it must not report it.
        fake.writes_until_failure = 4;  // a failed write is not reported after a stop
        EXPECT_EQ(c.status, run_player_on({"complay", script.path()}));
        EXPECT_EQ(c.sent, fake.sent);
        EXPECT_EQ(c.printed, printed());
        EXPECT_EQ(c.sleeps, fake.sleeps);
        EXPECT_TRUE(fake.closed);
    }
}

TEST_F(Player, AStopDiscardsWhatHasNotLeftThePortBeforeClosingIt) {
    Script script("1,50 one\n2\n");
    fake.stop_at_sleep = 2;
    EXPECT_EQ(130, run_player_on({"complay", script.path()}));
    // discarded records that unsent output was thrown away before the close; a run that ends
    // normally must leave it false.
    EXPECT_TRUE(fake.discarded);
    EXPECT_TRUE(fake.closed);

    SetUp();
    EXPECT_EQ(0, run_player_on({"complay", script.path()}));
    EXPECT_FALSE(fake.discarded) << "a run that was not stopped lets every byte go out";
    EXPECT_TRUE(fake.closed);
}

TEST_F(Player, ATranscriptThatCannotBeWrittenGivesStatus5UnlessAnotherFailureCameFirst) {
    struct output_case {
        output_result result;
        int status;
        int final_status;
    };
    // A transcript that cannot be written turns only status 0 into 5, and an earlier 3 or 4
    // stands. A reader that went away leaves 0 alone, and a given-up write leaves 130.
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
        // The transcript reached the fake exactly once, whatever result the fake reported for it.
        EXPECT_EQ(1u, fake.stdout_writes.size()) << "the transcript was not written out";
    }
}

TEST(PortWait, IsWholeSecondsFrom0To86400) {
    struct wait_case {
        const char* text;
        bool valid;
        int seconds;
    };
    // An unset or empty value gives the 60 s default. Leading zeros are allowed. Signs, spaces,
    // units, fractions, values above 86400 and values too large for any integer type are refused.
    const wait_case cases[] = {
        {nullptr, true, 60},
        {"", true, 60},
        {"0", true, 0},
        {"5", true, 5},
        {"86400", true, 86400},
        {"007", true, 7},
        {"86401", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {" 5", false, 0},
        {"5s", false, 0},
        {"1.5", false, 0},
        {"99999999999999999999", false, 0},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
        int seconds = -1;
        EXPECT_EQ(c.valid, read_port_wait(c.text, seconds));
        if (c.valid) {
            EXPECT_EQ(c.seconds, seconds);
        }
    }
}

// A port lost and found again, played against the stand-in with COMPLAY_PORT_WAIT as given.
class Recovery : public Player {
protected:
    // The variable lives in the process environment, so it is removed after each Recovery case to
    // keep it out of later tests.
    void TearDown() override { unsetenv("COMPLAY_PORT_WAIT"); }
};

// The text printed when com1 is lost under the default 60 s wait.
const std::string lost_line = "port com1 lost: waiting up to 60 s for it to come back\r\n";

TEST_F(Recovery, FollowsThePortLifeRules) {
    for (const port_life_rule& rule : port_life_rules()) {
        SCOPED_TRACE(rule.name);
        SetUp();
        if (rule.port_wait != nullptr) {
            setenv("COMPLAY_PORT_WAIT", rule.port_wait, 1);
        } else {
            unsetenv("COMPLAY_PORT_WAIT");
        }
        fake.vanish_after = rule.vanish_after;
        fake.vanish_delay_ms = rule.vanish_delay_ms;
        fake.back_after_ms = rule.back_after_ms;
        fake.lose_at_writes = rule.lost_at_writes;
        // With another reader, each count finds bytes but almost every read loses them. This must
        // not be taken for a lost port.
        if (rule.second_reader) {
            fake.arriving = {"1 OK\n", "", "2 OK\n", ""};
            fake.lost_reads = 1000;
        }
        Script script(rule.script);
        EXPECT_EQ(rule.status, run_player_on({"complay", script.path()}));
        EXPECT_EQ(rule.received, fake.sent);
        EXPECT_TRUE(follows(rule, printed()));
        EXPECT_TRUE(fake.closed);
        EXPECT_FALSE(fake.port_open);
    }
}

TEST_F(Recovery, ALossInAPauseLetsThePortGoAtOnceAndKeepsTheScriptsTime) {
    Script script("1,1000 a\n2\n");
    fake.hang_up_at_ms = 300;
    fake.back_after_ms = 200;
    // Bytes arrive at 100 and 250 ms, before the 300 ms hang-up, and at 700 ms, after the port is
    // back at 500 ms.
    fake.arriving_at = {{100, "early "}, {250, "reply"}, {700, "after"}};
    EXPECT_EQ(0, run_player_on({"complay", script.path()}));
    // What came before the loss is shown before it is said; the port is back 200 ms after the
    // loss, within the pause, and what the device sends then is shown after the pause.
    EXPECT_EQ(
        "sleep 1000.  a\r\nearly reply\r\n" + lost_line + "port com1 back after 0.2 s\r\nafter\r\n",
        printed());
    EXPECT_EQ(1, fake.let_go_at_loss);
    EXPECT_EQ("1\r2\r", fake.sent);
    ASSERT_EQ(4u, fake.write_ms.size());
    EXPECT_EQ(1010, fake.write_ms[2]) << "the next line starts when the pause ends";
    EXPECT_EQ(3, fake.reopens) << "tried at the loss, 100 ms later, and when the entry came back";
}

TEST_F(Recovery, APortThatComesBackIsTakenUpTheMomentItsEntryReturns) {
    Script script("1\n2\n");
    fake.vanish_after = 1;
    fake.back_after_ms = 1234;
    EXPECT_EQ(0, run_player_on({"complay", script.path()}));
    ASSERT_EQ(4u, fake.write_ms.size());
    EXPECT_EQ(1234, fake.write_ms[2]) << "line 2 is sent when the entry comes back, not at a try";
}

TEST_F(Recovery, AWaitThatRunsOutTriesThePortBeforeEachLaterLine) {
    setenv("COMPLAY_PORT_WAIT", "1", 1);
    Script script("1\n2\n3\n");
    fake.lose_at_writes = {1};
    // back_after_ms of -1 means the port never returns, so the 1 s wait runs out.
    fake.back_after_ms = -1;
    EXPECT_EQ(4, run_player_on({"complay", script.path()}));
    EXPECT_EQ("", fake.sent);
    // Tried at once and then at every return of the wait for the entry (every 100 ms) for 1 s,
    // then once before each of the two later lines.
    EXPECT_EQ(13, fake.reopens);
    EXPECT_EQ(lost_waiting(1) + "\r\n" + port_gone_1s + "\r\n\r\n\r\n\r\nerror at write com1\r\n",
              printed());
}

TEST_F(Recovery, WithWaitingOffALostPortIsNeitherAnnouncedNorTriedAgain) {
    setenv("COMPLAY_PORT_WAIT", "0", 1);
    Script script("1\n2\n");
    fake.lose_at_writes = {1};
    EXPECT_EQ(4, run_player_on({"complay", script.path()}));
    // A wait of 0 turns recovery off, so the port is never reopened and no lost line is printed.
    EXPECT_EQ(0, fake.reopens);
    EXPECT_EQ("", fake.sent);
    EXPECT_EQ("\r\n\r\nerror at write com1\r\n", printed());
}

TEST_F(Recovery, AStopEndsTheRunAtEveryStageOfALoss) {
    struct stop_case {
        std::string when;
        int stop_at_reopen;
        long long stop_at_ms;
        std::string printed;
    };
    const stop_case cases[] = {
        {"while the port is tried", 3, -1, lost_line},
        {"while the port's entry is waited for", 0, 150, lost_line},
        {"in the pause after the loss", 0, 600, "sleep 1000. \r\n" + lost_line},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.when);
        SetUp();
        // The pause stage needs a line with a pause and a hang-up inside it at 500 ms. The other
        // two stages use a write that fails on the first command.
        Script script(c.stop_at_ms == 600 ? "1,1000\n2\n" : "1\n2\n");
        if (c.stop_at_ms == 600) {
            fake.hang_up_at_ms = 500;
        } else {
            fake.lose_at_writes = {1};
        }
        fake.back_after_ms = -1;
        fake.stop_at_reopen = c.stop_at_reopen;
        fake.stop_at_ms = c.stop_at_ms;
        EXPECT_EQ(130, run_player_on({"complay", script.path()}));
        EXPECT_EQ(c.printed, printed());
        EXPECT_TRUE(fake.closed);
        EXPECT_FALSE(fake.port_open);
        // Each stop must end the run well before the 1000 ms pause or the 60 s wait could have run
        // out.
        EXPECT_LT(fake.now_ms(), 1100) << "the stop was not noticed at once";
    }
}

TEST_F(Recovery, ABadPortWaitIsRefusedBeforeThePortIsOpened) {
    setenv("COMPLAY_PORT_WAIT", "1m", 1);
    Script script("1\n");
    EXPECT_EQ(2, run_player_on({"complay", script.path()}));
    EXPECT_EQ("", fake.opened_port);
    EXPECT_EQ("COMPLAY_PORT_WAIT must be whole seconds from 0 to 86400, not 1m\r\n", printed());
}

TEST_F(Player, ReceiveByteWaitsAtMost5msAtATimeUntilAByteArrivesOrAStopIsRequested) {
    open_port("com1", 19200);
    fake.arriving = {"", "", "z"};
    EXPECT_EQ('z', receive_byte());
    EXPECT_EQ(std::vector<int>({5, 5, 5}), fake.sleeps);

    // A byte that arrives in the middle of a 5 ms wait is found by the count at its end.
    SetUp();
    open_port("com1", 19200);
    // The byte arrives at 7 ms, mid-wait, and is found only by the count at 10 ms, so the clock
    // reads 10, not 7.
    fake.arriving_at = {{7, "y"}};
    EXPECT_EQ('y', receive_byte());
    EXPECT_EQ(10, fake.now_ms());
    EXPECT_EQ("cccr", fake.port_calls) << "counted at 0, 5 and 10 ms, then read";

    SetUp();
    open_port("com1", 19200);
    fake.stop_at_sleep = 2;
    // A stop during the second 5 ms sleep ends the wait with -1, with no third sleep.
    EXPECT_EQ(-1, receive_byte());
    EXPECT_EQ(std::vector<int>({5, 5}), fake.sleeps);

    SetUp();
    // Without an open port, receive_byte returns -1 at once without sleeping.
    EXPECT_EQ(-1, receive_byte()) << "no port, no byte";
    EXPECT_TRUE(fake.sleeps.empty());
}

}  // namespace

namespace {

TEST_F(Player, TheLineSettingChoosesTheLineOrIsRefusedBeforeThePortIsOpened) {
    struct line_case {
        const char* setting;
        int status;
        std::string chosen;  // what choose_line was given; empty when it was not called
        int speed;           // what open_port was given; 0 when it was not called
        std::string printed;
    };
    const std::string refusal =
        "COMPLAY_LINE must be a speed from 50 to 4000000, a framing such as 8N1 or 7E1, and "
        "rtscts, xonxoff or none, in that order; not ";
    // A setting of just "rtscts" gets the default speed and framing filled in, giving "19200 8N1
    // rtscts". The order matters, so "7E1 9600" is refused. A refused setting gives status 2
    // before choose_line or open_port is called.
    const line_case cases[] = {
        {nullptr, 0, "", 19200, "\r\n"},
        {"", 0, "", 19200, "\r\n"},
        {"9600 7E1", 0, "9600 7E1", 9600, "\r\n"},
        {"rtscts", 0, "19200 8N1 rtscts", 19200, "\r\n"},
        {"7E1 9600", 2, "", 0, refusal + "7E1 9600\r\n"},
        {"9N1", 2, "", 0, refusal + "9N1\r\n"},
    };
    Script script("1\n");
    for (const line_case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        SetUp();
        if (c.setting != nullptr) {
            setenv("COMPLAY_LINE", c.setting, 1);
        } else {
            unsetenv("COMPLAY_LINE");
        }
        EXPECT_EQ(c.status, run_player_on({"complay", script.path()}));
        // COMPLAY_LINE is unset right after each run so that no later row or test inherits it.
        unsetenv("COMPLAY_LINE");
        EXPECT_EQ(c.chosen, fake.chosen_line);
        EXPECT_EQ(c.speed, fake.opened_baud);
        EXPECT_EQ(c.printed, printed());
    }
}

}  // namespace

namespace {

TEST_F(Player, HelpAndVersionTouchNoPortAndEndWithStatus0) {
    struct option_case {
        std::vector<std::string> arguments;
        std::string printed_start;
    };
    const option_case cases[] = {
        {{"complay", "--help"}, "complay plays a command script to a device on a serial port"},
        {{"complay", "--version"}, "complay 1.0.0\r\n"},
        // Only as the first argument: after -cN it is the script's name.
        {{"complay", "-c3", "--help"}, "Error at open file --help\r\n"},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        SetUp();
        // Only the third row has "-c3" second. There --help is the script's name, so com3 is
        // opened and the file error gives status 3.
        bool is_option = c.arguments[1] != "-c3";
        EXPECT_EQ(is_option ? 0 : 3, run_player_on(c.arguments));
        EXPECT_EQ(is_option ? "" : "com3", fake.opened_port);
        std::string text = printed();
        // find returning 0 checks that the output starts with the expected text, not just that it
        // contains it.
        EXPECT_EQ(0u, text.find(c.printed_start)) << text;
    }
    SetUp();
    run_player_on({"complay", "--help"});
    const std::string help = printed();
    // The help text must name the usage line, each COMPLAY_ setting and the exit statuses.
    for (const char* part : {"usage: complay [-cN] script.txt", "COMPLAY_PORT_WAIT",
                             "COMPLAY_PROGRESS", "COMPLAY_LINE", "COMPLAY_PORTS", "exit status"}) {
        EXPECT_NE(std::string::npos, help.find(part)) << part;
    }
}

}  // namespace
