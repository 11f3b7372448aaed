// The immediate stop as every backend implements it: one flag that keeps the
// first stop signal's number, and a pipe that the signal handler writes to,
// so a pause sleeping on any thread's watch wakes at once (pigpio runs
// threads of its own, and a process signal may land on any of them). Not
// part of the hardware layer's interface; only the backends and host_time
// include this.
#pragma once

#include <csignal>

#include "common/config.h"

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

// The orderly stop (SIGINT): the handler runs the controller's onInterrupt
// (it must only set a flag; a command held at that moment is first marked to
// end where it stands, stopWhileHeld) and then writes a byte to a second pipe, so the
// idle wait (host_idle.cpp) ends at once, whichever thread the signal landed
// on. No pause watches this pipe: SIGINT never shortens a pause.
// prepareInterrupt keeps onInterrupt and creates the pipe; call it before the
// handler is installed. noteInterrupt is the handler (async-signal-safe).
void prepareInterrupt(void (*onInterrupt)(int));
void noteInterrupt(int signum);

// SIGINT through sigaction, with noteInterrupt as the handler; interrupted
// reads and writes resume.
void hookInterruptBySigaction(void (*onInterrupt)(int));

// The orderly stop's pipe: its read end (-1 before prepareInterrupt), and
// the bytes in it thrown away once a waiter has seen them.
int interruptWakeFd();
void drainInterruptWake();

// 0, or the first immediate-stop signal's number.
int immediateStopSignal();

// The pipe's read end, readable once the stop has arrived; -1 before
// prepareImmediateStop.
int immediateStopWakeFd();

// Hold, resume and abort (docs/protocol.md, "Hold, resume, abort"): the
// signals, and the handler every backend hooks for all three. A hold, while
// a command is under way (armCommand), only raises a flag the stepping loops
// look at; at any other time it is dropped and counted (takeDroppedHolds).
// A resume lowers it and wakes the held loop; an abort, while a command is
// under way, raises its flag and wakes every pause, as the immediate stop
// does, but ends only the command. Async-signal-safe: atomic stores and one
// write to the pipe.
constexpr int ControlSignals[] = {HoldSignal, ResumeSignal, AbortSignal};
void noteControlSignal(int signum);
void hookControlBySigaction();

bool holdRequested();
bool abortRequested();
// A hold and an abort count only while armed (a command runs). Disarming
// forgets an abort that came and drops a hold still in place (counted).
void armCommand(bool on);
// The simulator's scripted hold (sim.h): the flag raised whether armed or
// not, since in-process tests drive stepping loops without a command.
void holdNow();
// SIGINT came while the armed command was held (noteInterrupt): the abort
// flag is up as well; cleared when disarmed.
bool stopWhileHeld();
// Holds dropped since the last call (came while nothing was armed, or left
// by a command's end); holdsDropped: some are waiting to be said.
int takeDroppedHolds();
bool holdsDropped();
// Blocks while held: returns once resumed, aborted or stopped.
void waitWhileHeld();
// Empties the wake-up pipe of bytes that woke nothing that still holds (a
// resume's, an abort's that was disarmed): the flags are the truth.
void clearWakeUps();

// Forgets an arrived stop (in-process tests only: a controller never
// resumes after one). Drains the pipe.
void clearImmediateStop();

}  // namespace host
