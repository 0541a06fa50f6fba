#include "tests/fake_system.h"

#include "link/link.h"
#include "platform/platform.h"

fake_system fake;

std::string fake_system::stdout_text() const {
    std::string all;
    for (const std::string& piece : stdout_writes) {
        all += piece;
    }
    return all;
}

void fake_system::reset() {
    *this = fake_system{};
}

int open_port(const char* port_name, int baud_rate) {
    fake.opened_port = port_name;
    fake.opened_baud = baud_rate;
    return fake.open_succeeds ? 1 : 0;
}

int write_port(const char* buffer, int count) {
    int written = 0;
    if (fake.lose_at_write > 0 && --fake.lose_at_write == 0) {
        fake.lost = true;
    }
    for (; written < count && fake.writes_until_failure != 0 && !fake.lost; ++written) {
        if (fake.writes_until_failure > 0) {
            --fake.writes_until_failure;
        }
        fake.sent += buffer[written];
    }
    return written;
}

int read_port(char* buffer, int count) {
    fake.port_calls += 'r';
    if (fake.stop_at_read > 0 && --fake.stop_at_read == 0) {
        fake.stop = true;
    }
    if (fake.lost_reads > 0) {
        --fake.lost_reads;
        return 0;
    }
    int got = 0;
    for (; got < count && !fake.received_queue.empty(); ++got) {
        buffer[got] = fake.received_queue.front();
        fake.received_queue.erase(0, 1);
    }
    return got;
}

void wait_until_sent() {
    ++fake.drains_after_send;
}

int bytes_waiting() {
    fake.port_calls += 'c';
    return fake.lost ? 0 : static_cast<int>(fake.received_queue.size());
}

bool port_lost() {
    return fake.lost;
}

int reopen_port() {
    ++fake.reopens;
    if (fake.stop_at_reopen > 0 && --fake.stop_at_reopen == 0) {
        fake.stop = true;
    }
    if (fake.reopens_until_back > 0) {
        --fake.reopens_until_back;
        return 0;
    }
    fake.lost = false;
    fake.received_queue.clear();
    return 1;
}

long long monotonic_ms() {
    return fake.now_ms;
}

void choose_line(std::optional<serial_line> line) {
    fake.chosen_line = line ? describe_line(*line) : "";
}
std::string open_port_failure() {
    return fake.open_failure;
}

void discard_unsent() {
    fake.discarded = true;
}

void close_port() {
    fake.closed = true;
}

void start_platform() {}

void finish_platform() {}

bool stop_requested() {
    return fake.stop;
}

void end_if_stopped() {}

void sleep_ms(int milliseconds) {
    if (milliseconds <= 0 || fake.stop) {
        return;
    }
    fake.sleeps.push_back(milliseconds);
    long long end = fake.now_ms + milliseconds;
    for (long long tick_at = fake.now_ms + fake.tick_interval_ms;
         fake.sleep_tick != nullptr && tick_at < end; tick_at += fake.tick_interval_ms) {
        fake.now_ms = tick_at;
        fake.sleep_tick();
    }
    fake.now_ms = end;
    if (fake.lose_at_sleep > 0 && --fake.lose_at_sleep == 0) {
        fake.lost = true;
    }
    if (fake.stop_at_sleep > 0 && --fake.stop_at_sleep == 0) {
        fake.stop = true;
        return;
    }
    if (!fake.arriving.empty()) {
        fake.received_queue += fake.arriving.front();
        fake.arriving.pop_front();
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
    fake.sleep_tick = interval_ms > 0 ? tick : nullptr;
    fake.tick_interval_ms = interval_ms;
}

output_result write_stdout(const char* bytes, std::size_t count) {
    fake.stdout_writes.emplace_back(bytes, count);
    return fake.stdout_result;
}

std::string output_failure() {
    return "No space left on device";
}
