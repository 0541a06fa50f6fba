/*
 * Reads data bits, parity and stop bits from c_cflag; with CMSPAR, PARODD picks mark over space,
 * and any size but CS5, CS6 or CS7 counts as 8.
 */
#include "link/termios_line.h"

serial_line framing_of(const termios& settings) {
    serial_line line;
    tcflag_t size = settings.c_cflag & CSIZE;
    line.data_bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    bool odd = (settings.c_cflag & PARODD) != 0;
    if ((settings.c_cflag & PARENB) == 0) {
        line.parity = 'N';
    } else if ((settings.c_cflag & CMSPAR) != 0) {
        line.parity = odd ? 'M' : 'S';
    } else {
        line.parity = odd ? 'O' : 'E';
    }
    line.stop_bits = (settings.c_cflag & CSTOPB) ? 2 : 1;
    return line;
}
