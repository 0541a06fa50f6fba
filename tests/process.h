#pragma once

#include <string>
#include <vector>

// Runs programs for the end-to-end tests, with standard output captured through a pipe.

struct process_result {
    int status = -1;       // exit status, or 128 + signal
    std::string output;    // everything written to standard output
    double seconds = 0;    // from start to exit
    long peak_rss_kb = 0;  // the program's peak resident size, sampled every 20 ms
    bool timed_out = false;
};

class child_process {
public:
    // Starts argv with standard output on a pipe (or on stdout_fd when it is not -1), and
    // standard error dropped when quiet.
    explicit child_process(const std::vector<std::string>& argv, int stdout_fd = -1,
                           bool quiet = false);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    // Reads standard output until the process ends (killing it if it has not ended timeout_s
    // seconds from now).
    process_result finish(double timeout_s = 30);
    // Whether the process has not ended yet.
    bool running();
    // Closes the reading end of standard output's pipe, as a reader that stops early does.
    void close_output();
    // Reads what standard output gives within wait_ms, without waiting for the end.
    std::string read_for(int wait_ms);
    // Reads standard output until it holds `text`, for at most timeout_s seconds.
    bool read_until(const std::string& text, double timeout_s);

    int pid = -1;
    std::string output;

private:
    int out_fd_ = -1;
    double start_ = 0;
};

process_result run_process(const std::vector<std::string>& argv, double timeout_s = 30,
                           bool quiet = false);

double monotonic_seconds();
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
