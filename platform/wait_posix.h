#pragma once

// POSIX only: the one way the program waits. The stop signals stay blocked while the condition is
// checked and are let in only inside ppoll, so a request that lands just before the wait begins
// ends it at once instead of going unseen until the next signal.

enum class wait_end { ready, timed_out, given_up };

// Waits until fd is ready for `events` (POLLIN, POLLOUT; a hang-up or an error always counts),
// for at most timeout_ns (negative: no limit; fd -1: only the time), or until give_up() holds.
// give_up is checked before the wait and after every signal.
wait_end wait_for(int fd, short events, long long timeout_ns, bool (*give_up)());

// Waits until the monotonic_ns() deadline, a stop request, or until fd (-1: none) is ready for
// `events` or hangs up, whichever comes first; `shown` gets what fd showed. The sleep's tick is
// called on the way. An exact deadline is met within microseconds and never early, as a pause's
// end is; otherwise the wait may end as late as the kernel wakes it, and costs no time awake.
wait_end wait_until(long long deadline_ns, int fd, short events, short& shown, bool exact = true);
