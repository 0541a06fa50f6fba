// The serial link on Windows, through the Win32 communications interface.
//
// The port is opened for synchronous transfers, so each WriteFile and ReadFile is complete when it
// returns; the overlapped records and their events are passed along all the same, and nothing
// waits on them.

#include <windows.h>

#include "link/link.h"

namespace {

HANDLE port_handle = INVALID_HANDLE_VALUE;
OVERLAPPED write_overlapped;
OVERLAPPED read_overlapped;
int counted_waiting = 0;  // received bytes known to be queued and not yet read

constexpr DWORD poll_interval_ms = 5;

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

}  // namespace

int open_port(const char* port_name, int baud_rate) {
    ZeroMemory(&write_overlapped, sizeof write_overlapped);
    ZeroMemory(&read_overlapped, sizeof read_overlapped);
    write_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    read_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    port_handle =
        CreateFileA(port_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port_handle == INVALID_HANDLE_VALUE) {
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

int send_byte(char byte) {
    return write_port(&byte, 1);
}

// A synchronous write returns once its byte is on its way out of the port.
void wait_until_sent() {}

int bytes_waiting() {
    DWORD errors = 0;
    COMSTAT status{};
    counted_waiting =
        ClearCommError(port_handle, &errors, &status) ? static_cast<int>(status.cbInQue) : 0;
    return counted_waiting;
}

int receive_byte() {
    // Bytes already counted are there to read: only an empty count needs asking again.
    while (counted_waiting < 1 && bytes_waiting() < 1) {
        Sleep(poll_interval_ms);
    }
    char byte = 0;
    if (read_port(&byte, 1) != 1) {
        counted_waiting = 0;
        return -1;
    }
    --counted_waiting;
    return static_cast<unsigned char>(byte);
}

void close_port() {
    CloseHandle(port_handle);
}
