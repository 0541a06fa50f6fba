#include "tests/end_to_end.h"

#include <algorithm>
#include <cstdlib>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

program_under_test program;
std::string ports;
std::string scratch;

namespace {

std::string link_target(const std::string& link) {
    char target[PATH_MAX];
    ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

std::string real_path(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? resolved : path;
}

// Sets up the port directory, and a Wine prefix when the Windows build is under test.
class Setting : public ::testing::Environment {
public:
    void SetUp() override {
        char dir[] = "/tmp/complay-e2e-XXXXXX";
        scratch = mkdtemp(dir);
        chmod(scratch.c_str(), 0755);  // the unprivileged runs read their scripts here
        ports = scratch + "/ports";
        mkdir(ports.c_str(), 0755);
        const char* exe = std::getenv("COMPLAY_WINE_EXE");
        if (exe == nullptr || *exe == '\0') {
            // A device started without --ports makes its port directory in TMPDIR: here, not
            // in /tmp, where a test looks for what a device left behind while other suites run.
            const std::string temporary = scratch + "/tmp";
            mkdir(temporary.c_str(), 0755);
            setenv("TMPDIR", temporary.c_str(), 1);
            program.command = {COMPLAY_PATH};
            program.usage_name = real_path(COMPLAY_PATH);
            setenv("COMPLAY_PORTS", ports.c_str(), 1);
            return;
        }
        program.wine = true;
        program.command = {"wine", real_path(exe)};
        program.usage_name = "Z:" + real_path(exe);
        for (char& c : program.usage_name) {
            c = c == '/' ? '\\' : c;
        }
        setenv("WINEDEBUG", "-all", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        // A prefix made beforehand (an emulated machine keeps one in its image, since making
        // one there takes a minute) already maps its COM ports to COMPLAY_WINE_PORTS' entries.
        const char* prefix = std::getenv("COMPLAY_WINE_PREFIX");
        const char* prefix_ports = std::getenv("COMPLAY_WINE_PORTS");
        if (prefix != nullptr && *prefix != '\0' && prefix_ports != nullptr) {
            setenv("WINEPREFIX", prefix, 1);
            program.every_port_mapped = true;
            ports = prefix_ports;
            mkdir(ports.c_str(), 0755);
            return;
        }
        setenv("WINEPREFIX", (scratch + "/wine").c_str(), 1);
        // COM10 too: from there on, only the device name \\.\COMn reaches a port.
        const int mapped[] = {1, 2, 3, 4, 5, 10};
        for (int n : mapped) {
            std::string com = "COM" + std::to_string(n);
            // The first Wine process makes the prefix, and has been seen to fail once (status
            // 53) on a busy machine: it is given three tries.
            process_result added;
            for (int attempt = 0; attempt < 3 && added.status != 0; ++attempt) {
                added =
                    run_process({"wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", com,
                                 "/t", "REG_SZ", "/d", ports + "/com" + std::to_string(n), "/f"},
                                180, true);
            }
            ASSERT_EQ(0, added.status) << added.output;
        }
        // Wine rewrites the port links when it starts: let it settle before the first run.
        run_process({"wineserver", "-w"}, 60, true);
        // Then one server for the whole suite, with its standard streams on /dev/null: a server
        // that a run started would keep that run's standard error open, and a test that reads
        // it through a pipe would never see it end.
        run_process({"wineserver", "-p"}, 60, true);
        // The first Wine process that this server sees starts Wine's services, which write the
        // port links again: let one do that before the first test's program opens a port.
        run_process({"wine", "cmd", "/c", "exit"}, 180, true);
        for (int n : mapped) {
            const std::string link = scratch + "/wine/dosdevices/com" + std::to_string(n);
            const std::string target = ports + "/com" + std::to_string(n);
            double deadline = monotonic_seconds() + 60;
            while (link_target(link) != target && monotonic_seconds() < deadline) {
                usleep(20000);
            }
            ASSERT_EQ(target, link_target(link)) << "Wine did not map COM" << n;
        }
    }
    void TearDown() override {
        if (program.wine) {
            run_process({"wineserver", "-k"}, 30, true);
        }
        run_process({"rm", "-rf", scratch}, 30);
    }
};

const auto* const setting = ::testing::AddGlobalTestEnvironment(new Setting);

// Under Wine an argument reaches the program through its ANSI code page: a byte above 127 is
// passed as the UTF-8 form of the character that the code page maps to that byte.
std::string as_wine_argument(const std::string& bytes) {
    std::string utf8;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            utf8 += static_cast<char>(c);
        } else {
            utf8 += static_cast<char>(0xc0 | (c >> 6));
            utf8 += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return utf8;
}

}  // namespace

virtual_device::virtual_device(const std::string& name, const std::vector<std::string>& options)
    : capture_(scratch + "/" + name + ".received"),
      log_(scratch + "/" + name + ".log"),
      entry_(ports + "/" + name) {
    answers_ = std::find(options.begin(), options.end(), "--silent") == options.end();
    std::vector<std::string> argv = {DEVICE_PATH, "--ports", ports,   "--name", name,
                                     "--capture", capture_,  "--log", log_};
    argv.insert(argv.end(), options.begin(), options.end());
    if (program.wine) {
        // The Windows program keeps flow control as the port reports it; a Windows COM port
        // reports none, where a terminal starts with XON/XOFF on.
        argv.push_back("--no-xon-xoff");
    }
    process_ = std::make_unique<child_process>(argv);
    if (!process_->read_until("\n", 10)) {
        ADD_FAILURE() << "the virtual device did not start";
    }
    // Anyone may open the terminal, as a user's own adapter is open to them.
    chmod(real_path(entry_).c_str(), 0666);
}

virtual_device::~virtual_device() {
    kill(process_->pid, SIGTERM);
    process_->finish(10);
    unlink(capture_.c_str());
    unlink(log_.c_str());
}

std::string virtual_device::received() const {
    return read_file(capture_);
}

::testing::AssertionResult virtual_device::got(const std::string& bytes) const {
    double deadline = monotonic_seconds() + 10;
    std::string now = received();
    while (now != bytes && bytes.compare(0, now.size(), now) == 0 &&
           monotonic_seconds() < deadline) {
        usleep(5000);
        now = received();
    }
    if (now == bytes) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the device received " << ::testing::PrintToString(now)
                                         << ", not " << ::testing::PrintToString(bytes);
}

std::string virtual_device::log() const {
    return read_file(log_);
}

bool virtual_device::wait_received(const std::string& bytes, double timeout_s) const {
    double deadline = monotonic_seconds() + timeout_s;
    while (received().compare(0, bytes.size(), bytes) != 0) {
        if (monotonic_seconds() > deadline) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

namespace {

std::size_t count_lines(const std::string& text, const std::string& start) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        count += text.compare(at, start.size(), start) == 0;
        std::size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return count;
}

}  // namespace

void virtual_device::settle() const {
    double deadline = monotonic_seconds() + 20;
    for (std::string now = log(); answers_ && monotonic_seconds() < deadline; now = log()) {
        if (count_lines(now, "answer ") >= count_lines(now, "command ")) {
            break;
        }
        usleep(5000);
    }
    int fd = open(entry_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << entry_ << " to empty its queue";
        return;
    }
    tcflush(fd, TCIFLUSH);
    close(fd);
}

std::vector<log_entry> log_entries(const std::string& log, const std::string& kind) {
    std::vector<log_entry> entries;
    const std::string start = kind + " ";
    for (std::size_t at = 0; at < log.size();) {
        std::size_t end = log.find('\n', at);
        end = end == std::string::npos ? log.size() : end;
        if (log.compare(at, start.size(), start) == 0) {
            const std::string line = log.substr(at + start.size(), end - at - start.size());
            log_entry entry;
            char* after = nullptr;
            entry.first = std::strtod(line.c_str(), &after);
            entry.last = std::strtod(after, &after);
            entry.what = *after == ' ' ? after + 1 : after;
            entries.push_back(entry);
        }
        at = end + 1;
    }
    return entries;
}

log_entry first_log_entry(const std::string& log, const std::string& kind) {
    std::vector<log_entry> entries = log_entries(log, kind);
    if (entries.empty()) {
        ADD_FAILURE() << "no " << kind << " in the log: " << log;
        return {};
    }
    return entries.front();
}

console_terminal::console_terminal() {
    if (openpty(&terminal_, &program_side, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
    }
}

console_terminal::~console_terminal() {
    close(program_side);
    close(terminal_);
}

bool console_terminal::read_until(const std::string& text, double timeout_s, std::size_t from) {
    double deadline = monotonic_seconds() + timeout_s;
    while (seen.find(text, from) == std::string::npos) {
        if (monotonic_seconds() > deadline) {
            return false;
        }
        pollfd fd{terminal_, POLLIN, 0};
        if (poll(&fd, 1, 50) > 0) {
            char buffer[256];
            ssize_t n = read(terminal_, buffer, sizeof buffer);
            seen.append(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        }
    }
    return true;
}

std::string script_file(const std::string& name, const std::string& content) {
    std::string path = scratch + "/" + name;
    write_file(path, content);
    return path;
}

std::vector<std::string> complay(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = program.command;
    for (const std::string& argument : arguments) {
        argv.push_back(program.wine ? as_wine_argument(argument) : argument);
    }
    return argv;
}

std::vector<std::string> unprivileged(std::vector<std::string> command) {
    if (getuid() != 0 || program.wine) {
        return command;
    }
    command.insert(command.begin(),
                   {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return command;
}

process_result play(const std::vector<std::string>& arguments, double timeout_s) {
    return run_process(complay(arguments), timeout_s);
}

namespace {
const std::string said_start = "\x01{";
const std::string said_end = "}\x01";
}  // namespace

std::string said(const std::string& device_bytes) {
    return said_start + device_bytes + said_end;
}

std::string reply(const std::string& command) {
    return said((command.empty() ? "OK" : command + " OK") + "\r\r\n");
}

std::string unmarked(const std::string& expected) {
    std::string plain;
    for (std::size_t at = 0; at < expected.size();) {
        std::size_t start = expected.find(said_start, at);
        plain += expected.substr(at, start - at);
        if (start == std::string::npos) {
            break;
        }
        std::size_t end = expected.find(said_end, start);
        plain += expected.substr(start + said_start.size(), end - start - said_start.size());
        at = end + said_end.size();
    }
    return plain;
}

namespace {

struct piece {
    bool device;  // said by the device, or printed by complay
    std::string text;
};

// Whether shown[at..] is the pieces from `next` on, with `owed` device bytes due before them. A
// printed piece may be found at several places (an empty remark's line end also ends a reply),
// so each is tried.
bool matches(const std::vector<piece>& pieces, std::size_t next, const std::string& shown,
             std::size_t at, std::string owed) {
    for (; next < pieces.size() && pieces[next].device; ++next) {
        owed += pieces[next].text;
    }
    if (next == pieces.size()) {
        // What the device sent after the last look at the port is never shown; the rest is.
        std::size_t rest = shown.size() - at;
        return rest <= owed.size() && owed.compare(0, rest, shown, at, rest) == 0;
    }
    const std::string& printed = pieces[next].text;
    for (std::size_t found = shown.find(printed, at);
         found != std::string::npos && found - at <= owed.size();
         found = shown.find(printed, found + 1)) {
        std::size_t came = found - at;
        if (owed.compare(0, came, shown, at, came) == 0 &&
            matches(pieces, next + 1, shown, found + printed.size(), owed.substr(came))) {
            return true;
        }
    }
    return false;
}

}  // namespace

::testing::AssertionResult shows(const std::string& expected, const std::string& shown) {
    std::vector<piece> pieces;
    for (std::size_t at = 0; at < expected.size();) {
        std::size_t start = expected.find(said_start, at);
        // complay looks at the port between the lines it prints: device bytes may come after
        // any printed line feed.
        std::string printed = expected.substr(at, start - at);
        for (std::size_t line = 0; line < printed.size();) {
            std::size_t end = std::min(printed.find('\n', line), printed.size() - 1) + 1;
            pieces.push_back({false, printed.substr(line, end - line)});
            line = end;
        }
        if (start == std::string::npos) {
            break;
        }
        std::size_t end = expected.find(said_end, start);
        pieces.push_back(
            {true, expected.substr(start + said_start.size(), end - start - said_start.size())});
        at = end + said_end.size();
    }
    if (matches(pieces, 0, shown, 0, "")) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "\n  expected (device bytes may come later): "
                                         << ::testing::PrintToString(unmarked(expected))
                                         << "\n  shown: " << ::testing::PrintToString(shown);
}
