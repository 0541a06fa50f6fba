#include "link/port_loss.h"

#include <cerrno>

bool port_gone(port_call call, long result, int error) {
    if (result < 0) {
        // EIO: the line hung up; ENXIO, ENODEV: the device behind the name went away.
        return error == EIO || error == ENXIO || error == ENODEV;
    }
    return call == port_call::read && result == 0;
}
