// complay and a port that goes away in the middle of a script: the virtual device vanishes at a
// command, at once or a while later, and is published again under the same name some time after.
// The rules are the same table that the player's tests run on the stand-in.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/end_to_end.h"
#include "tests/port_life_rules.h"

namespace {

std::vector<std::string> device_options(const port_life_rule& rule) {
    std::vector<std::string> options;
    if (rule.vanish_after > 0) {
        options.insert(options.end(), {"--vanish-after", std::to_string(rule.vanish_after),
                                       "--vanish-delay", std::to_string(rule.vanish_delay_ms)});
    }
    if (rule.back_after_ms >= 0) {
        options.insert(options.end(), {"--replug-after", std::to_string(rule.back_after_ms)});
    }
    if (rule.second_reader) {
        options.push_back("--second-reader");
    }
    return options;
}

TEST(Reconnect, FollowsThePortLifeRules) {
    for (const port_life_rule& rule : port_life_rules()) {
        if (!rule.lost_at_writes.empty()) {
            continue;  // a loss in the middle of a command: only the stand-in can make one
        }
        SCOPED_TRACE(rule.name);
        unsetenv("COMPLAY_PORT_WAIT");
        if (rule.port_wait != nullptr) {
            setenv("COMPLAY_PORT_WAIT", rule.port_wait, 1);
        }
        virtual_device device("com1", device_options(rule));
        process_result run = play({script_file("rule.txt", rule.script)}, 60);
        unsetenv("COMPLAY_PORT_WAIT");
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(rule.status, run.status);
        EXPECT_TRUE(device.got(rule.received)) << device.log();
        EXPECT_TRUE(follows(rule, run.output, !program.wine)) << device.log();
    }
}

}  // namespace

namespace {

TEST(Reconnect, AStopEndsTheWaitForALostPortAtOnce) {
    virtual_device device("com1", {"--vanish-after", "1"});
    child_process run(complay({script_file("lost.txt", "1,50 a\n2\n")}));
    ASSERT_TRUE(device.wait_received("1\r", 20));
    usleep(500000);  // well into the wait for the port, which never comes back
    double asked = monotonic_seconds();
    kill(run.pid, SIGINT);
    process_result ended = run.finish(20);
    EXPECT_LT(monotonic_seconds() - asked, 2.0);
    // Under Wine a Ctrl-C ends the Windows program with STATUS_CONTROL_C_EXIT, of which the
    // process status keeps the low byte.
    EXPECT_EQ(program.wine ? 0x3a : 128 + SIGINT, ended.status);
    EXPECT_NE(std::string::npos, ended.output.find("port com1 lost")) << ended.output;
    EXPECT_TRUE(device.got("1\r"));
}

}  // namespace
