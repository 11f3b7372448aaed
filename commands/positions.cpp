// The file is opened through openRegularFile (files.h), never through a
// link. The append is done in-process (one write of the whole line,
// O_APPEND), not through a shell.
#include "commands/positions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "actuators/drivers.h"
#include "commands/files.h"
#include "commands/moves.h"
#include "commands/parse.h"
#include "commands/status.h"
#include "common/config.h"
#include "hardware/hardware.h"
#include "motion/move.h"

std::int32_t previousS5 = StartAngle_deg;

namespace {

// The longest STORE line: six fields of up to 11 characters ("-2147483648")
// with their separators, the sleep field and the line end, well under this.
constexpr std::size_t RecordBufferBytes = 160;

// The positions file as a regular file only; -1 with errno set otherwise
// (EINVAL for a file that is not regular).
int openPositions(int flags) {
    struct stat st {};
    OpenFailure why = OpenFailure::None;
    const int fd = openRegularFile(PositionsFileName, flags, st, why);
    if (why == OpenFailure::NotRegular) errno = EINVAL;
    return fd;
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
// steps past it and the walk would not end.
Outcome walkServo5(const PositionRecord& r) {
    const std::int32_t walkTarget = clampServo(r.s5);
    const int dir = previousS5 < r.s5 ? +1 : previousS5 > r.s5 ? -1 : 0;
    if (dir == 0) return Outcome::Done;
    while (dir > 0 ? Servo5 < walkTarget : Servo5 > walkTarget) {
        if (hw::immediateStop() != 0) return Outcome::Stopped;
        moveServo(ServoS5, dir);
        hw::pause_us(PreMoveDegreePause_us);
    }
    return Outcome::Done;
}

Outcome executeRecord(const PositionRecord& r, const ReplayPlace& at) {
    std::printf("X=%ld, Y=%ld, Z=%ld, S3=%ld, S4=%ld, S5=%ld, sleep=%ld", long{r.x}, long{r.y},
                long{r.z}, long{r.s3}, long{r.s4}, long{r.s5}, long{r.sleep_s});
    char context[ContextBytes];
    std::snprintf(context, sizeof context, "record %d of %d of the replay: ", at.k, at.n);
    statusDoing("%sthe walk of servo 5 to %ld degrees", context, long{r.s5});
    statusReplayRecord(at.k, at.n);
    if (walkServo5(r) == Outcome::Stopped) return Outcome::Stopped;
    if (moveTo(Pose{r.x, r.y, r.z, {r.s3, r.s4, r.s5}}, context) == Outcome::Stopped) {
        return Outcome::Stopped;
    }
    previousS5 = r.s5;
    // A negative dwell means no dwell. The immediate stop ends the dwell.
    if (r.sleep_s > 0) {
        statusDoing("%sthe dwell of %ld s", context, long{r.sleep_s});
        statusReplayRecord(at.k, at.n);
        hw::pause_s(static_cast<std::uint32_t>(r.sleep_s));
        if (hw::immediateStop() != 0) return Outcome::Stopped;
    }
    return Outcome::Done;
}

// The complete records of the open positions file, read without a word of
// output, for "record k of n" (the replay then reads the file again).
int countRecords(FILE* file) {
    static ReplayReader counter;  // 1 KB token buffer: kept off the stack
    replayReaderStart(counter);
    int n = 0;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        PositionRecord record{};
        if (replayReaderFeed(counter, static_cast<unsigned char>(c), &record)) ++n;
    }
    std::rewind(file);
    return n;
}

}  // namespace

void startReplayMemory() {
    previousS5 = StartAngle_deg;
}

void storePosition() {
    char record[RecordBufferBytes];
    const Pose at = currentPose();
    const std::size_t length = formatPositionRecord(record, sizeof record, at.x, at.y, at.z,
                                                    at.servo[0], at.servo[1], at.servo[2]);
    const int fd = openPositions(O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) {
        std::fprintf(stderr, "STORE: cannot append to %s: %s\n", PositionsFileName,
                     std::strerror(errno));
        return;
    }
    const ssize_t written = write(fd, record, length);
    int error = written < 0 ? errno : 0;
    bool ok = written == static_cast<ssize_t>(length);
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        std::fprintf(stderr, "STORE: cannot append to %s: %s\n", PositionsFileName,
                     error != 0 ? std::strerror(error) : "short write");
    }
}

void deleteAllPositions() {
    if (unlink(PositionsFileName) != 0) {
        std::fprintf(stderr, "rm: cannot remove '%s': %s\n", PositionsFileName,
                     std::strerror(errno));
    }
}

Outcome replayPositions() {
    const int fd = openPositions(O_RDONLY);
    if (fd < 0) {
        // A missing file is the normal "nothing stored"; say why otherwise.
        if (errno != ENOENT) {
            std::fprintf(stderr, "REPLAY: cannot read %s: %s\n", PositionsFileName,
                         std::strerror(errno));
        }
        return Outcome::Done;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return Outcome::Done;
    }
    ReplayPlace at{0, countRecords(file)};
    std::printf("Replaying %s\n", PositionsFileName);
    static ReplayReader reader;  // 1 KB token buffer: kept off the stack
    replayReaderStart(reader);
    Outcome outcome = Outcome::Done;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        std::putchar(c);
        PositionRecord record{};
        if (!replayReaderFeed(reader, static_cast<unsigned char>(c), &record)) continue;
        ++at.k;
        // A record added to the file since it was counted.
        if (at.k > at.n) at.n = at.k;
        outcome = executeRecord(record, at);
        if (outcome == Outcome::Stopped) break;
    }
    std::fclose(file);
    if (outcome == Outcome::Stopped) return outcome;
    statusReplayEnded();
    std::printf("...done!\n");
    return Outcome::Done;
}
