/*
 * Publishes the device's terminal as a symbolic link in a port directory and takes it back
 * afterwards. make_temporary_directory or publish_port record in a published_port every directory
 * they create and the link they make. withdraw_link and withdraw_port later undo only what that
 * record lists. make_directories builds missing parents recursively before the directory itself.
 */
#include "device/published_port.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string system_error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// An existing path counts as success when it is a directory and is not recorded, so it is never
// removed later.
std::string make_directories(published_port& port, const std::string& directory) {
    struct stat status {};
    if (stat(directory.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode) ? "" : directory + " is not a directory";
    }
    std::size_t slash = directory.find_last_of('/');
    // Recursing first creates parents before children, so made_directories ends up outermost
    // first. slash > 0 stops at the root, whose parent of "/x" would be empty.
    if (slash != std::string::npos && slash > 0) {
        std::string error = make_directories(port, directory.substr(0, slash));
        if (!error.empty()) {
            return error;
        }
    }
    if (mkdir(directory.c_str(), 0755) == 0) {
        port.made_directories.push_back(directory);
        return "";
    }
    // EEXIST here means the directory appeared between the stat and the mkdir; it is accepted but
    // not recorded as made.
    return errno == EEXIST ? "" : system_error("cannot make the port directory " + directory);
}

// What stands at a name that is taken. A device that was killed (SIGKILL) cannot remove its
// link, and the terminal it named may by now be someone's shell: say so, and leave the choice.
std::string taken(const std::string& link) {
    std::string what = link + " already exists";
    char target[4096];
    // One byte is held back from the buffer; the target is rebuilt from its length, since readlink
    // writes no terminating null.
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length > 0) {
        what += " (a link to " + std::string(target, static_cast<std::size_t>(length)) + ")";
    }
    return what +
           "; it is left as it is. Choose another --name or --ports, or, if it was left "
           "behind by a device that was killed (which cannot remove its link), remove it";
}

}  // namespace

// mkdtemp replaces the six X's in place and creates the directory with owner-only access; an empty
// TMPDIR is treated like an unset one.
std::string make_temporary_directory(published_port& port, std::string& directory) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/complay-ports-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        return system_error("cannot make a port directory in " +
                            pattern.substr(0, pattern.find_last_of('/')));
    }
    directory = pattern;
    port.made_directories.push_back(directory);
    return "";
}

std::string publish_port(published_port& port, const std::string& directory,
                         const std::string& name, const std::string& terminal) {
    std::string trimmed = directory;
    // Trailing slashes are stripped so "dir//" links to "dir/com1", but a lone "/" is kept.
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    std::string error = make_directories(port, trimmed);
    if (!error.empty()) {
        return error;
    }
    std::string link = trimmed + "/" + name;
    // symlink refuses an existing name, so a link or file already at comN is reported rather than
    // replaced.
    if (symlink(terminal.c_str(), link.c_str()) != 0) {
        if (errno == EEXIST) {
            return taken(link);
        }
        return system_error("cannot publish " + link);
    }
    // The record is filled only after the link exists, so withdrawing after a failed publish
    // removes no link.
    port.directory = trimmed;
    port.link = link;
    port.terminal = terminal;
    return "";
}

void withdraw_link(published_port& port) {
    if (port.link.empty()) {
        return;
    }
    char target[4096];
    ssize_t length = readlink(port.link.c_str(), target, sizeof target - 1);
    // The link is removed only while it still points at this terminal; if something else has
    // replaced it, it stays.
    if (length > 0 && port.terminal == std::string(target, static_cast<std::size_t>(length))) {
        unlink(port.link.c_str());
    }
    // Cleared in every case, so a second withdraw does nothing.
    port.link.clear();
}

// Removal runs innermost first, since the list is outermost first; rmdir fails on a directory that
// is not empty, so those are left standing.
void withdraw_port(published_port& port) {
    withdraw_link(port);
    for (auto directory = port.made_directories.rbegin(); directory != port.made_directories.rend();
         ++directory) {
        rmdir(directory->c_str());
    }
    port.made_directories.clear();
}
