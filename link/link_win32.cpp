// The serial link on Windows, through the Win32 communications interface.
//
// The port is opened for synchronous transfers, so each WriteFile and ReadFile is complete when it
// returns; the overlapped records and their events are passed along all the same, and nothing
// waits on them. A wait therefore watches the port by asking the driver every 5 ms (the poll of
// a byte awaited) what it holds, taking in what has come, and whether it still answers: a call
// that fails is how a port shows that its device has gone.
//
// Ports are opened by their device names, \\.\COMn: a bare "com10" is no device name to
// CreateFileA, which would open or make a file of that name in the current folder.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include "link/link.h"
#include "platform/platform.h"
#include "platform/win32_error.h"

namespace {

HANDLE port_handle = INVALID_HANDLE_VALUE;
std::string open_failure;
OVERLAPPED write_overlapped;
OVERLAPPED read_overlapped;
bool events_made = false;
constexpr int look_interval_ms = 5;

void close_handle() {
    if (port_handle != INVALID_HANDLE_VALUE) {
        CloseHandle(port_handle);
        port_handle = INVALID_HANDLE_VALUE;
    }
}

std::optional<serial_line> chosen_line;  // from COMPLAY_LINE

bool give_up(const std::string& why) {
    open_failure = why;
    close_handle();
    return false;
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
bool set_chosen_line(const char* port_name, DCB settings, const serial_line& line) {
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
    return true;
}

// The first open counts a port that rejects its configuration as opened; a port that comes back
// must also answer for its state, since Wine hands out a handle for a COM port whose device is
// not there.
bool open_handle(const char* port_name, int baud_rate, bool must_answer) {
    std::string device = std::string("\\\\.\\") + port_name;
    port_handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (port_handle == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        open_failure = std::string(port_name) + ": " + system_message(error);
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            open_failure += " (another program holds the port)";
        }
        return false;
    }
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
    return true;
}

// The milliseconds from now to the deadline, rounded up so that a sleep never ends before it.
long long ms_until(long long deadline_ns) {
    return (deadline_ns - monotonic_ns() + 999999) / 1000000;
}

// What the driver holds, and whether it still answers.
port_transfer queued() {
    port_transfer done;
    DWORD errors = 0;
    COMSTAT status{};
    // Every count also clears a line error (a framing or overrun error) that would otherwise make
    // the next transfers fail on a port set to abort on errors.
    if (!ClearCommError(port_handle, &errors, &status)) {
        done.lost = true;
        return done;
    }
    done.count = static_cast<int>(status.cbInQue);
    return done;
}

}  // namespace

bool system_open(const char* port_name, int baud_rate, bool reopening) {
    if (!events_made) {
        ZeroMemory(&write_overlapped, sizeof write_overlapped);
        ZeroMemory(&read_overlapped, sizeof read_overlapped);
        write_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        read_overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        events_made = true;
    }
    close_handle();
    return open_handle(port_name, baud_rate, reopening);
}

void choose_line(std::optional<serial_line> line) {
    chosen_line = line;
}

std::string open_port_failure() {
    return open_failure;
}

void system_close(bool /*watch_for_return*/) {
    close_handle();
}

port_transfer system_write(const char* buffer, int count) {
    port_transfer done;
    DWORD written = 0;
    done.lost =
        !WriteFile(port_handle, buffer, static_cast<DWORD>(count), &written, &write_overlapped);
    done.count = static_cast<int>(written);
    return done;
}

// A synchronous read waits until it has all it asked for (the port's time-outs are the
// driver's), so it asks only for what the driver holds, as often as the driver has more.
port_transfer system_read(char* buffer, int count) {
    port_transfer done;
    while (done.count < count) {
        port_transfer waiting = queued();
        if (waiting.lost) {
            done.lost = true;
            break;
        }
        if (waiting.count == 0) {
            break;
        }
        DWORD got = 0;
        DWORD wanted = static_cast<DWORD>(std::min(count - done.count, waiting.count));
        if (!ReadFile(port_handle, buffer + done.count, wanted, &got, &read_overlapped)) {
            done.lost = true;
            break;
        }
        done.count += static_cast<int>(got);
        if (got == 0) {
            break;
        }
    }
    return done;
}

port_transfer system_count() {
    return queued();
}

// A synchronous write returns once its byte is on its way out of the port.
bool system_wait_until_sent() {
    return true;
}

port_wake system_wait(long long deadline_ns, bool for_bytes, bool /*exact*/) {
    for (;;) {
        if (stop_requested()) {
            return port_wake::stop;
        }
        if (port_handle != INVALID_HANDLE_VALUE) {
            port_transfer now = queued();
            if (now.lost) {
                return port_wake::hang_up;
            }
            if (for_bytes && now.count > 0) {
                return port_wake::bytes;
            }
        }
        long long left_ms = ms_until(deadline_ns);
        if (left_ms <= 0) {
            return port_wake::time_up;
        }
        bool watching = port_handle != INVALID_HANDLE_VALUE;
        sleep_ms(
            static_cast<int>(watching ? std::min<long long>(left_ms, look_interval_ms) : left_ms));
    }
}

void system_wait_for_entry(long long deadline_ns) {
    sleep_ms(static_cast<int>(ms_until(deadline_ns)));
}

void system_discard_unsent() {
    PurgeComm(port_handle, PURGE_TXABORT | PURGE_TXCLEAR);
}
