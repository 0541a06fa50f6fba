/*
 * Splits a cut line into the regions of script_line with three scans, each starting where the last
 * stopped: to the first digit, to the first ";" or ",", then over separators to a run of digits.
 * For "REM 10,20" that gives command "10", delay 20 and an empty remark.
 */
#include "player/script_line.h"

#include <cstring>

void cut_line(char* line) {
    line[std::strcspn(line, "\n\r")] = '\0';
}

const char* find_command(const char* line) {
    while (*line != '\0' && !is_digit(*line)) {
        ++line;
    }
    return line;
}

const char* find_command_end(const char* command) {
    return command + std::strcspn(command, ";,");
}

const char* scan_delay(const char* from, delay_field& delay) {
    // A ";" is not skipped, so after one the remark starts at it and the delay stays absent.
    while (*from == ' ' || *from == '\t' || *from == ',') {
        ++from;
    }
    delay = delay_field{};
    std::int64_t value = 0;
    for (; is_digit(*from); ++from) {
        delay.present = true;
        value = value * 10 + (*from - '0');
        if (value > longest_pause_ms) {
            value = longest_pause_ms;  // saturate, so a long field never wraps into a short pause
        }
    }
    delay.ms = static_cast<std::int32_t>(value);
    return from;
}

script_line split_line(const char* line) {
    script_line parts;
    parts.command = find_command(line);
    parts.command_end = find_command_end(parts.command);
    parts.remark = scan_delay(parts.command_end, parts.delay);
    return parts;
}
