#pragma once

#include <cstdint>

// A script line divides, left to right, into five regions, any of which may be empty:
//
//   lead-in | command field | separator | delay field | remark
//   REM     | 10            | ,         | 20          |
//   x=      | 5             | ;         |             | ;set speed
//
// The lead-in runs up to the first decimal digit and is ignored. The command field runs from that
// digit to the first ";" or "," (or the end of the line) and is sent to the device. After a ","
// the delay field is the run of digits that follows any blanks, tabs and further commas; after a
// ";" there is none, and the remark starts at the ";" itself.

// The largest pause a line can ask for; longer delay fields saturate here.
constexpr std::int32_t longest_pause_ms = 2147483647;

struct delay_field {
    bool present = false;  // the field held at least one digit
    std::int32_t ms = 0;   // its value, saturated at longest_pause_ms
};

struct script_line {
    const char* command = nullptr;  // first byte of the command field
    const char* command_end = nullptr;
    delay_field delay;
    const char* remark = nullptr;  // runs to the end of the line
};

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Ends the line at its first line feed or carriage return, if any.
void cut_line(char* line);

// The command field of a terminated line: [*begin, *end).
const char* find_command(const char* line);
const char* find_command_end(const char* command);

// Reads the delay field from where the command field ended; gives where the remark starts.
const char* scan_delay(const char* from, delay_field& delay);

// The regions of a line already cut with cut_line.
script_line split_line(const char* line);
