#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/platform.h"

// The kernel may end a sleep up to 50 us late by default, to group wake-ups; a 1 ns slack
// makes the pauses end when they are due.
void start_platform() {
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

void finish_platform() {}

namespace {

long long monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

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

}  // namespace

void sleep_ms(int milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    long long deadline = monotonic_ns() + milliseconds * 1000000LL;
    long long wake_at = deadline - expected_wake_delay_ns();
    timespec wake{static_cast<time_t>(wake_at / 1000000000LL),
                  static_cast<long>(wake_at % 1000000000LL)};
    // An absolute time, so that a signal cutting the sleep short does not shorten the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
    long long woke = monotonic_ns();
    wake_delays_ns[next_sample] = woke - wake_at;
    next_sample = (next_sample + 1) % wake_samples;
    samples_taken = std::min(samples_taken + 1, wake_samples);
    while (woke < deadline) {
        woke = monotonic_ns();
    }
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

bool write_stdout(const char* bytes, std::size_t count) {
    while (count > 0) {
        ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        count -= static_cast<std::size_t>(written);
    }
    return true;
}
