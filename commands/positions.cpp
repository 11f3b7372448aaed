// The file is opened through openRegularFile (files.h), never through a
// link. The append is done in-process (O_APPEND), not through a shell, and
// is whole or undone: the file holds whole records only, so a record is never
// joined to part of another. It is made under the file's flock, on the file
// the name holds once the lock is had: the pendant's dwell edit exchanges
// the file for a new version under the same lock, and a record appended to
// the version it took away would be lost. A replay reads one version of the
// file: bytes already read that change under it stop it (docs/protocol.md).
#include "commands/positions.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "actuators/drivers.h"
#include "actuators/player.h"
#include "actuators/schedule.h"
#include "commands/commanded_move.h"
#include "commands/files.h"
#include "commands/parse.h"
#include "commands/status.h"
#include "common/config.h"
#include "common/posix_io.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "motion/move.h"

std::int32_t previousS5 = StartAngle_deg;

namespace {

// The longest STORE line: six fields of up to 11 characters ("-2147483648")
// with their separators, the sleep field and the line end, well under this.
constexpr std::size_t RecordBufferBytes = 160;

// The positions file as a regular file only; -1 with errno set otherwise
// (EINVAL for a file that is not regular).
int openPositions(int flags, struct stat& st) {
    OpenFailure why = OpenFailure::None;
    const int fd = openRegularFile(PositionsFileName, flags, st, why);
    if (why == OpenFailure::NotRegular) errno = EINVAL;
    return fd;
}

// Scratch for reading the file through once more (STORE's look at how the
// file ends, a replay's check of what it has read): static, 64 KB.
unsigned char scratch[ReplayReadChunk_bytes];

// FNV-1a, 64 bits: a replay's fingerprint of the bytes it has read.
constexpr std::uint64_t HashStart = 14695981039346656037ull;
std::uint64_t hashBytes(std::uint64_t hash, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Reads the open file from its start, at most limit bytes, a chunk of
// scratch at a time (pread: the file's offset is not moved), and passes each
// chunk to visit(bytes, count). Returns the bytes read, fewer than limit where
// the file ends first; -1 on a read error.
template <class Visit>
off_t readChunks(int fd, off_t limit, Visit visit) {
    off_t at = 0;
    while (at < limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<off_t>(limit - at, sizeof scratch));
        const ssize_t n = pread(fd, scratch, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        visit(scratch, static_cast<std::size_t>(n));
        at += n;
    }
    return at;
}

constexpr off_t WholeFile = std::numeric_limits<off_t>::max();

// ---- STORE --------------------------------------------------------------------------

// How the positions file ends, as a replay would read it.
struct FileEnd {
    int fieldCount;  // fields of a record whose seventh separator is missing
    bool lineEnded;  // empty, or its last byte is a line end
};

bool readEnd(int fd, FileEnd& end) {
    static ReplayReader reader;  // 1 KB token buffer: kept off the stack
    replayReaderStart(reader);
    unsigned char last = '\n';
    const off_t read = readChunks(fd, WholeFile, [&](const unsigned char* bytes, std::size_t n) {
        replayReaderSkim(reader, bytes, n);
        last = bytes[n - 1];
    });
    if (read < 0) return false;
    end.fieldCount = reader.fieldCount;
    end.lineEnded = last == '\n' || last == '\r';
    return true;
}

// Appends all of text or nothing: the part of a write that was cut short (a
// full disk) is cut off again. Returns 0, or the errno of the failure.
int appendWhole(int fd, const char* text, std::size_t size) {
    const std::size_t done = writeFully(fd, text, size);
    if (done == size) return 0;
    const int error = errno;
    if (done == 0) return error;
    // O_APPEND left the offset at the end of what was written.
    const off_t end = lseek(fd, 0, SEEK_CUR);
    if (end < 0 || ftruncate(fd, end - static_cast<off_t>(done)) != 0) {
        std::fprintf(stderr, "STORE: %zu bytes of a record are left at the end of %s: %s\n", done,
                     PositionsFileName, std::strerror(errno));
    }
    return error;
}

// The positions file open for STORE's append, under its lock, and still the
// file its name holds; -1 with errno set otherwise: EWOULDBLOCK when another
// process held the lock (or a lease on the file, which an open for writing
// breaks) for all of PositionsLockWait_us, EINTR when the immediate stop or
// an abort came meanwhile (the status's doing then says so), EINVAL for a
// name that is not a regular file. created: this call made the file.
int openPositionsLocked(struct stat& st, bool& created) {
    const std::uint64_t until_us = hw::hostClock_us() + PositionsLockWait_us;
    for (;;) {
        created = false;
        OpenFailure why = OpenFailure::None;
        int fd = openRegularFile(PositionsFileName, O_RDWR | O_APPEND, st, why);
        if (fd < 0 && why == OpenFailure::Failed && errno == ENOENT) {
            fd = openRegularFile(PositionsFileName, O_RDWR | O_APPEND | O_CREAT | O_EXCL, st, why);
            created = fd >= 0;
        }
        // Made by another meanwhile: open it again, at once.
        const bool again = fd < 0 && why == OpenFailure::Failed && errno == EEXIST;
        if (fd < 0 && why != OpenFailure::Busy && !again) {
            if (why == OpenFailure::NotRegular) errno = EINVAL;
            return -1;
        }
        // Of a busy open (a lease being broken, no descriptor free); an open
        // that succeeded leaves nothing of errno to report.
        int error = fd < 0 ? errno : 0;
        bool wait = fd < 0 && !again;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
            error = EWOULDBLOCK;
            wait = true;
        } else if (fd >= 0) {
            // Held (or a file system without flock: appended unlocked). The
            // name must still hold this file: an edit may have exchanged it
            // while this STORE waited, and the new version is the one to
            // append to, at once.
            if (nameHolds(PositionsFileName, st)) return fd;
        }
        if (fd >= 0) close(fd);
        if (hw::commandCutShort()) {
            statusDoing(
                "the STORE into %s, waiting for another process's lock on it (nothing "
                "stored)",
                PositionsFileName);
            errno = EINTR;
            return -1;
        }
        if (hw::hostClock_us() >= until_us) {
            errno = error == 0 ? EWOULDBLOCK : error;
            return -1;
        }
        if (wait) {
            const timespec poll{0, static_cast<long>(PositionsLockPoll_us * 1000)};
            nanosleep(&poll, nullptr);
        }
    }
}

// ---- REPLAY -------------------------------------------------------------------------

// What tells one state of the positions file from another while it is read.
struct FileState {
    off_t size;
    timespec modified;
    timespec changed;  // links, mode: an unlink or a rename shows here
};

FileState stateOf(const struct stat& st) {
    return FileState{st.st_size, st.st_mtim, st.st_ctim};
}

bool operator==(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}
bool operator==(const FileState& a, const FileState& b) {
    return a.size == b.size && a.modified == b.modified && a.changed == b.changed;
}

// The positions file as one replay reads it: a chunk at a time, with a
// fingerprint of every byte read so far. Growth keeps those bytes; a rewrite
// in place does not.
struct ReplaySource {
    int fd;
    unsigned char buffer[ReplayReadChunk_bytes];
    std::size_t next;    // index of the next byte in buffer
    std::size_t length;  // bytes in buffer
    off_t readBytes;     // bytes read from the file so far
    std::uint64_t hash;  // of those bytes
    FileState seen;      // the file's state when they were last known to hold
};

// Whether the file still begins with every byte read so far. Only a file
// whose state has changed is read through again, so a file nobody touches
// costs one fstat per check (a file that grows under the replay, one read of
// what was read so far per check that sees it grown). Bytes appended never
// fall inside that part, so a difference there is a rewrite.
bool stillTheSameVersion(ReplaySource& source) {
    struct stat before {};
    if (fstat(source.fd, &before) != 0) return false;
    if (stateOf(before) == source.seen) return true;
    if (before.st_size < source.readBytes) return false;  // cut short
    std::uint64_t hash = HashStart;
    const off_t read = readChunks(
        source.fd, source.readBytes,
        [&](const unsigned char* bytes, std::size_t n) { hash = hashBytes(hash, bytes, n); });
    if (read != source.readBytes || hash != source.hash) return false;
    // Written to while it was read through: not taken as settled, so the
    // next check reads it through again.
    struct stat after {};
    if (fstat(source.fd, &after) == 0 && stateOf(after) == stateOf(before)) {
        source.seen = stateOf(after);
    }
    return true;
}

enum class Next { Byte, End, Changed };

Next nextByte(ReplaySource& source, unsigned char& byte) {
    if (source.next == source.length) {
        ssize_t n = 0;
        do {
            n = read(source.fd, source.buffer, sizeof source.buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return Next::End;  // a read error ends the file, as for stdio
        source.length = static_cast<std::size_t>(n);
        source.next = 0;
        source.hash = hashBytes(source.hash, source.buffer, source.length);
        source.readBytes += n;
        // The chunk must continue the version read so far.
        if (!stillTheSameVersion(source)) return Next::Changed;
    }
    byte = source.buffer[source.next++];
    return Next::Byte;
}

// Where a replay is: record k (from 1) of n.
struct ReplayPlace {
    int k;
    int n;
};

constexpr std::size_t ContextBytes = 64;

// Servo 5 walks to its new angle one degree at a time before the move, but
// only when the record asks for a different angle than the last one. The
// walk's goal is bounded to the servo range, since the guarded driver never
// steps past it and the walk would not end. A stepping loop: real-time.
Outcome walkServo5(const PositionRecord& r) {
    const std::int32_t walkTarget = clampServo(r.s5);
    const int dir = previousS5 < r.s5 ? +1 : previousS5 > r.s5 ? -1 : 0;
    if (dir == 0) return Outcome::Done;
    const std::int32_t from = Servo5;
    const std::int32_t degrees = dir > 0 ? walkTarget - from : from - walkTarget;
    const hw::RealTimeScope realTime;
    // One degree, then the pause, each: a hold waits between two degrees.
    static Schedule walk;  // its room allocated once
    pacedSteps(walk, ServoS5, dir, degrees > 0 ? static_cast<std::uint64_t>(degrees) : 0u, 0,
               static_cast<std::int32_t>(rig().preMoveDegreePause_us), Ramp{});
    Playback playback(walk, nullptr, false);
    return playback.play() == Played::Stopped ? Outcome::Stopped : Outcome::Done;
}

Outcome executeRecord(const PositionRecord& r, const ReplayPlace& at) {
    std::printf("X=%ld, Y=%ld, Z=%ld, S3=%ld, S4=%ld, S5=%ld, sleep=%ld", long{r.x}, long{r.y},
                long{r.z}, long{r.s3}, long{r.s4}, long{r.s5}, long{r.sleep_s});
    char context[ContextBytes];
    std::snprintf(context, sizeof context, "record %d of %d of the replay: ", at.k, at.n);
    statusDoing("%sthe walk of servo 5 to %ld degrees", context, long{r.s5});
    statusReplayRecord(at.k, at.n);
    if (walkServo5(r) == Outcome::Stopped) return Outcome::Stopped;
    if (commandedMove(Pose{r.x, r.y, r.z, {r.s3, r.s4, r.s5}}, context) == Outcome::Stopped) {
        return Outcome::Stopped;
    }
    previousS5 = r.s5;
    // A negative dwell means no dwell. The immediate stop ends the dwell.
    if (r.sleep_s > 0) {
        statusDoing("%sthe dwell of %ld s", context, long{r.sleep_s});
        statusReplayRecord(at.k, at.n);
        hw::pause_s(static_cast<std::uint32_t>(r.sleep_s));
        if (hw::commandCutShort()) return Outcome::Stopped;
    }
    return Outcome::Done;
}

// The complete records of the open positions file, read through once
// without a word of output (pread: the replay's own reading is not moved),
// for "record k of n".
int countRecords(int fd) {
    static ReplayReader counter;  // 1 KB token buffer: kept off the stack
    replayReaderStart(counter);
    int n = 0;
    PositionRecord record{};
    // A read error ends the count where it happened, as it ends the replay.
    readChunks(fd, WholeFile, [&](const unsigned char* bytes, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (replayReaderFeed(counter, bytes[i], &record)) ++n;
        }
    });
    return n;
}

}  // namespace

void startReplayMemory() {
    previousS5 = StartAngle_deg;
}

// A name under coordinates.rig that is no regular file, in words for the
// message: "coordinates.rig is a symbolic link".
void sayNotRegular(const char* command, const char* consequence) {
    const char* kind = nameKindText(PositionsFileName);
    std::fprintf(stderr, "%s: %s is %s: %s\n", command, PositionsFileName,
                 *kind != '\0' ? kind : "not a regular file", consequence);
}

Outcome storePosition() {
    // A line end first, used only when the file's last line lacks one.
    char record[RecordBufferBytes];
    record[0] = '\n';
    const Pose at = currentPose();
    statusDoing("the STORE of X=%ld, Y=%ld, Z=%ld into %s", long{at.x}, long{at.y}, long{at.z},
                PositionsFileName);
    const std::size_t length = formatPositionRecord(record + 1, sizeof record - 1, at.x, at.y, at.z,
                                                    at.servo[0], at.servo[1], at.servo[2]);
    // A file this STORE creates is removed again if the record cannot be
    // written: a failed STORE leaves no empty file behind.
    struct stat st {};
    bool created = false;
    const int fd = openPositionsLocked(st, created);
    if (fd < 0 && (errno == EWOULDBLOCK || errno == EINTR)) {
        std::fprintf(stderr,
                     "STORE: %s is locked by another process (an edit of the file): position "
                     "not stored\n",
                     PositionsFileName);
        // Cut short by a stop or an abort while it waited: the command ends here.
        return errno == EINTR ? Outcome::Stopped : Outcome::Done;
    }
    // A directory fails its open for writing (EISDIR) before its kind is
    // looked at.
    if (fd < 0 && (errno == EINVAL || errno == EISDIR)) {
        sayNotRegular("STORE", "not appended to, position not stored");
        return Outcome::Done;
    }
    if (fd < 0) {
        std::fprintf(stderr, "STORE: cannot append to %s: %s\n", PositionsFileName,
                     std::strerror(errno));
        return Outcome::Done;
    }
    FileEnd end{};
    if (!readEnd(fd, end)) {
        std::fprintf(stderr, "STORE: cannot read %s: %s: position not stored\n", PositionsFileName,
                     std::strerror(errno));
        close(fd);
        return Outcome::Done;
    }
    // A record after a partial one would take its first fields, and shift
    // every later field of the file: the partial record is the user's to
    // complete or remove, the controller neither guesses nor deletes it.
    if (end.fieldCount > 0) {
        std::fprintf(stderr,
                     "STORE: %s ends inside a record (%d of %d fields): position not stored; "
                     "complete or remove that record\n",
                     PositionsFileName, end.fieldCount, RecordFields);
        close(fd);
        return Outcome::Done;
    }
    // A last line without its line end would run into the record: a comment
    // would swallow it, a number would join its first field.
    const bool addLineEnd = !end.lineEnded;
    const char* text = addLineEnd ? record : record + 1;
    int error = appendWhole(fd, text, addLineEnd ? length + 1 : length);
    if (error != 0 && created) unlinkIfStill(PositionsFileName, fd);
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) {
        std::fprintf(stderr, "STORE: cannot append to %s: %s\n", PositionsFileName,
                     std::strerror(error));
    } else if (addLineEnd) {
        std::fprintf(stderr, "STORE: %s did not end with a line end: one added before the record\n",
                     PositionsFileName);
    }
    return Outcome::Done;
}

void deleteAllPositions() {
    if (unlink(PositionsFileName) != 0) {
        std::fprintf(stderr, "rm: cannot remove '%s': %s\n", PositionsFileName,
                     std::strerror(errno));
    }
}

Outcome replayPositions() {
    struct stat st {};
    const int fd = openPositions(O_RDONLY, st);
    if (fd < 0) {
        // A missing file is the normal "nothing stored"; say why otherwise.
        if (errno == EINVAL) {
            sayNotRegular("REPLAY", "not read");
        } else if (errno != ENOENT) {
            std::fprintf(stderr, "REPLAY: cannot read %s: %s\n", PositionsFileName,
                         std::strerror(errno));
        }
        return Outcome::Done;
    }
    ReplayPlace at{0, countRecords(fd)};
    std::printf("Replaying %s\n", PositionsFileName);
    static ReplaySource source;  // 64 KB buffer: kept off the stack
    source.fd = fd;
    source.next = source.length = 0;
    source.readBytes = 0;
    source.hash = HashStart;
    source.seen = stateOf(st);
    static ReplayReader reader;  // 1 KB token buffer: kept off the stack
    replayReaderStart(reader);
    Outcome outcome = Outcome::Done;
    unsigned long executed = 0;
    bool changed = false;
    unsigned char c = 0;
    for (Next next = nextByte(source, c); next != Next::End; next = nextByte(source, c)) {
        if (next == Next::Changed) {
            changed = true;
            break;
        }
        std::putchar(c);
        PositionRecord record{};
        if (!replayReaderFeed(reader, c, &record)) continue;
        // The record under way when the file changed has run; no later one.
        if (!stillTheSameVersion(source)) {
            changed = true;
            break;
        }
        ++at.k;
        // A record appended to the file since it was counted.
        if (at.k > at.n) at.n = at.k;
        outcome = executeRecord(record, at);
        if (outcome == Outcome::Stopped) break;
        ++executed;
    }
    close(fd);
    if (outcome == Outcome::Stopped) return outcome;
    if (changed) {
        std::fprintf(stderr,
                     "REPLAY: %s changed while it was replayed: stopped (records run: %lu; "
                     "REPLAY again for the new version)\n",
                     PositionsFileName, executed);
    }
    statusReplayEnded();
    std::printf("...done!\n");
    return Outcome::Done;
}
