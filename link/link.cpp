#include "link/link.h"

#include "platform/platform.h"

namespace {
constexpr int poll_interval_ms = 5;
}  // namespace

int send_byte(char byte) {
    return write_port(&byte, 1);
}

int receive_byte() {
    while (bytes_waiting() < 1) {
        if (stop_requested() || port_lost()) {
            return -1;
        }
        sleep_ms(poll_interval_ms);
    }
    char byte = 0;
    if (read_port(&byte, 1) != 1) {
        return -1;
    }
    return static_cast<unsigned char>(byte);
}
