/*
 * Paces the device's answers onto the line. schedule queues answers with their due times. take_due
 * is then called repeatedly with the current time and hands out the bytes whose time has come,
 * starting each queued answer only when it is due and the previous one has fully gone out.
 * next_due tells the caller when to call take_due again, and take_finished collects a timing
 * record for each answer as its last byte leaves.
 */
#include "device/outgoing_line.h"

#include <algorithm>
#include <cstdio>

#include "device/reply_table.h"

// Zero-length answers are dropped, so an empty reply never occupies the line or shows up among the
// finished ones.
void outgoing_line::schedule(const answer& next) {
    if (size_of(next) > 0) {
        waiting_.push_back(next);
    }
}

std::size_t outgoing_line::size_of(const answer& a) const {
    return a.flood_size > 0 ? static_cast<std::size_t>(a.flood_size) : a.bytes.size();
}

char outgoing_line::byte_of(std::size_t index) {
    if (current_.flood_size == 0) {
        return current_.bytes[index];
    }
    long long line = static_cast<long long>(index / 16);
    if (line != flood_line_) {
        char text[32];
        std::snprintf(text, sizeof text, "%014lld\r\n", line);
        flood_text_ = text;
        flood_line_ = line;
    }
    return flood_text_[index % 16];
}

// The loop stops at `most` bytes, at an empty or not-yet-due queue, or at a byte not yet through
// when pacing. Its state carries over, so the next call resumes mid-answer.
std::string outgoing_line::take_due(double now, double byte_seconds, std::size_t most) {
    std::string out;
    while (out.size() < most) {
        if (!sending_) {
            if (waiting_.empty() || waiting_.front().due > now) {
                break;
            }
            current_ = waiting_.front();
            waiting_.pop_front();
            sending_ = true;
            sent_ = 0;
            // flood_line_ is reset so byte_of reformats instead of reusing the previous flood's
            // last line.
            flood_line_ = -1;
            // An answer starts when it is due, or when the line is free, whichever is later.
            next_byte_at_ = std::max(current_.due, line_free_at_) + byte_seconds;
        }
        // With pacing the loop stops at a byte still in transit. Example: due 1.0, line free at 0,
        // 0.00052 s per byte; the first byte is through at 1.00052, so a call at 1.0003 returns
        // nothing yet.
        if (byte_seconds > 0 && next_byte_at_ > now) {
            break;
        }
        if (sent_ == 0) {
            first_byte_ = now;
        }
        out += byte_of(sent_++);
        // Recording when the last byte was through lets a later answer queue behind this one
        // instead of overlapping it.
        line_free_at_ = byte_seconds > 0 ? next_byte_at_ : now;
        next_byte_at_ += byte_seconds;
        if (sent_ == size_of(current_)) {
            std::string description =
                current_.flood_size > 0
                    ? "flood of " + std::to_string(current_.flood_size) + " bytes"
                    : escape_bytes(current_.bytes);
            finished_.push_back({description, first_byte_, now});
            sending_ = false;
        }
    }
    return out;
}

double outgoing_line::next_due(double byte_seconds) const {
    if (sending_) {
        // When unpaced, the rest of the current answer is due at once, so 0 is returned.
        return byte_seconds > 0 ? next_byte_at_ : 0;
    }
    if (waiting_.empty()) {
        return -1;
    }
    return std::max(waiting_.front().due, line_free_at_) + byte_seconds;
}

// swap hands over the list and leaves it empty, so each answer is reported once.
std::vector<finished_answer> outgoing_line::take_finished() {
    std::vector<finished_answer> done;
    done.swap(finished_);
    return done;
}
