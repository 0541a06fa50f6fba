// complay-device: a virtual instrument on a pseudo-terminal, for trying complay without hardware.
//
// It publishes the terminal as comN in a port directory (a symbolic link, the way complay finds
// its ports through COMPLAY_PORTS) and answers each command it receives (the bytes up to a
// carriage return) with one reply line ending in CR LF: by default the command and "OK", or
// what a reply table says. Given a command line after "--", it runs that program with
// COMPLAY_PORTS pointing at the port directory and ends with the program's status; otherwise it
// serves until it is interrupted.
//
// It keeps the terminal's own side open as well, so that the pseudo-terminal survives the
// player closing and reopening the port between runs. That side keeps the kernel's default
// terminal settings, as a serial port does before a program configures it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

const char usage_text[] =
    "usage: complay-device [options] [-- program [arguments]]\n"
    "  --ports DIR        port directory (default: $COMPLAY_PORTS, else a new temporary one)\n"
    "  --name comN        port name to publish (default com1)\n"
    "  --replies FILE     reply table: lines of COMMAND => REPLY; * matches any other command;\n"
    "                     an empty REPLY answers nothing; \\r \\n \\t \\\\ \\xHH escapes\n"
    "  --delay MS         wait this long before each reply\n"
    "  --flood BYTES      answer each command with BYTES bytes of numbered lines instead\n"
    "  --flood-once BYTES answer the first command so, and nothing after it\n"
    "  --silent           never answer\n"
    "  --vanish-after N   close the terminal on receiving the Nth command, unanswered\n"
    "  --no-xon-xoff      start the terminal without XON/XOFF flow control, as a Windows COM\n"
    "                     port does (by default it keeps the kernel's settings, XON/XOFF on)\n"
    "  --log FILE         log each command received, with monotonic timestamps (- for stderr)\n"
    "  --capture FILE     write every byte received, unchanged\n";

// Parsed settings; -1 in flood_bytes or vanish_after means the feature is off, and program ends
// with a null entry pushed by parse, so a size above one means a program was given.
struct options {
    std::string ports;
    std::string name = "com1";
    std::string replies_file;
    long delay_ms = 0;
    long flood_bytes = -1;
    bool flood_once = false;
    bool silent = false;
    bool no_xon_xoff = false;
    long vanish_after = -1;
    std::string log_file;
    std::string capture_file;
    std::vector<char*> program;
};

// A reply waiting for its time; due is in now_seconds() units, and bytes move into pending once
// due has passed.
struct reply {
    double due;
    std::string bytes;
};

// Self-pipe: the handler writes the signal number as one byte, and the main loop polls the read
// end, so signal work happens outside the handler.
int signal_pipe[2] = {-1, -1};

// errno is saved because write may change it under whatever code the signal interrupted; the write
// end is non-blocking, so a full pipe drops the byte instead of hanging the handler.
void on_signal(int number) {
    int saved = errno;
    char c = static_cast<char>(number);
    (void)!write(signal_pipe[1], &c, 1);
    errno = saved;
}

// Monotonic, so wall-clock changes do not shift reply deadlines or log timestamps.
double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Reports errno's text, so it must be called straight after the failing call.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "complay-device: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(70);
}

// A trailing lone backslash stays literal; \x needs two more characters, e.g. "\x41" gives one
// byte from strtol("41", 16) and skips both digits; any other escaped character stands for itself,
// so "\\\\" gives one backslash.
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// Backslash is hex-coded too, so a logged command can be read back without ambiguity.
std::string escape(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 32 && c < 127 && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

// Leading side strips only spaces and tabs; trailing side also strips CR and LF left by fgets; a
// line of only spaces and tabs gives "".
std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Lines that are blank, start with '#' or lack "=>" are skipped; the split is at the first "=>",
// keys are trimmed before unescaping, and a later line with the same key replaces an earlier one.
std::map<std::string, std::string> read_replies(const std::string& path) {
    std::map<std::string, std::string> table;
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        fail("cannot read " + path);
    }
    char line[4096];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::string text = line;
        std::size_t arrow = text.find("=>");
        if (trim(text).empty() || trim(text)[0] == '#' || arrow == std::string::npos) {
            continue;
        }
        table[unescape(trim(text.substr(0, arrow)))] = unescape(trim(text.substr(arrow + 2)));
    }
    std::fclose(file);
    return table;
}

// Numbered lines of 16 bytes ("00000000000042\r\n"), so that a reader can tell that every
// byte arrived once and in order.
std::string flood(long bytes) {
    // Reserved with 16 spare bytes because the last line may overshoot before being cut.
    std::string out;
    out.reserve(static_cast<std::size_t>(bytes) + 16);
    char line[32];
    for (long n = 0; static_cast<long>(out.size()) < bytes; ++n) {
        std::snprintf(line, sizeof line, "%014ld\r\n", n);
        out += line;
    }
    out.resize(static_cast<std::size_t>(bytes));
    return out;
}

// COMPLAY_PORTS is only the default; --ports overrides it. Later options override earlier ones,
// and --flood and --flood-once share one byte count, so the last of them wins.
options parse(int argc, char** argv) {
    options o;
    const char* env_ports = std::getenv("COMPLAY_PORTS");
    if (env_ports != nullptr) {
        o.ports = env_ports;
    }
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Consumes the next argument; a missing value prints usage and exits with 64.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "complay-device: %s needs a value\n%s", arg.c_str(),
                             usage_text);
                std::exit(64);
            }
            return argv[++i];
        };
        // Rejects empty text, trailing characters and negative numbers, so "5ms" or "-1" exits
        // with 64.
        auto number = [&]() -> long {
            std::string text = value();
            char* end = nullptr;
            long n = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || n < 0) {
                std::fprintf(stderr, "complay-device: %s needs a number, not %s\n", arg.c_str(),
                             text.c_str());
                std::exit(64);
            }
            return n;
        };
        // Everything after "--" is the program and its arguments, not options.
        if (arg == "--") {
            o.program.assign(argv + i + 1, argv + argc);
            break;
        }
        if (arg == "--ports") {
            o.ports = value();
        } else if (arg == "--name") {
            o.name = value();
        } else if (arg == "--replies") {
            o.replies_file = value();
        } else if (arg == "--delay") {
            o.delay_ms = number();
        } else if (arg == "--flood" || arg == "--flood-once") {
            o.flood_bytes = number();
            o.flood_once = arg == "--flood-once";
        } else if (arg == "--silent") {
            o.silent = true;
        } else if (arg == "--no-xon-xoff") {
            o.no_xon_xoff = true;
        } else if (arg == "--vanish-after") {
            o.vanish_after = number();
        } else if (arg == "--log") {
            o.log_file = value();
        } else if (arg == "--capture") {
            o.capture_file = value();
        } else {
            // --help and -h land here as well, exiting 0; any other unknown option exits 64.
            std::fprintf(stderr, "%s", usage_text);
            std::exit(arg == "--help" || arg == "-h" ? 0 : 64);
        }
    }
    // Keeps the link a direct entry of the port directory: no slash, and no leading dot, which
    // also rules out "." and "..".
    if (o.name.find('/') != std::string::npos || o.name.empty() || o.name[0] == '.') {
        std::fprintf(stderr, "complay-device: %s is not a port name\n", o.name.c_str());
        std::exit(64);
    }
    // execvp needs a null-terminated argument array.
    o.program.push_back(nullptr);
    return o;
}

// Flooding overrides the table. Otherwise an exact match wins, then "*", then an echo: "ID" with
// no table gives "ID OK\r\n", and an empty command gives "OK\r\n". An empty reply stays empty, so
// nothing is sent.
std::string answer_to(const std::string& command, const options& o,
                      const std::map<std::string, std::string>& replies) {
    if (o.flood_bytes >= 0) {
        return flood(o.flood_bytes);
    }
    auto entry = replies.find(command);
    if (entry == replies.end()) {
        entry = replies.find("*");
    }
    std::string answer;
    if (entry != replies.end()) {
        answer = entry->second;
    } else {
        answer = command.empty() ? "OK" : command + " OK";
    }
    return answer.empty() ? answer : answer + "\r\n";
}

// Empty path means the output is off; "-" is stderr, which main does not close for the log.
std::FILE* open_output(const std::string& path) {
    if (path.empty()) {
        return nullptr;
    }
    if (path == "-") {
        return stderr;
    }
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        fail("cannot write " + path);
    }
    return file;
}

}  // namespace

int main(int argc, char** argv) {
    options o = parse(argc, argv);
    bool made_ports = false;
    // A temporary directory is made only when neither --ports nor COMPLAY_PORTS gave one, and only
    // that directory is removed at the end.
    if (o.ports.empty()) {
        char dir[] = "/tmp/complay-ports-XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            fail("cannot make a port directory");
        }
        o.ports = dir;
        made_ports = true;
    }
    std::map<std::string, std::string> replies;
    if (!o.replies_file.empty()) {
        replies = read_replies(o.replies_file);
    }
    std::FILE* log = open_output(o.log_file);
    std::FILE* capture = open_output(o.capture_file);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fail("cannot make a pseudo-terminal");
    }
    std::string terminal = ptsname(master);
    // Holding this side open keeps the pseudo-terminal alive while the player closes and reopens
    // it.
    int own_side = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (own_side < 0) {
        fail("cannot open " + terminal);
    }
    // Non-blocking, so a write that the terminal cannot fully take returns part-way instead of
    // stalling the loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    termios settings{};
    // Settings belong to the terminal, so changing them through its own side is what the player
    // sees when it opens the port.
    if (o.no_xon_xoff && tcgetattr(own_side, &settings) == 0) {
        settings.c_iflag &= ~(IXON | IXOFF | IXANY);
        tcsetattr(own_side, TCSANOW, &settings);
    }

    std::string link = o.ports + "/" + o.name;
    // Removes a stale link left by an earlier run, which would otherwise make symlink fail.
    unlink(link.c_str());
    if (symlink(terminal.c_str(), link.c_str()) != 0) {
        fail("cannot publish " + link);
    }

    if (pipe(signal_pipe) != 0) {
        fail("pipe");
    }
    // Close-on-exec keeps the pipe out of the program that is started.
    fcntl(signal_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(signal_pipe[1], F_SETFD, FD_CLOEXEC);
    fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // poll is not restarted by SA_RESTART, so a signal can still end it with EINTR, which the loop
    // accepts.
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
    // Ignored so that writing to the terminal fails with an error instead of killing the device;
    // the child puts the default back before exec.
    signal(SIGPIPE, SIG_IGN);

    pid_t child = -1;
    if (o.program.size() > 1) {
        // Set before fork, so the child inherits the port directory.
        setenv("COMPLAY_PORTS", o.ports.c_str(), 1);
        child = fork();
        if (child == 0) {
            signal(SIGPIPE, SIG_DFL);
            execvp(o.program[0], o.program.data());
            std::fprintf(stderr, "complay-device: cannot run %s: %s\n", o.program[0],
                         std::strerror(errno));
            _exit(127);
        }
        if (child < 0) {
            fail("fork");
        }
    } else {
        // Flushed straight away because stdout may be a pipe that a caller reads to find the port.
        std::printf("%s %s\n", link.c_str(), terminal.c_str());
        std::fflush(stdout);
    }

    std::string command;
    std::string pending;  // reply bytes not yet taken by the terminal
    std::deque<reply> scheduled;
    // Counts finished commands, for --vanish-after and --flood-once.
    long commands_received = 0;
    // Zero means no byte of the current command has arrived yet.
    double first_byte_time = 0;
    int status = 0;
    bool running = true;
    while (running) {
        double now = now_seconds();
        // Each due is the receive time plus a fixed delay, so the deque stays in due order and
        // only its front needs checking.
        while (!scheduled.empty() && scheduled.front().due <= now) {
            pending += scheduled.front().bytes;
            scheduled.pop_front();
        }
        int timeout = -1;
        if (!scheduled.empty()) {
            // Adds 1 ms because the cast truncates: 4.2 ms left gives 5, so the wake never comes
            // before the reply is due.
            timeout = static_cast<int>((scheduled.front().due - now) * 1000) + 1;
        }
        pollfd fds[2] = {{signal_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
        if (!pending.empty()) {
            fds[1].events |= POLLOUT;
        }
        // After the device vanishes, only the signal pipe is watched.
        int nfds = master >= 0 ? 2 : 1;
        if (poll(fds, static_cast<nfds_t>(nfds), timeout) < 0 && errno != EINTR) {
            fail("poll");
        }
        if (fds[0].revents & POLLIN) {
            char got[16];
            ssize_t n = read(signal_pipe[0], got, sizeof got);
            for (ssize_t i = 0; i < n; ++i) {
                // With WNOHANG, a SIGCHLD that is not for this child leaves the loop running; a
                // signal death reports 128 plus its number.
                if (got[i] == SIGCHLD && child > 0) {
                    int child_status = 0;
                    if (waitpid(child, &child_status, WNOHANG) == child) {
                        status = WIFEXITED(child_status) ? WEXITSTATUS(child_status)
                                                         : 128 + WTERMSIG(child_status);
                        running = false;
                    }
                } else if (got[i] != SIGCHLD) {
                    // Stop signals go to the program while one runs, and the device ends when the
                    // program does; serving alone, they end the loop.
                    if (child > 0) {
                        kill(child, got[i]);
                    } else {
                        running = false;
                    }
                }
            }
        }
        if (master < 0) {
            continue;
        }
        // Only the bytes the terminal accepted are erased; the rest wait for the next POLLOUT.
        if (fds[1].revents & POLLOUT && !pending.empty()) {
            ssize_t n = write(master, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
            }
        }
        if (!(fds[1].revents & POLLIN)) {
            continue;
        }
        char received[4096];
        ssize_t n = read(master, received, sizeof received);
        if (n <= 0) {
            continue;
        }
        // One timestamp per read, so commands that arrive in the same chunk share it.
        now = now_seconds();
        if (capture != nullptr) {
            std::fwrite(received, 1, static_cast<std::size_t>(n), capture);
            std::fflush(capture);
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (command.empty() && first_byte_time == 0) {
                first_byte_time = now;
            }
            // Only CR ends a command: after "ID\r\n", the LF becomes the first byte of the next
            // command.
            if (received[i] != '\r') {
                command += received[i];
                continue;
            }
            if (log != nullptr) {
                // Fields: time of the command's first byte, time of its CR, then the escaped
                // command.
                std::fprintf(log, "%.6f %.6f %s\n", first_byte_time, now, escape(command).c_str());
                std::fflush(log);
            }
            ++commands_received;
            // Because the test is >=, 0 acts like 1 and vanishes on the first command.
            if (o.vanish_after >= 0 && commands_received >= o.vanish_after) {
                // Gone, as an unplugged device is: whatever it had not yet sent is lost.
                close(master);
                close(own_side);
                master = -1;
                unlink(link.c_str());
                // Keeps looping only to wait for a running program; break drops the rest of the
                // received chunk.
                running = child > 0;
                break;
            }
            std::string answer = answer_to(command, o, replies);
            // With --flood-once, every command after the first goes unanswered.
            bool flood_done = o.flood_once && commands_received > 1;
            if (!o.silent && !flood_done && !answer.empty()) {
                // Silent mode and flood-once suppress only the scheduling; the command is still
                // counted and logged.
                scheduled.push_back({now + static_cast<double>(o.delay_ms) / 1000, answer});
            }
            command.clear();
            first_byte_time = 0;
        }
    }

    // After a vanish the link was already removed, and the name may since belong to another entry.
    if (master >= 0) {
        unlink(link.c_str());
    }
    if (made_ports) {
        // rmdir removes only an empty directory, so links that others left there survive.
        rmdir(o.ports.c_str());
    }
    if (capture != nullptr) {
        std::fclose(capture);
    }
    if (log != nullptr && log != stderr) {
        std::fclose(log);
    }
    return status;
}
