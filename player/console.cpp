#include "player/console.h"

#include "platform/platform.h"

namespace {

constexpr std::size_t buffer_size = 512;

char buffer[buffer_size];
std::size_t buffered = 0;
bool unbuffered = false;
std::string failure;
bool line_open = false;

// Output that cannot go out is dropped: the run goes on, and only the first failure is kept.
void flush_buffer() {
    if (buffered > 0) {
        if (write_stdout(buffer, buffered) == output_result::failed && failure.empty()) {
            failure = output_failure();
        }
        buffered = 0;
    }
}

}  // namespace

void console_open() {
    unbuffered = stdout_is_character_device();
    buffered = 0;
    failure.clear();
    line_open = false;
}

void console_write(const char* bytes, std::size_t count) {
    std::size_t line_feeds = 0;
    for (std::size_t i = 0; i < count; ++i) {
        line_feeds += bytes[i] == '\n';
    }
    std::size_t text_size = count + line_feeds;
    if (buffered + text_size > buffer_size) {
        flush_buffer();
    }
    // A piece that fits is translated into the buffer; a larger one goes out in buffer-sized runs.
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t needed = bytes[i] == '\n' ? 2 : 1;
        if (buffered + needed > buffer_size) {
            flush_buffer();
        }
        if (bytes[i] == '\n') {
            buffer[buffered++] = '\r';
        }
        buffer[buffered++] = bytes[i];
    }
    if (count > 0) {
        line_open = bytes[count - 1] != '\n';
    }
    if (unbuffered) {
        flush_buffer();
    }
}

bool console_line_open() {
    return line_open;
}

void console_flush() {
    flush_buffer();
}

std::string console_failure() {
    return failure;
}
