#include "player/script_reader.h"

#include <cerrno>

namespace {
constexpr int carriage_return = 13;
constexpr int end_of_text = 26;  // Ctrl-Z
}  // namespace

bool open_script(script_file& script, const char* name) {
    script = script_file{};
    script.file = std::fopen(name, "rb");
    if (script.file == nullptr) {
        return false;
    }
    // Some systems open a directory as a file and fail only at the first read: find out now.
    int first = std::getc(script.file);
    if (first == EOF && std::ferror(script.file)) {
        int error = errno;  // the caller tells the user why
        std::fclose(script.file);
        errno = error;
        script.file = nullptr;
        return false;
    }
    if (first != EOF) {
        std::ungetc(first, script.file);
    }
    return true;
}

std::size_t read_piece(script_file& script, char (&piece)[piece_capacity]) {
    std::size_t length = 0;
    while (!script.ended && length < piece_capacity - 1) {
        int c = std::getc(script.file);
        if (c == EOF || c == end_of_text) {
            if (c == EOF && std::ferror(script.file)) {
                script.read_error = errno != 0 ? errno : EIO;
            }
            script.ended = true;
            break;
        }
        if (c == carriage_return) {
            continue;
        }
        piece[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    piece[length] = '\0';
    return length;
}
