// The built complay against the virtual device: transcripts byte for byte, the bytes the device
// received, statuses and messages.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace {

// The tests' own yardstick: what it lets pass and what it catches.
TEST(Transcripts, DeviceBytesMayComeLaterButNeverEarlierReorderedOrChanged) {
    const std::string expected = reply("1") + "sleep 20.  a\r\n" + reply("2") + ";b\r\n";
    struct shown_case {
        std::string shown;
        bool passes;
    };
    const shown_case cases[] = {
        {"1 OK\r\r\nsleep 20.  a\r\n2 OK\r\r\n;b\r\n", true},
        // Split between two looks at the port, or later by a line or two.
        {"1 OKsleep 20.  a\r\n\r\r\n2 OK\r\r\n;b\r\n", true},
        {"sleep 20.  a\r\n1 OK\r\r\n;b\r\n2 OK\r\r\n", true},
        {"sleep 20.  a\r\n;b\r\n1 OK\r\r\n2 OK", true},
        // What came after the last look is never shown.
        {"1 OK\r\r\nsleep 20.  a\r\n;b\r\n", true},
        // Earlier than its command, reordered, changed, a line missing or extra.
        {"1 OK\r\r\n2 OK\r\r\nsleep 20.  a\r\n;b\r\n", false},
        {"2 OK\r\r\nsleep 20.  a\r\n1 OK\r\r\n;b\r\n", false},
        {"1 OK\r\nsleep 20.  a\r\n2 OK\r\r\n;b\r\n", false},
        {"1 OK\r\r\n2 OK\r\r\n;b\r\n", false},
        {"1 OK\r\r\nsleep 20.  a\r\n2 OK\r\r\n;b\r\n\r\n", false},
        {"1 OK\r\r\n1 OK\r\r\nsleep 20.  a\r\n2 OK\r\r\n;b\r\n", false},
    };
    for (const shown_case& c : cases) {
        EXPECT_EQ(c.passes, static_cast<bool>(shows(expected, c.shown)))
            << ::testing::PrintToString(c.shown);
    }
}

TEST(EndToEnd, PlaysTheDemoScript) {
    virtual_device device("com1", {"--replies", SOURCE_DIR "/examples/demo-replies.txt"});
    process_result run = play({SOURCE_DIR "/examples/demo.txt"});
    EXPECT_EQ(0, run.status);
    // The identity takes 35 ms on the line: complay shows what has come of it 10 ms after the
    // command and the rest after the announcement.
    const std::string identity =
        "1ID MC-200 two-axis motion controller, firmware 4.12, serial 00731\r\r\n";
    EXPECT_TRUE(shows(said(identity) + "sleep 100.  who is there?\r\n" +                 //
                          reply("1RS") + "sleep 200.  reset axis 1\r\n" +                //
                          reply("2RS") + "sleep 200.  reset axis 2\r\n" +                //
                          reply("1OR") + "sleep 500.  home axis 1\r\n" +                 //
                          reply("1PA12.5") + "sleep 300.  move axis 1 to 12.5 mm\r\n" +  //
                          said("1TP12.500\r\r\n") + "sleep 50.  where is axis 1?\r\n" +  //
                          reply("2PA-3.0") + "sleep 300.  move axis 2 to -3 mm\r\n" +    //
                          said("2TP-3.000\r\r\n") + "sleep 50.  where is axis 2?\r\n" +  //
                          reply("1MF") + ";motors off, no pause\r\n" + reply("2MF") + ";\r\n",
                      run.output));
    EXPECT_TRUE(device.got("1ID\r1RS\r2RS\r1OR\r1PA12.5\r1TP\r2PA-3.0\r2TP\r1MF\r2MF\r"));
    EXPECT_GE(run.seconds, 1.75);  // the pauses alone take 1.75 s
}

TEST(EndToEnd, RepliesArriveAtTheLinesSpeedUnlessTheDeviceIsInstant) {
    // 72 bytes, 37.5 ms at 19200 baud.
    const std::string long_reply = std::string(35, 'a') + std::string(35, 'b');
    const std::string table = script_file("long.txt", "7 => " + long_reply + "\n");
    const std::string script = script_file("seven.txt", "7,80 then\n");
    const std::string expected = said(long_reply + "\r\r\n") + "sleep 80.  then\r\n";
    for (bool instant : {false, true}) {
        SCOPED_TRACE(instant ? "instant" : "paced");
        std::vector<std::string> options = {"--replies", table};
        if (instant) {
            options.push_back("--instant");
        }
        virtual_device device("com1", options);
        process_result run = play({script});
        EXPECT_EQ(0, run.status);
        EXPECT_TRUE(shows(expected, run.output));
        // The device's log: "command FIRST CR ..." with when the command's carriage return came,
        // and "answer FIRST LAST ..." with when the answer's first and last bytes went out.
        const std::string log = device.log();
        double command_end = first_log_entry(log, "command").last;
        log_entry answer = first_log_entry(log, "answer");
        double first = answer.first;
        double last = answer.last;
        if (instant) {
            EXPECT_LT(last - first, 0.036) << "an instant device took the line's time";
        } else {
            // 72 bytes of 10 bits at 19200 baud: the last is complete 37.5 ms after the answer
            // starts, however late the device is woken.
            EXPECT_GE(last - command_end, 0.0374)
                << "the reply went faster than the line carries it";
        }
    }
}

TEST(EndToEnd, TheCommandLineChoosesThePortOrEndsWithItsStatus) {
    const std::string script = script_file("one.txt", "42,1 go\n");
    const std::string played = reply("42") + "sleep 1.  go\r\n";
    const std::string usage = "usage:" + program.usage_name + " [-cN] filename\r\n";
    struct command_line_case {
        std::vector<std::string> arguments;
        int status;
        std::string output;
        std::string port;  // where the script went, if anywhere
    };
    const command_line_case cases[] = {
        {{}, 2, usage, ""},
        {{"-c5"}, 2, usage, ""},
        {{script}, 0, played, "com1"},
        {{"-c5", script}, 0, played, "com5"},
        {{"-c12", script}, 0, played, "com1"},
        {{"-c5", script, "extra"}, 0, played, "com5"},
        {{"-c", script}, 1, "error at initialize com-48\r\n", ""},
        {{"-c\xb9", script}, 1, "error at initialize com-119\r\n", ""},
        {{"-c0", script}, 1, "error at initialize com0\r\n", ""},
        {{"-C5", script}, 3, "Error at open file -C5\r\n", ""},
        {{"-x", script}, 3, "Error at open file -x\r\n", ""},
        {{scratch + "/missing.txt"}, 3, "Error at open file " + scratch + "/missing.txt\r\n", ""},
        {{"-c5", scratch}, 3, "Error at open file " + scratch + "\r\n", ""},
    };
    for (const command_line_case& c : cases) {
        SCOPED_TRACE("arguments: " + ::testing::PrintToString(c.arguments));
        // Ports of its own: a late reply to an earlier case cannot show in this one.
        virtual_device com1("com1");
        virtual_device com5("com5");
        process_result run = play(c.arguments);
        EXPECT_EQ(c.status, run.status);
        EXPECT_TRUE(shows(c.output, run.output));
        EXPECT_TRUE(com1.got(c.port == "com1" ? "42\r" : ""));
        EXPECT_TRUE(com5.got(c.port == "com5" ? "42\r" : ""));
    }
}

TEST(EndToEnd, APortThatCannotOpenEndsWithStatus1) {
    // Natively com9 is assigned to a device that is not there. Wine gives the machine's own serial
    // devices the first unmapped numbers (com6 and on), so com9 stays unmapped there.
    if (!program.wine) {
        ASSERT_EQ(0, symlink("/nonexistent/ttyUSB9", (ports + "/com9").c_str()));
    }
    process_result run = play({"-c9", scratch + "/missing.txt"});
    if (program.every_port_mapped) {
        // Wine opens a COM port that is mapped to a device that is not there; the run goes on to
        // the script, which is missing too.
        EXPECT_EQ(3, run.status);
        EXPECT_EQ("Error at open file " + scratch + "/missing.txt\r\n", run.output);
    } else {
        EXPECT_EQ(1, run.status);
        EXPECT_EQ("error at initialize com9\r\n", run.output);
    }
    unlink((ports + "/com9").c_str());
}

TEST(EndToEnd, ScriptsFollowTheTextRules) {
    const std::string long_line = "1" + std::string(299, 'x');
    const std::string exact = "2" + std::string(254, 'y');
    struct text_case {
        std::string name;
        std::string content;
        std::string sent;
        std::string output;
    };
    const text_case cases[] = {
        {"empty", "", "", ""},
        {"long line", long_line + "\n", long_line.substr(0, 255) + "\r\r",
         reply(long_line.substr(0, 255)) + "\r\n" + reply("") + "\r\n"},
        {"exactly 255", exact + "\n", exact + "\r\r", reply(exact) + "\r\n" + reply("") + "\r\n"},
        {"windows line ends", "1,2 a\r\n3;b\r\n", "1\r3\r",
         reply("1") + "sleep 2.  a\r\n" + reply("3") + ";b\r\n"},
        {"ctrl-z",
         "1,2 a\n2;b\x1a"
         "3\n4\n",
         "1\r2\r", reply("1") + "sleep 2.  a\r\n" + reply("2") + ";b\r\n"},
        {"zero byte",
         std::string("4\0"
                     "5;r\n6\n",
                     8),
         "4\r6\r", reply("4") + "\r\n" + reply("6") + "\r\n"},
        {"no line end", "7,1 end", "7\r", reply("7") + "sleep 1.  end\r\n"},
        {"high bytes",
         "\xe9t\xe9 8\xb0;\xb0"
         "C\n",
         "8\xb0\r",
         reply("8\xb0") + ";\xb0"
                          "C\r\n"},
    };
    for (const text_case& c : cases) {
        SCOPED_TRACE(c.name);
        virtual_device device("com1", {"--instant"});
        process_result run = play({script_file("text.txt", c.content)});
        EXPECT_EQ(0, run.status);
        EXPECT_TRUE(shows(c.output, run.output));
        EXPECT_TRUE(device.got(c.sent));
    }
}

TEST(EndToEnd, EveryByteTheDeviceSendsIsShownUnchanged) {
    std::string table = "5 => ";
    std::string all_bytes;
    for (int byte = 0; byte < 256; ++byte) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        table += escaped;
        all_bytes += static_cast<char>(byte);
    }
    virtual_device device("com1",
                          {"--instant", "--replies", script_file("all-bytes.txt", table + "\n")});
    process_result run = play({script_file("five.txt", "5,20 all\n6;more\n")});
    EXPECT_EQ(0, run.status);
    std::string shown = all_bytes.substr(0, 10) + "\r" + all_bytes.substr(10) + "\r\r\n";
    EXPECT_TRUE(shows(said(shown) + "sleep 20.  all\r\n" + reply("6") + ";more\r\n", run.output));
}

// When each command's carriage return reached the device, from its log's "command" lines.
std::vector<double> command_times(const std::string& log) {
    std::vector<double> times;
    for (const log_entry& command : log_entries(log, "command")) {
        times.push_back(command.last);
    }
    return times;
}

TEST(EndToEnd, PausesLastAtLeastWhatTheyAsk) {
    // A run can only be longer than its pauses, whatever the machine does, so the run's time
    // bounds them from below. From above they are timed at the device, from one command to the
    // next, so that starting the program (seconds under Wine on a busy machine) does not count.
    virtual_device device;
    process_result paused = play({script_file("pause.txt", "1,300\n2\n")});
    EXPECT_EQ(0, paused.status);
    EXPECT_GE(paused.seconds, 0.32) << "300 ms and the 10 ms after each command";
    ASSERT_TRUE(device.got("1\r2\r"));
    std::vector<double> times = command_times(device.log());
    ASSERT_EQ(2u, times.size()) << device.log();
    EXPECT_LT(times[1] - times[0], 1.0);
    device.settle();
    // A pause of 0 is announced but not waited for.
    process_result unpaused = play({script_file("zero.txt", "1,0\n2,0\n3,0\n4,0\n5,0\n")});
    EXPECT_EQ(0, unpaused.status);
    EXPECT_TRUE(shows(reply("1") + "sleep 0. \r\n" + reply("2") + "sleep 0. \r\n" + reply("3") +
                          "sleep 0. \r\n" + reply("4") + "sleep 0. \r\n" + reply("5") +
                          "sleep 0. \r\n",
                      unpaused.output));
    EXPECT_GE(unpaused.seconds, 0.05) << "each command is followed by 10 ms";
    ASSERT_TRUE(device.got("1\r2\r1\r2\r3\r4\r5\r"));
    times = command_times(device.log());
    ASSERT_EQ(7u, times.size()) << device.log();
    for (std::size_t i = 3; i < times.size(); ++i) {
        EXPECT_LT(times[i] - times[i - 1], 0.3) << "a pause of 0 was waited for";
    }
}

TEST(EndToEnd, LateRepliesAppearAfterTheRemark) {
    // Each answer comes 200 ms after its command: after the line's remark, and at the next look
    // at the port.
    virtual_device device("com1", {"--delay", "200"});
    process_result run = play({script_file("late.txt", "1,400 wait\n2;no wait\n3,300\n")});
    EXPECT_EQ(0, run.status);
    EXPECT_TRUE(shows("sleep 400.  wait\r\n" + reply("1") + ";no wait\r\n" + "sleep 300. \r\n" +
                          reply("2") + reply("3"),
                      run.output));
}

TEST(EndToEnd, TheDeviceDisappearingMidRunEndsWithStatus4) {
    scoped_environment no_waiting("COMPLAY_PORT_WAIT", "0");
    virtual_device device("com1", {"--vanish-after", "2"});
    // The second line's pause gives the device time to go before the third command is written.
    process_result run = play({script_file("vanish.txt", "1,20 a\n2,300 b\n3,20 c\n4 d\n")}, 20);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(4, run.status);
    EXPECT_TRUE(shows(reply("1") + "sleep 20.  a\r\n" + "sleep 300.  b\r\n" +
                          "sleep 20.  c\r\n\r\nerror at write com1\r\n",
                      run.output));
    EXPECT_TRUE(device.got("1\r2\r"));
}

TEST(EndToEnd, APortInUseIsRefusedWithoutDisturbingItsSession) {
    if (program.wine) {
        GTEST_SKIP() << "Wine does not refuse a second open of a serial port";
    }
    virtual_device device;
    child_process first(complay({script_file("hold.txt", "1,1500 holding\n2\n")}));
    ASSERT_TRUE(device.wait_received("1\r", 10));
    process_result second = play({script_file("second.txt", "9\n")});
    EXPECT_EQ(1, second.status);
    EXPECT_EQ("error at initialize com1\r\n", second.output);
    process_result held = first.finish();
    EXPECT_EQ(0, held.status);
    EXPECT_TRUE(shows(reply("1") + "sleep 1500.  holding\r\n" + reply("2") + "\r\n", held.output));
    EXPECT_TRUE(device.got("1\r2\r"));
}

TEST(EndToEnd, OutputIsImmediateOnATerminalAndBufferedInAPipe) {
    virtual_device device;
    const std::string script = script_file("slow.txt", "1,1000 waiting\n");
    const std::string announced = reply("1") + "sleep 1000.  waiting\r\n";

    child_process piped(complay({script}));
    EXPECT_EQ("", piped.read_for(600)) << "a pipe gets the transcript only at the end";
    process_result end = piped.finish();
    EXPECT_TRUE(shows(announced, end.output));
    device.settle();

    console_terminal terminal;
    child_process shown(complay({script}), terminal.program_side);
    EXPECT_TRUE(terminal.read_until("waiting", 20)) << "seen: " << terminal.seen;
    double seen_at = monotonic_seconds();
    EXPECT_EQ(0, shown.finish().status);
    EXPECT_GT(monotonic_seconds() - seen_at, 0.5) << "the remark was shown only after the pause";
}

}  // namespace
