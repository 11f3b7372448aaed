// The controller: start-up, the main loop and shutdown (docs/operation.md).
//
// Lifecycle, passed through once: library set-up (the only place that can end
// with status 1) -> output set-up -> geometry -> tilt self-test -> main loop
// -> shutdown -> exit. Two ways to stop:
//   SIGINT, the orderly stop: `stop` only clears `run`, which is read at the
//     main loop's test alone, so a command under way (and the whole start-up)
//     always completes; exit status 0.
//   SIGTERM, SIGHUP, SIGQUIT, the immediate stop (hardware.h): whatever is
//     under way ends at its next step or pause, start-up included, and each
//     layer returns Stopped to the one above; the same shutdown follows, a
//     line on standard error says what was cut short, exit status 128 + the
//     signal's number (143, 129, 131), as a shell reports a process that
//     signal killed.
// The status file (commands/status.h) follows every stage.
#pragma once

#include <csignal>
#include <cstdint>

#include "common/config.h"

// The main loop runs while non-zero. Cleared by `stop` (SIGINT) and when the
// command file cannot be opened. sig_atomic_t and volatile: written from a
// signal handler, re-read from memory at every test.
extern volatile std::sig_atomic_t run;

// How the main loop waits between passes while no command is there, and how
// often the watch looks without an event: IdleWaitSetting and IdleRescan_us
// (common/config.h) unless set otherwise before mainLoop.
struct IdleSettings {
    IdleWait wait;
    std::uint64_t rescan_us;
};
extern IdleSettings idleSettings;

// Whether the controller serves the motion queue's channel (--queue): its
// socket CablerigQueue.sock in the working directory (docs/protocol.md).
// Off, the directory holds nothing new and the controller runs as before.
extern bool serveQueue;

// SIGINT callback: clears `run` and tells the status (async-signal-safe:
// a flag and one write to a pipe).
void stop(int signum);

enum class StartUpResult {
    Ready,          // start-up complete: run the main loop
    LibraryFailed,  // a library could not start; its message is printed (exit 1)
    Stopped,        // the immediate stop cut start-up short: shut down at once
};

// Start-up: libraries, stop signals, pin modes, run-state pin, servo start
// pulses, geometry and its printout, tilt self-test.
StartUpResult startUp();

// Calls serviceCommandFile until `run` is 0 or the immediate stop has
// arrived. Between passes that take nothing it waits as idleSettings say; after
// a command it looks again at once.
void mainLoop();

// Run-state pin and the eight tilt coils low, servo library released; then
// the final status, and for the immediate stop its line on standard error.
// Returns the exit status: 0, or 128 + the immediate stop's signal.
int shutDown();

// The exit status after a library failure (the status file says which).
int libraryFailed();
