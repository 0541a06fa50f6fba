/*
 * Publishes a pseudo-terminal as a serial port for the end-to-end tests. It creates a fresh
 * temporary directory, links the port name there to the terminal side, and points COMPLAY_PORTS at
 * the directory. The test plays the device on the master side in `device` through read_device and
 * write_device. unplug closes that side, and replug makes a new pair under the same link. The
 * destructor undoes the constructor.
 */
#include "tests/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>

pty_pair::pty_pair(const std::string& port_name) {
    char dir[] = "/tmp/complay-link-test-XXXXXX";
    ports = mkdtemp(dir);
    link = ports + "/" + port_name;
    plug();
    // Set only after plug has succeeded, so a constructor that throws leaves the environment
    // unchanged.
    setenv("COMPLAY_PORTS", ports.c_str(), 1);
}

// The terminal keeps the kernel's default settings, as a serial port does until a program
// configures it.
void pty_pair::plug() {
    device = posix_openpt(O_RDWR | O_NOCTTY);
    if (device < 0 || grantpt(device) != 0 || unlockpt(device) != 0) {
        throw std::runtime_error("no pseudo-terminal");
    }
    terminal = ptsname(device);
    if (symlink(terminal.c_str(), link.c_str()) != 0) {
        throw std::runtime_error("cannot publish " + link);
    }
}

void pty_pair::replug() {
    unplug();
    // symlink refuses a name that already exists, so the old link must go before plug publishes
    // the new terminal.
    unlink(link.c_str());
    plug();
}

pty_pair::~pty_pair() {
    unsetenv("COMPLAY_PORTS");
    unlink(link.c_str());
    rmdir(ports.c_str());
    unplug();
}

std::string pty_pair::read_device(int wait_ms) {
    std::string got;
    pollfd fd{device, POLLIN, 0};
    // Each read waits up to wait_ms for more bytes, so a device that keeps receiving can make the
    // call last longer than wait_ms.
    while (device >= 0 && poll(&fd, 1, wait_ms) > 0 && (fd.revents & POLLIN)) {
        char buffer[256];
        ssize_t n = read(device, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

void pty_pair::write_device(const std::string& bytes) {
    ssize_t written = write(device, bytes.data(), bytes.size());
    // A partial write is treated as a failure, the same as an error.
    if (written != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("device write failed");
    }
}

void pty_pair::unplug() {
    if (device >= 0) {
        close(device);
        device = -1;
    }
}
