// The line that COMPLAY_LINE chooses, as the device's terminal has it during the run: the speed,
// the stop bits and the flow control (a pseudo-terminal shows 8 data bits and no parity whatever
// it is told; the emulated machine's suite shows those on real drivers).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace {

// The device log's "line" entries: each line its terminal had when the device looked, from the
// one it made (38400 8N1) on.
std::vector<std::string> lines_set(const std::string& log) {
    std::vector<std::string> lines;
    for (const log_entry& entry : log_entries(log, "line")) {
        lines.push_back(entry.what);
    }
    return lines;
}

TEST(Line, TheChosenLineIsTheOneThePortHas) {
    struct accepted_case {
        std::string setting;
        std::string device_sees;
    };
    std::vector<accepted_case> cases = {
        {"", "19200 8N1"},
        {"115200", "115200 8N1"},
        {"9600 8N2", "9600 8N2"},
        {"57600,8N1,rtscts", "57600 8N1 rtscts"},
        {"1200 8N1 none", "1200 8N1"},
    };
    if (!program.wine) {
        // Wine speaks the standard speeds only, and reads a terminal's framing back as it is:
        // a pseudo-terminal's 8N stands in the way of the other framings there.
        std::vector<accepted_case> native = {
            {"9600 7E1", "9600 8N1"},
            {"9600 8O2", "9600 8N2"},
            {"2400, 7M1", "2400 8N1"},
            {"4800 6S2", "4800 8N2"},
            {"250000", "250000 8N1"},
            {"31250 8N2 rtscts", "31250 8N2 rtscts"},
            {"1000000", "1000000 8N1"},
            {"600 5N1 xonxoff", "600 8N1 xonxoff"},
            {" 4000000 ,, none ", "4000000 8N1"},
        };
        cases.insert(cases.end(), native.begin(), native.end());
    }
    for (const accepted_case& c : cases) {
        SCOPED_TRACE("COMPLAY_LINE=" + c.setting);
        scoped_environment line("COMPLAY_LINE", c.setting.c_str());
        virtual_device device;
        // The pause holds the line while the device, woken by the command, looks at it.
        process_result run = play({script_file("one.txt", "1,300 a\n")});
        EXPECT_EQ(0, run.status);
        EXPECT_TRUE(shows(reply("1") + "sleep 300.  a\r\n", run.output));
        EXPECT_TRUE(device.got("1\r"));
        // The device notes the line at its own pace: the terminal as it made it (38400 8N1,
        // which no case asks for) may come before complay's line or not at all.
        const std::vector<std::string> seen = lines_set(device.log());
        EXPECT_NE(std::find(seen.begin(), seen.end(), c.device_sees), seen.end()) << device.log();
    }
}

TEST(Line, ALineThatIsNotOneIsRefusedBeforeThePortIsTouched) {
    for (const char* setting :
         {"fast", "9600 19200", "9N1", "0", "rtscts xonxoff", "7E1 9600", "115200 baud"}) {
        SCOPED_TRACE(setting);
        scoped_environment line("COMPLAY_LINE", setting);
        virtual_device device;
        process_result run = play({script_file("one.txt", "1\n")});
        EXPECT_EQ(2, run.status);
        EXPECT_EQ(std::string("COMPLAY_LINE must be a speed from 50 to 4000000, a framing such as "
                              "8N1 or 7E1, and rtscts, xonxoff or none, in that order; not ") +
                      setting + "\r\n",
                  run.output);
        EXPECT_TRUE(device.got(""));
        // Only the terminal as the device made it, if the device has noted it yet.
        for (const std::string& seen : lines_set(device.log())) {
            EXPECT_EQ(0u, seen.find("38400 8N1")) << "the port was set up: " << device.log();
        }
    }
}

TEST(Line, TheDeviceAnswersAtTheChosenLinesPace) {
    // 72 bytes of 11 bits (8N2) at 2400 baud: the last is complete 330 ms after the command's
    // carriage return at the earliest, however late the device is woken. The pause holds the
    // line for the whole answer.
    const std::string answer = std::string(70, 'p');
    virtual_device device("com1", {"--replies", script_file("long.txt", "7 => " + answer + "\n")});
    scoped_environment line("COMPLAY_LINE", "2400 8N2");
    process_result run = play({script_file("seven.txt", "7,1000 then\n")});
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(shows(said(answer + "\r\r\n") + "sleep 1000.  then\r\n", run.output));
    const std::string log = device.log();
    EXPECT_GE(first_log_entry(log, "answer").last - first_log_entry(log, "command").last, 0.329)
        << "the answer went faster than a 2400-baud 8N2 line: " << log;
}

}  // namespace
