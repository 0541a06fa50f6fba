// The platform services on Windows: timer resolution, sleeping, stop requests, standard output.
//
// Stop requests. Ctrl-C, Ctrl-Break and closing the console window call the console control
// handler on a thread of its own. The handler only records the request and wakes the main thread,
// which waits on the stop event instead of sleeping blindly; the main path then closes the port,
// writes out the transcript, restores the timer resolution and ends the process with the status
// of an interrupted console program. For the window closing, the system ends the process as soon
// as the handler returns, so the handler waits for the main path to finish instead.

// windows.h first: the other Win32 headers build on it.
#include <windows.h>

#include <timeapi.h>

#include <string>

#include "platform/platform.h"
#include "platform/win32_error.h"

namespace {

HANDLE stop_event = nullptr;  // set by the first stop request
volatile LONG stopped = 0;
std::string output_error;  // why standard output last failed
void (*sleep_tick)() = nullptr;
int tick_interval_ms = 0;
double next_tick_ms = 0;

double precise_ms() {
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// A first Ctrl-C or Ctrl-Break is the program's to handle; a second one, when the first has not
// ended the run (a write to a port or a pipe that is stalled cannot be cut short), ends the
// process at once, as the system's own handling would, with the same status. The handler ends it
// itself rather than leave it to the system: under Wine that ended the process with status 0.
BOOL WINAPI on_console_event(DWORD event) {
    if (InterlockedExchange(&stopped, 1) != 0 &&
        (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) {
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    SetEvent(stop_event);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        Sleep(INFINITE);  // the main path ends the process
    }
    return TRUE;
}

}  // namespace

std::string system_message(unsigned long error) {
    char text[256] = "";
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r' ||
                          text[length - 1] == ' ' || text[length - 1] == '.')) {
        --length;
    }
    if (length == 0) {
        return "system error " + std::to_string(error);
    }
    return std::string(text, length);
}

// At the default timer tick of about 15.6 ms, Sleep(10) lasts a whole tick; a 1 ms resolution
// for the length of the run makes the pauses last what they say.
void start_platform() {
    timeBeginPeriod(1);
    stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void finish_platform() {
    timeEndPeriod(1);
}

long long monotonic_ns() {
    return static_cast<long long>(precise_ms() * 1000000.0);
}

long long monotonic_ms() {
    return monotonic_ns() / 1000000;
}

bool stop_requested() {
    return InterlockedCompareExchange(&stopped, 0, 0) != 0;
}

// By now the port is closed, the transcript written and the timer restored. The process ends
// with TerminateProcess rather than ExitProcess, which runs the libraries' shutdown while the
// control handler's thread may still be on its way out: under Wine that hung, one time in three,
// until the process was killed half a second later with another status.
void end_if_stopped() {
    if (stop_requested()) {
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
}

// Waits on the stop event rather than in Sleep, so that a request ends a long pause at once. With a
// tick, the sleep is cut at the ticks, which follow one another every interval however the sleeps
// are cut up, and it ends when it would have ended without them.
void sleep_ms(int milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    if (sleep_tick == nullptr) {
        WaitForSingleObject(stop_event, static_cast<DWORD>(milliseconds));
        return;
    }
    double end = precise_ms() + milliseconds;
    for (double now = precise_ms(); now < end; now = precise_ms()) {
        if (now >= next_tick_ms) {
            sleep_tick();
            next_tick_ms = now + tick_interval_ms;
        }
        double until = end < next_tick_ms ? end : next_tick_ms;
        if (WaitForSingleObject(stop_event, static_cast<DWORD>(until - now + 0.5)) ==
            WAIT_OBJECT_0) {
            return;
        }
    }
}

void tick_while_sleeping(void (*tick)(), int interval_ms) {
    sleep_tick = interval_ms > 0 ? tick : nullptr;
    tick_interval_ms = interval_ms;
    next_tick_ms = precise_ms() + interval_ms;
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

bool is_regular_file(const char* path) {
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool stdout_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

int stderr_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console takes a short line at once.
void write_stderr_now(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

// Standard output is written with WriteFile, below the C library's text mode: the console module
// has already turned each line feed into CR LF, and nothing may convert it twice.
output_result write_stdout(const char* bytes, std::size_t count) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        DWORD written = 0;
        if (!WriteFile(out, bytes, static_cast<DWORD>(count), &written, nullptr) || written == 0) {
            DWORD error = GetLastError();
            // A reader that went away; Wine reports it as a pipe that is not connected.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA ||
                error == ERROR_PIPE_NOT_CONNECTED) {
                return output_result::reader_gone;
            }
            output_error = system_message(error);
            return output_result::failed;
        }
        bytes += written;
        count -= written;
    }
    return output_result::written;
}

std::string output_failure() {
    return output_error;
}
