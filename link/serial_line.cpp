/*
 * Parses the COMPLAY_LINE text, writes a line back in the same words, and derives character timing
 * from it. read_serial_line tries each word as a speed, then a framing, then a flow control, never
 * going back to an earlier kind. flow_shown turns a port's flag readings into the flow control to
 * report against what was chosen.
 */
#include "link/serial_line.h"

#include <cctype>
#include <vector>

namespace {

std::vector<std::string> words_of(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) {
        words.push_back(word);
    }
    return words;
}

bool read_speed(const std::string& word, int& speed) {
    long value = 0;
    for (char c : word) {
        // Checking value before each digit stops it at most one digit past fastest_speed, so a
        // long run of digits cannot overflow the long.
        if (c < '0' || c > '9' || value > fastest_speed) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (word.empty() || value < slowest_speed || value > fastest_speed) {
        return false;
    }
    speed = static_cast<int>(value);
    return true;
}

bool read_framing(const std::string& word, serial_line& line) {
    if (word.size() != 3) {
        return false;
    }
    // Only the parity letter is upper-cased, so 7e1 reads as 7E1.
    char parity = static_cast<char>(std::toupper(static_cast<unsigned char>(word[1])));
    if (word[0] < '5' || word[0] > '8' || std::string("NEOMS").find(parity) == std::string::npos ||
        (word[2] != '1' && word[2] != '2')) {
        return false;
    }
    line.data_bits = word[0] - '0';
    line.parity = parity;
    line.stop_bits = word[2] - '0';
    return true;
}

bool read_flow(std::string word, flow_control& flow) {
    for (char& c : word) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (word == "rtscts") {
        flow = flow_control::hardware;
    } else if (word == "xonxoff") {
        flow = flow_control::software;
    } else if (word == "none") {
        flow = flow_control::none;
    } else {
        return false;
    }
    return true;
}

}  // namespace

bool read_serial_line(const char* text, serial_line& line) {
    serial_line read;
    // Each word must come after the kinds before it: 0 speed, 1 framing, 2 flow control.
    int next_kind = 0;
    // A word that fits no kind still open, such as a second speed or a speed after a framing,
    // makes the whole text false.
    for (const std::string& word : words_of(text == nullptr ? "" : text)) {
        if (next_kind <= 0 && read_speed(word, read.speed)) {
            next_kind = 1;
        } else if (next_kind <= 1 && read_framing(word, read)) {
            next_kind = 2;
        } else if (next_kind <= 2 && read_flow(word, read.flow)) {
            next_kind = 3;
        } else {
            return false;
        }
    }
    // line is written only once every word has been read, so on false the caller keeps what it
    // had.
    line = read;
    return true;
}

std::string describe_line(const serial_line& line) {
    std::string text = std::to_string(line.speed) + " " + std::to_string(line.data_bits) +
                       line.parity + std::to_string(line.stop_bits);
    switch (line.flow) {
        case flow_control::as_driver:
            break;
        case flow_control::hardware:
            text += " rtscts";
            break;
        case flow_control::software:
            text += " xonxoff";
            break;
        case flow_control::none:
            text += " none";
            break;
    }
    return text;
}

int character_bits(const serial_line& line) {
    // For 8N1: 1 start + 8 data + 0 parity + 1 stop = 10 bits.
    return 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
}

long long character_ns(const serial_line& line) {
    // At 19200 8N1: 10 * 1000000000 / 19200 = 520833 ns, rounded down; a speed of zero or less
    // gives 0 instead of dividing by it.
    return line.speed > 0 ? character_bits(line) * 1000000000LL / line.speed : 0;
}

flow_control flow_shown(flow_control chosen, bool hardware, bool software, bool neither) {
    if (chosen == flow_control::as_driver) {
        return flow_control::as_driver;
    }
    if (hardware && !software) {
        return flow_control::hardware;
    }
    if (software && !hardware) {
        return flow_control::software;
    }
    // Both flags true, or both false while neither is false, fits no choice, so the driver's own
    // flow control is reported.
    return neither ? flow_control::none : flow_control::as_driver;
}
