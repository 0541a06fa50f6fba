#pragma once

// POSIX systems: what tells that the device behind the port has gone (a USB adapter unplugged,
// a hung-up line), as opposed to a transfer that only has to be tried again. The one place that
// decides it.

enum class port_call { write, read, count, drain };

// result is what the call gave (a byte count, or -1 with `error` set from errno); hung_up is
// whether the port shows a hang-up (POLLHUP) right after it. A read that gives nothing is a loss
// only when the port confirms it: another program reading the same port takes bytes that were
// counted, and that is no loss.
bool port_gone(port_call call, long result, int error, bool hung_up);
