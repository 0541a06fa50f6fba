/*
 * Implements the port and platform calls over the global `fake` record, so the link and player run
 * against a simulated clock that only moves when a wait, a sleep or a wait for the port's entry
 * advances it. Writes append to `fake.sent` and count carriage returns towards the device going.
 * Waits step the clock event by event to the earliest hang-up, stop or timed arrival, handling
 * each one on the way. Reads consume `received_queue` from an offset. `port_dead` and `queue_read`
 * live outside the struct, so `reset` must clear them alongside it.
 */
#include "tests/fake_system.h"

#include <algorithm>
#include <climits>

#include "link/link.h"
#include "platform/platform.h"

fake_system fake;

namespace {

bool port_dead = false;      // the port is open, and its device has gone
std::size_t queue_read = 0;  // how much of fake.received_queue has been read

// Bytes not yet read: the queue keeps read bytes until all are consumed, so the unread count is
// its size minus the offset.
std::size_t queued() {
    return fake.received_queue.size() - queue_read;
}

// A negative `back_after_ms` leaves `device_back_at_ms` at -1, meaning never. The port counts as
// dead only if it was open when the device went.
void device_goes() {
    fake.device_present = false;
    fake.commands_since_back = 0;
    fake.device_back_at_ms = fake.back_after_ms >= 0 ? fake.now_ms() + fake.back_after_ms : -1;
    port_dead = fake.port_open;
}

// Only `system_open` calls this, so a returned device is noticed at the next open attempt, not at
// its return time.
void device_may_return() {
    if (!fake.device_present && fake.device_back_at_ms >= 0 &&
        fake.now_ms() >= fake.device_back_at_ms) {
        fake.device_present = true;
    }
}

bool port_alive() {
    return fake.port_open && !port_dead;
}

// Moves the clock on to `to`, calling the tick on the way.
void advance_to(long long to) {
    // Fires every tick due up to `to`, then settles the clock. For example, with 100 ms ticks, now
    // at 0 and `to` at 250 ms, ticks fire at 100 and 200, the clock ends at 250 and the next tick
    // is due at 300. `max` keeps the clock from moving backwards.
    while (fake.sleep_tick != nullptr && fake.next_tick_ns <= to) {
        fake.now_ns = std::max(fake.now_ns, fake.next_tick_ns);
        fake.next_tick_ns = fake.now_ns + fake.tick_interval_ms * 1000000LL;
        fake.sleep_tick();
    }
    fake.now_ns = std::max(fake.now_ns, to);
}

// The first timed arrival, when the device can send it: bytes for a device that is away are lost.
long long next_arrival_ns() {
    // `LLONG_MAX` when nothing is scheduled, so `system_wait`'s minimum never picks it.
    if (fake.arriving_at.empty()) {
        return LLONG_MAX;
    }
    return fake.arriving_at.front().first * 1000000LL;
}

void deliver_arrival() {
    // The front entry is consumed either way; its bytes are dropped unless the port is open with
    // its device present.
    if (port_alive()) {
        fake.received_queue += fake.arriving_at.front().second;
    }
    fake.arriving_at.erase(fake.arriving_at.begin());
}

}  // namespace

std::string fake_system::stdout_text() const {
    std::string all;
    for (const std::string& piece : stdout_writes) {
        all += piece;
    }
    return all;
}

void fake_system::reset() {
    *this = fake_system{};
    // These live outside `fake_system`, so assigning a default struct does not clear them.
    port_dead = false;
    queue_read = 0;
}

// The name and baud are recorded even when the open fails. `stop_at_reopen` counts down, so 2
// raises the stop at the second reopen.
bool system_open(const char* port_name, int baud_rate, bool reopening) {
    fake.opened_port = port_name;
    fake.opened_baud = baud_rate;
    if (reopening) {
        ++fake.reopens;
        if (fake.stop_at_reopen > 0 && --fake.stop_at_reopen == 0) {
            fake.stop = true;
        }
    }
    device_may_return();
    if (!fake.open_succeeds || !fake.device_present) {
        return false;
    }
    ++fake.opens;
    fake.port_open = true;
    port_dead = false;
    // A fresh open starts with an empty queue: bytes left from before are gone.
    fake.received_queue.clear();
    queue_read = 0;
    return true;
}

void system_close(bool watch_entry) {
    // Closing to watch for the port's entry counts as a let-go only if the port was open. Only a
    // close without watching marks the port closed for good.
    if (fake.port_open && watch_entry) {
        ++fake.let_go_at_loss;
    }
    fake.port_open = false;
    port_dead = false;
    if (!watch_entry) {
        fake.closed = true;
    }
}

port_transfer system_write(const char* buffer, int count) {
    port_transfer done;
    ++fake.writes;
    // The write call number is incremented first, so 1 in `lose_at_writes` means the first call.
    if (std::find(fake.lose_at_writes.begin(), fake.lose_at_writes.end(), fake.writes) !=
        fake.lose_at_writes.end()) {
        device_goes();
    }
    if (port_dead) {
        done.lost = true;
        return done;
    }
    // `writes_until_failure` counts bytes, not calls, so a write can stop partway; negative never
    // stops.
    for (; done.count < count && fake.writes_until_failure != 0; ++done.count) {
        if (fake.writes_until_failure > 0) {
            --fake.writes_until_failure;
        }
        fake.sent += buffer[done.count];
        fake.write_ms.push_back(fake.now_ms());
        // With `vanish_after` 2 and no delay, the second carriage return makes the device go. With
        // a delay, `system_wait` carries out the hang-up at `hang_up_at_ms`.
        if (buffer[done.count] == '\r' && fake.vanish_after > 0 &&
            ++fake.commands_since_back == fake.vanish_after) {
            if (fake.vanish_delay_ms == 0) {
                device_goes();
            } else {
                fake.hang_up_at_ms = fake.now_ms() + fake.vanish_delay_ms;
            }
        }
    }
    return done;
}

port_transfer system_read(char* buffer, int count) {
    port_transfer done;
    fake.port_calls += 'r';
    if (fake.stop_at_read > 0 && --fake.stop_at_read == 0) {
        fake.stop = true;
    }
    // Swallows a read, consuming nothing, so the counted bytes are still there for the next read.
    if (fake.lost_reads > 0) {
        --fake.lost_reads;
        return done;
    }
    done.count = static_cast<int>(
        fake.received_queue.copy(buffer, static_cast<std::size_t>(count), queue_read));
    queue_read += static_cast<std::size_t>(done.count);
    if (queue_read == fake.received_queue.size()) {
        fake.received_queue.clear();
        queue_read = 0;
    }
    // Loss is shown only when nothing was read, so bytes queued before the device went are still
    // handed over first.
    done.lost = done.count == 0 && port_dead;
    return done;
}

port_transfer system_count() {
    port_transfer done;
    fake.port_calls += 'c';
    done.count = static_cast<int>(queued());
    done.lost = done.count == 0 && port_dead;
    return done;
}

bool system_wait_until_sent() {
    ++fake.drains_after_send;
    return !port_dead;
}

// Checks run stop, then hang-up, then bytes. For example, when waiting for bytes with a 50 ms
// deadline and an arrival at 20 ms, the clock moves to 20, the bytes are queued, and the next pass
// returns `bytes`. Only a wait that runs its full time records a sleep and takes one `arriving`
// entry.
port_wake system_wait(long long deadline_ns, bool for_bytes, bool /*exact*/) {
    const long long started = fake.now_ns;
    for (;;) {
        if (fake.stop) {
            return port_wake::stop;
        }
        if (fake.port_open && port_dead) {
            return port_wake::hang_up;
        }
        if (for_bytes && port_alive() && queued() > 0) {
            return port_wake::bytes;
        }
        long long hang_up = fake.hang_up_at_ms >= 0 && port_alive()
                                ? std::max(fake.hang_up_at_ms * 1000000LL, fake.now_ns)
                                : LLONG_MAX;
        long long stop =
            fake.stop_at_ms >= 0 ? std::max(fake.stop_at_ms * 1000000LL, fake.now_ns) : LLONG_MAX;
        long long arrival = std::max(next_arrival_ns(), fake.now_ns);
        // On equal times the chain below prefers stop, then hang-up, then arrival.
        long long next = std::min({hang_up, stop, arrival});
        if (next > deadline_ns) {
            break;
        }
        advance_to(next);
        if (next == stop) {
            fake.stop_at_ms = -1;
            fake.stop = true;
        } else if (next == hang_up) {
            fake.hang_up_at_ms = -1;
            device_goes();
        } else {
            deliver_arrival();
        }
    }
    advance_to(deadline_ns);
    fake.sleeps.push_back(static_cast<int>((deadline_ns - started) / 1000000));
    if (fake.stop_at_sleep > 0 && --fake.stop_at_sleep == 0) {
        fake.stop = true;
        return port_wake::stop;
    }
    if (!fake.arriving.empty()) {
        if (port_alive()) {
            fake.received_queue += fake.arriving.front();
        }
        fake.arriving.pop_front();
    }
    return port_wake::time_up;
}

// Wakes when the device comes back, as inotify tells of a new entry.
void system_wait_for_entry(long long deadline_ns) {
    long long until = deadline_ns;
    if (!fake.device_present && fake.device_back_at_ms >= 0) {
        until = std::min(until, std::max(fake.device_back_at_ms * 1000000LL, fake.now_ns));
    }
    if (fake.stop_at_ms >= 0 && fake.stop_at_ms * 1000000LL <= until) {
        until = std::max(fake.stop_at_ms * 1000000LL, fake.now_ns);
        fake.stop_at_ms = -1;
        fake.stop = true;
    }
    fake.entry_waits.push_back(static_cast<int>((until - fake.now_ns) / 1000000));
    advance_to(until);
}

void system_discard_unsent() {
    fake.discarded = true;
}

void choose_line(std::optional<serial_line> line) {
    fake.chosen_line = line ? describe_line(*line) : "";
}

std::string open_port_failure() {
    return fake.open_failure;
}

void start_platform() {}

void finish_platform() {}

long long monotonic_ms() {
    return fake.now_ms();
}

long long monotonic_ns() {
    return fake.now_ns;
}

bool stop_requested() {
    return fake.stop;
}

void end_if_stopped() {}

void sleep_ms(int milliseconds) {
    // Zero, negative or stopped sleeps leave the clock where it is.
    if (milliseconds > 0 && !fake.stop) {
        advance_to(fake.now_ns + milliseconds * 1000000LL);
    }
}

std::string executable_path(const char*) {
    return "/opt/bench/bin/complay";
}

bool stdout_is_character_device() {
    return fake.stdout_is_console;
}
bool is_regular_file(const char*) {
    return fake.script_is_regular;
}
bool stderr_is_terminal() {
    return fake.stderr_terminal;
}
bool stdout_is_terminal() {
    return fake.stdout_terminal;
}
int stderr_columns() {
    return fake.stderr_columns;
}
void write_stderr_now(const std::string& text) {
    fake.stderr_text += text;
}
void tick_while_sleeping(void (*tick)(), int interval_ms) {
    // A non-positive interval turns ticking off; the first tick is due one interval from now.
    fake.sleep_tick = interval_ms > 0 ? tick : nullptr;
    fake.tick_interval_ms = interval_ms;
    fake.next_tick_ns = fake.now_ns + interval_ms * 1000000LL;
}

output_result write_stdout(const char* bytes, std::size_t count) {
    // Each call is kept separately so that tests can see how output was split; the configured
    // result is returned whatever was written.
    fake.stdout_writes.emplace_back(bytes, count);
    return fake.stdout_result;
}

std::string output_failure() {
    return "No space left on device";
}
