// The controller under systemd: the service manager's notification protocol
// (a datagram to the Unix socket $NOTIFY_SOCKET, as sd_notify(3) describes
// it, written here rather than linked from libsystemd: a socket and a
// sendto, nothing else) and its watchdog. Without $NOTIFY_SOCKET (not a
// Type=notify service, a terminal, the tests) none of it does anything.
//
// The watchdog thread ($WATCHDOG_USEC set, $WATCHDOG_PID ours or unset)
// wakes every half of that interval and sends WATCHDOG=1 only while the
// main thread shows progress (common/progress.h: the counter moved, or it
// sleeps in a pause whose deadline is ahead). A main thread stuck anywhere
// else stops the pings; the thread says so once on standard error and
// systemd ends the controller after WatchdogSec, and the unit's
// ExecStopPost makes the outputs safe. The thread makes the only system
// calls of the watchdog; the main thread makes none for it. docs/operation.md
// ("The service") has the unit's settings.
#pragma once

namespace watchdog {

// At the very start of start-up: the socket, and the watchdog thread (which
// then also covers the start-up and its self-test).
void start();
// Start-up done, the self-test included: READY=1.
void ready();
// The main loop has ended, the shutdown follows: STOPPING=1.
void stopping();

}  // namespace watchdog
