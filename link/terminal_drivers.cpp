/*
 * Reads the kernel's terminal driver list line by line and, for the first line whose major number
 * and minor range take the device, turns its type into a refusal or a permission. A device that no
 * line takes is refused as no terminal at all.
 */
#include "link/terminal_drivers.h"

#include <sstream>

namespace {

// Why a terminal of this type is not a port; empty for the types that are.
std::string refusal_for(const std::string& type, const std::string& node) {
    if (type == "serial" || type == "pty:slave") {
        return "";
    }
    if (type == "pty:master" || node == "/dev/ptmx") {
        return "not a serial port (a pseudo-terminal master, which makes a new terminal at "
               "each open)";
    }
    if (type == "system:/dev/tty") {
        return "not a serial port (the terminal of whoever opens it)";
    }
    if (type == "console" || type.rfind("system:", 0) == 0) {
        return "not a serial port (a console)";
    }
    return "not a serial port (a " + type + " terminal)";
}

bool in_range(const std::string& minors, unsigned minor) {
    unsigned first = 0;
    unsigned last = 0;
    char dash = 0;
    std::istringstream range(minors);
    if (!(range >> first)) {
        return false;
    }
    last = first;
    // A lone number such as 4 is a one-value range; 64-111 reads 64, the dash, then 111. Anything
    // after the first number other than a dash and a number makes the line match nothing.
    if (range >> dash && (dash != '-' || !(range >> last))) {
        return false;
    }
    return minor >= first && minor <= last;
}

}  // namespace

terminal_verdict judge_terminal(const std::string& drivers, unsigned major, unsigned minor) {
    terminal_verdict verdict;
    if (drivers.empty()) {
        return verdict;
    }
    verdict.known = true;
    std::istringstream lines(drivers);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        std::string node;
        unsigned line_major = 0;
        std::string minors;
        std::string type;
        // A line with fewer than five readable fields is skipped, not taken as a failure of the
        // whole list.
        if (!(fields >> name >> node >> line_major >> minors >> type) || line_major != major ||
            !in_range(minors, minor)) {
            continue;
        }
        verdict.refusal = refusal_for(type, node);
        verdict.may_open = verdict.refusal.empty();
        return verdict;
    }
    verdict.refusal = "not a serial port (not a terminal)";
    return verdict;
}
