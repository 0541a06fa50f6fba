#pragma once

#include <cstddef>
#include <string>

// Standard output as a text stream: every line feed goes out as a carriage return and a line
// feed. On a character device (a console) every piece goes out at once; otherwise output collects
// in a 512-byte buffer, written out when the next piece does not fit and by console_flush.

void console_open();
void console_write(const char* bytes, std::size_t count);
inline void console_write(const std::string& text) {
    console_write(text.data(), text.size());
}
void console_flush();

// Whether the last byte written did not end a line.
bool console_line_open();

// Why the transcript could not all be written (a full disk, say); empty when it could, and when
// its reader went away, which ends the transcript but is no failure of the run.
std::string console_failure();
