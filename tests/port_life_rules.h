#pragma once

// The rules of a port's life, as one table: the same cases run against the stand-in for the
// systems (the player's tests) and against the real link with complay-device on a
// pseudo-terminal (the end-to-end tests, natively and under Wine).

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

struct port_life_rule {
    std::string name;
    std::string script;
    const char* port_wait;  // COMPLAY_PORT_WAIT; nullptr: unset (60 s)
    // The device, as complay-device's options say it.
    int vanish_after;     // goes at every Nth command it receives; 0: never
    int vanish_delay_ms;  // that long after the command
    int back_after_ms;    // comes back that long after it went; -1: never
    bool second_reader;   // another program reads the port too, and takes the replies
    // Writes at which the loss shows (1 for the first): only the stand-in can make a loss come
    // in the middle of a command, so such a row runs only there.
    std::vector<int> lost_at_writes;
    // What complay owes.
    int status;
    std::string received;            // every byte the device receives, in order
    std::vector<std::string> lines;  // shown in this order, among others; T for any time
    int losses;                      // "lost" lines; under Wine, where a loss may show only at
                                     // the next write, not counted
};

inline std::string lost_waiting(int seconds) {
    return "port com1 lost: waiting up to " + std::to_string(seconds) + " s for it to come back";
}

const std::string port_back = "port com1 back after T s";
const std::string port_gone_1s =
    "port com1 gone: waited 1 s; playing on without it, and trying it again before each line";

inline const std::vector<port_life_rule>& port_life_rules() {
    static const std::vector<port_life_rule> rules = {
        {"lost while a command is written: sent again, whole, once the port is back",
         "12,50 a\n3\n",
         nullptr,
         0,
         0,
         300,
         false,
         {2},
         0,
         "1"
         "12\r3\r",
         {lost_waiting(60), port_back, "sleep 50.  a"},
         1},
        {"lost again while it is sent again: not sent a third time, and not delivered",
         "12,50 a\n3\n",
         nullptr,
         0,
         0,
         300,
         false,
         {2, 4},
         4,
         "1"
         "1"
         "3\r",
         {lost_waiting(60), port_back, lost_waiting(60), port_back, "error at write com1"},
         2},
        {"lost right after a command's last byte: delivered, never sent again",
         "1,50 a\n2,50 b\n3,50 c\n",
         nullptr,
         2,
         0,
         300,
         false,
         {},
         0,
         "1\r2\r3\r",
         {"sleep 50.  a", lost_waiting(60), port_back, "sleep 50.  c"},
         1},
        {"lost in a pause: the rest of the pause waited out, back within it",
         "1,1500 a\n2,50 b\n",
         nullptr,
         1,
         300,
         300,
         false,
         {},
         0,
         "1\r2\r",
         {"sleep 1500.  a", lost_waiting(60), port_back, "sleep 50.  b"},
         1},
        {"a device that goes at every command and comes back: each command once",
         "1,400 a\n2,400 b\n3,400 c\n",
         nullptr,
         1,
         0,
         200,
         false,
         {},
         0,
         "1\r2\r3\r",
         {lost_waiting(60), port_back, "sleep 400.  c"},
         3},
        {"the wait runs out, and the port is taken up before a later line",
         "1,1000\n2,1000\n3,1000\n4,1000\n5\n",
         "1",
         2,
         0,
         2500,
         false,
         {},
         4,
         "1\r2\r5\r",
         {lost_waiting(1), port_gone_1s, port_back, "error at write com1"},
         1},
        {"the wait runs out on the last line: not delivered",
         "1,200\n2\n",
         "1",
         1,
         0,
         -1,
         false,
         {},
         4,
         "1\r",
         {lost_waiting(1), port_gone_1s, "error at write com1"},
         1},
        {"waiting off: played on into the void, nothing said",
         "1,100\n2\n3\n",
         "0",
         1,
         0,
         -1,
         false,
         {},
         4,
         "1\r",
         {"error at write com1"},
         0},
        // Which bytes of the replies the other reader takes is a race: the transcript may show
        // any part of them, but never a loss.
        {"another reader takes the replies: no loss",
         "1,50 a\n2,50 b\n",
         nullptr,
         0,
         0,
         -1,
         true,
         {},
         0,
         "1\r2\r",
         {},
         0},
    };
    return rules;
}

// Whether the transcript shows the rule's lines in order (each "back after" time read as T), each
// at the end of a line of its own, and the number of losses it owes unless count_losses is false.
inline ::testing::AssertionResult follows(const port_life_rule& rule, const std::string& shown,
                                          bool count_losses = true) {
    std::string text =
        std::regex_replace(shown, std::regex("back after [0-9.]+ s"), "back after T s");
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    std::size_t next = 0;
    int losses = 0;
    for (const std::string& line : lines) {
        losses += line.rfind("port com1 lost", 0) == 0 ? 1 : 0;
        // A device's bytes that come late may open the line that a printed one ends.
        const std::string& wanted = next < rule.lines.size() ? rule.lines[next] : line;
        if (next < rule.lines.size() && line.size() >= wanted.size() &&
            line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
            ++next;
        }
    }
    if (next < rule.lines.size()) {
        return ::testing::AssertionFailure()
               << "the transcript lacks \"" << rule.lines[next] << "\" in its place:\n"
               << shown;
    }
    if (count_losses && losses != rule.losses) {
        return ::testing::AssertionFailure()
               << losses << " losses said, not " << rule.losses << ":\n"
               << shown;
    }
    return ::testing::AssertionSuccess();
}
