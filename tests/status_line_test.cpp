// The status line that a run shows on a terminal while its transcript goes to a file: what the
// terminal shows, and that nothing of it reaches the transcript.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace {

// complay with its transcript going to a file and its standard error to `stderr_fd` (the
// standard output pipe of the child_process when -1).
std::vector<std::string> transcript_to_file(const std::string& file,
                                            const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>&1 >\"$0\"", file};
    for (const std::string& part : complay(arguments)) {
        argv.push_back(part);
    }
    return argv;
}

// The lines a terminal shows after the bytes, trailing blanks dropped: a carriage return goes back
// to the line's start, a line feed down a line, "ESC [ K" erases to the line's end, and other
// control sequences (Wine's console draws with them) change no text.
std::vector<std::string> screen(const std::string& bytes) {
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            lines.resize(std::max(lines.size(), ++row + 1));
        } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            std::size_t end = bytes.find_first_of("ABCDEFGHJKSTfhlmsu", i + 2);
            if (end == std::string::npos) {
                break;
            }
            if (bytes[end] == 'K' && lines[row].size() > column) {
                lines[row].resize(column);
            }
            i = end;
        } else {
            std::string& line = lines[row];
            line.resize(std::max(line.size(), column + 1), ' ');
            line[column++] = c;
        }
    }
    std::vector<std::string> shown;
    for (std::string& line : lines) {
        line.erase(line.find_last_not_of(' ') + 1);
        if (!line.empty()) {
            shown.push_back(line);
        }
    }
    return shown;
}

TEST(StatusLine, TheTestsTerminalShowsWhatARealOneWould) {
    EXPECT_EQ(std::vector<std::string>({"b"}), screen("\raaaa\r    \rb"));
    EXPECT_EQ(std::vector<std::string>({"b"}), screen("\x1b[?25laaaa\x1b[?25h\r\x1b[Kb\r\n"));
    EXPECT_EQ(std::vector<std::string>({"bbaa", "c"}), screen("aaaa\rbb\r\nc"));
}

// The status line is the same on a Windows console (Wine's stands in for it).
int stopped_by_sigint() {
    return program.wine ? 0x3a : 128 + SIGINT;
}

TEST(StatusLine, NamesEachLineOnTheTerminalAndEndsAsASummaryWhileTheFileGetsTheTranscript) {
    // Each line has a pause that outlasts the line's 100 ms between rewrites, so that each is
    // shown however the rewrites fall.
    const std::string script = script_file("three.txt", "1,300 a\n2,300 b\n3,300 c\n");
    const std::string transcript = reply("1") + "sleep 300.  a\r\n" + reply("2") +
                                   "sleep 300.  b\r\n" + reply("3") + "sleep 300.  c\r\n";
    const std::string file = scratch + "/transcript.txt";
    {
        virtual_device device;
        console_terminal terminal;
        child_process run(transcript_to_file(file, {script}), terminal.program_side);
        ASSERT_TRUE(terminal.read_until("complay: 3 lines played in ", 60)) << terminal.seen;
        EXPECT_TRUE(terminal.read_until("\n", 10, terminal.seen.find("complay: 3 lines")));
        EXPECT_EQ(0, run.finish().status);
        for (const std::string line :
             {"\rline 1 of 3 | ", "\rline 2 of 3 | ", "\rline 3 of 3 | "}) {
            EXPECT_NE(std::string::npos, terminal.seen.find(line)) << terminal.seen;
        }
        EXPECT_NE(std::string::npos, terminal.seen.find("| pausing, 0:01 left | "))
            << terminal.seen;
        const std::vector<std::string> left = screen(terminal.seen);
        ASSERT_EQ(1u, left.size()) << ::testing::PrintToString(terminal.seen);
        EXPECT_TRUE(std::regex_match(left[0], std::regex("complay: 3 lines played in \\d+:\\d\\d")))
            << "the summary has something before or after it: " << left[0];
        EXPECT_TRUE(shows(transcript, read_file(file)));
    }
    // Standard error on a pipe: no line, and the same transcript.
    virtual_device device;
    child_process piped(transcript_to_file(file, {script}));
    process_result ended = piped.finish();
    EXPECT_EQ(0, ended.status);
    EXPECT_EQ("", ended.output) << "standard error is not a terminal";
    EXPECT_TRUE(shows(transcript, read_file(file)));
}

TEST(StatusLine, IsOffWithTheSettingAtZero) {
    scoped_environment off("COMPLAY_PROGRESS", "0");
    virtual_device device;
    console_terminal terminal;
    const std::string file = scratch + "/transcript.txt";
    child_process run(transcript_to_file(file, {script_file("one.txt", "1,300 a\n")}),
                      terminal.program_side);
    EXPECT_EQ(0, run.finish().status);
    terminal.read_until("never", 0.3);
    EXPECT_EQ("", terminal.seen);
    EXPECT_TRUE(shows(reply("1") + "sleep 300.  a\r\n", read_file(file)));
}

TEST(StatusLine, AStopInAPauseErasesTheLine) {
    virtual_device device;
    console_terminal terminal;
    const std::string file = scratch + "/transcript.txt";
    child_process run(transcript_to_file(file, {script_file("long.txt", "1,5000 long\n2\n")}),
                      terminal.program_side);
    ASSERT_TRUE(terminal.read_until("line 1 of 2 | pausing", 20)) << terminal.seen;
    kill(run.pid, SIGINT);
    ASSERT_TRUE(terminal.read_until("complay: stopped in line 1 of 2 after ", 20)) << terminal.seen;
    EXPECT_TRUE(terminal.read_until("\n", 10, terminal.seen.find("complay: stopped")));
    EXPECT_EQ(stopped_by_sigint(), run.finish().status);
    // Nothing of the line is left; the summary stands alone.
    const std::vector<std::string> left = screen(terminal.seen);
    ASSERT_EQ(1u, left.size()) << ::testing::PrintToString(terminal.seen);
    EXPECT_TRUE(
        std::regex_match(left[0], std::regex("complay: stopped in line 1 of 2 after \\d+:\\d\\d")))
        << left[0];
    EXPECT_TRUE(shows(reply("1") + "sleep 5000.  long\r\n", read_file(file)));
}

}  // namespace
