#pragma once

#include <deque>
#include <string>
#include <vector>

// The device's sending side of the serial line. An answer waits out the device's delay, then
// goes out byte by byte at the line's speed: on a 19200-baud line with 10 bits to a byte (8N1),
// one byte every 0.52 ms, each one complete, and readable at the other end, only once its last
// bit is through. An answer that comes due while another is still going out follows it. With a
// byte time of 0 every byte is there at once.
//
// A flood answer is a stream of numbered lines of 16 bytes ("00000000000042\r\n"), made as it is
// sent, so that its length costs no memory.

struct answer {
    double due = 0;            // when it may start, in monotonic seconds
    std::string bytes;         // the answer, or
    long long flood_size = 0;  // the length of a flood
};

struct finished_answer {
    std::string description;  // the answer, with the reply table's escapes, or the flood's size
    double first_byte = 0;    // when its first and last bytes were handed over
    double last_byte = 0;
};

class outgoing_line {
public:
    void schedule(const answer& next);

    // The bytes that have gone through the line by `now` and not yet been taken, at most `most`
    // of them. `byte_seconds` is the time a byte takes on the line; 0 for no pacing.
    std::string take_due(double now, double byte_seconds, std::size_t most);

    // When the next byte will be due; a negative number when nothing is waiting.
    double next_due(double byte_seconds) const;

    // The answers whose last byte has been taken since the last call.
    std::vector<finished_answer> take_finished();

private:
    std::size_t size_of(const answer& a) const;
    char byte_of(std::size_t index);

    std::deque<answer> waiting_;
    bool sending_ = false;
    answer current_;
    std::size_t sent_ = 0;
    double first_byte_ = 0;
    double next_byte_at_ = 0;  // when the next byte of the current answer is through
    double line_free_at_ = 0;  // when the last byte taken was through
    long long flood_line_ = -1;
    std::string flood_text_;
    std::vector<finished_answer> finished_;
};

// The time a byte takes on a line of this speed, with bits_per_byte (10 for 8N1: a start bit,
// 8 data bits and a stop bit).
inline double seconds_per_byte(int baud_rate, int bits_per_byte = 10) {
    return baud_rate > 0 ? static_cast<double>(bits_per_byte) / baud_rate : 0;
}
