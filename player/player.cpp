#include "player/player.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "link/link.h"
#include "platform/platform.h"
#include "player/console.h"
#include "player/port_recovery.h"
#include "player/progress.h"
#include "player/script_line.h"
#include "player/script_reader.h"

namespace {

constexpr char command_end_byte = 13;
constexpr int pause_after_command_ms = 10;

enum status {
    played = 0,
    port_not_opened = 1,
    usage_error = 2,
    script_not_opened = 3,
    write_failed = 4,
    transcript_lost = 5,
    stopped = 130  // the process ends by the stop request itself; this is what a shell would show
};

// The reason behind a failure, on standard error: standard output keeps the one line that
// scripts and transcripts know.
void explain(const std::string& reason) {
    if (!reason.empty()) {
        progress_clear();
        std::fprintf(stderr, "complay: %s\n", reason.c_str());
    }
}

// Closes the port however the run ends; at a stop, without waiting for a stalled line.
struct open_port_guard {
    open_port_guard() = default;
    open_port_guard(const open_port_guard&) = delete;
    open_port_guard& operator=(const open_port_guard&) = delete;
    ~open_port_guard() {
        if (stop_requested()) {
            discard_unsent();
        }
        close_port();
    }
};

int usage(const char* typed_name) {
    console_write("usage:" + executable_path(typed_name) + " [-cN] filename\n");
    return usage_error;
}

const char help_text[] =
    "complay plays a command script to a device on a serial port: each line's command goes out\n"
    "byte by byte with a carriage return, the device's answer is shown, and the line's pause\n"
    "is waited out, with its remark printed.\n"
    "\n"
    "usage: complay [-cN] script.txt\n"
    "  -cN   play to port comN (com1 without it); only the one character after -c is read\n"
    "  complay --help, complay --version: this text, the version (play such a script as\n"
    "        ./--help)\n"
    "\n"
    "environment:\n"
    "  COMPLAY_PORTS      a folder whose entry comN is the port (Linux)\n"
    "  COMPLAY_PORT_WAIT  seconds to wait for a port that goes away, 0 to 86400 (60)\n"
    "  COMPLAY_LINE       the line: a speed, a framing and a flow control, such as\n"
    "                     \"9600 7E1\" or 115200,8N1,rtscts (19200 8N1)\n"
    "  COMPLAY_PROGRESS   0 turns off the status line shown on standard error when it is a\n"
    "                     terminal and standard output is not; 1 (the default) leaves it on\n"
    "\n"
    "exit status: 0 played, 1 port not opened, 2 usage or a bad setting, 3 script not opened\n"
    "  or not read to its end, 4 a command did not reach the device, 5 the transcript could not\n"
    "  be written\n";

bool limit_said = false;  // this run has said that the device sent more than is taken in

// Copies every byte the device has sent so far to standard output; stops as soon as the queue is
// found empty, when a byte that was counted cannot be read, or at a stop request.
void drain() {
    if (taking_in_stopped() && !limit_said) {
        limit_said = true;
        explain(
            "more than 64 MiB came from the device between two looks at the port; the rest "
            "was left to the port's driver, which may have dropped some of it");
    }
    while (bytes_waiting() > 0 && !stop_requested()) {
        int byte = receive_byte();
        if (byte < 0) {
            return;
        }
        char c = static_cast<char>(byte);
        console_write(&c, 1);
    }
}

// Waits on the port for the number of milliseconds. A loss, before the wait or during it, is met
// at once: what the device sent until then is shown, the loss is said, and the rest of the wait
// is spent trying the port, which is taken up again as soon as it is back. The script's timing
// stays the user's: the wait ends when it would have ended without the loss.
void wait_watching(int milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    const long long end = monotonic_ms() + milliseconds;
    long long left = milliseconds;
    while (left > 0 && !stop_requested()) {
        if (!port_lost() && wait_on_port(static_cast<int>(left))) {
            return;
        }
        drain();
        if (!try_port_until(end)) {
            wait_on_port(static_cast<int>(end - monotonic_ms()));
            return;
        }
        left = end - monotonic_ms();
    }
}

// What the environment sets beside the command line.
struct run_settings {
    int port_wait_s = default_port_wait_s;  // COMPLAY_PORT_WAIT
    bool progress_wanted = true;            // COMPLAY_PROGRESS
    std::optional<serial_line> line;        // COMPLAY_LINE, when set and not empty
};

// Reads the settings; gives the line that refuses the first one that is not valid, or nothing.
std::string read_settings(run_settings& settings) {
    const char* port_wait = std::getenv("COMPLAY_PORT_WAIT");
    if (!read_port_wait(port_wait, settings.port_wait_s)) {
        return std::string("COMPLAY_PORT_WAIT must be whole seconds from 0 to 86400, not ") +
               port_wait;
    }
    const char* progress = std::getenv("COMPLAY_PROGRESS");
    if (!read_progress_setting(progress, settings.progress_wanted)) {
        return std::string("COMPLAY_PROGRESS must be 0 or 1, not ") + progress;
    }
    const char* line_setting = std::getenv("COMPLAY_LINE");
    serial_line line;
    if (!read_serial_line(line_setting, line)) {
        return std::string(
                   "COMPLAY_LINE must be a speed from 50 to 4000000, a framing such as "
                   "8N1 or 7E1, and rtscts, xonxoff or none, in that order; not ") +
               line_setting;
    }
    if (line_setting != nullptr && *line_setting != '\0') {
        settings.line = line;
    }
    return "";
}

// Prints the line's pause announcement, if it has one, and its remark with a line feed, as one
// piece of output.
void announce(const script_line& parts) {
    char printed[32 + piece_capacity];
    std::size_t stored = 0;
    // snprintf gives the length the text would have had: count only what it stored.
    auto count = [&](int length) {
        if (length > 0) {
            stored = std::min(stored + static_cast<std::size_t>(length), sizeof printed - 1);
        }
    };
    if (parts.delay.present) {
        count(
            std::snprintf(printed, sizeof printed, "sleep %d. ", static_cast<int>(parts.delay.ms)));
    }
    count(std::snprintf(printed + stored, sizeof printed - stored, "%s\n", parts.remark));
    console_write(printed, stored);
}

// Sends the command field and byte 13, one byte a call; gives false when a byte was not written.
// A stop request or a lost port ends it early.
bool send_command(const script_line& parts) {
    bool all_written = true;
    for (const char* p = parts.command; p != parts.command_end; ++p) {
        if (stop_requested() || port_lost()) {
            return false;
        }
        all_written &= send_byte(*p) == 1;
    }
    if (stop_requested() || port_lost()) {
        return false;
    }
    return (send_byte(command_end_byte) == 1) & all_written;
}

}  // namespace

bool play_line(char* line) {
    cut_line(line);
    script_line parts = split_line(line);
    progress_line(parts.delay.ms);

    // A port lost earlier: the line starts once it is back. One gone for good is tried once.
    if (port_lost()) {
        recover_port();
    }
    const bool sent_to_a_port = !port_lost();
    bool delivered = send_command(parts);
    // Lost while its bytes were written: the device may not have had them all, so once the port
    // is back the command goes again, whole, and only once. A command whose bytes were all
    // written is never sent again: a device that resets on it, and goes away meanwhile, would
    // get it over and over.
    if (!delivered && sent_to_a_port && port_lost() && recover_port()) {
        delivered = send_command(parts);
    }
    // At a stop request the line goes no further: nothing more is sent, waited for or printed.
    if (stop_requested()) {
        return delivered;
    }
    wait_until_sent();
    wait_watching(pause_after_command_ms);
    drain();
    if (stop_requested()) {
        return delivered;
    }
    announce(parts);
    progress_pause();
    wait_watching(parts.delay.ms);
    drain();
    return delivered;
}

int run_player(int argc, char** argv) {
    if (argc < 2) {
        return usage(argv[0]);
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        console_write(help_text);
        return played;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        console_write("complay " COMPLAY_VERSION "\n");
        return played;
    }
    char port_name[64] = "com1";
    const char* script_name = argv[1];
    if (argv[1][0] == '-' && argv[1][1] == 'c') {
        if (argc < 3) {
            return usage(argv[0]);
        }
        // Only the one character after -c is read, as a signed code: "-c" alone gives com-48.
        int number = static_cast<signed char>(argv[1][2]) - '0';
        std::snprintf(port_name, sizeof port_name, "com%d", number);
        script_name = argv[2];
    }

    run_settings settings;
    std::string refusal = read_settings(settings);
    if (!refusal.empty()) {
        console_write(refusal + "\n");
        return usage_error;
    }
    // Without a chosen line, the port is set up as it always was.
    choose_line(settings.line);

    if (open_port(port_name, settings.line.value_or(serial_line{}).speed) == 0) {
        console_write(std::string("error at initialize ") + port_name + "\n");
        explain(open_port_failure());
        return port_not_opened;
    }
    // From here on the port is closed on every way out, a stop request included.
    open_port_guard port;
    script_file script;
    if (!open_script(script, script_name)) {
        int error = errno;
        if (stop_requested()) {
            return stopped;  // the open was cut short by the request, which is the whole story
        }
        console_write(std::string("Error at open file ") + script_name + "\n");
        explain(std::string(script_name) + ": " + std::strerror(error));
        return script_not_opened;
    }

    start_port_recovery(port_name, settings.port_wait_s);
    limit_said = false;
    start_progress(settings.progress_wanted && stderr_is_terminal() && !stdout_is_terminal(),
                   script_name);
    bool all_written = true;
    char piece[piece_capacity];
    while (!stop_requested() && read_piece(script, piece) > 0) {
        all_written &= play_line(piece);
    }

    if (stop_requested()) {
        return stopped;
    }
    if (script.read_error != 0) {
        explain(std::string(script_name) +
                ": the rest of the script could not be read: " + std::strerror(script.read_error));
        return script_not_opened;
    }
    if (!all_written) {
        console_write(std::string("error at write ") + port_name + "\n");
        return write_failed;
    }
    return played;
}

int finish_run(int status) {
    console_flush();
    std::string failure = console_failure();
    if (!failure.empty()) {
        explain("the transcript could not be written to standard output: " + failure);
    }
    finish_progress(stop_requested());
    return !failure.empty() && status == played ? transcript_lost : status;
}
