// The serial link on Windows, through the Win32 communications interface.
//
// The port is opened for synchronous transfers, so each WriteFile and ReadFile is complete when it
// returns; the overlapped records and their events are passed along all the same, and nothing
// waits on them.

#include <windows.h>

#include <optional>
#include <string>

#include "link/link.h"
#include "platform/win32_error.h"

namespace {

HANDLE port_handle = INVALID_HANDLE_VALUE;
std::string open_failure;
OVERLAPPED write_overlapped;
OVERLAPPED read_overlapped;
std::string opened_name;  // what open_port was given, for reopening
int opened_baud = 0;
bool lost = false;

// On Windows a failed transfer or count is how a port shows that its device has gone: the
// handle is closed at once, so that the device can come back under its name.
void lose() {
    if (port_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(port_handle);
        port_handle = INVALID_HANDLE_VALUE;
        lost = true;
    }
}

std::optional<serial_line> chosen_line;  // from COMPLAY_LINE

int give_up(const std::string& why) {
    open_failure = why;
    CloseHandle(port_handle);
    port_handle = INVALID_HANDLE_VALUE;
    return 0;
}

constexpr BYTE parity_codes[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
constexpr char parity_letters[] = "NOEMS";

// The line as a DCB has it, with the flow control described as it was chosen.
serial_line line_in(const DCB& settings, flow_control chosen) {
    serial_line line;
    line.speed = static_cast<int>(settings.BaudRate);
    line.data_bits = settings.ByteSize;
    line.parity = settings.Parity < 5 ? parity_letters[settings.Parity] : '?';
    line.stop_bits = settings.StopBits == TWOSTOPBITS ? 2 : settings.StopBits == ONESTOPBIT ? 1 : 0;
    // Hardware flow control is judged by CTS, which holds back what complay sends: Wine reports
    // RTS as merely enabled whatever was set.
    line.flow = flow_shown(chosen, settings.fOutxCtsFlow, settings.fOutX && settings.fInX,
                           !settings.fOutxCtsFlow && !settings.fOutX && !settings.fInX);
    return line;
}

// Sets up the chosen line and reads back what the driver made of it: a port that refuses it or
// does not keep it is not opened.
int set_chosen_line(const char* port_name, DCB settings, const serial_line& line) {
    settings.BaudRate = static_cast<DWORD>(line.speed);
    settings.ByteSize = static_cast<BYTE>(line.data_bits);
    settings.Parity = parity_codes[std::string(parity_letters).find(line.parity)];
    settings.StopBits = line.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
    if (line.flow != flow_control::as_driver) {
        bool hardware = line.flow == flow_control::hardware;
        bool software = line.flow == flow_control::software;
        settings.fOutxCtsFlow = hardware;
        settings.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
        settings.fOutX = software;
        settings.fInX = software;
    }
    const std::string asked = describe_line(line);
    if (!SetCommState(port_handle, &settings)) {
        return give_up(std::string(port_name) + ": the driver refused the line " + asked + ": " +
                       system_message(GetLastError()));
    }
    DCB now{};
    now.DCBlength = sizeof now;
    if (!GetCommState(port_handle, &now)) {
        return give_up(std::string(port_name) + ": " + system_message(GetLastError()));
    }
    serial_line set = line_in(now, line.flow);
    if (set.speed != line.speed || set.data_bits != line.data_bits || set.parity != line.parity ||
        set.stop_bits != line.stop_bits || set.flow != line.flow) {
        return give_up(std::string(port_name) + ": the driver set the line to " +
                       describe_line(set) + ", not " + asked + " as asked");
    }
    return 1;
}

// The first open counts a port that rejects its configuration as opened; a port that comes back
// must also answer for its state, since Wine hands out a handle for a COM port whose device is
// not there.
int open_handle(const char* port_name, int baud_rate, bool must_answer) {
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
    lost = false;
    // Only the line settings change; flow control and the rest stay as the driver reports them.
    // A port that rejects them still counts as opened.
    DCB settings{};
    settings.DCBlength = sizeof settings;
    if (!GetCommState(port_handle, &settings) && (must_answer || chosen_line)) {
        return give_up(std::string(port_name) + ": " + system_message(GetLastError()));
    }
    if (chosen_line) {
        return set_chosen_line(port_name, settings, *chosen_line);
    }
    settings.BaudRate = static_cast<DWORD>(baud_rate);
    settings.ByteSize = 8;
    settings.Parity = NOPARITY;
    settings.StopBits = ONESTOPBIT;
    SetCommState(port_handle, &settings);
    return 1;
}

}  // namespace

int write_port(const char* buffer, int count) {
    if (port_handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD written = 0;
    if (!WriteFile(port_handle, buffer, static_cast<DWORD>(count), &written, &write_overlapped)) {
        lose();
    }
    return static_cast<int>(written);
}

int read_port(char* buffer, int count) {
    if (port_handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD got = 0;
    if (!ReadFile(port_handle, buffer, static_cast<DWORD>(count), &got, &read_overlapped)) {
        lose();
    }
    return static_cast<int>(got);
}

int open_port(const char* port_name, int baud_rate) {
    ZeroMemory(&write_overlapped, sizeof write_overlapped);
    ZeroMemory(&read_overlapped, sizeof read_overlapped);
    write_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    read_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    opened_name = port_name;
    opened_baud = baud_rate;
    return open_handle(port_name, baud_rate, false);
}

bool port_lost() {
    return lost;
}

void choose_line(std::optional<serial_line> line) {
    chosen_line = line;
}

// The same CreateFileA and configuration as the first open; the overlapped records and their
// events stay as they are.
int reopen_port() {
    if (port_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(port_handle);
        port_handle = INVALID_HANDLE_VALUE;
    }
    return open_handle(opened_name.c_str(), opened_baud, true);
}

// A synchronous write returns once its byte is on its way out of the port.
void wait_until_sent() {}

// Every count asks the driver, which also clears a line error (a framing or overrun error) that
// would otherwise make the next transfers fail on a port set to abort on errors.
int bytes_waiting() {
    DWORD errors = 0;
    COMSTAT status{};
    if (port_handle == INVALID_HANDLE_VALUE) {
        return 0;
    }
    if (!ClearCommError(port_handle, &errors, &status)) {
        lose();
        return 0;
    }
    return static_cast<int>(status.cbInQue);
}

std::string open_port_failure() {
    return open_failure;
}

void discard_unsent() {
    if (port_handle != INVALID_HANDLE_VALUE) {
        PurgeComm(port_handle, PURGE_TXABORT | PURGE_TXCLEAR);
    }
}

void close_port() {
    if (port_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(port_handle);
        port_handle = INVALID_HANDLE_VALUE;
    }
}
