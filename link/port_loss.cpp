#include "link/port_loss.h"

#include <cerrno>

bool port_gone(port_call call, long result, int error, bool hung_up) {
    // EIO: the line hung up; ENXIO, ENODEV: the device behind the name went away.
    if (result < 0 && (error == EIO || error == ENXIO || error == ENODEV)) {
        return true;
    }
    bool read_nothing = result == 0 || (result < 0 && error == EAGAIN);
    return call == port_call::read && read_nothing && hung_up;
}
