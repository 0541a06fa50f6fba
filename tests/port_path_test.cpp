#include "link/port_path.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The entries that exist in the pretend file system of these cases.
const std::set<std::string> existing = {"/dev/com3", "/home/u/ports/com1"};

bool pretend_exists(const std::string& path) {
    return existing.count(path) > 0;
}

TEST(PortPath, ComNMeansThePortDirectorysEntryOrElseDev) {
    struct naming_case {
        std::string name;
        const char* directory;  // COMPLAY_PORTS, or nullptr when it is unset
        std::string path;       // empty: the name reaches no device
    };
    const naming_case cases[] = {
        // A port directory is the only place looked at, whether the entry is there or not.
        {"com1", "/home/u/ports", "/home/u/ports/com1"},
        {"com2", "/home/u/ports", "/home/u/ports/com2"},
        {"com3", "/home/u/ports", "/home/u/ports/com3"},
        // Unset or empty: /dev/comN when it exists, else the Nth traditional serial port.
        {"com3", nullptr, "/dev/com3"},
        {"com3", "", "/dev/com3"},
        {"com1", nullptr, "/dev/ttyS0"},
        {"com12", nullptr, "/dev/ttyS11"},
        {"com9999", nullptr, "/dev/ttyS9998"},
        // Names that are not comN with N from 1.
        {"com0", nullptr, ""},
        {"com01", "/home/u/ports", ""},
        {"com-48", nullptr, ""},
        {"com-119", "/home/u/ports", ""},
        {"com", nullptr, ""},
        {"COM1", nullptr, ""},
        {"com1x", nullptr, ""},
        {"com10000", nullptr, ""},
        {"com1/../com1", "/home/u/ports", ""},
        {"../com1", "/home/u/ports", ""},
        {"tty1", nullptr, ""},
        {"", nullptr, ""},
    };
    for (const naming_case& c : cases) {
        SCOPED_TRACE(c.name + " with COMPLAY_PORTS " + (c.directory ? c.directory : "unset"));
        EXPECT_EQ(c.path, port_path(c.name, c.directory, pretend_exists));
    }
}

}  // namespace
