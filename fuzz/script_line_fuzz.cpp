// Fuzzes the scanning of one script line and checks what it finds against the line format:
// the regions put back together give the line, the command field is empty or starts with a digit
// and holds no separator, and the pause is what the delay digits say, saturated.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "player/script_line.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The saturated value of a run of digits, worked out without fixed-width arithmetic.
std::int32_t expected_pause(std::string digits) {
    std::size_t first = digits.find_first_not_of('0');
    digits = first == std::string::npos ? "0" : digits.substr(first);
    const std::string longest = "2147483647";
    if (digits.size() > longest.size() || (digits.size() == longest.size() && digits > longest)) {
        return longest_pause_ms;
    }
    return static_cast<std::int32_t>(std::stol(digits));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string line(reinterpret_cast<const char*>(data), size);
    cut_line(line.data());
    const char* begin = line.c_str();
    const char* end = begin + std::strlen(begin);
    check(std::strpbrk(begin, "\r\n") == nullptr);

    script_line parts = split_line(begin);
    check(begin <= parts.command && parts.command <= parts.command_end);
    check(parts.command_end <= parts.remark && parts.remark <= end);

    for (const char* p = begin; p != parts.command; ++p) {
        check(!is_digit(*p));  // the lead-in holds no digit
    }
    check(parts.command == parts.command_end || is_digit(*parts.command));
    for (const char* p = parts.command; p != parts.command_end; ++p) {
        check(*p != ';' && *p != ',');
    }
    check(parts.command_end == end || *parts.command_end == ';' || *parts.command_end == ',');

    // Between the command field and the remark: after a comma, skipped blanks, tabs and commas,
    // then the delay digits; after a ";" or at the end, nothing.
    std::string between(parts.command_end, parts.remark);
    if (parts.command_end == end || *parts.command_end == ';') {
        check(between.empty() && !parts.delay.present);
        return 0;
    }
    std::size_t digits_at = between.find_first_not_of(" \t,");
    std::string digits = digits_at == std::string::npos ? "" : between.substr(digits_at);
    check(digits.find_first_not_of("0123456789") == std::string::npos);
    check(!is_digit(*parts.remark));  // the remark starts after the last digit
    check(parts.delay.present == !digits.empty());
    check(!parts.delay.present || parts.delay.ms == expected_pause(digits));
    // Without digits, the remark starts at the first byte that is not skipped.
    check(parts.delay.present || parts.remark == end ||
          std::strchr(" \t,", *parts.remark) == nullptr);
    return 0;
}
