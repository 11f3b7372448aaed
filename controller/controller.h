// The controller: start-up, the main loop and shutdown (docs/operation.md).
//
// Lifecycle, passed through once: library set-up (the only place that can end
// with status 1) -> output set-up -> geometry -> tilt self-test -> main loop
// -> shutdown -> exit 0. A SIGINT does not cut any of it short: `stop` only
// clears `run`, which is read at the main loop's test alone, so a command
// under way (and the whole start-up) always completes.
#pragma once

#include <csignal>

// The main loop runs while non-zero. Cleared by `stop` (SIGINT) and when the
// command file cannot be opened. sig_atomic_t and volatile: written from a
// signal handler, re-read from memory at every test.
extern volatile std::sig_atomic_t run;

// SIGINT callback: clears `run`, nothing else (async-signal-safe).
void stop(int signum);

// Start-up: libraries, pin modes, run-state pin, servo start pulses, geometry
// and its printout, tilt self-test. Returns false after printing the failure
// message of a library that cannot start (the caller exits 1).
bool startUp();

// Calls serviceCommandFile until `run` is 0. No pause between passes.
void mainLoop();

// Run-state pin and the eight tilt coils low, servo library released.
void shutDown();
