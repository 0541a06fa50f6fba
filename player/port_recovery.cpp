#include "player/port_recovery.h"

#include <algorithm>
#include <climits>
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
bool loss_said = false;       // the current loss has its "lost" line
long long give_up_at_ms = 0;  // when the wait for the current loss runs out
bool gone_for_good = false;   // a wait ran out and no try since has found the port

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
                  static_cast<double>(monotonic_ms() - port_lost_at_ms()) / 1000);
    say("port " + port + " back after " + away + " s");
    progress_port_back();
    gone_for_good = false;
    loss_said = false;
    return true;
}

// Says the loss once, with how long the port is waited for from the moment it went.
void say_loss() {
    if (!loss_said) {
        loss_said = true;
        give_up_at_ms = port_lost_at_ms() + wait_s * 1000LL;
        say("port " + port + " lost: waiting up to " + std::to_string(wait_s) +
            " s for it to come back");
        progress_port_lost(give_up_at_ms);
    }
}

void give_up() {
    gone_for_good = true;
    say("port " + port + " gone: waited " + std::to_string(wait_s) +
        " s; playing on without it, and trying it again before each line");
    progress_port_gone();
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
    loss_said = false;
    gone_for_good = false;
}

bool try_port_until(long long until_ms) {
    if (wait_s == 0 || gone_for_good || stop_requested()) {
        return false;
    }
    say_loss();
    progress_port_waited(give_up_at_ms);
    while (!stop_requested()) {
        if (back()) {
            return true;
        }
        progress_refresh();
        long long now = monotonic_ms();
        if (now >= give_up_at_ms) {
            give_up();
            return false;
        }
        if (now >= until_ms) {
            return false;
        }
        long long next_try = std::min({now + retry_interval_ms, until_ms, give_up_at_ms});
        wait_for_port_entry(static_cast<int>(next_try - now));
    }
    return false;
}

bool recover_port() {
    if (wait_s == 0 || stop_requested()) {
        return false;
    }
    return gone_for_good ? back() : try_port_until(LLONG_MAX);
}
