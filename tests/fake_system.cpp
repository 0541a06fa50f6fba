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

int send_byte(char byte) {
    if (fake.writes_until_failure == 0) {
        return 0;
    }
    if (fake.writes_until_failure > 0) {
        --fake.writes_until_failure;
    }
    fake.sent += byte;
    return 1;
}

void wait_until_sent() {
    ++fake.drains_after_send;
}

int bytes_waiting() {
    return static_cast<int>(fake.received_queue.size());
}

int receive_byte() {
    if (fake.lost_reads > 0) {
        --fake.lost_reads;
        return -1;
    }
    unsigned char byte = static_cast<unsigned char>(fake.received_queue.front());
    fake.received_queue.erase(0, 1);
    return byte;
}

void close_port() {
    fake.closed = true;
}

void start_platform() {}

void finish_platform() {}

void sleep_ms(int milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    fake.sleeps.push_back(milliseconds);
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

bool write_stdout(const char* bytes, std::size_t count) {
    fake.stdout_writes.emplace_back(bytes, count);
    return true;
}
