// What the writer of the command file sees (when a file is taken, when it is
// deleted, what is refused) is docs/protocol.md; this file is how. The writer
// shares the file with us without any lock, so the service guards against
// four timing faults of a naive poll-read-delete:
//   * a file caught between its creation and its write: a line without a
//     carriage return waits in `watch` until the file's signature has stood
//     still for WriterSettle_us;
//   * a read that a write overtakes: the signature before and after the read
//     must agree, else the next pass reads again;
//   * a file rewritten or replaced while its command ran: removeHandledFile
//     reads it again and deletes it only if it holds the same command;
//   * a file that cannot be deleted: remembered in `watch` and not run again
//     until its signature changes.
// The poll itself never pauses.
#include "commands/command_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/dispatch.h"
#include "commands/files.h"
#include "commands/parse.h"
#include "common/config.h"
#include "hardware/hardware.h"

namespace {

// What tells one version of the command file from another.
struct FileSignature {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
};

bool operator==(const FileSignature& a, const FileSignature& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
}

FileSignature signatureOf(const struct stat& st) {
    return FileSignature{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

// One reading of the command file: its signature and its line.
struct FileVersion {
    FileSignature file;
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
    if (a.file.device != b.file.device || a.file.inode != b.file.inode) return false;
    if (a.length != b.length || std::memcmp(a.line, b.line, a.length) != 0) return false;
    return a.file == b.file || lineIsComplete(a);
}

// Service state carried between passes (none of it is machine state).
struct Watch {
    bool pending = false;  // a file without carriage return is being watched
    FileSignature pendingFile{};
    std::uint64_t pendingSince_us = 0;
    bool stuck = false;  // a handled file could not be deleted
    FileVersion stuckFile{};
    bool refused = false;  // a name that is not a regular file stays in place
    FileSignature refusedFile{};
};
Watch watch;

enum class ReadResult { Read, Unsteady, Busy, CannotOpen, NotRegular };

// Reads the line of the command file into version. Unsteady when the file
// changed while it was read: the line may be older than the file, or a mix
// of two versions.
ReadResult readCommandFile(FileVersion& version) {
    struct stat before {};
    OpenFailure why = OpenFailure::None;
    const int fd = openRegularFile(CommandFileName, O_RDONLY, before, why);
    if (fd < 0) {
        if (why == OpenFailure::NotRegular) return ReadResult::NotRegular;
        return why == OpenFailure::Busy ? ReadResult::Busy : ReadResult::CannotOpen;
    }
    FILE* file = fdopen(fd, "r");
    if (file == nullptr) {
        close(fd);
        return ReadResult::Unsteady;
    }
    version.length = readCommandLine(file, version.line);
    struct stat after {};
    const bool steady = fstat(fd, &after) == 0 && signatureOf(after) == signatureOf(before);
    std::fclose(file);
    version.file = signatureOf(before);
    return steady ? ReadResult::Read : ReadResult::Unsteady;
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
        read = readCommandFile(now);
    }
    if (read != ReadResult::Read || !sameCommand(taken, now)) return;
    if (unlink(CommandFileName) == 0 || errno == ENOENT) return;
    reportUndeletable(errno);
    watch.stuck = true;
    watch.stuckFile = now;
}

const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Removes the name of a command file that is never read, and says so once;
// one that cannot be removed (a directory) is reported once and left alone
// until it changes. The controller keeps running either way.
void refuseName(const struct stat& st, const char* what) {
    const FileSignature name = signatureOf(st);
    if (watch.refused && watch.refusedFile == name) return;
    // A directory cannot be unlinked; not trying also leaves no moment in
    // which a file the writer has just put in its place could be removed.
    if (!S_ISDIR(st.st_mode) && unlink(CommandFileName) == 0) {
        std::fprintf(stderr, "%s is %s: not read, removed\n", CommandFileName, what);
        return;
    }
    std::fprintf(stderr, "%s is %s: not read, and cannot be removed: %s\n", CommandFileName, what,
                 std::strerror(S_ISDIR(st.st_mode) ? EISDIR : errno));
    watch.refused = true;
    watch.refusedFile = name;
}

// A name that is not a regular file is never read: through a link the
// controller (root on the Pi) could read out a file elsewhere, and a FIFO, a
// socket or a directory holds no command. The name itself is removed, as a
// handled file would be, so the writer can go on.
void refuseNonRegularFile() {
    struct stat st {};
    // A regular file by now: the writer replaced the name; the next pass takes it.
    if (lstat(CommandFileName, &st) != 0 || S_ISREG(st.st_mode)) return;
    refuseName(st, kindOf(st.st_mode));
}

// The positions file under the command file's name (a hard link) is never
// run: its STOREs would change it and so make it a new command, for ever.
bool isThePositionsFile(const FileSignature& file) {
    struct stat positions {};
    return lstat(PositionsFileName, &positions) == 0 && positions.st_dev == file.device &&
           positions.st_ino == file.inode;
}

void refuseThePositionsFile() {
    struct stat st {};
    if (lstat(CommandFileName, &st) != 0) return;
    char what[64];
    std::snprintf(what, sizeof what, "the positions file %s (a hard link)", PositionsFileName);
    refuseName(st, what);
}

}  // namespace

ServiceResult serviceCommandFile() {
    // The name itself first: a symbolic link, even one that leads nowhere or
    // to itself, is refused before anything follows it.
    struct stat name {};
    const bool present = lstat(CommandFileName, &name) == 0;
    if (present && S_ISLNK(name.st_mode)) {
        refuseNonRegularFile();
        return ServiceResult::Idle;
    }
    if (!present || access(CommandFileName, W_OK) != 0) {
        watch.pending = false;
        watch.stuck = false;
        watch.refused = false;
        return ServiceResult::Idle;
    }
    static FileVersion taken;  // holds commandsLine, 1 KB: kept off the stack
    switch (readCommandFile(taken)) {
        case ReadResult::Read:
            break;
        case ReadResult::Unsteady:
        case ReadResult::Busy:
            return ServiceResult::Idle;  // read again on the next pass
        case ReadResult::NotRegular:
            refuseNonRegularFile();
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

    if (isThePositionsFile(taken.file)) {
        refuseThePositionsFile();
        return ServiceResult::Idle;
    }
    watch.refused = false;
    // Already run and still there: taken again only once the file changes,
    // even if the writer rewrites the very same line (a repeat of it).
    if (watch.stuck && watch.stuckFile.file == taken.file) return ServiceResult::Idle;
    watch.stuck = false;

    if (!lineIsComplete(taken)) {
        const std::uint64_t now_us = hw::hostClock_us();
        if (!watch.pending || !(taken.file == watch.pendingFile)) {
            watch.pending = true;
            watch.pendingFile = taken.file;
            watch.pendingSince_us = now_us;
            return ServiceResult::Idle;
        }
        if (now_us - watch.pendingSince_us < WriterSettle_us) return ServiceResult::Idle;
    }
    watch.pending = false;

    const char* const commandsLine = taken.line;
    std::printf("commandsLine='%s'\n", commandsLine);
    dispatchCommands(parseCommandLine(commandsLine));
    removeHandledFile(taken);
    return ServiceResult::Handled;
}
