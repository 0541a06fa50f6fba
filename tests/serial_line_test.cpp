#include "link/serial_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SerialLine, ReadsASpeedAFramingAndAFlowControlInThatOrder) {
    struct accepted_case {
        const char* text;
        std::string line;  // as describe_line tells it
    };
    const accepted_case cases[] = {
        {nullptr, "19200 8N1"},
        {"", "19200 8N1"},
        {" , ", "19200 8N1"},
        {"115200", "115200 8N1"},
        {"9600 7E1", "9600 7E1"},
        {"115200,8N1,rtscts", "115200 8N1 rtscts"},
        {"  250000 ,, 8n2\txonxoff ", "250000 8N2 xonxoff"},
        {"31250", "31250 8N1"},
        {"50", "50 8N1"},
        {"4000000", "4000000 8N1"},
        {"5O1", "19200 5O1"},
        {"6M2", "19200 6M2"},
        {"7S1", "19200 7S1"},
        {"8O2 none", "19200 8O2 none"},
        {"RTSCTS", "19200 8N1 rtscts"},
        {"1200 none", "1200 8N1 none"},
    };
    for (const accepted_case& c : cases) {
        serial_line line;
        EXPECT_TRUE(read_serial_line(c.text, line)) << (c.text ? c.text : "unset");
        EXPECT_EQ(c.line, describe_line(line)) << (c.text ? c.text : "unset");
    }
}

TEST(SerialLine, RefusesWhatIsNotSuchALine) {
    const char* const refused[] = {
        "fast",            // an unknown word
        "9600 19200",      // a second speed
        "9N1",             // 9 data bits
        "4N1",             // 4 data bits
        "8X1",             // no such parity
        "8N3",             // 3 stop bits
        "8N1.5",           //
        "0",               // speed 0
        "49",              // below the slowest
        "4000001",         // above the fastest
        "99999999999999",  // far above it
        "-9600",           //
        "9600baud",        //
        "rtscts xonxoff",  // two flow controls
        "7E1 9600",        // a framing before the speed
        "none 8N1",        // a flow control before the framing
        "8N1 8N1",         // a second framing
        "9600;8N1",        // another separator
    };
    for (const char* text : refused) {
        serial_line line;
        line.speed = 1234;
        EXPECT_FALSE(read_serial_line(text, line)) << text;
        EXPECT_EQ(1234, line.speed) << "a refused line changed the line: " << text;
    }
}

TEST(SerialLine, ACharacterTakesItsStartDataParityAndStopBits) {
    struct timing_case {
        const char* text;
        long long ns;
    };
    const timing_case cases[] = {
        {"19200 8N1", 520833},   // 10 bits
        {"9600 7E1", 1041666},   // 10 bits: start, 7 data, parity, stop
        {"9600 7N1", 937500},    // 9 bits
        {"9600 8O2", 1250000},   // 12 bits
        {"1000000 8N1", 10000},  //
        {"115200 5N1", 60763},   // 7 bits
    };
    for (const timing_case& c : cases) {
        serial_line line;
        ASSERT_TRUE(read_serial_line(c.text, line));
        EXPECT_EQ(c.ns, character_ns(line)) << c.text;
    }
}

}  // namespace
