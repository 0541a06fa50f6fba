/*
 * Starts a program with fork and execvp and collects its standard output through a pipe, or hands
 * it a descriptor to write to instead, for the end-to-end tests. The constructor records the start
 * time and forks. read_for polls the pipe until a deadline and appends what it reads to the public
 * `output`, which both read_until and finish search or return. finish polls waitpid every 20 ms
 * while sampling the peak size from /proc, kills the program on timeout, then drains the pipe.
 * finish sets pid to -1, so the destructor only kills and reaps a child that finish has not
 * reaped.
 */
#include "tests/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

// CLOCK_MONOTONIC does not jump when the wall clock is set, so deadlines and durations stay
// correct.
double monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

child_process::child_process(const std::vector<std::string>& argv, int stdout_fd, bool quiet) {
    int out[2] = {-1, -1};
    // The pipe is made only when no descriptor is given; otherwise `out` stays {-1, -1} and is
    // never touched.
    if (stdout_fd < 0 && pipe(out) != 0) {
        throw std::runtime_error("pipe");
    }
    // Taken before the fork, so `seconds` includes the fork and the exec.
    start_ = monotonic_seconds();
    pid = fork();
    if (pid == 0) {
        dup2(stdout_fd >= 0 ? stdout_fd : out[1], STDOUT_FILENO);
        // After dup2 the write end lives on as descriptor 1, and the read end must not stay open
        // in the child.
        if (stdout_fd < 0) {
            close(out[0]);
            close(out[1]);
        }
        if (quiet) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDERR_FILENO);
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) {
            // execvp takes char* const*; the strings outlive the call because the child either
            // becomes the new program or exits.
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // 127 is the shell's status for a command that cannot be run; _exit skips the parent's
        // atexit handlers and stdio buffers that were copied by the fork.
        _exit(127);
    }
    // The parent must drop its write end, or a read would never see end of file after the program
    // closes its standard output.
    if (stdout_fd < 0) {
        close(out[1]);
        out_fd_ = out[0];
    }
}

child_process::~child_process() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    if (out_fd_ >= 0) {
        close(out_fd_);
    }
}

// WNOWAIT leaves the ended child reapable, so finish can still collect its status; with WNOHANG,
// si_pid stays 0 while the child is still running.
bool child_process::running() {
    siginfo_t info{};
    return pid > 0 &&
           waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

void child_process::close_output() {
    if (out_fd_ >= 0) {
        close(out_fd_);
        out_fd_ = -1;
    }
}

std::string child_process::read_for(int wait_ms) {
    std::string got;
    double deadline = monotonic_seconds() + wait_ms / 1000.0;
    while (out_fd_ >= 0) {
        // The time left is recomputed on each pass, so all reads together stay within wait_ms: for
        // example, 15 ms spent out of 20 leaves 5.
        int left = static_cast<int>((deadline - monotonic_seconds()) * 1000);
        pollfd fd{out_fd_, POLLIN, 0};
        // A timeout or a poll error ends this call but keeps the pipe open for later reads.
        if (left <= 0 || poll(&fd, 1, left) <= 0) {
            break;
        }
        char buffer[65536];
        ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n <= 0) {
            close_output();  // the program has closed its standard output
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    output += got;
    return got;
}

bool child_process::read_until(const std::string& text, double timeout_s) {
    double deadline = monotonic_seconds() + timeout_s;
    while (output.find(text) == std::string::npos) {
        if (monotonic_seconds() > deadline) {
            return false;
        }
        // Each 20 ms slice lets the deadline be checked between reads, so a missing text costs at
        // most about timeout_s plus 20 ms.
        read_for(20);
    }
    return true;
}

// The peak resident size of the running program, from /proc. (The peak that wait4 reports would
// include the pages of the test process that forked it, before the exec.)
long resident_peak_kb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string field;
    while (status >> field) {
        if (field == "VmHWM:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    // 0 when the file cannot be read or has no VmHWM line; the std::max in finish keeps the
    // earlier samples.
    return 0;
}

process_result child_process::finish(double timeout_s) {
    process_result result;
    double deadline = monotonic_seconds() + timeout_s;
    int status = 0;
    // Reads output and samples the peak size every 20 ms until the process ends.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        result.peak_rss_kb = std::max(result.peak_rss_kb, resident_peak_kb(pid));
        if (monotonic_seconds() > deadline) {
            result.timed_out = true;
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child, so its status reads as signalled: 128 + 9
            // = 137.
            waitpid(pid, &status, 0);
            break;
        }
        if (out_fd_ >= 0) {
            read_for(20);
        } else {
            usleep(20000);
        }
    }
    // Keeps the destructor from signalling a pid that has already been reaped and may have been
    // reused.
    pid = -1;
    // What the process wrote just before it ended.
    while (out_fd_ >= 0 && !read_for(200).empty()) {
    }
    result.seconds = monotonic_seconds() - start_;
    // Exit 3 gives 3; death by SIGKILL gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Holds everything read so far, including what earlier read_for and read_until calls returned.
    result.output = output;
    return result;
}

process_result run_process(const std::vector<std::string>& argv, double timeout_s, bool quiet) {
    child_process child(argv, -1, quiet);
    return child.finish(timeout_s);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}
