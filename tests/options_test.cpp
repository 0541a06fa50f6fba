/*
 * Tests parse_options, which turns the device program's arguments into options, a help flag and an
 * error text that is empty on success. One test sets every option and checks each field, then
 * checks the defaults for an empty list. Another checks both help spellings and that help after --
 * belongs to the program. The last checks the exact error text for unknown options, missing or
 * empty values, malformed or out-of-range numbers, dependent options given alone and port names
 * that complay would not open.
 */
#include "device/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DeviceOptions, ReadsEveryOption) {
    // 1099511627776 is the largest flood size the error text below allows, and --flood-once sets
    // both flood_bytes and flood_once. Everything after -- becomes the program, with its own
    // options kept as given.
    parsed_options parsed = parse_options({"--ports",
                                           "/tmp/p",
                                           "--name",
                                           "com12",
                                           "--replies",
                                           "r.txt",
                                           "--delay",
                                           "3600000",
                                           "--instant",
                                           "--flood-once",
                                           "1099511627776",
                                           "--silent",
                                           "--vanish-after",
                                           "1",
                                           "--replug-after",
                                           "250",
                                           "--vanish-delay",
                                           "40",
                                           "--second-reader",
                                           "--no-xon-xoff",
                                           "--log",
                                           "-",
                                           "--capture",
                                           "c.bin",
                                           "--",
                                           "complay",
                                           "-c2",
                                           "s.txt"});
    ASSERT_EQ("", parsed.error);
    const device_options& o = parsed.options;
    EXPECT_EQ("/tmp/p", o.ports);
    EXPECT_EQ("com12", o.name);
    EXPECT_EQ("r.txt", o.replies_file);
    EXPECT_EQ(3600000, o.delay_ms);
    EXPECT_TRUE(o.instant);
    EXPECT_EQ(1099511627776LL, o.flood_bytes);
    EXPECT_TRUE(o.flood_once);
    EXPECT_TRUE(o.silent);
    EXPECT_EQ(1, o.vanish_after);
    EXPECT_EQ(250, o.replug_after_ms);
    EXPECT_EQ(40, o.vanish_delay_ms);
    EXPECT_TRUE(o.second_reader);
    EXPECT_TRUE(o.no_xon_xoff);
    EXPECT_EQ("-", o.log_file);
    EXPECT_EQ("c.bin", o.capture_file);
    EXPECT_EQ(std::vector<std::string>({"complay", "-c2", "s.txt"}), o.program);

    // With no arguments, the name is com1, flood_bytes is -1 and vanish_after is 0. Neither of
    // those two values can be given, since --flood starts at 0 and --vanish-after at 1.
    parsed_options plain = parse_options({});
    ASSERT_EQ("", plain.error);
    EXPECT_EQ("", plain.options.ports);
    EXPECT_EQ("com1", plain.options.name);
    EXPECT_FALSE(plain.options.instant);
    EXPECT_EQ(-1, plain.options.flood_bytes);
    EXPECT_EQ(0, plain.options.vanish_after);
}

TEST(DeviceOptions, HelpIsAskedForWithEitherSpelling) {
    EXPECT_TRUE(parse_options({"--help"}).help);
    EXPECT_TRUE(parse_options({"--delay", "5", "-h"}).help);
    // After --, "--help" is an argument for the program and does not ask for the device's help. -h
    // counts even after other options.
    EXPECT_FALSE(parse_options({"--", "prog", "--help"}).help);
}

TEST(DeviceOptions, ABadCommandLineIsNamedInTheError) {
    struct error_case {
        std::vector<std::string> arguments;
        std::string error;
    };
    // Each prefix states the option's range, and each case appends the rejected value as it was
    // typed.
    const std::string delay = "--delay needs a number from 0 to 3600000, not ";
    const std::string flood = "--flood needs a number from 0 to 1099511627776, not ";
    const std::string vanish = "--vanish-after needs a number from 1 to 1000000000, not ";
    const std::string name =
        "--name needs a port name that complay opens, com1 to com9999 without a leading zero, not ";
    // Numbers are refused when too large (even past 64 bits), negative, followed by a unit or led
    // by a space. --replug-after and --vanish-delay are refused without --vanish-after. A newline
    // in a name is shown as \x0a, so the message stays on one line.
    const error_case cases[] = {
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"-x"}, "unknown option -x"},
        {{"--replies"}, "--replies needs a value"},
        {{"--ports", ""}, "--ports needs a value"},
        {{"--delay", "3000000000"}, delay + "3000000000"},
        {{"--delay", "99999999999999999999"}, delay + "99999999999999999999"},
        {{"--delay", "-5"}, delay + "-5"},
        {{"--delay", "12ms"}, delay + "12ms"},
        {{"--delay", " 5"}, delay + " 5"},
        {{"--flood", "99999999999999"}, flood + "99999999999999"},
        {{"--flood", "lots"}, flood + "lots"},
        {{"--vanish-after", "0"}, vanish + "0"},
        {{"--replug-after", "100"}, "--replug-after needs --vanish-after"},
        {{"--vanish-delay", "100"}, "--vanish-delay needs --vanish-after"},
        {{"--vanish-after", "1", "--replug-after", "3600001"},
         "--replug-after needs a number from 0 to 3600000, not 3600001"},
        {{"--name", "COM1"}, name + "COM1"},
        {{"--name", "com0"}, name + "com0"},
        {{"--name", "com01"}, name + "com01"},
        {{"--name", "foo"}, name + "foo"},
        {{"--name", "com1\n"}, name + "com1\\x0a"},
        {{"--name", "../com1"}, name + "../com1"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(c.error, parse_options(c.arguments).error);
    }
}

}  // namespace
