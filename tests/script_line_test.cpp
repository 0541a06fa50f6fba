/*
 * Checks split_line, which divides one script line into a command, an optional pause in
 * milliseconds and a remark, and cut_line, which ends a line in place at its first line feed or
 * carriage return. Each test walks a table of cases and checks every part.
 */
#include "player/script_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One expected split: the command text, whether a pause was found, its value (0 when there is
// none) and the remark after it.
struct line_case {
    std::string line;
    std::string command;
    bool delay_present;
    int delay_ms;
    std::string remark;
};

TEST(SplitLine, DividesEachLineIntoCommandDelayAndRemark) {
    // The command starts at the first ASCII digit and stops before the first comma or semicolon
    // after it, so "REM 10 , 20" gives "10 ". Digits after a comma become the pause.
    const line_case cases[] = {
        {"12AB,250 first step", "12AB", true, 250, " first step"},
        {"x=5;set speed", "5", false, 0, ";set speed"},
        {"REM 10 , 20", "10 ", true, 20, ""},
        {"7,, ,100ms", "7", true, 100, "ms"},
        {"5,abc", "5", false, 0, "abc"},
        {"3,0 zero", "3", true, 0, " zero"},
        {"", "", false, 0, ""},
        {"no digits here", "", false, 0, ""},
        // A separator before the first digit belongs to the lead-in.
        {"note;500", "500", false, 0, ""},
        {"a,b 42,9", "42", true, 9, ""},
        // Digits after a ";" are remark, not pause.
        {"9;250 ms", "9", false, 0, ";250 ms"},
        {"1\t2 x ;r", "1\t2 x ", false, 0, ";r"},
        {"4,\t 60", "4", true, 60, ""},
        {"6, ;7", "6", false, 0, ";7"},
        // Bytes 128 to 255 are not digits.
        {"\xb9\xb2"
         "8,\xb3",
         "8", false, 0, "\xb3"},
        {"2,007x", "2", true, 7, "x"},
        // Beyond the signed 32-bit range the pause saturates instead of wrapping.
        {"1,2147483647", "1", true, 2147483647, ""},
        {"1,2147483648 r", "1", true, 2147483647, " r"},
        {"1,4294967301", "1", true, 2147483647, ""},
        {"1," + std::string(200, '9') + "end", "1", true, 2147483647, "end"},
        {"1," + std::string(100, '0') + "12 r", "1", true, 12, " r"},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE("line: " + c.line);
        script_line parts = split_line(c.line.c_str());
        // The command comes back as two pointers into the line, so the text between them is
        // compared.
        EXPECT_EQ(c.command, std::string(parts.command, parts.command_end));
        EXPECT_EQ(c.delay_present, parts.delay.present);
        EXPECT_EQ(c.delay_ms, parts.delay.ms);
        EXPECT_EQ(c.remark, parts.remark);
    }
}

TEST(CutLine, EndsTheLineAtTheFirstLineFeedOrCarriageReturn) {
    const std::pair<std::string, std::string> cases[] = {
        {"12,5 a\n", "12,5 a"}, {"12\r\n", "12"},   {"1\n2\r", "1"},
        {"ab\rcd\n", "ab"},     {"whole", "whole"}, {"\n", ""},
    };
    for (const auto& [line, expected] : cases) {
        std::string copy = line;
        cut_line(copy.data());
        // Shrinks the string to the terminator cut_line wrote, so the comparison sees only the
        // kept text.
        copy.resize(std::strlen(copy.c_str()));
        EXPECT_EQ(expected, copy) << "line: " << line;
    }
}

}  // namespace
