#include "link/port_path.h"

std::string port_path(const std::string& port_name, const char* port_directory,
                      bool (*exists)(const std::string& path)) {
    const std::size_t longest = 7;  // com9999
    if (port_name.size() < 4 || port_name.size() > longest || port_name.compare(0, 3, "com") != 0 ||
        port_name[3] == '0') {
        return "";
    }
    int number = 0;
    for (std::size_t i = 3; i < port_name.size(); ++i) {
        if (port_name[i] < '0' || port_name[i] > '9') {
            return "";
        }
        number = number * 10 + (port_name[i] - '0');
    }
    if (port_directory != nullptr && *port_directory != '\0') {
        return std::string(port_directory) + "/" + port_name;
    }
    std::string assigned = "/dev/" + port_name;
    if (exists(assigned)) {
        return assigned;
    }
    return "/dev/ttyS" + std::to_string(number - 1);
}
