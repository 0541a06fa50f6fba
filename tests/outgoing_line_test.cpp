#include "device/outgoing_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const double byte_time = seconds_per_byte(19200);  // 0.52 ms

TEST(OutgoingLine, AnswersGoOutAtTheLinesSpeedOneAfterAnother) {
    outgoing_line line;
    answer first;
    first.due = 1.0;
    first.bytes = "1TP12.500\r\n";  // 11 bytes: 5.7 ms
    line.schedule(first);
    answer second;
    second.due = 1.002;  // while the first is still going out
    second.bytes = "ok\r\n";
    line.schedule(second);

    EXPECT_EQ("", line.take_due(0.999, byte_time, 100));
    EXPECT_DOUBLE_EQ(1.0 + byte_time, line.next_due(byte_time));
    EXPECT_EQ("", line.take_due(1.0, byte_time, 100)) << "a byte is there once its stop bit is";
    // 2 ms after the start, three bytes are through (at 0.52, 1.04 and 1.56 ms).
    EXPECT_EQ("1TP", line.take_due(1.002, byte_time, 100));
    EXPECT_EQ("12.500\r\n", line.take_due(1.0 + 11 * byte_time, byte_time, 100));
    // The second answer follows the first without a gap.
    EXPECT_EQ("o", line.take_due(1.0 + 12 * byte_time + 1e-9, byte_time, 100));
    EXPECT_EQ("k\r\n", line.take_due(2.0, byte_time, 100));
    EXPECT_LT(line.next_due(byte_time), 0);

    auto finished = line.take_finished();
    ASSERT_EQ(2u, finished.size());
    EXPECT_EQ("1TP12.500\\x0d\\x0a", finished[0].description);
    EXPECT_DOUBLE_EQ(1.0 + 11 * byte_time, finished[0].last_byte);
    EXPECT_EQ("ok\\x0d\\x0a", finished[1].description);
    EXPECT_TRUE(line.take_finished().empty());
}

TEST(OutgoingLine, WithoutPacingEverythingDueIsThereAtOnce) {
    outgoing_line line;
    answer a;
    a.due = 5.0;
    a.bytes = std::string(300, 'x');
    line.schedule(a);
    EXPECT_EQ("", line.take_due(4.9, 0, 1000));
    EXPECT_EQ(std::string(100, 'x'), line.take_due(5.0, 0, 100)) << "at most what was asked";
    EXPECT_EQ(std::string(200, 'x'), line.take_due(5.0, 0, 1000));
}

TEST(OutgoingLine, AFloodIsNumberedLinesMadeAsTheyGo) {
    outgoing_line line;
    answer flood;
    flood.flood_size = 40;
    line.schedule(flood);
    EXPECT_EQ("00000000000000\r\n00000000000001\r\n00000000", line.take_due(0, 0, 1000));
    // A flood far larger than memory is no cost until it is sent.
    answer huge;
    huge.flood_size = 1LL << 40;
    line.schedule(huge);
    EXPECT_EQ("00000000000000\r\n0000", line.take_due(0, 0, 20));
    EXPECT_EQ("0000000001\r\n00000000000002", line.take_due(0, 0, 26));
}

}  // namespace
