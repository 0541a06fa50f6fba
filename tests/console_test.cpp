/*
 * Checks the console's output rules against a fake system: each line feed goes out as a carriage
 * return and a line feed, a console device gets each piece as its own write, and otherwise bytes
 * gather in a 512-byte buffer that is written out before a piece that would overflow it.
 */
#include "player/console.h"

#include <gtest/gtest.h>

#include "tests/fake_system.h"

namespace {

class Console : public ::testing::Test {
protected:
    // The fake is reset and told its kind of standard output before console_open, so the console
    // opens onto that kind.
    void open(bool console_device) {
        fake.reset();
        fake.stdout_is_console = console_device;
        console_open();
    }
    // Flushes after each test, so what one test left buffered is written before the next one
    // opens.
    void TearDown() override { console_flush(); }
};

TEST_F(Console, WritesEveryLineFeedAsCarriageReturnAndLineFeed) {
    open(false);
    console_write(std::string("a\nb\r\n\n"));
    console_flush();
    // A carriage return already there is kept and still gains another before the line feed: "\r\n"
    // becomes "\r\r\n".
    EXPECT_EQ("a\r\nb\r\r\n\r\n", fake.stdout_text());
}

TEST_F(Console, OnACharacterDeviceEveryPieceGoesOutAtOnce) {
    open(true);
    console_write(std::string("sleep 5. "));
    ASSERT_EQ(1u, fake.stdout_writes.size());
    EXPECT_EQ("sleep 5. ", fake.stdout_writes[0]);
    console_write(std::string("\n"));
    ASSERT_EQ(2u, fake.stdout_writes.size());
    EXPECT_EQ("\r\n", fake.stdout_writes[1]);
}

TEST_F(Console, OtherwiseCollects512BytesAndWritesWhenTheNextPieceDoesNotFit) {
    open(false);
    const std::string first(500, 'x');
    console_write(first);
    console_write(std::string("12345\n"));  // 7 bytes: 507 still fits
    EXPECT_TRUE(fake.stdout_writes.empty());
    console_write(std::string("abcdef"));  // 513 would not
    ASSERT_EQ(1u, fake.stdout_writes.size());
    EXPECT_EQ(first + "12345\r\n", fake.stdout_writes[0]);
    console_flush();
    ASSERT_EQ(2u, fake.stdout_writes.size());
    EXPECT_EQ("abcdef", fake.stdout_writes[1]);
}

TEST_F(Console, APieceThatFillsTheBufferExactlyIsNotSplit) {
    open(false);
    console_write(std::string(510, 'y'));
    console_write(std::string("z\n"));     // 3 bytes: 513 would not fit
    console_write(std::string(509, 'w'));  // 3 + 509 = 512 fits
    ASSERT_EQ(1u, fake.stdout_writes.size());
    console_flush();
    ASSERT_EQ(2u, fake.stdout_writes.size());
    EXPECT_EQ(std::string(510, 'y'), fake.stdout_writes[0]);
    EXPECT_EQ("z\r\n" + std::string(509, 'w'), fake.stdout_writes[1]);
}

TEST_F(Console, APieceLargerThanTheBufferLosesNothing) {
    open(false);
    std::string big;
    for (int i = 0; i < 700; ++i) {
        // Each odd position is a line feed, so the 700 bytes translate to 1050, more than two
        // buffers' worth.
        big += static_cast<char>(i % 2 ? '\n' : 'a' + i % 26);
    }
    console_write(big);
    console_flush();
    std::string expected;
    for (char c : big) {
        expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(expected, fake.stdout_text());
    // However large the piece, no single write exceeds the 512-byte buffer.
    for (const std::string& piece : fake.stdout_writes) {
        EXPECT_LE(piece.size(), 512u);
    }
}

}  // namespace
