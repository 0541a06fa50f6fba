// windows.h first: the other Win32 headers build on it.
#include <windows.h>

#include <timeapi.h>

#include "platform/platform.h"

// At the default timer tick of about 15.6 ms, Sleep(10) lasts a whole tick; a 1 ms resolution
// for the length of the run makes the pauses last what they say.
void start_platform() {
    timeBeginPeriod(1);
}

void finish_platform() {
    timeEndPeriod(1);
}

void sleep_ms(int milliseconds) {
    if (milliseconds > 0) {
        Sleep(static_cast<DWORD>(milliseconds));
    }
}

std::string executable_path(const char* typed_name) {
    char path[256];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    if (length == 0) {
        return typed_name;
    }
    return std::string(path, length < sizeof path ? length : sizeof path - 1);
}

bool stdout_is_character_device() {
    return GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
}

// Standard output is written with WriteFile, below the C library's text mode: the console module
// has already turned each line feed into CR LF, and nothing may convert it twice.
bool write_stdout(const char* bytes, std::size_t count) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(out, bytes, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
            return false;
        }
        bytes += written;
        count -= written;
    }
    return true;
}
