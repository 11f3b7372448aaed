// What the writer of the command file sees (when a file is taken, when it is
// deleted, what is refused) is docs/protocol.md; this file is how. The writer
// shares the file with us without any lock, so the service guards against
// six timing faults of a naive poll-read-delete:
//   * a file caught between its creation and its write: a line without a
//     carriage return waits in `watch` until the file's signature has stood
//     still for WriterSettle_us;
//   * a read that a write overtakes: the signature before and after the read
//     must agree, else the next pass reads again;
//   * a file rewritten or replaced while its command ran: removeHandledFile
//     reads it again and deletes it only if it holds the same command;
//   * a file that cannot be deleted: remembered in `watch` and not run again
//     until its signature changes;
//   * a new file on the inode of the file just run (ext4 reuses inodes at
//     once): files are told apart by their identity (identity.h), birth time
//     and inode generation included, not by device and inode alone;
//   * a writer that takes its file back while the controller takes it
//     (cablerig-send when nobody took it in time): the controller claims the
//     file with an exclusive flock, never waiting for it, holds it from the
//     read until the status names the file as taken, and checks under it
//     that the name still holds that file. A writer takes its file back
//     under the same lock, after reading the status, so it either sees the
//     file taken or removes it before the controller can take it.
// The poll itself never pauses; between passes the main loop waits for a
// change of the file (ServiceResult::Idle) or looks again soon
// (ServiceResult::Waiting: the file is there, but not yet to be taken).
#include "commands/command_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "commands/dispatch.h"
#include "commands/files.h"
#include "commands/identity.h"
#include "commands/parse.h"
#include "commands/status.h"
#include "common/config.h"
#include "common/text_escape.h"
#include "hardware/hardware.h"
#include "motion/position.h"

namespace {

// Room for the words of a refused name, the longest (the positions file
// under the name) about 140 bytes.
constexpr std::size_t RefusalBytes = 256;

// One reading of the command file: its identity and its line.
struct FileVersion {
    FileIdentity file;
    CommandLine line;
    std::size_t length;
};

bool lineIsComplete(const FileVersion& v) {
    return v.length > 0 && v.line[v.length - 1] == '\r';
}

// Two readings hold the same command when they are of the same file and hold
// the same line, and the file is unchanged or changed only past the carriage
// return that ended the line (bytes there are never part of a command).
bool sameCommand(const FileVersion& a, const FileVersion& b) {
    if (!sameFile(a.file, b.file)) return false;
    if (a.length != b.length || std::memcmp(a.line, b.line, a.length) != 0) return false;
    return sameVersion(a.file, b.file) || lineIsComplete(a);
}

// Service state carried between passes (none of it is machine state).
struct Watch {
    bool pending = false;  // a file without carriage return is being watched
    FileIdentity pendingFile{};
    std::uint64_t pendingSince_us = 0;
    bool stuck = false;  // a handled file could not be deleted
    FileVersion stuckFile{};
    bool refused = false;  // a name that is not a command file stays in place
    FileIdentity refusedFile{};
    int statError = 0;  // the errno of the stat failure reported last, 0 for none
    // A file whose taking could not be recorded: reported once for it and
    // its reason, and again only when either changes.
    bool notTaken = false;
    FileIdentity notTakenFile{};
    char notTakenWhy[128] = "";
};
Watch watch;

enum class ReadResult { Read, Unsteady, Busy, CannotOpen, NotRegular, CannotStat };

// A descriptor that holds the claim on a command file (its flock); closing
// the last descriptor of the open file releases it.
struct Claim {
    int fd = -1;
    Claim() = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }
    void release() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

// Reads the line of the command file into version. Unsteady when the file
// changed while it was read (the line may be older than the file, or a mix
// of two versions); with a claim asked for, Busy too when a writer holds the
// file's lock (it is taking the file back): both are read again on a later
// pass. CannotStat, with errno set, when its identity cannot be read. With
// claim, a Read file stays locked by claim->fd.
ReadResult readCommandFile(FileVersion& version, Claim* claim) {
    struct stat st {};
    OpenFailure why = OpenFailure::None;
    const int fd = openRegularFile(CommandFileName, O_RDONLY, st, why);
    if (fd < 0) {
        if (why == OpenFailure::NotRegular) return ReadResult::NotRegular;
        if (why == OpenFailure::Busy) return ReadResult::Busy;
        return why == OpenFailure::CannotStat ? ReadResult::CannotStat : ReadResult::CannotOpen;
    }
    FileIdentity before{};
    if (!identityOfDescriptor(fd, before)) {
        const int error = errno;
        close(fd);
        errno = error;
        return ReadResult::CannotStat;
    }
    int lockFd = -1;
    if (claim != nullptr) {
        // The duplicate keeps the open file, and so the lock, after fclose.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || (lockFd = dup(fd)) < 0) {
            close(fd);
            return ReadResult::Busy;
        }
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        if (lockFd >= 0) close(lockFd);
        return ReadResult::Unsteady;
    }
    version.length = readCommandLine(file, version.line);
    FileIdentity after{};
    const bool known = identityOfDescriptor(fd, after);
    const int error = errno;
    std::fclose(file);
    version.file = before;
    if (!known || !sameVersion(before, after)) {
        if (lockFd >= 0) close(lockFd);
        errno = error;
        return known ? ReadResult::Unsteady : ReadResult::CannotStat;
    }
    if (claim != nullptr) claim->fd = lockFd;
    return ReadResult::Read;
}

// The name still holds the file that was read (a writer may have taken it
// back or replaced it since it was opened). The open claim keeps the inode
// from going to another file, so device and inode tell.
bool nameHolds(const FileVersion& v) {
    FileIdentity named{};
    return identityOfName(CommandFileName, named) && named.device == v.file.device &&
           named.inode == v.file.inode;
}

void reportUndeletable(int error) {
    std::fprintf(stderr,
                 "rm: cannot remove '%s': %s (its command will not run again until the file "
                 "changes)\n",
                 CommandFileName, std::strerror(error));
}

// Deletes the command file just handled, unless it no longer holds that
// command (the next pass takes it).
void removeHandledFile(const FileVersion& taken) {
    static FileVersion now;  // 1 KB line: kept off the stack
    ReadResult read = ReadResult::Unsteady;
    for (int i = 0;
         i < UnsteadyReadRetries && (read == ReadResult::Unsteady || read == ReadResult::Busy);
         ++i) {
        read = readCommandFile(now, nullptr);
    }
    if (read != ReadResult::Read || !sameCommand(taken, now)) return;
    if (unlink(CommandFileName) == 0 || errno == ENOENT) return;
    reportUndeletable(errno);
    watch.stuck = true;
    watch.stuckFile = now;
}

// A command file whose kind cannot be told is neither read nor removed. The
// poll may run thousands of times a second (the busy poll), so a lasting
// failure is reported once, and again only when its reason changes or the
// file has been away.
void reportStatFailure(int error) {
    if (error == watch.statError) return;
    watch.statError = error;
    std::fprintf(stderr, "stat: cannot stat '%s': %s (not read)\n", CommandFileName,
                 std::strerror(error));
}

// A name under the command file's that is never run stays in place, and is
// said once on standard error and in the status, and again only once it
// changed: to its writer, a command file that is gone means one that was
// handled, so removing what did not run would report success for a command
// that never ran. While it stands no other writer can place a command under
// the name, so nothing else is taken until it is removed or replaced.
void refuseName(const FileIdentity& name, const char* what) {
    if (watch.refused && sameVersion(watch.refusedFile, name)) return;
    char why[RefusalBytes];
    std::snprintf(why, sizeof why,
                  "%s is %s: not read, and left in place: no command is taken until it is "
                  "removed",
                  CommandFileName, what);
    std::fprintf(stderr, "%s\n", why);
    statusCommandFileRefused(why);
    watch.refused = true;
    watch.refusedFile = name;
}

// The name is free of what was refused (gone, or a command file now).
void forgetRefusal() {
    if (!watch.refused) return;
    watch.refused = false;
    statusCommandFileRefused(nullptr);
}

// A name that is not a regular file is never read: through a link the
// controller (root on the Pi) could read out a file elsewhere, and a FIFO, a
// socket or a directory holds no command.
void refuseNonRegularFile() {
    FileIdentity name{};
    if (!identityOfName(CommandFileName, name)) {
        // Gone by now: nothing to refuse.
        if (errno != ENOENT) reportStatFailure(errno);
        return;
    }
    // A regular file by now: the writer replaced the name; the next pass takes it.
    if (S_ISREG(name.mode)) return;
    refuseName(name, fileKindText(name.mode));
}

// The positions file under the command file's name (a hard link) is never
// run: its STOREs would change it and so make it a new command, for ever.
bool isThePositionsFile(std::uint64_t device, std::uint64_t inode) {
    struct stat positions {};
    if (lstat(PositionsFileName, &positions) != 0) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "stat: cannot stat '%s': %s\n", PositionsFileName,
                         std::strerror(errno));
        }
        return false;
    }
    return positions.st_dev == device && positions.st_ino == inode;
}

void refuseThePositionsFile() {
    FileIdentity name{};
    if (!identityOfName(CommandFileName, name)) {
        if (errno != ENOENT) reportStatFailure(errno);
        return;
    }
    char what[64];
    std::snprintf(what, sizeof what, "the positions file %s (a hard link)", PositionsFileName);
    refuseName(name, what);
}

// A SIGINT came while the command under way was held: it ended where it was
// held, as an abort ends it, and the controller stops in order after it. The
// file is deleted (it must not run again), the effector is taken to stand
// where its cables say (what the state file keeps), and the result is
// stopped: a stop cut it short.
void endStoppedWhileHeld(const FileVersion& taken) {
    std::fprintf(stderr,
                 "cablerig: SIGINT while held: cut short %s where it was held (a resume no "
                 "longer resumes it); the effector stands where its cables are; stopping\n",
                 statusDoingText());
    removeHandledFile(taken);
    adoptCablePosition();
    statusCommandEnded(CommandResult::Stopped);
}

// The taking of a command file could not be recorded: it is not run, and
// stays in place for a later pass (its writer may take it back meanwhile).
// Said once on standard error and in the status.
void reportNotTaken(const FileVersion& v, const char* why) {
    if (watch.notTaken && sameVersion(watch.notTakenFile, v.file) &&
        std::strcmp(watch.notTakenWhy, why) == 0) {
        return;
    }
    watch.notTaken = true;
    watch.notTakenFile = v.file;
    std::snprintf(watch.notTakenWhy, sizeof watch.notTakenWhy, "%s", why);
    const std::string line =
        escapedBytes(std::string(v.line, v.length < StatusLineBytes ? v.length : StatusLineBytes),
                     EscapeStyle::Terminal);
    char words[512];
    std::snprintf(words, sizeof words,
                  "%s holds '%s': not taken, since its taking cannot be recorded (%s); it stays "
                  "in place and is taken once it can be",
                  CommandFileName, line.c_str(), why);
    std::fprintf(stderr, "cablerig: %s\n", words);
    statusNotTaken(words);
}

// A file not taken before is taken, or gone.
void endNotTaken(bool taken) {
    if (!watch.notTaken) return;
    watch.notTaken = false;
    if (taken)
        std::fprintf(stderr, "cablerig: its taking recorded now: %s taken\n", CommandFileName);
    statusNotTaken(nullptr);
}

// An abort ended the command under way at its next step or pause: the file
// is deleted like any handled one (it must not run again), the effector is
// taken to stand where its cables say, and the controller goes on.
void endAborted(const FileVersion& taken) {
    std::fprintf(stderr,
                 "cablerig: abort: cut short %s; the effector stands where its cables are, the "
                 "next command starts from there\n",
                 statusDoingText());
    removeHandledFile(taken);
    adoptCablePosition();
    statusCommandEnded(CommandResult::Aborted);
}

}  // namespace

ServiceResult serviceCommandFile() {
    // The name itself first: a symbolic link, even one that leads nowhere or
    // to itself, is refused before anything follows it.
    struct stat name {};
    const bool present = lstat(CommandFileName, &name) == 0;
    if (!present && errno != ENOENT) {
        reportStatFailure(errno);
        return ServiceResult::Idle;
    }
    if (present && S_ISLNK(name.st_mode)) {
        refuseNonRegularFile();
        return ServiceResult::Idle;
    }
    // The positions file under the name is refused before it is opened: its
    // claim would take the lock a STORE and the pendant's edit take on it.
    if (present && S_ISREG(name.st_mode) && isThePositionsFile(name.st_dev, name.st_ino)) {
        refuseThePositionsFile();
        return ServiceResult::Idle;
    }
    if (!present || access(CommandFileName, W_OK) != 0) {
        watch.pending = false;
        watch.stuck = false;
        forgetRefusal();
        watch.statError = 0;
        endNotTaken(false);
        return ServiceResult::Idle;
    }
    static FileVersion taken;  // holds commandsLine, 1 KB: kept off the stack
    Claim claim;               // released on every return before the commands run
    switch (readCommandFile(taken, &claim)) {
        case ReadResult::Read:
            break;
        case ReadResult::Unsteady:
        case ReadResult::Busy:
            return ServiceResult::Waiting;  // read again on the next pass
        case ReadResult::NotRegular:
            refuseNonRegularFile();
            return ServiceResult::Idle;
        case ReadResult::CannotStat:
            reportStatFailure(errno);
            return ServiceResult::Idle;
        case ReadResult::CannotOpen:
            // Gone since the poll: nothing to take.
            if (errno == ENOENT) return ServiceResult::Idle;
            std::printf("Can't open %s!\n", CommandFileName);
            if (unlink(CommandFileName) != 0 && errno != ENOENT) {
                std::fprintf(stderr, "rm: cannot remove '%s': %s\n", CommandFileName,
                             std::strerror(errno));
            }
            return ServiceResult::CannotOpen;
    }

    if (isThePositionsFile(taken.file.device, taken.file.inode)) {
        refuseThePositionsFile();
        return ServiceResult::Idle;
    }
    forgetRefusal();
    watch.statError = 0;
    // Already run and still there: taken again only once the file changes,
    // even if the writer rewrites the very same line (a repeat of it).
    if (watch.stuck && sameVersion(watch.stuckFile.file, taken.file)) return ServiceResult::Idle;
    watch.stuck = false;

    if (!lineIsComplete(taken)) {
        const std::uint64_t now_us = hw::hostClock_us();
        if (!watch.pending || !sameVersion(taken.file, watch.pendingFile)) {
            watch.pending = true;
            watch.pendingFile = taken.file;
            watch.pendingSince_us = now_us;
            return ServiceResult::Waiting;
        }
        if (now_us - watch.pendingSince_us < WriterSettle_us) return ServiceResult::Waiting;
    }
    watch.pending = false;
    // Taken back or replaced since it was opened: the next pass looks again.
    if (!nameHolds(taken)) return ServiceResult::Waiting;

    // Armed before the status says it runs: a hold or an abort sent on
    // seeing it running finds it armed. Recorded before it runs, and before
    // it is echoed: a command that cannot be recorded is neither run nor
    // shown as run.
    hw::armCommand(true);
    char why[128];
    if (!statusTaken(taken.file, taken.line, taken.length, why, sizeof why)) {
        hw::armCommand(false);
        reportNotTaken(taken, why);
        return ServiceResult::NotRecorded;
    }
    endNotTaken(true);
    claim.release();
    const char* const commandsLine = taken.line;
    std::printf("commandsLine='%s'\n", commandsLine);
    const Dispatched ran = dispatchCommands(parseCommandLine(commandsLine));
    statusCommandRan();
    const bool cutShort = ran.outcome == Outcome::Stopped && hw::immediateStopSignal() == 0;
    if (cutShort && hw::stopWhileHeld()) {
        hw::armCommand(false);
        endStoppedWhileHeld(taken);
        return ServiceResult::StoppedWhileHeld;
    }
    if (cutShort && hw::abortRequested()) {
        hw::armCommand(false);
        endAborted(taken);
        return ServiceResult::Handled;
    }
    hw::armCommand(false);
    if (ran.outcome == Outcome::Stopped && !ran.started) {
        // Nothing of it ran: the file stays for the next start.
        statusCommandEnded(CommandResult::NotStarted);
        return ServiceResult::Stopped;
    }
    removeHandledFile(taken);
    if (ran.outcome == Outcome::Stopped) {
        statusCommandEnded(CommandResult::Stopped);
        return ServiceResult::Stopped;
    }
    statusCommandEnded(CommandResult::Done);
    return ServiceResult::Handled;
}
