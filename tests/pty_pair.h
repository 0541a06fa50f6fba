#pragma once

#include <string>

// A pseudo-terminal published as a port in a temporary port directory (COMPLAY_PORTS is set to
// it for the life of the object). The test plays the device on `device`.
class pty_pair {
public:
    explicit pty_pair(const std::string& port_name = "com1");
    ~pty_pair();
    pty_pair(const pty_pair&) = delete;
    pty_pair& operator=(const pty_pair&) = delete;

    // Everything the device side has received within about `wait_ms`.
    std::string read_device(int wait_ms = 50);
    void write_device(const std::string& bytes);
    // Closes the device side, as an unplugged device would.
    void unplug();
    // Comes back on a new terminal under the same name.
    void replug();

    int device = -1;
    std::string terminal;
    std::string ports;
    std::string link;

private:
    void plug();
};
