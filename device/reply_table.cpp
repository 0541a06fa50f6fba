/*
 * Reads a reply table from text and answers commands from it. parse_reply_table splits the text
 * into lines and skips blanks and comments. It splits each remaining line at its first "=>", trims
 * both sides and passes them through unescape, then stores the pair, refusing a command seen
 * before. answer_to looks a command up, falls back to the * entry and then to an echo, and adds CR
 * LF. escape_bytes turns bytes back into printable text for messages and the log.
 */
#include "device/reply_table.h"

#include <cstdio>

namespace {

// Only spaces and tabs are trimmed, so a CR left inside a line would stay part of the content.
std::string trim(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return "";
    }
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Replaces the escapes in `text`; gives an error message for a bad one.
std::string unescape(const std::string& text, std::string& bytes) {
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (i + 1 == text.size()) {
            return "a \\ at the end of a side escapes nothing (write \\\\ for a backslash)";
        }
        char c = text[++i];
        if (c == 'r') {
            bytes += '\r';
        } else if (c == 'n') {
            bytes += '\n';
        } else if (c == 't') {
            bytes += '\t';
        } else if (c == '\\') {
            bytes += '\\';
        } else if (c == 'x') {
            int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
            int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return "\\x needs two hex digits, as in \\x0d";
            }
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            return std::string("unknown escape \\") + c +
                   " (the escapes are \\r \\n \\t \\\\ \\xHH)";
        }
    }
    return "";
}

}  // namespace

std::string parse_reply_table(const std::string& text, const std::string& file_name,
                              reply_table& table) {
    std::map<std::string, int> line_of;
    int number = 0;
    // A last line without a newline is still read, and a final newline adds no extra empty line
    // because the loop ends at the text's size.
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // Every line is counted, blanks and comments included, so error numbers match the file's
        // own lines.
        ++number;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        std::string where = file_name + ":" + std::to_string(number) + ": ";
        std::string content = trim(line);
        if (content.empty() || content[0] == '#') {
            continue;
        }
        // The search runs on the untrimmed line and finds the first "=>", so a later "=>" is part
        // of the reply.
        std::size_t arrow = line.find("=>");
        if (arrow == std::string::npos) {
            return where + "no \"=>\" between a command and its reply";
        }
        std::string command;
        std::string reply;
        std::string error = unescape(trim(line.substr(0, arrow)), command);
        if (error.empty()) {
            error = unescape(trim(line.substr(arrow + 2)), reply);
        }
        if (!error.empty()) {
            return where + error;
        }
        // Duplicates are found after unescaping, so "A" and "\x41" are the same command and the
        // second is refused with the first's line number.
        auto first = line_of.find(command);
        if (first != line_of.end()) {
            return where + "a second reply for " + escape_bytes(command) +
                   " (the first is on line " + std::to_string(first->second) + ")";
        }
        line_of[command] = number;
        table.replies[command] = reply;
    }
    return "";
}

// Lookup order: the exact command, then "*", then an echo. With no entry at all, command "ID" gets
// "ID OK\r\n".
std::string answer_to(const reply_table& table, const std::string& command) {
    auto entry = table.replies.find(command);
    if (entry == table.replies.end()) {
        entry = table.replies.find("*");
    }
    if (entry == table.replies.end()) {
        return (command.empty() ? "OK" : command + " OK") + "\r\n";
    }
    // An empty reply gives no bytes at all, not even CR LF, which is how a command is left
    // unanswered.
    return entry->second.empty() ? "" : entry->second + "\r\n";
}

// Backslash is doubled and printable ASCII is kept, while every other byte becomes \xHH in
// lowercase; a CR shows as \x0d. The output can be read back by unescape.
std::string escape_bytes(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 32 && c < 127) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}
