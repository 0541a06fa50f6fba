#pragma once

#include <cstddef>
#include <cstdio>

// The script is read as text: every carriage return is dropped and a Ctrl-Z (byte 26) ends it. It
// comes in pieces of one line up to and including its line feed, but never more than 255 bytes; a
// longer line arrives as several pieces.

constexpr std::size_t piece_capacity = 256;  // 255 bytes and a terminator

struct script_file {
    std::FILE* file = nullptr;
    bool ended = false;
    int read_error = 0;  // the errno of a read that failed, which ended the script
};

// Opens the named file for reading; false when it cannot be opened or read (a directory, say).
bool open_script(script_file& script, const char* name);

// Stores the next piece, terminated, and gives its length; 0 once the script has ended. A read
// error ends the script like the end of the file, and is kept in read_error.
std::size_t read_piece(script_file& script, char (&piece)[piece_capacity]);
