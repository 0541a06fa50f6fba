#pragma once

#include <string>

// A port that goes away in the middle of a script: an adapter unplugged, a device that
// re-enumerates when it resets. The link notices the loss when it happens and lets the port go at
// once; this unit says so in the transcript, waits for the port to come back under the same
// name, reopens it and lets the run carry on. How long it waits is COMPLAY_PORT_WAIT, whole
// seconds from 0 to 86400 (60 when unset or empty), counted from the loss; 0 turns the waiting
// off, and the run plays on into the void as without this unit. When a wait runs out, the run
// plays on without the port, and the port is tried once more, without waiting, before each later
// line.

constexpr int default_port_wait_s = 60;

// Reads a COMPLAY_PORT_WAIT value (nullptr when it is unset). False when it is not whole seconds
// from 0 to 86400.
bool read_port_wait(const char* text, int& seconds);

// For the run about to start on the port of this name.
void start_port_recovery(const std::string& port_name, int wait_seconds);

// Once port_lost(), within a wait of the script's: says "port comN lost" (once a loss) and tries
// the port until it is back or monotonic_ms() reaches until_ms, whichever is first. When the wait
// for the port runs out meanwhile, says that it is gone. Gives true when the port is back (and
// says so, with how long it was away); false when it is not, when waiting is off or the port is
// gone for good (tried only before each line), or at a stop request.
bool try_port_until(long long until_ms);

// Once port_lost(), before a line or a command sent again: waits for the port as
// try_port_until does, for as long as the wait for it lasts; once that has run out, tries it
// once without waiting. Gives true when the port is back.
bool recover_port();
