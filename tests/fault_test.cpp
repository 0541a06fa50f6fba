// complay under faults: devices that stay silent, flood, or vanish; a reader that stops early;
// scripts that are long or are not scripts at all.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/end_to_end.h"

namespace {

TEST(Faults, ASilentDeviceLeavesOnlyThePrintedLines) {
    virtual_device device("com1", {"--silent"});
    process_result run = play({script_file("silent.txt", "1,20 a\n2;b\n3\n")});
    EXPECT_EQ(0, run.status);
    EXPECT_EQ("sleep 20.  a\r\n;b\r\n\r\n", run.output);
    EXPECT_TRUE(device.got("1\r2\r3\r"));
}

// The device's numbered flood lines, "00000000000000\r\n" and on, as a stream of `bytes` bytes.
std::string flood_stream(std::size_t bytes) {
    std::string stream;
    char line[32];
    for (long n = 0; stream.size() < bytes; ++n) {
        std::snprintf(line, sizeof line, "%014ld\r\n", n);
        stream += line;
    }
    stream.resize(bytes);
    return stream;
}

// The device's bytes in a transcript of flood lines: the printed lines taken out (the flood holds
// only digits, CR and LF), and the console's CR LF for LF undone.
std::string device_bytes_in(std::string output, const std::vector<std::string>& printed_lines) {
    for (const std::string& printed : printed_lines) {
        std::size_t at = output.find(printed);
        EXPECT_NE(std::string::npos, at) << printed;
        if (at != std::string::npos) {
            output.erase(at, printed.size());
        }
    }
    std::string unconverted;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (!(output[i] == '\r' && i + 1 < output.size() && output[i + 1] == '\n' && i > 0 &&
              output[i - 1] == '\r')) {
            unconverted += output[i];
        }
    }
    return unconverted;
}

TEST(Faults, AFloodingDeviceLosesNoByteAndReordersNone) {
    const std::size_t flood = 65536;  // more than a terminal buffers, so drains interleave
    virtual_device device("com1", {"--instant", "--flood", std::to_string(flood)});
    process_result run =
        play({script_file("flood.txt", "1,300 first\n2,300 second\n3;third\n")}, 120);
    EXPECT_EQ(0, run.status);

    std::string unconverted = device_bytes_in(
        run.output, {"sleep 300.  first\r\n", "sleep 300.  second\r\n", ";third\r\n"});
    std::string one = flood_stream(flood);
    std::string sent = one + one + one;
    // A drain ends when it finds the queue empty, and how soon a terminal refills its queue is
    // the machine's business: so how much of the flood is shown is not fixed. What is shown must
    // be the device's stream from its start, none missing, none reordered, and more than a
    // terminal's buffer of it, so that drains interleaved with the device's writes.
    const std::size_t terminal_buffer = 4096;
    ASSERT_GT(unconverted.size(), terminal_buffer);
    EXPECT_TRUE(sent.compare(0, unconverted.size(), unconverted) == 0)
        << "the shown bytes differ from the device's at byte "
        << std::mismatch(unconverted.begin(), unconverted.end(), sent.begin()).first -
               unconverted.begin();
}

TEST(Faults, AStreamThroughALongPauseIsTakenInAsItComesAndShownWhole) {
    // About 200 KB/s: the line at 2,000,000 baud, which a pseudo-terminal keeps and the device
    // paces its bytes by. A pseudo-terminal holds a device back when its queue is full, where a
    // UART would drop the bytes: the device's log tells when, and for how long, that happened.
    scoped_environment line("COMPLAY_LINE", "2000000");
    const std::size_t stream = 500000;  // 2.5 s of it, within the pause
    virtual_device device("com1", {"--flood-once", std::to_string(stream)});
    process_result run = play({script_file("stream.txt", "1,3000 listening\n")}, 60);
    EXPECT_EQ(0, run.status);
    // A device that a busy machine wakes late hands the terminal a burst of what it owes, which
    // the terminal may hold back for a moment; bytes left in the driver through the pause would
    // hold the device back for most of it.
    const std::string log = device.log();
    double held_s = 0;
    for (const log_entry& held : log_entries(log, "held")) {
        held_s += held.last - held.first;
    }
    EXPECT_LT(held_s, 0.1) << log;
    std::string shown = device_bytes_in(run.output, {"sleep 3000.  listening\r\n"});
    EXPECT_EQ(stream, shown.size());
    EXPECT_TRUE(shown == flood_stream(stream))
        << "the shown bytes differ from the device's at byte "
        << std::mismatch(shown.begin(), shown.end(), flood_stream(stream).begin()).first -
               shown.begin();
}

// What complay must send for a script: each piece's command field and byte 13, worked out here
// by plain rules, independently of the player's scanner.
std::string commands_of(const std::string& script) {
    std::string text;
    for (char c : script.substr(0, script.find('\x1a'))) {
        if (c != '\r') {
            text += c;
        }
    }
    std::string sent;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t line_feed = text.find('\n', at);
        std::size_t piece_end = std::min(
            {line_feed == std::string::npos ? text.size() : line_feed + 1, at + 255, text.size()});
        std::string piece = text.substr(at, piece_end - at);
        at = piece_end;
        std::string line = piece.substr(0, piece.find_first_of(std::string("\n\0", 2)));
        std::size_t digit = line.find_first_of("0123456789");
        if (digit != std::string::npos) {
            sent += line.substr(digit, line.find_first_of(";,", digit) - digit);
        }
        sent += '\r';
    }
    return sent;
}

TEST(Faults, ABinaryFilePlaysWithoutCrashingOrLosingAByte) {
    virtual_device device("com1", {"--instant"});
    // Bytes of every value, but no comma (no pauses to wait out) and no Ctrl-Z (it would end the
    // script at once).
    std::string garbage;
    std::uint32_t state = 12345;
    while (garbage.size() < 12000) {
        state = state * 1103515245u + 12345u;
        char c = static_cast<char>(state >> 23);
        garbage += c == ',' ? '.' : c == '\x1a' ? '\x1b' : c;
    }
    process_result run = play({script_file("garbage.bin", garbage)}, 120);
    EXPECT_EQ(0, run.status);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(device.got(commands_of(garbage)));
}

TEST(Faults, ALongScriptPlaysInConstantMemory) {
#ifdef COMPLAY_SANITIZED
    GTEST_SKIP() << "the sanitizers' leak check at exit moves the peak size by megabytes from run "
                    "to run; in this build that check itself stands guard against leaks";
#endif
    virtual_device device;
    auto lines = [](int count) {
        std::string script;
        for (int i = 0; i < count; ++i) {
            script += std::to_string(i % 10) + ";" + std::string(i * 37 % 250, 'm') + "\n";
        }
        return script;
    };
    process_result short_run = play({script_file("short.txt", lines(20))});
    process_result long_run = play({script_file("long.txt", lines(1500))}, 180);
    EXPECT_EQ(0, short_run.status);
    EXPECT_EQ(0, long_run.status);
    // Peak sizes vary from run to run whatever the script: by up to about 100 kB natively, and
    // by a few hundred under Wine, whose process is 13 MB. Natively a cost of 150 bytes a line
    // would add 220 kB.
    long noise_kb = std::max(200L, short_run.peak_rss_kb / 20);
    EXPECT_LE(long_run.peak_rss_kb, short_run.peak_rss_kb + noise_kb)
        << "20 lines: " << short_run.peak_rss_kb << " kB, 1500 lines: " << long_run.peak_rss_kb
        << " kB";
}

TEST(Faults, APauseBeyondTheSignedRangeNeverBecomesShort) {
    virtual_device device;
    // 2^32 + 5 would wrap to a pause of 5 ms.
    console_terminal terminal;
    child_process run(complay({script_file("huge.txt", "1,4294967301 forever\n2\n")}),
                      terminal.program_side);
    EXPECT_TRUE(terminal.read_until("sleep 2147483647.  forever", 30)) << terminal.seen;
    sleep(1);
    EXPECT_TRUE(run.running()) << "the pause ended early";
    EXPECT_TRUE(device.got("1\r"));
}

}  // namespace
