#pragma once

#include <unistd.h>

// A descriptor of a test's own, closed when the scope ends, whichever assertion ends it.
struct scoped_fd {
    explicit scoped_fd(int descriptor) : fd(descriptor) {}
    ~scoped_fd() {
        if (fd >= 0) {
            close(fd);
        }
    }
    void reset() {
        if (fd >= 0) {
            close(fd);
        }
        fd = -1;
    }
    scoped_fd(const scoped_fd&) = delete;
    scoped_fd& operator=(const scoped_fd&) = delete;

    int fd;
};
