#include "player/port_recovery.h"

#include <cstdio>

#include "link/link.h"
#include "platform/platform.h"
#include "player/console.h"
#include "player/progress.h"

namespace {

constexpr int longest_wait_s = 86400;
constexpr int retry_interval_ms = 100;

std::string port;
int wait_s = default_port_wait_s;
bool gone_for_good = false;  // a wait ran out and no try since has found the port
long long lost_at_ms = 0;

// A line of its own in the transcript, after whatever the device left unfinished.
void say(const std::string& text) {
    if (console_line_open()) {
        console_write("\n");
    }
    console_write(text + "\n");
}

bool back() {
    if (reopen_port() == 0) {
        return false;
    }
    char away[32];
    std::snprintf(away, sizeof away, "%.1f",
                  static_cast<double>(monotonic_ms() - lost_at_ms) / 1000);
    say("port " + port + " back after " + away + " s");
    progress_port_back();
    gone_for_good = false;
    return true;
}

}  // namespace

bool read_port_wait(const char* text, int& seconds) {
    if (text == nullptr || *text == '\0') {
        seconds = default_port_wait_s;
        return true;
    }
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || value > longest_wait_s) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    if (value > longest_wait_s) {
        return false;
    }
    seconds = static_cast<int>(value);
    return true;
}

void start_port_recovery(const std::string& port_name, int wait_seconds) {
    port = port_name;
    wait_s = wait_seconds;
    gone_for_good = false;
}

bool recover_port() {
    if (wait_s == 0 || stop_requested()) {
        return false;
    }
    if (gone_for_good) {
        return back();
    }
    lost_at_ms = monotonic_ms();
    say("port " + port + " lost: waiting up to " + std::to_string(wait_s) +
        " s for it to come back");
    long long give_up_at = lost_at_ms + wait_s * 1000LL;
    progress_port_lost(give_up_at);
    while (!stop_requested()) {
        if (back()) {
            return true;
        }
        progress_refresh();
        long long left = give_up_at - monotonic_ms();
        if (left <= 0) {
            break;
        }
        sleep_ms(static_cast<int>(left < retry_interval_ms ? left : retry_interval_ms));
    }
    if (!stop_requested()) {
        gone_for_good = true;
        say("port " + port + " gone: waited " + std::to_string(wait_s) +
            " s; playing on without it, and trying it again before each line");
        progress_port_gone();
    }
    return false;
}
