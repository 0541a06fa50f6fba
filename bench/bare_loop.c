/* The cycle of a script line in plain C, as a yardstick for what complay's own work costs: each
 * command byte written on its own, the bytes waited out of the port, 10 ms slept, what came read
 * and printed, the pause slept, what came read and printed again. Nothing else: no stop requests,
 * no lost ports, no early wake for exact pauses, no status line.
 *
 *     bare_loop PORT SCRIPT
 */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static void nap(long ms) {
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0) {
    }
}

static void show_what_came(int port) {
    char bytes[4096];
    int waiting = 0;
    while (ioctl(port, FIONREAD, &waiting) == 0 && waiting > 0) {
        ssize_t got = read(port, bytes, waiting < (int)sizeof bytes ? (size_t)waiting : sizeof bytes);
        if (got <= 0) {
            break;
        }
        fwrite(bytes, 1, (size_t)got, stdout);
    }
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: bare_loop PORT SCRIPT\n");
        return 2;
    }
    int port = open(argv[1], O_RDWR | O_NOCTTY);
    FILE* script = fopen(argv[2], "r");
    if (port < 0 || script == NULL) {
        perror("bare_loop");
        return 1;
    }
    struct termios line;
    tcgetattr(port, &line);
    cfmakeraw(&line);
    cfsetspeed(&line, B19200);
    tcsetattr(port, TCSANOW, &line);
    char text[256];
    while (fgets(text, sizeof text, script) != NULL) {
        char* command = text + strcspn(text, "0123456789");
        char* end = command + strcspn(command, ",;\r\n");
        for (char* c = command; c < end; ++c) {
            if (write(port, c, 1) != 1) {
                return 4;
            }
        }
        if (write(port, "\r", 1) != 1) {
            return 4;
        }
        tcdrain(port);
        nap(10);
        show_what_came(port);
        long pause = *end == ',' ? atol(end + 1) : 0;
        if (*end == ',') {
            printf("sleep %ld. \n", pause);
        } else {
            printf("\n");
        }
        if (pause > 0) {
            nap(pause);
        }
        show_what_came(port);
    }
    return 0;
}
