#pragma once

#include <string>
#include <vector>

// The device's port in a port directory: a symbolic link comN to its terminal, the way complay
// finds its ports through COMPLAY_PORTS. The directory is shared with whatever else the user
// keeps there (links to real adapters, another device), so the device only ever touches what it
// made itself:
//   - the link is made with symlink(), which fails on an existing name instead of replacing it;
//   - it is removed only while it still points at this device's terminal;
//   - the directories made for it are removed only when they are empty.

struct published_port {
    std::string directory;                      // where it is published
    std::string link;                           // directory/comN, once published
    std::string terminal;                       // what the link points at
    std::vector<std::string> made_directories;  // outermost first
};

// Makes a new, private directory for the port under $TMPDIR (or /tmp). Gives an error message,
// or an empty string.
std::string make_temporary_directory(published_port& port, std::string& directory);

// Makes the directory and its missing parents, then the link. Gives an error message, or an
// empty string.
std::string publish_port(published_port& port, const std::string& directory,
                         const std::string& name, const std::string& terminal);

// Removes the link, if it is still the device's own; the directories stay.
void withdraw_link(published_port& port);

// Removes the link, if it is still the device's own, and every directory made for it that is
// empty.
void withdraw_port(published_port& port);
