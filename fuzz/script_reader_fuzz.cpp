// Fuzzes reading a script as text and checks the pieces it gives: none longer than 255 bytes,
// none with a carriage return, a line feed only at a piece's end, and all of them together exactly
// the script's bytes before its first Ctrl-Z, less the carriage returns.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "player/script_reader.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string content(reinterpret_cast<const char*>(data), size);
    std::string expected = content.substr(0, content.find('\x1a'));
    std::string without_cr;
    for (char c : expected) {
        if (c != '\r') {
            without_cr += c;
        }
    }

    script_file script;
    script.file = fmemopen(content.empty() ? nullptr : content.data(), content.size(), "rb");
    if (script.file == nullptr) {
        return 0;
    }
    std::string played;
    char piece[piece_capacity];
    for (;;) {
        std::size_t length = read_piece(script, piece);
        if (length == 0) {
            break;
        }
        check(length <= 255 && piece[length] == '\0');
        std::string text(piece, length);
        check(text.find('\r') == std::string::npos);
        std::size_t line_feed = text.find('\n');
        check(line_feed == std::string::npos || line_feed == length - 1);
        // A piece stops early only at a line feed or where the script ends.
        check(line_feed != std::string::npos || length == 255 ||
              played.size() + length == without_cr.size());
        played += text;
    }
    std::fclose(script.file);
    check(played == without_cr);
    return 0;
}
