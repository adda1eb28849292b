// Ending the reading of a recording that comes in from a pipe or a device, at a person's word:
// Ctrl-C (SIGINT) or SIGTERM, while such an input is being read, ends its reading as if the
// recording ended there, and the run goes on with what was read. A second one ends the process
// at once, as it would without this.
#pragma once

// Catches SIGINT and SIGTERM from now on: the first of them only marks the stop, which the reading
// of a held input sees (common/input_file.hpp); then the signal's default action comes back. The
// reads it interrupts are not restarted, so a read waiting on a pipe returns at once.
void catch_stop_signals();

// Gives SIGINT and SIGTERM back their default action, unless one has come already.
void release_stop_signals();

// True once a stop has come.
bool stop_requested();

// While the stop signals are caught: waits until fd has something to read (or its end) or a stop
// comes, and returns false for a stop. The signals are held back while the flag is looked at and
// let through only inside the wait, so a stop that comes just before the wait still ends it.
// Otherwise returns true at once (the read that follows waits by itself).
bool wait_unless_stopped(int fd);
