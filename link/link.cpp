#include "link/link.h"

#include <algorithm>
#include <string>

#include "platform/platform.h"

namespace {

constexpr int poll_interval_ms = 5;
// Bytes that trickle in are taken in at most every 10 ms, and none in a wait's last 10 ms, which
// the look after it takes care of: a device that talks then costs a wake-up every 10 ms rather
// than one a write, and the 10 ms after a command cost one wake-up. A terminal's queue holds far
// more than 10 ms of the fastest line (64 KB in Linux's terminal layer, 4 KB on many Windows
// drivers against the 2 KB that 19200 baud brings in a second), and a hang-up is still seen at
// once.
constexpr long long gather_ns = 10000000;
// A take of this many bytes or more is read again at once: the queue may be filling faster than
// 10 ms of gathering would drain it (a terminal whose count shows only what its line discipline
// holds, as a pseudo-terminal's does, takes 4 KB at a time).
constexpr std::size_t busy_take = 1024;
constexpr int read_size = 65536;

enum class port_state { closed, open, lost };
port_state state = port_state::closed;
std::string opened_name;  // what open_port was given, for reopening
int opened_baud = 0;
long long lost_at_ms = 0;

// Received bytes not handed out yet: taken_in from next_out on.
std::string taken_in;
std::size_t next_out = 0;
bool taking_in_full = false;  // since the last taking_in_stopped()
// What the last count found waiting in the port, until a read or a wait: receive_byte, called
// right after it, need not ask again.
int last_count = 0;

std::size_t held() {
    return taken_in.size() - next_out;
}

// The device has gone: the port is let go at once, and watched for its return.
void lose() {
    system_close(true);
    state = port_state::lost;
    lost_at_ms = monotonic_ms();
}

int counted(const port_transfer& transfer) {
    if (transfer.lost && state == port_state::open) {
        lose();
    }
    return transfer.count;
}

// Takes in everything the port holds, up to the limit; gives how many bytes it took.
std::size_t take_in() {
    static char chunk[read_size];
    std::size_t taken = 0;
    while (state == port_state::open) {
        std::size_t room = taken_in_limit - held();
        if (room == 0) {
            taking_in_full = true;
            return taken;
        }
        if (next_out == taken_in.size() || next_out > read_size) {
            taken_in.erase(0, next_out);
            next_out = 0;
        }
        last_count = 0;
        int wanted = static_cast<int>(std::min<std::size_t>(room, read_size));
        int got = read_port(chunk, wanted);
        std::size_t moved = static_cast<std::size_t>(std::max(got, 0));
        taken_in.append(chunk, moved);
        taken += moved;
        if (got < wanted) {
            return taken;
        }
    }
    return taken;
}

}  // namespace

int open_port(const char* port_name, int baud_rate) {
    opened_name = port_name;
    opened_baud = baud_rate;
    taken_in.clear();
    next_out = 0;
    state = system_open(port_name, baud_rate, false) ? port_state::open : port_state::closed;
    return state == port_state::open ? 1 : 0;
}

bool port_lost() {
    return state == port_state::lost;
}

long long port_lost_at_ms() {
    return lost_at_ms;
}

int reopen_port() {
    if (state != port_state::lost) {
        return state == port_state::open ? 1 : 0;
    }
    if (!system_open(opened_name.c_str(), opened_baud, true)) {
        return 0;
    }
    state = port_state::open;
    return 1;
}

void wait_for_port_entry(int milliseconds) {
    if (milliseconds > 0) {
        system_wait_for_entry(monotonic_ns() + milliseconds * 1000000LL);
    }
}

int write_port(const char* buffer, int count) {
    return state == port_state::open ? counted(system_write(buffer, count)) : 0;
}

int read_port(char* buffer, int count) {
    return state == port_state::open ? counted(system_read(buffer, count)) : 0;
}

int send_byte(char byte) {
    return write_port(&byte, 1);
}

void wait_until_sent() {
    if (state == port_state::open && !system_wait_until_sent()) {
        lose();
    }
}

bool wait_on_port(int milliseconds) {
    if (milliseconds <= 0) {
        return true;
    }
    const long long deadline = monotonic_ns() + milliseconds * 1000000LL;
    long long watch_bytes_from = 0;  // after bytes were taken in, the port gathers more
    last_count = 0;
    for (;;) {
        const long long now = monotonic_ns();
        const long long until =
            now < watch_bytes_from ? std::min(deadline, watch_bytes_from) : deadline;
        // The look after the wait takes what came in its last gather_ns, as it would at once.
        const bool for_bytes = until == deadline && deadline - now > gather_ns &&
                               state == port_state::open && held() < taken_in_limit;
        port_wake wake = system_wait(until, for_bytes, until == deadline);
        if (wake == port_wake::hang_up) {
            take_in();  // what came before the hang-up can still be read
            if (state == port_state::open) {
                lose();
            }
            return false;
        }
        if (wake == port_wake::bytes) {
            std::size_t taken = take_in();
            if (state != port_state::open) {
                return false;
            }
            // A device that sends a lot is read again at once; one that trickles, later.
            watch_bytes_from = taken < busy_take ? monotonic_ns() + gather_ns : 0;
            continue;
        }
        if (wake == port_wake::stop || until == deadline) {
            return true;
        }
    }
}

int bytes_waiting() {
    if (held() > 0) {
        return static_cast<int>(held());
    }
    if (state != port_state::open) {
        return 0;
    }
    last_count = std::max(counted(system_count()), 0);
    return last_count;
}

int receive_byte() {
    while (held() == 0) {
        if (stop_requested() || state != port_state::open) {
            return -1;
        }
        if (last_count > 0 || bytes_waiting() > 0) {
            take_in();
            if (held() == 0) {
                return -1;  // counted, and taken by another reader of the port
            }
            break;
        }
        wait_on_port(poll_interval_ms);
    }
    return static_cast<unsigned char>(taken_in[next_out++]);
}

bool taking_in_stopped() {
    bool stopped = taking_in_full;
    taking_in_full = false;
    return stopped;
}

void discard_unsent() {
    if (state == port_state::open) {
        system_discard_unsent();
    }
}

void close_port() {
    system_close(false);
    state = port_state::closed;
    taken_in.clear();
    next_out = 0;
}
