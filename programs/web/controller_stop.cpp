#include "web/controller_stop.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/config.h"
#include "common/posix_io.h"
#include "send_client.h"
#include "web/paths.h"

namespace pendant {

namespace {

// The controller binaries the build makes (CMakeLists.txt).
constexpr const char* ControllerNames[] = {"cablerig", "cablerig-kernel", "cablerig-sim"};
// A controller's process name starts with this (comm is at most 15 bytes).
constexpr const char* ControllerCommPrefix = "cablerig";
constexpr const char* DeletedSuffix = " (deleted)";

std::string procPath(long pid, const char* what) {
    return "/proc/" + std::to_string(pid) + "/" + what;
}

int pidfdOpen(long pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u));
}

int pidfdSignal(int pidfd, int signum) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signum, nullptr, 0u));
}

StopResult refused(int status, long pid, const std::string& message) {
    StopResult r;
    r.status = status;
    r.pid = pid;
    r.message = message;
    return r;
}

}  // namespace

std::string judgeController(const ProcessFacts& f, const std::vector<std::string>& extra) {
    if (!f.exists) return "no such process";
    if (f.lockHeldByAnother) {
        return "another process holds the working directory's lock: it is the controller here";
    }
    if (f.cwdKnown || f.exeKnown) {
        if (!f.cwdKnown || !f.exeKnown) return "its working directory or executable cannot be read";
        if (!f.cwdIsOurs) return "its working directory is not this one";
        bool known = false;
        for (const char* name : ControllerNames) known = known || baseName(f.exe) == name;
        for (const std::string& path : extra) known = known || f.exe == path;
        if (!known) return "its executable " + f.exe + " is not a cablerig controller";
        return "";
    }
    // Another user's process: what every user may read.
    if (!f.holdsDirectoryLock) {
        return "it does not hold the working directory's lock (and its working directory and "
               "executable cannot be read by this user)";
    }
    if (f.comm.compare(0, std::strlen(ControllerCommPrefix), ControllerCommPrefix) != 0) {
        return "its name " + f.comm + " is not a cablerig controller's";
    }
    return "";
}

ProcessFacts factsOf(long pid, const std::string& directory) {
    ProcessFacts f;
    struct stat ours {};
    if (pid <= 0 || stat(directory.c_str(), &ours) != 0) return f;
    f.exists = kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
    if (!f.exists) return f;
    struct stat cwd {};
    if (stat(procPath(pid, "cwd").c_str(), &cwd) == 0) {
        f.cwdKnown = true;
        f.cwdIsOurs = cwd.st_dev == ours.st_dev && cwd.st_ino == ours.st_ino;
    }
    char exe[4096];
    const ssize_t n = readlink(procPath(pid, "exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        f.exeKnown = true;
        f.exe.assign(exe, static_cast<std::size_t>(n));
        const std::size_t suffix = std::strlen(DeletedSuffix);
        if (f.exe.size() > suffix &&
            f.exe.compare(f.exe.size() - suffix, suffix, DeletedSuffix) == 0) {
            f.exe.resize(f.exe.size() - suffix);
        }
    }
    std::ifstream comm(procPath(pid, "comm"));
    std::getline(comm, f.comm);
    const long holder = flockHolder(ours.st_dev, ours.st_ino);
    f.holdsDirectoryLock = holder == pid;
    f.lockHeldByAnother = holder > 0 && holder != pid;
    return f;
}

StopResult stopController(const std::string& directory, const std::vector<std::string>& extra) {
    return signalController(directory, extra, StopSignal);
}

StopResult signalController(const std::string& directory, const std::vector<std::string>& extra,
                            const ControllerSignal& what) {
    struct stat ours {};
    if (stat(directory.c_str(), &ours) != 0) {
        return refused(500, 0, "cannot look at " + directory + ": " + std::strerror(errno));
    }
    // The live controller is the process that holds the directory's lock
    // now, whatever a status file says: the status of one that ended stays
    // in place when the next cannot write its own.
    long pid = flockHolder(ours.st_dev, ours.st_ino);
    if (pid <= 0) {
        // None holds it: no controller runs here, unless one runs unlocked
        // on a file system without flock, which only its status names.
        sender::Status status;
        std::string why;
        switch (sender::readStatus(directory, status, why)) {
            case sender::StatusRead::Ok:
                break;
            case sender::StatusRead::Missing:
                return refused(404, 0,
                               "no controller runs here (none holds the working directory's "
                               "lock, and there is no status file): nothing to " +
                                   std::string(what.verb));
            case sender::StatusRead::Unreadable:
            case sender::StatusRead::Malformed:
                return refused(404, 0,
                               "no controller runs here (none holds the working directory's "
                               "lock; " +
                                   sender::unreadableStatus(StatusFileName, why) +
                                   "): nothing to " + what.verb);
        }
        pid = status.pid;
        if (status.state == "stopped") {
            return refused(404, pid,
                           "the controller has already stopped (" + status.stopReason +
                               "), and none holds the working directory's lock");
        }
        if (pid <= 0) return refused(403, pid, "the status names no process");
    }
    // Held from here to the signal: if the process ends meanwhile and its
    // pid goes to another, the signal fails instead of reaching that one.
    const int pidfd = pidfdOpen(pid);
    if (pidfd < 0 && errno == ESRCH) {
        return refused(404, pid,
                       "process " + std::to_string(pid) + " has ended: nothing to " + what.verb);
    }
    const bool holding = pidfd >= 0;
    if (!holding && errno != ENOSYS) {
        return refused(500, pid,
                       std::string("cannot take hold of process ") + std::to_string(pid) + ": " +
                           std::strerror(errno));
    }
    // The facts are read with the process held: a lock holder's pid that
    // went to another process meanwhile no longer holds the lock.
    const std::string verdict = judgeController(factsOf(pid, directory), extra);
    if (!verdict.empty()) {
        if (holding) close(pidfd);
        return refused(
            403, pid,
            "process " + std::to_string(pid) + " is not signalled (" + what.name + "): " + verdict);
    }
    // A kernel without pidfds (before Linux 5.3): the plain kill, just after
    // the check.
    const int sent =
        holding ? pidfdSignal(pidfd, what.signal) : kill(static_cast<pid_t>(pid), what.signal);
    const int error = errno;
    if (holding) close(pidfd);
    if (sent != 0) {
        if (error == ESRCH) return refused(404, pid, "the controller ended meanwhile");
        if (error == EPERM) {
            return refused(403, pid,
                           "not permitted to signal the controller (process " +
                               std::to_string(pid) +
                               "): run the pendant as the controller's user, or give it CAP_KILL "
                               "(docs/pendant.md)");
        }
        return refused(500, pid,
                       std::string("cannot signal the controller: ") + std::strerror(error));
    }
    StopResult r;
    r.signalled = true;
    r.status = 200;
    r.pid = pid;
    r.message = std::string(what.name) + " sent to the controller (process " + std::to_string(pid) +
                "): " + what.done;
    return r;
}

}  // namespace pendant
