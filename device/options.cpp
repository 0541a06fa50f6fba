/*
 * Turns the device's command-line arguments into a device_options record, a help request or an
 * error message. parse_options walks the arguments once. It sets flags directly and takes the next
 * argument as the value of an option that needs one, handing numeric values to read_number for a
 * digit and range check. The loop stops at the first error or at "--", after which everything is
 * the program to run. Rules that tie options together are checked only after the whole line has
 * been read, so their order on the line does not matter.
 */
#include "device/options.h"

#include <cerrno>
#include <cstdlib>

#include "device/reply_table.h"
#include "link/port_path.h"

// The ranges given here for the MS, BYTES and N values are the ones parse_options enforces through
// the constants below.
const char usage_text[] =
    "usage: complay-device [options] [-- program [arguments]]\n"
    "Publishes a pseudo-terminal as port comN and answers each command it receives (the bytes\n"
    "up to a carriage return) as an instrument on a 19200-baud line would. With a program, runs\n"
    "it with COMPLAY_PORTS set to the port directory and ends with its status; without, serves\n"
    "until interrupted.\n"
    "  --ports DIR         port directory, made if missing (default: a new temporary one)\n"
    "  --name comN         port to publish, N from 1 (default com1)\n"
    "  --replies FILE      reply table: lines of COMMAND => REPLY; * matches any command;\n"
    "                      # starts a comment; escapes \\r \\n \\t \\\\ \\xHH\n"
    "  --delay MS          wait MS milliseconds (0 to 3600000) before each answer\n"
    "  --instant           answer at once instead of at the line's speed\n"
    "  --flood BYTES       answer each command with BYTES bytes of numbered lines\n"
    "  --flood-once BYTES  answer the first command so, and nothing after it\n"
    "  --silent            never answer\n"
    "  --vanish-after N    close the terminal on receiving the Nth command (N from 1)\n"
    "  --vanish-delay MS   with --vanish-after: vanish MS milliseconds (0 to 3600000)\n"
    "                      after that command instead of at once\n"
    "  --replug-after MS   with --vanish-after: come back MS milliseconds (0 to 3600000)\n"
    "                      later on a new terminal under the same name, and vanish again\n"
    "                      at the Nth command of each life\n"
    "  --no-xon-xoff       start the terminal without XON/XOFF, as a Windows COM port\n"
    "  --second-reader     read the port's side too, as another program reading the same\n"
    "                      port would, taking the answers before complay can\n"
    "  --log FILE          log each command and answer with monotonic times (- for stderr)\n"
    "  --capture FILE      write every byte received, unchanged\n"
    "  -h, --help          show this help\n";

namespace {

// The bound for --delay, --vanish-delay and --replug-after alike.
constexpr long long longest_delay_ms = 3600000;  // an hour
// 2 to the 40th power; a flood this large costs no memory because outgoing_line makes its lines as
// they go out.
constexpr long long largest_flood = 1LL << 40;   // a terabyte, made as it is sent
constexpr long long most_commands = 1000000000LL;

// Reads a decimal number from `lowest` to `highest`; gives an error message otherwise.
std::string read_number(const std::string& option, const std::string& text, long long lowest,
                        long long highest, long long& value) {
    // The message is built first so that every failure returns the same text; the given text is
    // escaped so control bytes show as \xHH.
    std::string wanted = option + " needs a number from " + std::to_string(lowest) + " to " +
                         std::to_string(highest) + ", not " + escape_bytes(text);
    // Only plain digits pass, so a sign, blank or decimal point is refused here; strtoll would
    // otherwise accept a leading "-" or spaces. Leading zeros are allowed: "007" reads as 7.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        return wanted;
    }
    // errno is cleared because strtoll sets it only on failure, and a stale ERANGE would reject a
    // good number.
    errno = 0;
    char* end = nullptr;
    long long number = std::strtoll(text.c_str(), &end, 10);
    // ERANGE catches digit strings past what long long holds, such as twenty nines; the range
    // check then catches, say, --delay 3600001.
    if (errno == ERANGE || number < lowest || number > highest) {
        return wanted;
    }
    value = number;
    return "";
}

}  // namespace

// On success the error string is empty; with help set, the other fields are whatever was read
// before -h.
parsed_options parse_options(const std::vector<std::string>& arguments) {
    parsed_options parsed;
    device_options& o = parsed.options;
    // The loop ends as soon as an error is recorded, so only the first problem is reported, and a
    // -h after a bad option is never reached.
    for (std::size_t i = 0; i < arguments.size() && parsed.error.empty(); ++i) {
        const std::string& option = arguments[i];
        // Everything after "--" goes to the program unread, so its own options such as --help are
        // never taken for the device's.
        if (option == "--") {
            o.program.assign(arguments.begin() + static_cast<long>(i) + 1, arguments.end());
            break;
        }
        if (option == "-h" || option == "--help") {
            parsed.help = true;
            return parsed;
        }
        // Options without a value select the bool they set; nullptr means the option is not one of
        // these four.
        bool* flag = option == "--instant"         ? &o.instant
                     : option == "--silent"        ? &o.silent
                     : option == "--no-xon-xoff"   ? &o.no_xon_xoff
                     : option == "--second-reader" ? &o.second_reader
                                                   : nullptr;
        if (flag != nullptr) {
            *flag = true;
            continue;
        }
        const bool takes_value =
            option == "--ports" || option == "--name" || option == "--replies" ||
            option == "--delay" || option == "--flood" || option == "--flood-once" ||
            option == "--vanish-after" || option == "--replug-after" ||
            option == "--vanish-delay" || option == "--log" || option == "--capture";
        if (!takes_value) {
            parsed.error = "unknown option " + escape_bytes(option);
            break;
        }
        // An empty next argument counts as missing, so --ports "" does not quietly fall back to
        // the default directory.
        if (i + 1 == arguments.size() || arguments[i + 1].empty()) {
            parsed.error = option + " needs a value";
            break;
        }
        // Incrementing i here consumes the value, so the loop's own ++i moves past it.
        const std::string& value = arguments[++i];
        if (option == "--ports") {
            o.ports = value;
        } else if (option == "--name") {
            o.name = value;
        } else if (option == "--replies") {
            o.replies_file = value;
        } else if (option == "--log") {
            o.log_file = value;
        } else if (option == "--capture") {
            o.capture_file = value;
        } else if (option == "--delay") {
            parsed.error = read_number(option, value, 0, longest_delay_ms, o.delay_ms);
        } else if (option == "--replug-after") {
            parsed.error = read_number(option, value, 0, longest_delay_ms, o.replug_after_ms);
        } else if (option == "--vanish-delay") {
            parsed.error = read_number(option, value, 0, longest_delay_ms, o.vanish_delay_ms);
        } else if (option == "--flood" || option == "--flood-once") {
            // Both options share flood_bytes. Whichever of --flood and --flood-once comes last
            // also decides flood_once.
            parsed.error = read_number(option, value, 0, largest_flood, o.flood_bytes);
            o.flood_once = option == "--flood-once";
        } else {
            // Only --vanish-after is left in this branch; its lowest value is 1 because 0 means
            // never vanish.
            parsed.error = read_number(option, value, 1, most_commands, o.vanish_after);
        }
    }
    // replug_after_ms stays -1 unless given, so --replug-after 0 counts as given and still needs
    // --vanish-after.
    if (parsed.error.empty() && o.replug_after_ms >= 0 && o.vanish_after == 0) {
        parsed.error = "--replug-after needs --vanish-after";
    }
    if (parsed.error.empty() && o.vanish_delay_ms > 0 && o.vanish_after == 0) {
        parsed.error = "--vanish-delay needs --vanish-after";
    }
    // Checked last, after the loop, so the default com1 is validated the same way as a name given
    // with --name.
    if (parsed.error.empty() && !is_port_name(o.name)) {
        parsed.error =
            "--name needs a port name that complay opens, com1 to com9999 without a "
            "leading zero, not " +
            escape_bytes(o.name);
    }
    return parsed;
}
