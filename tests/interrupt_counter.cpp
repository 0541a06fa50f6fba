// A program for the device's tests: counts the SIGINTs it receives in about a second, and says
// whether each came from a terminal or from another process.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace {

volatile sig_atomic_t from_terminal = 0;
volatile sig_atomic_t from_process = 0;

extern "C" void on_interrupt(int, siginfo_t* info, void*) {
    if (info->si_code == SI_KERNEL) {
        ++from_terminal;
    } else {
        ++from_process;
    }
}

}  // namespace

int main() {
    struct sigaction action {};
    action.sa_sigaction = on_interrupt;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    std::printf("ready\n");
    std::fflush(stdout);
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) != 0) {
    }
    std::printf("interrupts from the terminal: %d, from a process: %d\n",
                static_cast<int>(from_terminal), static_cast<int>(from_process));
    return 0;
}
