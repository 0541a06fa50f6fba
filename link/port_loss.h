#pragma once

// POSIX systems: what tells that the device behind the port has gone (a USB adapter unplugged,
// a hung-up line), as opposed to a transfer that only has to be tried again. The one place that
// decides it.

enum class port_call { write, read, count, drain };

// result is what the call gave (a byte count, or -1 with `error` set from errno). A read is
// made only after a count has found bytes waiting, so a read that gives 0 is the end of the
// line.
bool port_gone(port_call call, long result, int error);
