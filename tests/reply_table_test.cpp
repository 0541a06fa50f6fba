/*
 * Tests the reading of reply tables, whose lines have the form "command => reply", and answer_to,
 * which looks up the bytes the device sends back. The table cases cover trimming, escapes on both
 * sides, the first "=>" as the split, the "*" catch-all, comments, and the default of the command
 * plus " OK". Error cases check that messages name the file and line, including duplicates found
 * after escapes are decoded. A round trip through escape_bytes covers every byte value.
 */
#include "device/reply_table.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplyTable, ReadsCommandsRepliesEscapesAndComments) {
    struct table_case {
        std::string text;
        std::string command;
        std::string answer;  // what the device sends for the command
    };
    // Every non-empty answer gets \r\n added, whatever line end the table uses, and blanks around
    // each side are trimmed.
    const table_case cases[] = {
        {"1TP => 1TP12.500\n", "1TP", "1TP12.500\r\n"},
        {"  1TP\t=>   1TP12.500  \t\n", "1TP", "1TP12.500\r\n"},
        {"1TP => 1TP12.500\r\n", "1TP", "1TP12.500\r\n"},
        {"1TP => 1TP12.500", "1TP", "1TP12.500\r\n"},
        // An empty reply answers nothing, whatever the line end.
        {"2B => \n", "2B", ""},
        {"2B =>\r\n", "2B", ""},
        {"2B =>", "2B", ""},
        // The escapes, on both sides.
        {"5 => a\\rb\\nc\\td\\\\e\\x00\\xfF\n", "5", std::string("a\rb\nc\td\\e\0\xff\r\n", 13)},
        {"\\x41\\t => x\n", "A\t", "x\r\n"},
        // The first => splits; the reply may hold another.
        {"a => b => c\n", "a", "b => c\r\n"},
        // * answers what has no line of its own.
        {"* => ?\n1 => one\n", "7", "?\r\n"},
        {"* => ?\n1 => one\n", "1", "one\r\n"},
        // Comments and blank lines.
        {"# 9 => nine\n\n   \n\t# x\n", "9", "9 OK\r\n"},
        // Without a line, the command and OK.
        {"", "42", "42 OK\r\n"},
        {"", "", "OK\r\n"},
        // No length limit.
        {"L => " + std::string(5000, 'x') + "\n", "L", std::string(5000, 'x') + "\r\n"},
    };
    for (const table_case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        // A fresh table for each case, so no line carries over into the next.
        reply_table table;
        EXPECT_EQ("", parse_reply_table(c.text, "t.txt", table));
        EXPECT_EQ(c.answer, answer_to(table, c.command));
    }
}

TEST(ReplyTable, ABadLineIsAnErrorNamingTheFileAndLine) {
    struct error_case {
        std::string text;
        std::string error;
    };
    const error_case cases[] = {
        {"1 => ok\n2 -> typo\n", "t.txt:2: no \"=>\" between a command and its reply"},
        {"1 => \\xZZ\n", "t.txt:1: \\x needs two hex digits, as in \\x0d"},
        {"1 => \\x4g\n", "t.txt:1: \\x needs two hex digits, as in \\x0d"},
        {"# c\n1 => ab\\x4\n", "t.txt:2: \\x needs two hex digits, as in \\x0d"},
        {"1 => \\q\n", "t.txt:1: unknown escape \\q (the escapes are \\r \\n \\t \\\\ \\xHH)"},
        {"1 => x\\\n",
         "t.txt:1: a \\ at the end of a side escapes nothing (write \\\\ for a backslash)"},
        {"\\e => x\n", "t.txt:1: unknown escape \\e (the escapes are \\r \\n \\t \\\\ \\xHH)"},
        {"1TP => a\n\n1TP => b\n", "t.txt:3: a second reply for 1TP (the first is on line 1)"},
        {"1\\x41 => a\r\n1A => b\r\n", "t.txt:2: a second reply for 1A (the first is on line 1)"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.text);
        reply_table table;
        EXPECT_EQ(c.error, parse_reply_table(c.text, "t.txt", table));
    }
}

TEST(ReplyTable, EscapingWritesWhatTheTableReadsBack) {
    std::string all;
    // All 256 values, including \0, \r, \n and the backslash, must come back unchanged through
    // escape_bytes and the parser.
    for (int byte = 0; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    reply_table table;
    ASSERT_EQ("", parse_reply_table("x => " + escape_bytes(all) + "\n", "t.txt", table));
    EXPECT_EQ(all + "\r\n", answer_to(table, "x"));
}

}  // namespace
