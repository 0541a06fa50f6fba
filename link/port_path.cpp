/*
 * Maps a port name to a device path on a POSIX system; is_port_name runs first, so stoi only ever
 * sees one to four digits without a leading zero, a value from 1 to 9999.
 */
#include "link/port_path.h"

bool is_port_name(const std::string& name) {
    const std::size_t longest = 7;  // com9999
    if (name.size() < 4 || name.size() > longest || name.compare(0, 3, "com") != 0 ||
        name[3] == '0') {
        return false;
    }
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

std::string port_path(const std::string& port_name, const char* port_directory,
                      bool (*exists)(const std::string& path)) {
    if (!is_port_name(port_name)) {
        return "";
    }
    if (port_directory != nullptr && *port_directory != '\0') {
        return std::string(port_directory) + "/" + port_name;
    }
    std::string assigned = "/dev/" + port_name;
    if (exists(assigned)) {
        return assigned;
    }
    // For com3 with no port directory and no /dev/com3: substr(3) gives "3", less one, so the path
    // is /dev/ttyS2.
    return "/dev/ttyS" + std::to_string(std::stoi(port_name.substr(3)) - 1);
}
