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
#include "commands/parse.h"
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

// Servo 5 walks to its new angle one degree at a time before the move, but
// only when the record asks for a different angle than the last one. The
// walk's goal is bounded to the servo range, since the guarded driver never
// steps past it and the walk would not end. A stepping loop: real-time.
void walkServo5(std::int32_t requested) {
    const hw::RealTimeScope realTime;
    const std::int32_t walkTarget = clampServo(requested);
    if (previousS5 < requested) {
        while (Servo5 < walkTarget) {
            moveServo(ServoS5, +1);
            hw::pause_us(PreMoveDegreePause_us);
        }
    } else if (previousS5 > requested) {
        while (Servo5 > walkTarget) {
            moveServo(ServoS5, -1);
            hw::pause_us(PreMoveDegreePause_us);
        }
    }
}

void executeRecord(const PositionRecord& r) {
    std::printf("X=%ld, Y=%ld, Z=%ld, S3=%ld, S4=%ld, S5=%ld, sleep=%ld", long{r.x}, long{r.y},
                long{r.z}, long{r.s3}, long{r.s4}, long{r.s5}, long{r.sleep_s});
    walkServo5(r.s5);
    MoveToCoordinates(Pose{r.x, r.y, r.z, {r.s3, r.s4, r.s5}});
    previousS5 = r.s5;
    // A negative dwell means no dwell.
    if (r.sleep_s > 0) hw::pause_s(static_cast<std::uint32_t>(r.sleep_s));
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

void replayPositions() {
    const int fd = openPositions(O_RDONLY);
    if (fd < 0) {
        // A missing file is the normal "nothing stored"; say why otherwise.
        if (errno != ENOENT) {
            std::fprintf(stderr, "REPLAY: cannot read %s: %s\n", PositionsFileName,
                         std::strerror(errno));
        }
        return;
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return;
    }
    std::printf("Replaying %s\n", PositionsFileName);
    static ReplayReader reader;  // 1 KB token buffer: kept off the stack
    replayReaderStart(reader);
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        std::putchar(c);
        PositionRecord record{};
        if (replayReaderFeed(reader, static_cast<unsigned char>(c), &record)) {
            executeRecord(record);
        }
    }
    std::fclose(file);
    std::printf("...done!\n");
}
