#pragma once

#include <string>

// Whether the name is comN with N from 1 to 9999, written without a leading zero: the names
// that complay opens as ports.
bool is_port_name(const std::string& name);

// Where the port comN is on a POSIX system:
//   - with a port directory (COMPLAY_PORTS set and not empty), the directory's entry comN and
//     nothing else, so that a missing entry is an error, never another device;
//   - without one, /dev/comN when it exists (a udev rule's SYMLINK+="comN" makes it), and
//     otherwise /dev/ttyS(N-1), the traditional name of the Nth serial port.
// Gives an empty string when the name is not a port's. `exists` tells whether a path is an
// entry in its directory (a link counts, whatever it points at).
std::string port_path(const std::string& port_name, const char* port_directory,
                      bool (*exists)(const std::string& path));
