#pragma once

#include <cstddef>
#include <string>

// What the player needs of the operating system besides the serial port.

// Prepares the process for a run (console modes, timer resolution); finish_platform undoes it.
void start_platform();
void finish_platform();

// Waits the full number of milliseconds; nothing for zero or less.
void sleep_ms(int milliseconds);

// The full path of the running executable, at most 255 characters; typed_name when the
// platform cannot tell.
std::string executable_path(const char* typed_name);

// Whether standard output is a character device (a console, a terminal).
bool stdout_is_character_device();

// Writes the bytes to standard output unchanged; false when they could not all be written.
bool write_stdout(const char* bytes, std::size_t count);
