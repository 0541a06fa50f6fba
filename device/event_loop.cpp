#include "device/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <string>

#include "device/outgoing_line.h"

namespace {

int signal_pipe[2] = {-1, -1};
constexpr int watched_signals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGPIPE};
struct sigaction inherited[sizeof watched_signals / sizeof watched_signals[0]];
constexpr char from_terminal = static_cast<char>(0x80);  // or-ed into a recorded signal number

extern "C" void on_signal(int number, siginfo_t* info, void*) {
    int saved = errno;
    char c = static_cast<char>(number);
    if (info != nullptr && info->si_code == SI_KERNEL) {
        c = static_cast<char>(c | from_terminal);
    }
    (void)!write(signal_pipe[1], &c, 1);
    errno = saved;
}

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void log_line(std::FILE* log, const char* kind, double first, double last,
              const std::string& what) {
    if (log != nullptr) {
        std::fprintf(log, "%s %.6f %.6f %s\n", kind, first, last, what.c_str());
        std::fflush(log);
    }
}

// The device's part in a run: what it received and what it owes.
struct device_state {
    outgoing_line line;
    std::string line_settings;  // as last logged
    double replug_at = -1;      // when a vanished device comes back; -1: not due
    double vanish_at = -1;      // when it goes, a while after a command; -1: not due
    std::string unwritten;      // taken from the line, not yet accepted by the terminal
    double held_since = -1;     // since when the terminal refuses what the device has for it
    std::string command;
    double command_start = 0;
    long long commands = 0;
};

// Takes the commands out of received bytes and schedules their answers. Gives false when the
// device vanishes.
bool receive(device_run& run, device_state& state, const char* bytes, std::size_t count,
             double now) {
    const device_options& o = *run.options;
    if (run.capture != nullptr) {
        std::fwrite(bytes, 1, count, run.capture);
        std::fflush(run.capture);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (state.command.empty() && state.command_start == 0) {
            state.command_start = now;
        }
        if (bytes[i] != '\r') {
            state.command += bytes[i];
            if (state.command.size() > longest_command) {
                log_line(run.log, "dropped", state.command_start, now,
                         std::to_string(state.command.size()) + " bytes without a carriage return");
                state.command.clear();
                state.command_start = now;
            }
            continue;
        }
        log_line(run.log, "command", state.command_start, now, escape_bytes(state.command));
        ++state.commands;
        if (o.vanish_after > 0 && state.commands == o.vanish_after) {
            if (o.vanish_delay_ms == 0) {
                log_line(run.log, "vanished", now, now, "");
                return false;
            }
            state.vanish_at = now + static_cast<double>(o.vanish_delay_ms) / 1000;
        }
        answer next;
        next.due = now + static_cast<double>(o.delay_ms) / 1000;
        if (o.flood_bytes >= 0) {
            next.flood_size = o.flood_once && state.commands > 1 ? 0 : o.flood_bytes;
        } else {
            next.bytes = answer_to(*run.table, state.command);
        }
        if (!o.silent) {
            state.line.schedule(next);
        }
        state.command.clear();
        state.command_start = 0;
    }
    return true;
}

// Hands the terminal what the line has brought through by now.
void send_due(device_run& run, device_state& state, double now, double byte_seconds) {
    int end = run.terminal->device_end;
    if (state.unwritten.empty()) {
        state.unwritten = state.line.take_due(now, byte_seconds, 65536);
    }
    if (!state.unwritten.empty()) {
        ssize_t n = write(end, state.unwritten.data(), state.unwritten.size());
        if (n > 0) {
            state.unwritten.erase(0, static_cast<std::size_t>(n));
        }
    }
    // The terminal holds back what the program has not taken in: a real UART would have
    // dropped those bytes, so the log tells how long that lasted.
    if (!state.unwritten.empty() && state.held_since < 0) {
        state.held_since = now;
    } else if (state.unwritten.empty() && state.held_since >= 0) {
        char how_long[32];
        std::snprintf(how_long, sizeof how_long, "%.1f ms", (now - state.held_since) * 1000);
        log_line(run.log, "held", state.held_since, now, how_long);
        state.held_since = -1;
    }
    for (const finished_answer& done : state.line.take_finished()) {
        log_line(run.log, "answer", done.first_byte, done.last_byte, done.description);
    }
}

// Unplugged: the link goes first, so that it never names a terminal that may be someone else's
// next, and whatever the device had not yet sent is lost with the terminal.
void vanish(device_run& run, device_state& state, double now) {
    withdraw_link(*run.port);
    close_pseudo_terminal(*run.terminal);
    state = device_state{};
    if (run.options->replug_after_ms >= 0) {
        state.replug_at = now + static_cast<double>(run.options->replug_after_ms) / 1000;
    }
}

// Plugged in again: a new terminal, published under the same name, never over an entry that
// someone else has made there meanwhile. Gives false when the device cannot come back.
bool replug(device_run& run, device_state& state, double now) {
    state.replug_at = -1;
    std::string error = open_pseudo_terminal(*run.terminal, !run.options->no_xon_xoff);
    if (error.empty()) {
        error = publish_port(*run.port, run.port->directory, run.options->name, run.terminal->path);
    }
    if (!error.empty()) {
        close_pseudo_terminal(*run.terminal);
        log_line(run.log, "gone", now, now, error);
        return false;
    }
    log_line(run.log, "back", now, now, run.terminal->path);
    return true;
}

// How long the loop may sleep: until the next byte is due, or for ever.
timespec* sleep_until_due(const device_run& run, const device_state& state, double now,
                          double byte_seconds, timespec& storage) {
    double due = -1;
    if (run.terminal->device_end < 0) {
        due = state.replug_at;
    } else if (state.unwritten.empty()) {
        due = state.line.next_due(byte_seconds);
    }
    if (state.vanish_at >= 0 && (due < 0 || state.vanish_at < due)) {
        due = state.vanish_at;
    }
    if (due < 0) {
        return nullptr;
    }
    double wait = due > now ? due - now : 0;
    storage.tv_sec = static_cast<time_t>(wait);
    storage.tv_nsec = static_cast<long>((wait - std::floor(wait)) * 1e9);
    return &storage;
}

}  // namespace

bool watch_signals() {
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) {
        return false;
    }
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof watched_signals / sizeof watched_signals[0]; ++i) {
        int number = watched_signals[i];
        sigaction(number, nullptr, &inherited[i]);
        if (number == SIGPIPE) {
            signal(SIGPIPE, SIG_IGN);
        } else if (number == SIGCHLD || inherited[i].sa_handler != SIG_IGN) {
            sigaction(number, &action, nullptr);
        }
    }
    return true;
}

void restore_inherited_signals() {
    for (std::size_t i = 0; i < sizeof watched_signals / sizeof watched_signals[0]; ++i) {
        sigaction(watched_signals[i], &inherited[i], nullptr);
    }
}

device_ending run_event_loop(device_run& run) {
    device_state state;
    device_ending ending;
    for (;;) {
        double now = now_seconds();
        int end = run.terminal->device_end;
        // The speed that complay has set on the port, looked up afresh as it may change.
        double byte_seconds = run.options->instant ? 0 : terminal_byte_seconds(*run.terminal);
        if (end >= 0) {
            std::string settings = terminal_line(*run.terminal);
            if (settings != state.line_settings) {
                log_line(run.log, "line", now, now, settings);
                state.line_settings = settings;
            }
            if (state.vanish_at >= 0 && now >= state.vanish_at) {
                log_line(run.log, "vanished", now, now, "");
                vanish(run, state, now);
                if (run.program <= 0 && state.replug_at < 0) {
                    return ending;
                }
                continue;
            }
            send_due(run, state, now, byte_seconds);
        } else if (state.replug_at >= 0 && now >= state.replug_at) {
            if (!replug(run, state, now) && run.program <= 0) {
                ending.status = 70;
                return ending;
            }
            continue;
        }
        timespec storage{};
        timespec* timeout = sleep_until_due(run, state, now, byte_seconds, storage);
        short terminal_events =
            static_cast<short>(POLLIN | (state.unwritten.empty() ? 0 : POLLOUT));
        int other_reader = run.options->second_reader ? run.terminal->held_side : -1;
        pollfd fds[3] = {
            {signal_pipe[0], POLLIN, 0}, {end, terminal_events, 0}, {other_reader, POLLIN, 0}};
        if (ppoll(fds, end >= 0 ? 3 : 1, timeout, nullptr) < 0 && errno != EINTR) {
            ending.status = 70;
            return ending;
        }
        if (fds[0].revents & POLLIN) {
            char got[16];
            ssize_t n = read(signal_pipe[0], got, sizeof got);
            for (ssize_t i = 0; i < n; ++i) {
                int number = got[i] & 0x7f;
                bool sent_by_terminal = (got[i] & from_terminal) != 0;
                if (number == SIGCHLD) {
                    int status = 0;
                    if (run.program > 0 && waitpid(run.program, &status, WNOHANG) == run.program) {
                        if (WIFSIGNALED(status)) {
                            ending.signal = WTERMSIG(status);
                            ending.status = 128 + ending.signal;
                        } else {
                            ending.status = WEXITSTATUS(status);
                        }
                        return ending;
                    }
                } else if (run.program <= 0) {
                    return ending;
                } else if (!sent_by_terminal || (number == SIGHUP && getsid(0) == getpid())) {
                    // A terminal's SIGHUP reaches its session leader alone: the program, which
                    // shares the terminal's process group, gets every other one already.
                    kill(run.program, number);
                }
            }
        }
        if (end >= 0 && (fds[2].revents & POLLIN)) {
            char taken[4096];
            (void)!read(other_reader, taken, sizeof taken);
        }
        if (end < 0 || !(fds[1].revents & POLLIN)) {
            continue;
        }
        char received[4096];
        ssize_t n = read(end, received, sizeof received);
        if (n <= 0) {
            continue;
        }
        if (!receive(run, state, received, static_cast<std::size_t>(n), now_seconds())) {
            vanish(run, state, now_seconds());
            if (run.program <= 0 && state.replug_at < 0) {
                return ending;
            }
        }
    }
}
