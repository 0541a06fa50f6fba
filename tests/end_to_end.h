#pragma once

// What the end-to-end tests share: the program under test, its port directory, and the virtual
// device. The built complay runs against complay-device over a pseudo-terminal; when
// COMPLAY_WINE_EXE names a Windows complay.exe, that program runs instead, under Wine, in a Wine
// prefix made for the run whose COM1 to COM5 and COM10 are the port directory's entries (the
// other ports stay unmapped).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/process.h"

struct program_under_test {
    std::vector<std::string> command;  // what runs complay, before its arguments
    std::string usage_name;            // how the usage message names it
    bool wine = false;
    bool every_port_mapped = false;  // a Wine prefix made beforehand maps COM1 to COM9
};

extern program_under_test program;
extern std::string ports;    // the port directory of this run
extern std::string scratch;  // scripts and captures

// complay-device publishing comN in the port directory, capturing what it receives.
class virtual_device {
public:
    explicit virtual_device(const std::string& name = "com1",
                            const std::vector<std::string>& options = {});
    ~virtual_device();
    virtual_device(const virtual_device&) = delete;
    virtual_device& operator=(const virtual_device&) = delete;

    std::string received() const;
    // Whether the device has received exactly these bytes. The device may still be taking in
    // the last of them when complay has ended, so this waits while they are on their way.
    ::testing::AssertionResult got(const std::string& bytes) const;
    std::string log() const;  // lines "command FIRST LAST ..." and "answer FIRST LAST ..."
    // Waits until the device has received at least these bytes (what it received starts with
    // them), for at most timeout_s seconds.
    bool wait_received(const std::string& bytes, double timeout_s) const;
    // Waits until the device has answered every command it received, then empties the port's
    // receive queue, so that the next run on this port starts as a fresh one would: no reply of
    // an earlier run is still on its way or waiting (Wine keeps what a port received while it
    // was closed).
    void settle() const;

private:
    std::string capture_;
    std::string log_;
    std::string entry_;
    bool answers_ = true;
    std::unique_ptr<child_process> process_;
};

// One entry of the device's log: "KIND FIRST LAST WHAT", the times in monotonic seconds.
struct log_entry {
    double first = 0;
    double last = 0;
    std::string what;
};

// The log's entries of this kind ("command", "answer", "line"), in order.
std::vector<log_entry> log_entries(const std::string& log, const std::string& kind);
// The first of them; a failure of the test when there is none.
log_entry first_log_entry(const std::string& log, const std::string& kind);

// A pseudo-terminal standing in for the user's console.
class console_terminal {
public:
    console_terminal();
    ~console_terminal();
    console_terminal(const console_terminal&) = delete;
    console_terminal& operator=(const console_terminal&) = delete;

    // Reads what the program shows until `text` appears at `from` or after, for at most
    // timeout_s seconds.
    bool read_until(const std::string& text, double timeout_s, std::size_t from = 0);

    int program_side = -1;  // the program's standard output
    std::string seen;

private:
    int terminal_ = -1;
};

// Writes a script into the scratch folder and gives its path.
std::string script_file(const std::string& name, const std::string& content);

// The command line that runs complay with these arguments.
std::vector<std::string> complay(const std::vector<std::string>& arguments);

// The same command line, run as an unprivileged user when the tests run as root: the kernel
// lets root open a terminal that another program holds exclusively, which would hide a port left
// locked. (Under Wine it runs unchanged.)
std::vector<std::string> unprivileged(std::vector<std::string> command);

process_result play(const std::vector<std::string>& arguments, double timeout_s = 60);

// An environment variable that the programs started in a scope inherit.
struct scoped_environment {
    scoped_environment(const char* name, const char* value) : name_(name) {
        setenv(name, value, 1);
    }
    ~scoped_environment() { unsetenv(name_); }
    scoped_environment(const scoped_environment&) = delete;
    scoped_environment& operator=(const scoped_environment&) = delete;

private:
    const char* name_;
};

// An expected transcript marks the device's bytes with said(), or reply() for the default
// device's answer to a command as the console shows it. How soon a device's bytes reach the port
// is the machine's business, so shows() lets each of them come at a later look at the port than
// written, and the ones after the last look be missing, but never earlier, out of order or
// changed; the printed lines must all be there, in order.
std::string said(const std::string& device_bytes);
std::string reply(const std::string& command);
::testing::AssertionResult shows(const std::string& expected, const std::string& shown);
// The expected transcript as it reads when every device byte comes in time.
std::string unmarked(const std::string& expected);
