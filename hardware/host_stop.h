// The immediate stop as every backend implements it: one flag that keeps the
// first stop signal's number, and a pipe that the signal handler writes to,
// so a pause sleeping on any thread's watch wakes at once (pigpio runs
// threads of its own, and a process signal may land on any of them). Not
// part of the hardware layer's interface; only the backends and host_time
// include this.
#pragma once

#include <csignal>

namespace host {

// The signals of the immediate stop, in the order they are hooked.
constexpr int ImmediateStopSignals[] = {SIGTERM, SIGHUP, SIGQUIT};

// Creates the wake-up pipe. Call before any handler can run; once is enough.
void prepareImmediateStop();

// The handler: keeps the first signal's number and wakes every pause. Only
// async-signal-safe calls (an atomic store and one write to the pipe).
void noteImmediateStop(int signum);

// SIGPIPE and SIGXFSZ ignored: the failing write fails, the process goes on.
void ignoreOutputSignals();

// All of the immediate stop for a backend whose library does not own the
// signals: the pipe, the sigaction handlers, the ignored output signals.
void hookImmediateStopBySigaction();

// SIGINT through sigaction: onInterrupt runs from the handler (it must only
// set a flag); interrupted reads and writes resume.
void hookInterruptBySigaction(void (*onInterrupt)(int));

// 0, or the first immediate-stop signal's number.
int immediateStopSignal();

// The pipe's read end, readable once the stop has arrived; -1 before
// prepareImmediateStop.
int immediateStopWakeFd();

// Forgets an arrived stop (in-process tests only: a controller never
// resumes after one). Drains the pipe.
void clearImmediateStop();

}  // namespace host
