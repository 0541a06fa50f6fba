// The platform services on POSIX systems: sleeping, stop requests, standard output.
//
// Stop requests. SIGINT, SIGTERM, SIGHUP and SIGQUIT ask the program to stop; their handler only
// records the request, and the run notices it on its main path, which closes the port (taking
// the kernel's exclusive mark off it and putting its settings back) and writes out the transcript
// before the process ends by the same signal. The handler is installed without SA_RESTART, so
// that a port write, a tcdrain or a write to standard output that waits is cut short by the
// request. A pause cannot be left to chance that way: a request arriving just before the wait
// begins would go unseen for the whole pause. So every wait keeps the stop signals blocked and
// lets them in only inside ppoll, which returns at the deadline, when the watched descriptor is
// ready, or at the request, whichever comes first. Other signals (SIGWINCH, SIGCHLD, SIGTSTP and
// SIGCONT) never end a pause early.
//
// A signal that was ignored when the program started (nohup, a background job of a script) stays
// ignored. SIGPIPE is ignored: a reader that goes away ends the transcript, not the run.

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/platform.h"
#include "platform/wait_posix.h"

namespace {

volatile sig_atomic_t stop_signal = 0;    // the first stop signal received
volatile sig_atomic_t stop_requests = 0;  // how many have come
sigset_t stop_signals;                    // the ones this program handles

void record_stop(int number) {
    if (stop_signal == 0) {
        stop_signal = number;
    }
    ++stop_requests;
}

extern "C" void on_stop_signal(int number) {
    record_stop(number);
}

void handle_stop_signals() {
    sigemptyset(&stop_signals);
    sigset_t blocked_at_start;
    sigprocmask(SIG_BLOCK, nullptr, &blocked_at_start);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        sigaddset(&action.sa_mask, number);
    }
    for (int number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction inherited {};
        sigaction(number, nullptr, &inherited);
        if (inherited.sa_handler == SIG_IGN || sigismember(&blocked_at_start, number) == 1) {
            continue;
        }
        sigaction(number, &action, nullptr);
        sigaddset(&stop_signals, number);
    }
    signal(SIGPIPE, SIG_IGN);
}

void (*sleep_tick)() = nullptr;
long long tick_interval_ns = 0;
long long next_tick_ns = 0;

// How late the kernel has woken the recent sleeps. A virtual machine wakes a sleeper 40 to
// 120 us after its time; asking to be woken the least of the recent delays early, and waiting
// out what is left awake, ends each pause within a few microseconds of its time and never before.
// The early wake is capped, so that a loaded machine, whose wake-ups all come late, is not kept
// busy waiting.
constexpr unsigned wake_samples = 16;
constexpr long long longest_early_wake_ns = 200000;
long long wake_delays_ns[wake_samples] = {};
unsigned next_sample = 0;
unsigned samples_taken = 0;

long long expected_wake_delay_ns() {
    if (samples_taken == 0) {
        return 0;
    }
    long long least = *std::min_element(wake_delays_ns, wake_delays_ns + samples_taken);
    return std::min(least, longest_early_wake_ns);
}

void note_wake_delay(long long delay_ns) {
    wake_delays_ns[next_sample] = delay_ns;
    next_sample = (next_sample + 1) % wake_samples;
    samples_taken = std::min(samples_taken + 1, wake_samples);
}

bool asked_to_stop() {
    return stop_signal != 0;
}

bool asked_twice() {
    return stop_requests >= 2;
}

timespec duration(long long ns) {
    return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// How a wait is made. A timed wait calls the sleep's tick; an exact one wakes a little early and
// waits out the rest awake.
struct wait_request {
    int fd = -1;
    short events = 0;
    long long deadline_ns = -1;  // negative: none
    bool (*give_up)() = asked_to_stop;
    bool ticking = false;
    bool exact = false;
};

// ppoll's own time-out is given a slack of a thousandth of its length (100 us for a 100 ms pause,
// up to 100 ms for a long one), which the process's timer slack does not govern; a timer
// descriptor has none, so the waits end by one of those, made once.
int wake_timer = -1;

bool arm_wake_timer(long long at_ns) {
    if (wake_timer < 0) {
        wake_timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    }
    itimerspec when{};
    when.it_value = duration(std::max(1LL, at_ns));
    return wake_timer >= 0 && timerfd_settime(wake_timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0;
}

// The one loop around ppoll, with the stop signals let in only inside it. A ppoll that fails for
// any other reason than a signal is not tried again at once: the time is slept off in short naps
// instead, so that a failing call never keeps the processor busy.
wait_end wait(const wait_request& request, short& shown) {
    sigset_t before;
    sigprocmask(SIG_BLOCK, &stop_signals, &before);
    const bool timed = request.deadline_ns >= 0;
    const long long wake_at = timed && request.exact
                                  ? request.deadline_ns - expected_wake_delay_ns()
                                  : request.deadline_ns;
    const bool ticking = request.ticking && sleep_tick != nullptr;
    wait_end end = wait_end::timed_out;
    bool time_up = false;
    for (;;) {
        if (request.give_up()) {
            end = wait_end::given_up;
            break;
        }
        long long now = monotonic_ns();
        if (timed && now >= wake_at) {
            time_up = true;
            break;
        }
        long long until = wake_at;
        if (ticking) {
            if (now >= next_tick_ns) {
                sleep_tick();
                next_tick_ns = now + tick_interval_ns;
            }
            until = timed ? std::min(until, next_tick_ns) : next_tick_ns;
        }
        // The descriptor, and the timer that ends the wait (a negative descriptor is not
        // watched); without a timer, ppoll's own time-out.
        pollfd watched[2] = {{request.fd, request.events, 0}, {-1, POLLIN, 0}};
        timespec left = duration(std::max(0LL, until - now));
        const timespec* timeout = nullptr;
        if (until >= 0 && arm_wake_timer(until)) {
            watched[1].fd = wake_timer;
        } else if (until >= 0) {
            timeout = &left;
        }
        int ready = ppoll(watched, 2, timeout, &before);
        if (ready > 0 && watched[0].revents != 0) {
            shown = watched[0].revents;
            end = wait_end::ready;
            break;
        }
        if (ready > 0 && (watched[1].revents & POLLIN) != 0) {
            std::uint64_t expirations = 0;
            ssize_t got = read(wake_timer, &expirations, sizeof expirations);
            static_cast<void>(got);  // the clock says whether the time is up
        }
        if (ready < 0 && errno != EINTR) {
            sigprocmask(SIG_SETMASK, &before, nullptr);
            timespec nap = duration(until >= 0 ? std::min(until - now, 10000000LL) : 10000000LL);
            nanosleep(&nap, nullptr);
            sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
        }
        // EINTR: a signal's handler has run; give_up says whether that was a stop.
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (time_up && request.exact) {
        long long woke = monotonic_ns();
        note_wake_delay(woke - wake_at);
        while (woke < request.deadline_ns) {
            woke = monotonic_ns();
        }
    }
    return end;
}

std::string output_error;  // why standard output last failed

}  // namespace

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

wait_end wait_for(int fd, short events, long long timeout_ns, bool (*give_up)()) {
    wait_request request;
    request.fd = fd;
    request.events = events;
    request.deadline_ns = timeout_ns < 0 ? -1 : monotonic_ns() + timeout_ns;
    request.give_up = give_up;
    short shown = 0;
    return wait(request, shown);
}

wait_end wait_until(long long deadline_ns, int fd, short events, short& shown, bool exact) {
    wait_request request;
    request.fd = fd;
    request.events = events;
    request.deadline_ns = std::max(0LL, deadline_ns);
    request.ticking = true;
    request.exact = exact;
    shown = 0;
    return wait(request, shown);
}

// The kernel may end a sleep up to 50 us late by default, to group wake-ups; a 1 ns slack
// makes the pauses end when they are due.
void start_platform() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    handle_stop_signals();
}

void finish_platform() {}

long long monotonic_ms() {
    return monotonic_ns() / 1000000;
}

bool stop_requested() {
    return stop_signal != 0;
}

void end_if_stopped() {
    int number = stop_signal;
    if (number == 0) {
        return;
    }
    signal(number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(number);
    _exit(128 + number);  // not reached: the default action of a stop signal ends the process
}

void sleep_ms(int milliseconds) {
    if (milliseconds <= 0 || stop_requested()) {
        return;
    }
    short shown = 0;
    wait_until(monotonic_ns() + milliseconds * 1000000LL, -1, 0, shown);
}

std::string executable_path(const char* typed_name) {
    char path[256];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return typed_name;
    }
    return std::string(path, static_cast<std::size_t>(length));
}

bool stdout_is_character_device() {
    struct stat status {};
    return fstat(STDOUT_FILENO, &status) == 0 && S_ISCHR(status.st_mode);
}

bool is_regular_file(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

int stderr_columns() {
    winsize size{};
    return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

// A terminal that polls writable has room for far more than a status line.
void write_stderr_now(const std::string& text) {
    pollfd error{STDERR_FILENO, POLLOUT, 0};
    if (poll(&error, 1, 0) == 1 && (error.revents & POLLOUT) != 0) {
        ssize_t written = write(STDERR_FILENO, text.data(), text.size());
        static_cast<void>(written);  // a status line that cannot be shown is no failure
    }
}

void tick_while_sleeping(void (*tick)(), int interval_ms) {
    sleep_tick = interval_ms > 0 ? tick : nullptr;
    tick_interval_ns = interval_ms * 1000000LL;
    next_tick_ns = monotonic_ns() + tick_interval_ns;
}

// Standard output may have been made non-blocking by another program that shares it (a pipe's
// other writer, say): then a full pipe gives EAGAIN, and the bytes wait until the reader has
// made room. A first stop request lets the transcript still go out to a slow reader; a second
// one gives up on a reader that does not read. Until the first request a blocking write is cut
// short by it (no SA_RESTART); after it, each write waits for room first in wait_for, so that the
// second request cannot slip in between its check and a write that blocks. A console piece is
// at most 512 bytes, which a pipe or terminal that polls writable takes without blocking.
output_result write_stdout(const char* bytes, std::size_t count) {
    while (count > 0) {
        if (stop_requests >= 1 &&
            wait_for(STDOUT_FILENO, POLLOUT, -1, asked_twice) != wait_end::ready) {
            return output_result::given_up;
        }
        ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written > 0) {
            bytes += written;
            count -= static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno == EPIPE) {
            return output_result::reader_gone;
        }
        if (written < 0 && asked_twice()) {
            return output_result::given_up;
        }
        if (written < 0 && errno == EAGAIN) {
            if (wait_for(STDOUT_FILENO, POLLOUT, -1, asked_twice) != wait_end::ready) {
                return output_result::given_up;
            }
        } else if (!(written < 0 && errno == EINTR)) {
            output_error = written < 0 ? std::strerror(errno) : "nothing was written";
            return output_result::failed;
        }
    }
    return output_result::written;
}

std::string output_failure() {
    return output_error;
}
