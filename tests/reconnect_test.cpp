// complay and a port that goes away in the middle of a script and comes back: the virtual device
// vanishes at a command and is published again under the same name a moment later.

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>

#include "tests/end_to_end.h"

namespace {

// The time a "back" line tells varies from run to run.
std::string without_times(const std::string& output) {
    return std::regex_replace(output, std::regex("back after [0-9.]+ s"), "back after T s");
}

const std::string lost = "port com1 lost: waiting up to 60 s for it to come back\r\n";
const std::string back = "port com1 back after T s\r\n";

TEST(Reconnect, APortThatComesBackIsReopenedAndTheScriptGoesOnWhereItWas) {
    virtual_device device("com1", {"--vanish-after", "3", "--replug-after", "300"});
    process_result run = play({script_file("replug.txt", "1,20 a\n2,20 b\n3,20 c\n4;d\n")}, 60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.status) << "every command was delivered";
    // The device vanished on receiving "3". complay sends it again when the loss showed before
    // the line's first drain was done, as it does when the device goes at once; a device that
    // goes later shows its loss in the pause, and the command is not sent twice.
    std::string received = device.received();
    for (double deadline = monotonic_seconds() + 10;
         received.size() < 4 || received.compare(received.size() - 2, 2, "4\r") != 0;
         received = device.received()) {
        ASSERT_LT(monotonic_seconds(), deadline) << "the last command never came: " << received;
        usleep(5000);
    }
    const bool resent = received == "1\r2\r3\r3\r4\r";
    EXPECT_TRUE(resent || received == "1\r2\r3\r4\r") << received;
    const std::string before = reply("1") + "sleep 20.  a\r\n" + reply("2") + "sleep 20.  b\r\n";
    const std::string expected =
        resent ? before + lost + back + reply("3") + "sleep 20.  c\r\n" + reply("4") + ";d\r\n"
               : before + "sleep 20.  c\r\n" + lost + back + reply("4") + ";d\r\n";
    EXPECT_TRUE(shows(expected, without_times(run.output)));
}

TEST(Reconnect, APortGoneForGoodEndsWithStatus4AfterTheWait) {
    scoped_environment short_wait("COMPLAY_PORT_WAIT", "1");
    virtual_device device("com1", {"--vanish-after", "2"});
    double started = monotonic_seconds();
    process_result run = play({script_file("gone.txt", "1,20 a\n2,20 b\n3;c\n4;d\n")}, 60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_LT(monotonic_seconds() - started, 10.0);
    EXPECT_EQ(4, run.status);
    EXPECT_TRUE(device.got("1\r2\r"));
    const std::string gone =
        "port com1 gone: waited 1 s; playing on without it, and trying it again before each "
        "line\r\n";
    const std::string waited = "port com1 lost: waiting up to 1 s for it to come back\r\n";
    // The loss shows at the second line's first drain, in its pause or at the third line.
    const std::string start = reply("1") + "sleep 20.  a\r\n";
    const std::string end = ";c\r\n;d\r\nerror at write com1\r\n";
    const std::string output = run.output;
    EXPECT_TRUE(shows(start + waited + gone + "sleep 20.  b\r\n" + end, output) ||
                shows(start + "sleep 20.  b\r\n" + waited + gone + end, output))
        << output;
}

}  // namespace
