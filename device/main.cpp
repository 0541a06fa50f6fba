// complay-device: a virtual instrument on a pseudo-terminal, for trying complay without hardware.
//
// It publishes the terminal as comN in a port directory and answers each command it receives at
// the speed of the line that complay set (see options.cpp for what it can be asked to do). Given
// a program after "--", it runs it with COMPLAY_PORTS set to the port directory and ends with
// the program's status; otherwise it serves until it is interrupted.
//
// Whatever it made (the link, the port directory) is removed on every way out: the exit routine
// runs at exit(), and the signals that end it are turned into a return from the event loop.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/event_loop.h"
#include "device/options.h"
#include "device/published_port.h"
#include "device/reply_table.h"
#include "device/terminal.h"

namespace {

published_port port;
pseudo_terminal terminal;

void withdraw_at_exit() {
    withdraw_port(port);
    close_pseudo_terminal(terminal);
}

[[noreturn]] void fail(const std::string& message, int status) {
    std::fprintf(stderr, "complay-device: %s\n", message.c_str());
    std::exit(status);
}

constexpr int usage_status = 64;        // a bad option, port name or reply table
constexpr int unavailable_status = 69;  // the port could not be published
constexpr int failure_status = 70;      // something else failed

reply_table read_reply_table(const std::string& path) {
    reply_table table;
    if (path.empty()) {
        return table;
    }
    errno = 0;
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        errno = EISDIR;
    }
    std::ifstream in(path, std::ios::binary);
    if (errno == EISDIR || !in) {
        fail("cannot read the reply table " + path + ": " + std::strerror(errno), usage_status);
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::string error = parse_reply_table(text.str(), path, table);
    if (!error.empty()) {
        fail(error, usage_status);
    }
    return table;
}

// Opens a log or capture file, closed on exec so that the program does not inherit it.
std::FILE* open_output(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    if (path == "-") {
        return stderr;
    }
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    if (file == nullptr) {
        fail("cannot write " + path + ": " + std::strerror(errno), failure_status);
    }
    return file;
}

// Signals stay blocked from before the fork until the child has put back the dispositions the
// device was started with: the device's handler would otherwise run in the child and report a
// signal to the device through the pipe they share.
pid_t start_program(const std::vector<std::string>& program, const std::string& directory) {
    std::vector<char*> argv;
    argv.reserve(program.size() + 1);
    for (const std::string& argument : program) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    pid_t child = fork();
    if (child == 0) {
        restore_inherited_signals();
        sigprocmask(SIG_SETMASK, &before, nullptr);
        setenv("COMPLAY_PORTS", directory.c_str(), 1);
        execvp(argv[0], argv.data());
        std::fprintf(stderr, "complay-device: cannot run %s: %s\n", argv[0], std::strerror(errno));
        _exit(127);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (child < 0) {
        fail(std::string("cannot start a program: ") + std::strerror(errno), failure_status);
    }
    return child;
}

// Ends as the program ended: by the same signal when a stop request or a hang-up ended it, so
// that a shell sees an interrupted run.
[[noreturn]] void end_like(const device_ending& ending) {
    std::fflush(nullptr);
    int number = ending.signal;
    if (number == SIGINT || number == SIGTERM || number == SIGHUP || number == SIGPIPE ||
        number == SIGKILL) {
        withdraw_at_exit();
        signal(number, SIG_DFL);
        raise(number);
    }
    std::exit(ending.status);
}

}  // namespace

int main(int argc, char** argv) {
    parsed_options parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "complay-device: %s\n%s", parsed.error.c_str(), usage_text);
        return usage_status;
    }
    const device_options& options = parsed.options;
    // Everything that can be refused is checked before anything is made.
    reply_table table = read_reply_table(options.replies_file);
    device_run run;
    run.options = &options;
    run.table = &table;
    run.terminal = &terminal;
    run.port = &port;
    run.log = open_output(options.log_file);
    run.capture = open_output(options.capture_file);

    std::atexit(withdraw_at_exit);
    if (!watch_signals()) {
        fail(std::string("cannot make a pipe: ") + std::strerror(errno), failure_status);
    }
    std::string error = open_pseudo_terminal(terminal, !options.no_xon_xoff);
    if (!error.empty()) {
        fail(error, failure_status);
    }
    std::string directory = options.ports;
    if (directory.empty()) {
        error = make_temporary_directory(port, directory);
    }
    if (error.empty()) {
        error = publish_port(port, directory, options.name, terminal.path);
    }
    if (!error.empty()) {
        fail(error, unavailable_status);
    }

    if (!options.program.empty()) {
        run.program = start_program(options.program, directory);
    } else {
        std::printf("%s %s\n", port.link.c_str(), terminal.path.c_str());
        std::fflush(stdout);
    }
    end_like(run_event_loop(run));
}
