#include "tests/end_to_end.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

program_under_test program;
std::string ports;
std::string scratch;

namespace {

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
        setenv("WINEPREFIX", (scratch + "/wine").c_str(), 1);
        setenv("WINEDEBUG", "-all", 1);
        setenv("LC_ALL", "C.UTF-8", 1);
        for (int n = 1; n <= 5; ++n) {
            std::string com = "COM" + std::to_string(n);
            process_result added =
                run_process({"wine", "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", com, "/t",
                             "REG_SZ", "/d", ports + "/com" + std::to_string(n), "/f"},
                            180, true);
            ASSERT_EQ(0, added.status) << added.output;
        }
        // Wine rewrites the port links when it starts: let it settle before the first run.
        run_process({"wineserver", "-w"}, 60, true);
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
    : capture_(scratch + "/" + name + ".received"), log_(scratch + "/" + name + ".log") {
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
    chmod(real_path(ports + "/" + name).c_str(), 0666);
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

bool virtual_device::wait_received(const std::string& bytes, double timeout_s) const {
    double deadline = monotonic_seconds() + timeout_s;
    while (received() != bytes) {
        if (monotonic_seconds() > deadline) {
            return false;
        }
        usleep(5000);
    }
    return true;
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

bool console_terminal::read_until(const std::string& text, double timeout_s) {
    double deadline = monotonic_seconds() + timeout_s;
    while (seen.find(text) == std::string::npos) {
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

std::string reply(const std::string& command) {
    return (command.empty() ? "OK" : command + " OK") + "\r\r\n";
}
