#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

// A script file in a temporary folder, removed at the end of the test.
class script_file_fixture {
public:
    explicit script_file_fixture(const std::string& content) {
        char name[] = "/tmp/complay-script-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
        close(fd);
    }
    ~script_file_fixture() { unlink(path_.c_str()); }
    script_file_fixture(const script_file_fixture&) = delete;
    script_file_fixture& operator=(const script_file_fixture&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};
