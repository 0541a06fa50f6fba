#pragma once

#include <string>
#include <vector>

// What complay-device is asked to do, from its command line.
struct device_options {
    std::string ports;          // the port directory; empty: a new temporary one
    std::string name = "com1";  // the port to publish there
    std::string replies_file;
    long long delay_ms = 0;      // before each answer starts
    long long flood_bytes = -1;  // answer with this many bytes of numbered lines; -1: no flood
    bool flood_once = false;     // the flood answers the first command only
    bool silent = false;
    bool instant = false;  // answers arrive at once instead of at the line's speed
    bool no_xon_xoff = false;
    long long vanish_after = 0;      // close the terminal on this command; 0: never
    long long vanish_delay_ms = 0;   // vanish this long after that command
    long long replug_after_ms = -1;  // come back this long after vanishing; -1: never
    bool second_reader = false;      // another reader on complay's side takes the answers
    std::string log_file;            // "-": standard error
    std::string capture_file;
    std::vector<std::string> program;  // the program to run, after "--"
};

struct parsed_options {
    device_options options;
    bool help = false;
    std::string error;  // what is wrong with the command line; empty when nothing is
};

parsed_options parse_options(const std::vector<std::string>& arguments);

extern const char usage_text[];
