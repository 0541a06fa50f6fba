/*
 * Tests the progress line that complay writes on standard error. The pure parts are tested
 * directly: status_text, duration_text and the COMPLAY_PROGRESS parser. Whole runs go through
 * run_player_on on the fake system, whose clock, terminals, port losses and arriving replies each
 * case sets. The Progress fixture resets the fake before each run and marks standard error as a
 * terminal. Its run helper writes the script to a temporary file, runs complay as main would and
 * keeps the standard output transcript in `printed`. shown_lines splits standard error at carriage
 * returns, so each case compares every rewrite of the line, with the summary last.
 */
#include "player/progress.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "player/console.h"
#include "player/player.h"
#include "tests/fake_system.h"
#include "tests/run_player.h"
#include "tests/script_file.h"

namespace {

TEST(StatusLine, TellsTheLineWhatIsDoneAndTheTimes) {
    struct text_case {
        std::string name;
        progress_state state;
        long long now_ms;
        std::string text;
    };
    // In the known-count case, elapsed is 15000 - 1000 = 14000 ms, shown as 0:14, while to go is
    // 500 + 10 + 60000 + 3280 = 63790 ms, rounded up to 1:04.
    progress_state sending;
    sending.line = 12;
    sending.lines_total = 340;
    sending.started_ms = 1000;
    sending.line_pause_ms = 500;
    sending.later_pause_ms = 60000;
    progress_state unknown = sending;
    unknown.lines_total = -1;
    progress_state pausing = sending;
    pausing.doing = activity::pausing;
    pausing.activity_end_ms = 593000;
    // In the wait cases, to go stays at 1:04, so the wait itself is not counted; once past
    // activity_end_ms, the time left shows 0:00.
    progress_state waiting = sending;
    waiting.doing = activity::waiting_for_port;
    waiting.activity_end_ms = 45000;
    progress_state long_run = pausing;
    long_run.lines_total = 100000;
    long_run.line = 99999;
    // Three times the 32-bit maximum pushes the sums past int. From 90001000 ms, time left is
    // 2057482647 ms, rounded up to 571:31:23, and to go adds 6442450941 + 10 ms for 2361:05:34.
    long_run.later_pause_ms = 2147483647LL * 3;
    long_run.activity_end_ms = 2147483647LL;
    // At the last line with no later pauses, to go is 500 + 10 = 510 ms, which rounds up to 0:01.
    progress_state last = sending;
    last.line = 340;
    last.later_pause_ms = 0;
    const text_case cases[] = {
        // The pause and the 10 ms of this line, 60 s of later pauses, 328 lines of 10 ms.
        {"a known count", sending, 15000,
         "line 12 of 340 | sending | 0:14 elapsed, about 1:04 to go"},
        {"an unknown count", unknown, 15000, "line 12 | sending | 0:14 elapsed"},
        {"a pause, its time left rounded up", pausing, 60500,
         "line 12 of 340 | pausing, 8:53 left | 0:59 elapsed, about 9:56 to go"},
        {"a wait for the port", waiting, 15000,
         "line 12 of 340 | waiting for the port, 0:30 left | 0:14 elapsed, about 1:04 to go"},
        {"a wait run out", waiting, 50000,
         "line 12 of 340 | waiting for the port, 0:00 left | 0:49 elapsed, about 1:04 to go"},
        {"the last line", last, 2000, "line 340 of 340 | sending | 0:01 elapsed, about 0:01 to go"},
        {"hours and longest pauses", long_run, 3600000LL * 25 + 1000,
         "line 99999 of 100000 | pausing, 571:31:23 left | 25:00:00 elapsed, about "
         "2361:05:34 to go"},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(c.text, status_text(c.state, c.now_ms)) << c.name;
    }
}

// Durations truncate to whole seconds and show m:ss below an hour, h:mm:ss from an hour with no
// cap at 24, and 0:00 for negatives.
TEST(StatusLine, DurationsReadAsMinutesOrHours) {
    const std::pair<long long, std::string> cases[] = {
        {0, "0:00"},          {999, "0:00"},          {61000, "1:01"}, {3599999, "59:59"},
        {3600000, "1:00:00"}, {86400000, "24:00:00"}, {-5, "0:00"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(text, duration_text(ms)) << ms;
    }
}

TEST(StatusLine, TheSettingIsZeroOrOne) {
    struct setting_case {
        const char* text;
        bool accepted;
        bool wanted;
    };
    const setting_case cases[] = {
        {nullptr, true, true}, {"", true, true},      {"1", true, true},    {"0", true, false},
        {"2", false, false},   {"yes", false, false}, {"00", false, false}, {" 0", false, false},
    };
    for (const setting_case& c : cases) {
        // Starting from the opposite of the expected value shows that an accepted setting actually
        // writes `wanted`.
        bool wanted = !c.wanted;
        EXPECT_EQ(c.accepted, read_progress_setting(c.text, wanted)) << (c.text ? c.text : "unset");
        if (c.accepted) {
            EXPECT_EQ(c.wanted, wanted) << (c.text ? c.text : "unset");
        }
    }
}

class Progress : public ::testing::Test {
protected:
    void SetUp() override {
        fake.reset();
        fake.stderr_terminal = true;
        console_open();
    }
    // The settings live in the process environment, so they are cleared to keep one test's value
    // from reaching the next.
    void TearDown() override {
        unsetenv("COMPLAY_PROGRESS");
        unsetenv("COMPLAY_PORT_WAIT");
    }
    // Runs complay on the script as main does, and gives its status; the transcript is in
    // `printed`.
    int run(const std::string& script, const std::vector<std::string>& options = {}) {
        // The script file is removed when run returns.
        script_file_fixture file(script);
        std::vector<std::string> arguments = {"complay"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back(file.path());
        int status = finish_run(run_player_on(arguments));
        printed = fake.stdout_text();
        return status;
    }
    std::string printed;
};

// The texts the line showed, each from its carriage return.
std::vector<std::string> shown_lines(const std::string& written) {
    std::vector<std::string> lines;
    for (std::size_t at = written.find('\r'); at != std::string::npos;
         at = written.find('\r', at + 1)) {
        std::size_t end = written.find_first_of("\r\n", at + 1);
        // When no end is found, npos as the length takes the rest of the text.
        std::string text = written.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        if (text.find_first_not_of(' ') != std::string::npos) {
            lines.push_back(text.substr(0, text.find_last_not_of(' ') + 1));
        }
    }
    return lines;
}

TEST_F(Progress, ShowsEachLineAndItsPauseThenLeavesASummary) {
    const std::string script = "1,250 a\n2,1500 b\n3\n";
    fake.arriving = {"1 OK\r\n", "", "2 OK\r\n"};
    EXPECT_EQ(0, run(script));
    const std::vector<std::string> lines = shown_lines(fake.stderr_text);
    const std::vector<std::string> expected = {
        "line 1 of 3 | sending | 0:00 elapsed, about 0:02 to go",
        "line 1 of 3 | pausing, 0:01 left | 0:00 elapsed, about 0:02 to go",
        "line 2 of 3 | sending | 0:00 elapsed, about 0:02 to go",
        "line 2 of 3 | pausing, 0:02 left | 0:00 elapsed, about 0:02 to go",
        "line 2 of 3 | pausing, 0:01 left | 0:00 elapsed, about 0:01 to go",
        "line 2 of 3 | pausing, 0:01 left | 0:01 elapsed, about 0:01 to go",
        "line 3 of 3 | sending | 0:01 elapsed, about 0:01 to go",
    };
    // The last piece is the summary, so the comparison takes every piece but it.
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(expected, std::vector<std::string>(lines.begin(), lines.end() - 1));
    EXPECT_EQ("complay: 3 lines played in 0:01", lines.back());
    // The line is erased, over the widest text it showed, before the summary, which ends with a
    // line feed of its own.
    std::size_t widest = 0;
    for (const std::string& text : expected) {
        widest = std::max(widest, text.size());
    }
    EXPECT_NE(std::string::npos, fake.stderr_text.find("\r" + std::string(widest + 2, ' ') +
                                                       "\rcomplay: 3 lines played in 0:01\n"));

    // The transcript is the same without the line.
    const std::string with_line = printed;
    // The second run repeats the first with standard error not a terminal, and must leave the same
    // transcript and nothing on standard error.
    SetUp();
    fake.stderr_terminal = false;
    fake.arriving = {"1 OK\r\n", "", "2 OK\r\n"};
    EXPECT_EQ(0, run(script));
    EXPECT_EQ(with_line, printed);
    EXPECT_EQ("", fake.stderr_text);
}

TEST_F(Progress, IsShownOnlyOnATerminalBesideATranscriptThatIsNot) {
    struct where_case {
        bool stderr_terminal;
        bool stdout_terminal;
        const char* setting;
        bool shown;
    };
    // The line appears only when standard error is a terminal, standard output is not, and the
    // setting is not "0".
    const where_case cases[] = {
        {true, false, nullptr, true}, {true, false, "1", true},       {true, false, "", true},
        {true, false, "0", false},    {false, false, nullptr, false}, {true, true, nullptr, false},
        {false, true, "1", false},
    };
    for (const where_case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "stderr terminal " << c.stderr_terminal << ", stdout terminal "
                     << c.stdout_terminal << ", setting " << (c.setting ? c.setting : "unset"));
        // Each case restarts from a reset fake, so the previous run's output cannot match.
        SetUp();
        fake.stderr_terminal = c.stderr_terminal;
        fake.stdout_terminal = c.stdout_terminal;
        if (c.setting != nullptr) {
            setenv("COMPLAY_PROGRESS", c.setting, 1);
        } else {
            unsetenv("COMPLAY_PROGRESS");
        }
        EXPECT_EQ(0, run("1,300 a\n"));
        EXPECT_EQ(c.shown, fake.stderr_text.find("line 1 of 1") != std::string::npos)
            << fake.stderr_text;
        EXPECT_EQ(c.shown, fake.stderr_text.find("complay: 1 line played") != std::string::npos);
    }
}

// A refused setting gives status 2, and the message goes to the transcript with \r\n before any
// port is named.
TEST_F(Progress, ABadSettingIsRefusedBeforeThePortIsOpened) {
    setenv("COMPLAY_PROGRESS", "yes", 1);
    EXPECT_EQ(2, run("1\n"));
    EXPECT_EQ("", fake.opened_port);
    EXPECT_EQ("COMPLAY_PROGRESS must be 0 or 1, not yes\r\n", printed);
}

TEST_F(Progress, IsRewrittenAtMostTenTimesASecond) {
    // 200 lines without a pause: 10 ms each on the fake clock, 2 s in all.
    std::string script;
    for (int i = 0; i < 200; ++i) {
        script += std::to_string(i) + "\n";
    }
    EXPECT_EQ(0, run(script));
    const std::vector<std::string> lines = shown_lines(fake.stderr_text);
    // 2 s at no more than ten rewrites a second allows about 20, plus one for the boundary and one
    // for the summary.
    EXPECT_LE(lines.size(), 21u + 1u);
    EXPECT_GE(lines.size(), 10u) << "the line stood still";
}

TEST_F(Progress, AScriptThatIsNotARegularFileIsNotCounted) {
    // With no regular file to count, the total is unknown and the text drops "of N" and the time
    // to go.
    fake.script_is_regular = false;
    EXPECT_EQ(0, run("1,300 a\n2\n"));
    const std::vector<std::string> lines = shown_lines(fake.stderr_text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("line 1 | sending | 0:00 elapsed", lines.front());
    EXPECT_EQ("complay: 2 lines played in 0:00", lines.back());
}

TEST_F(Progress, ALineLongerThanTheTerminalIsCut) {
    fake.stderr_columns = 30;
    EXPECT_EQ(0, run("1,300 a\n"));
    const std::vector<std::string> lines = shown_lines(fake.stderr_text);
    ASSERT_GE(lines.size(), 2u);
    for (auto line = lines.begin(); line != lines.end() - 1; ++line) {
        // With 30 columns, each rewrite keeps to 29 characters, one less than the width.
        EXPECT_LE(line->size(), 29u) << *line;
    }
    EXPECT_EQ("complay: 1 line played in 0:00", lines.back()) << "the summary is never cut";
}

TEST_F(Progress, TellsTheWaitForALostPortAndCountsLossesInTheSummary) {
    fake.hang_up_at_ms = 5;  // in the 10 ms after the first command
    fake.back_after_ms = 1200;
    EXPECT_EQ(0, run("1,20 a\n2\n"));
    const std::vector<std::string> lines = shown_lines(fake.stderr_text);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "line 2 of 2 | waiting for the port, 1:00 left | 0:00 elapsed, about "
                        "0:01 to go"),
              lines.end())
        << ::testing::PrintToString(lines);
    EXPECT_EQ("complay: 2 lines played in 0:01; the port was lost once and came back once",
              lines.back());
}

TEST_F(Progress, APortBackWithinAPauseShowsThePauseAgain) {
    fake.hang_up_at_ms = 500;  // in line 1's pause
    fake.back_after_ms = 400;
    EXPECT_EQ(0, run("1,2000 a\n2\n"));
    const std::vector<std::string> lines = shown_lines(fake.stderr_text);
    auto waiting = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("waiting for the port") != std::string::npos;
    });
    ASSERT_NE(lines.end(), waiting) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find_if(waiting, lines.end(),
                           [](const std::string& line) {
                               return line.rfind("line 1 of 2 | pausing, 0:01 left", 0) == 0;
                           }),
              lines.end())
        << ::testing::PrintToString(lines);
}

TEST_F(Progress, AStopErasesTheLineAndSaysWhereTheRunStopped) {
    fake.stop_at_sleep = 2;  // in the pause of line 1
    // 130 is the status of a stopped run.
    EXPECT_EQ(130, run("1,5000 a\n2\n"));
    const std::string written = fake.stderr_text;
    const std::string summary = "complay: stopped in line 1 of 2 after 0:05\n";
    ASSERT_GE(written.size(), summary.size());
    EXPECT_EQ(summary, written.substr(written.size() - summary.size()));
    const std::string before = written.substr(0, written.size() - summary.size());
    EXPECT_EQ('\r', before.back()) << ::testing::PrintToString(written);
    // Counted from the last character that is neither a space nor \r, at least 60 blanks show the
    // line was overwritten before the summary.
    std::size_t blanks = before.find_last_not_of(" \r");
    EXPECT_GE(before.size() - blanks, 60u)
        << "the line was not erased: " << ::testing::PrintToString(written);
}

}  // namespace
