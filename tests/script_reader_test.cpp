/*
 * Checks how scripts are opened and read in pieces. open_script fills a script_file, and
 * read_piece copies up to 255 bytes of text into a buffer and returns the count, or 0 at the end.
 * A failed read is kept in read_error, and the caller closes the stream.
 */
#include "player/script_reader.h"

#include "tests/script_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using ScriptFile = script_file_fixture;

// Writes the content to a temporary script and returns every piece in order. Each piece is built
// from its returned length because it may hold a zero byte.
std::vector<std::string> pieces_of(const std::string& content) {
    ScriptFile file(content);
    script_file script;
    EXPECT_TRUE(open_script(script, file.path().c_str()));
    std::vector<std::string> pieces;
    char piece[piece_capacity];
    while (std::size_t length = read_piece(script, piece)) {
        pieces.emplace_back(piece, length);
    }
    std::fclose(script.file);
    return pieces;
}

using pieces = std::vector<std::string>;

TEST(ReadPiece, FollowsTheTextRules) {
    const std::string long_line(300, 'a');
    const std::string exact(255, 'b');
    // A line longer than 255 bytes is split: 300 'a's and a line feed give 255 bytes, then 45
    // bytes plus the line feed. Exactly 255 bytes leaves the line feed as its own piece.
    const std::pair<std::string, pieces> cases[] = {
        {"", {}},
        {"1,5 a\n2\n", {"1,5 a\n", "2\n"}},
        {"last line without end", {"last line without end"}},
        // Carriage returns are dropped wherever they are.
        {"1,5\r\n\r2\r3\r\n", {"1,5\n", "23\n"}},
        // Ctrl-Z ends the script; the front of its own line is still played.
        {"1\n2,5 r\x1a"
         "3\n4\n",
         {"1\n", "2,5 r"}},
        {"\x1a"
         "1\n",
         {}},
        // A zero byte stays in the piece; the line scanner ends the line there.
        {std::string("1\0"
                     "2\n3\n",
                     6),
         {std::string("1\0"
                      "2\n",
                      4),
          "3\n"}},
        {long_line + "\n", {std::string(255, 'a'), std::string(45, 'a') + "\n"}},
        {exact + "\n", {exact, "\n"}},
        // Dropped carriage returns do not count towards the 255 bytes.
        {std::string(254, 'c') + "\r\rcc\n", {std::string(255, 'c'), "c\n"}},
    };
    for (const auto& [content, expected] : cases) {
        EXPECT_EQ(expected, pieces_of(content)) << "script of " << content.size() << " bytes";
    }
}

TEST(OpenScript, FailsForWhatCannotBeReadAsAFile) {
    script_file script;
    EXPECT_FALSE(open_script(script, "/nonexistent/script.txt"));
    EXPECT_FALSE(open_script(script, "/tmp"));
    ScriptFile empty("");
    ASSERT_TRUE(open_script(script, empty.path().c_str()));
    char piece[piece_capacity];
    EXPECT_EQ(0u, read_piece(script, piece));
    std::fclose(script.file);
}

}  // namespace

namespace {

// A stream that gives its text and then fails, as a disk that goes bad part-way does.
ssize_t read_then_fail(void* cookie, char* buffer, std::size_t size) {
    // The cookie is the text not yet read. Each call hands out as much as fits, and once the text
    // is used up the call fails with EIO.
    std::string& left = *static_cast<std::string*>(cookie);
    if (left.empty()) {
        errno = EIO;
        return -1;
    }
    std::size_t count = std::min(size, left.size());
    left.copy(buffer, count);
    left.erase(0, count);
    return static_cast<ssize_t>(count);
}

TEST(ReadPiece, AReadThatFailsEndsTheScriptAndIsKept) {
    std::string left = "1,5 a\n2";
    cookie_io_functions_t io{read_then_fail, nullptr, nullptr, nullptr};
    script_file script;
    // fopencookie builds a stdio stream over read_then_fail, so read_piece meets a real read
    // failure after the text.
    script.file = fopencookie(&left, "r", io);
    ASSERT_NE(nullptr, script.file);
    char piece[piece_capacity];
    EXPECT_EQ(6u, read_piece(script, piece));
    EXPECT_EQ(0, script.read_error);
    // The "2" read before the failure is still returned, and the error is recorded only at this
    // point.
    EXPECT_EQ(1u, read_piece(script, piece)) << "what came before the failure is played";
    EXPECT_EQ(EIO, script.read_error);
    EXPECT_EQ(0u, read_piece(script, piece));
    std::fclose(script.file);

    ScriptFile whole("1\n");
    script_file ended;
    ASSERT_TRUE(open_script(ended, whole.path().c_str()));
    while (read_piece(ended, piece) > 0) {
    }
    EXPECT_EQ(0, ended.read_error) << "the end of a file is no failure";
    std::fclose(ended.file);
}

}  // namespace
