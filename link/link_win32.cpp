// The serial link on Windows, through the Win32 communications interface.
//
// The port is opened for synchronous transfers, so each WriteFile and ReadFile is complete when it
// returns; the overlapped records and their events are passed along all the same, and nothing
// waits on them.

#include <windows.h>

#include <string>

#include "link/link.h"
#include "platform/win32_error.h"

namespace {

HANDLE port_handle = INVALID_HANDLE_VALUE;
std::string open_failure;
OVERLAPPED write_overlapped;
OVERLAPPED read_overlapped;

}  // namespace

int write_port(const char* buffer, int count) {
    DWORD written = 0;
    WriteFile(port_handle, buffer, static_cast<DWORD>(count), &written, &write_overlapped);
    return static_cast<int>(written);
}

int read_port(char* buffer, int count) {
    DWORD got = 0;
    ReadFile(port_handle, buffer, static_cast<DWORD>(count), &got, &read_overlapped);
    return static_cast<int>(got);
}

int open_port(const char* port_name, int baud_rate) {
    ZeroMemory(&write_overlapped, sizeof write_overlapped);
    ZeroMemory(&read_overlapped, sizeof read_overlapped);
    write_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    read_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    port_handle =
        CreateFileA(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port_handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        open_failure = std::string(port_name) + ": " + system_message(error);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            open_failure += " (another program holds the port)";
        }
        return 0;
    }
    // Only the line settings change; flow control and the rest stay as the driver reports them.
    // A port that rejects them still counts as opened.
    DCB settings{};
    settings.DCBlength = sizeof settings;
    GetCommState(port_handle, &settings);
    settings.BaudRate = static_cast<DWORD>(baud_rate);
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    SetCommState(port_handle, &settings);
    return 1;
}

// A synchronous write returns once its byte is on its way out of the port.
void wait_until_sent() {}

// Every count asks the driver, which also clears a line error (a framing or overrun error) that
// would otherwise make the next transfers fail on a port set to abort on errors.
int bytes_waiting() {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(port_handle, &errors, &status) ? static_cast<int>(status.cbInQue) : 0;
}

std::string open_port_failure() {
    return open_failure;
}

void discard_unsent() {
    PurgeComm(port_handle, PURGE_TXABORT | PURGE_TXCLEAR);
}

void close_port() {
    CloseHandle(port_handle);
}
