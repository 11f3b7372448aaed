// The pendant's stop button: the controller's immediate stop (SIGTERM), sent
// to the process that holds the working directory's lock (the controller
// that runs there now, whatever the status file says), but only once that
// process has been shown to be a cablerig controller serving this working
// directory, so that a forged or stale status cannot make the pendant
// signal anything else, nor keep it from signalling the controller
// (docs/pendant.md, "Stop").
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "common/config.h"

namespace pendant {

// What /proc says about a process, as far as this user may see it.
struct ProcessFacts {
    bool exists = false;
    // Its working directory (/proc/PID/cwd), where this user may read it
    // (the process's own user, or with CAP_SYS_PTRACE).
    bool cwdKnown = false;
    bool cwdIsOurs = false;  // the same directory (device and inode) as ours
    // Its executable (/proc/PID/exe), under the same rule; " (deleted)"
    // removed (a controller rebuilt while it runs).
    bool exeKnown = false;
    std::string exe;
    // Its name (/proc/PID/comm), which every user may read.
    std::string comm;
    // It holds the flock on our working directory: the controller's own
    // lock, which it takes before it touches a pin and holds to its end
    // (docs/protocol.md, "One controller per directory"). /proc/locks is
    // readable by every user.
    bool holdsDirectoryLock = false;
    // Some other process holds it.
    bool lockHeldByAnother = false;
};

// Whether the facts show a cablerig controller serving our directory: ""
// when they do, else why not. Where its working directory and executable are
// readable, both must match (the executable's name one of the controller
// binaries, or a path in extraExecutables) and no other process may hold the
// directory's lock; where they are not (a controller of another user, root's
// pigpio build), it must hold the directory's lock and be named cablerig*.
std::string judgeController(const ProcessFacts& facts,
                            const std::vector<std::string>& extraExecutables);

ProcessFacts factsOf(long pid, const std::string& directory);

struct StopResult {
    bool signalled = false;
    int status = 0;  // for the page: 200, 404 nothing to stop, 403 refused, 500
    long pid = 0;
    std::string message;
};

// Sends SIGTERM to the controller of directory, after the check above: the
// holder of the directory's lock (/proc/locks); only when none holds it (no
// controller runs, or one runs unlocked on a file system without flock), the
// process the status file names, unless the status says it has stopped. The
// process is held by a pidfd from before the check to the signal, so a pid
// given meanwhile to another process is never signalled.
StopResult stopController(const std::string& directory,
                          const std::vector<std::string>& extraExecutables);

// The same for the signals of hold, resume and abort (docs/protocol.md,
// "Hold, resume, abort"): the same process, judged the same way.
struct ControllerSignal {
    int signal;
    const char* name;  // "SIGTERM"
    const char* verb;  // what there is nothing to do when no controller runs: "stop"
    const char* done;  // what it asked for, for the page's message
};
constexpr ControllerSignal StopSignal = {SIGTERM, "SIGTERM", "stop", "the immediate stop"};
constexpr ControllerSignal HoldRequest = {
    HoldSignal, "SIGTSTP", "hold",
    "the hold: stepping stops at its next slot, coils stay on (Resume goes on)"};
constexpr ControllerSignal ResumeRequest = {ResumeSignal, "SIGCONT", "resume",
                                            "the resume of the held command"};
constexpr ControllerSignal AbortRequest = {
    AbortSignal, "SIGUSR1", "abort",
    "the abort of the command under way; the controller goes on from where the effector "
    "stands"};
StopResult signalController(const std::string& directory,
                            const std::vector<std::string>& extraExecutables,
                            const ControllerSignal& what);

}  // namespace pendant
