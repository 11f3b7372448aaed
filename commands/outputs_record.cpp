#include "commands/outputs_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands/files.h"
#include "common/config.h"
#include "common/posix_io.h"
#include "common/rig.h"
#include "common/text_buffer.h"
#include "hardware/hardware.h"

namespace {

constexpr int RecordFormat = 1;
// Anyone may read what is driven; only its writer may change it.
constexpr mode_t RecordMode = 0644;
// The longest record: its fixed lines and a line per pin and servo line.
constexpr std::size_t RecordBytes = 1024;
// The longest line a reader takes; anything longer is out of the format.
constexpr std::size_t LineMax = 64;

using Writer = TextBuffer<RecordBytes>;

const char* levelName(int level) {
    return level == hw::High ? "high" : "low";
}

bool levelOf(const char* name, int& level) {
    if (std::strcmp(name, "high") == 0) {
        level = hw::High;
    } else if (std::strcmp(name, "low") == 0) {
        level = hw::Low;
    } else {
        return false;
    }
    return true;
}

void syncDirectory() {
    const int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The next line (without its line feed) from *at into line; false at the
// end, for a line without its line feed, or one too long.
bool nextLine(const char*& at, const char* end, char* line, std::size_t size) {
    if (at >= end) return false;
    const char* stop =
        static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (stop == nullptr) return false;
    const std::size_t length = static_cast<std::size_t>(stop - at);
    if (length + 1 > size) return false;
    std::memcpy(line, at, length);
    line[length] = '\0';
    at = stop + 1;
    return true;
}

// Parses text into r as far as it is in the format; true when it is whole.
bool parse(const char* text, std::size_t length, OutputsRecord& r) {
    const char* at = text;
    const char* end = text + length;
    char line[LineMax];
    int consumed = 0;
    const auto scan = [&](const char* pattern, int fields, auto... out) {
        consumed = 0;
        return std::sscanf(line, pattern, out..., &consumed) == fields && line[consumed] == '\0';
    };
    int format = 0;
    if (!nextLine(at, end, line, sizeof line) || !scan("cablerig-outputs %d%n", 1, &format) ||
        format != RecordFormat) {
        return false;
    }
    if (!nextLine(at, end, line, sizeof line) || !scan("pid %ld%n", 1, &r.pid)) return false;
    if (!nextLine(at, end, line, sizeof line) || !scan("backend %15s%n", 1, r.backend)) {
        return false;
    }
    char level[8] = {};
    int active = hw::High;
    if (!nextLine(at, end, line, sizeof line) ||
        !scan("run_state %d %7s%n", 2, &r.runStatePin, level) || !levelOf(level, active)) {
        return false;
    }
    r.runStateActiveHigh = active == hw::High;
    while (nextLine(at, end, line, sizeof line)) {
        int pin = 0;
        if (std::strcmp(line, "end") == 0) return at == end && r.pinCount > 0;
        if (scan("pin %d %7s%n", 2, &pin, level)) {
            int off = hw::Low;
            if (r.pinCount == OutputPinCount || r.servoCount != 0 || pin < 0 ||
                !levelOf(level, off)) {
                return false;
            }
            r.pins[r.pinCount] = pin;
            r.offLevels[r.pinCount++] = off;
        } else if (scan("servo %d%n", 1, &pin)) {
            if (r.servoCount == AxisCount || pin < 0) return false;
            r.servoLines[r.servoCount++] = pin;
        } else {
            return false;
        }
    }
    return false;  // no "end": cut short
}

}  // namespace

OutputsRecord outputsOfThisRig(const char* backend) {
    OutputsRecord r;
    r.pid = static_cast<long>(getpid());
    std::snprintf(r.backend, sizeof r.backend, "%s", backend);
    r.runStatePin = rig().runStatePin;
    r.runStateActiveHigh = rig().runStateActiveHigh;
    const PinList outputs = outputPins();
    for (std::size_t i = 0; i < outputs.count; ++i) {
        r.pins[i] = outputs.pins[i];
        r.offLevels[i] =
            outputs.pins[i] == r.runStatePin && !r.runStateActiveHigh ? hw::High : hw::Low;
    }
    r.pinCount = outputs.count;
    const LineList servos = servoLines();
    for (std::size_t i = 0; i < servos.count; ++i) r.servoLines[i] = servos.lines[i];
    r.servoCount = servos.count;
    return r;
}

bool writeOutputsRecord(const OutputsRecord& r) {
    Writer w;
    w.add("cablerig-outputs %d\npid %ld\nbackend %s\n", RecordFormat, r.pid, r.backend);
    w.add("run_state %d %s\n", r.runStatePin, levelName(r.runStateActiveHigh ? hw::High : hw::Low));
    for (std::size_t i = 0; i < r.pinCount; ++i) {
        w.add("pin %d %s\n", r.pins[i], levelName(r.offLevels[i]));
    }
    for (std::size_t i = 0; i < r.servoCount; ++i) w.add("servo %d\n", r.servoLines[i]);
    w.add("end\n");
    if (w.overflow) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (unlink(OutputsRecordTempFileName) != 0 && errno != ENOENT) return false;
    const int fd = open(OutputsRecordTempFileName,
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, RecordMode);
    if (fd < 0) return false;
    // On the disk before its name: after a power cut the name holds this
    // record or the one before, whole.
    bool ok = fchmod(fd, RecordMode) == 0 && writeAll(fd, w.data, w.used) && fdatasync(fd) == 0;
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(OutputsRecordTempFileName, OutputsRecordFileName) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(OutputsRecordTempFileName);
        errno = error;
        return false;
    }
    syncDirectory();
    return true;
}

OutputsRead readOutputsRecord(OutputsRecord& record, std::string& why) {
    record = OutputsRecord{};
    why.clear();
    struct stat st {};
    OpenFailure failure = OpenFailure::None;
    const int fd = openRegularFile(OutputsRecordFileName, O_RDONLY, st, failure);
    if (fd < 0) {
        if (failure == OpenFailure::Failed && errno == ENOENT) return OutputsRead::Missing;
        why = failure == OpenFailure::NotRegular
                  ? "it is not a regular file"
                  : std::string("it cannot be opened: ") + std::strerror(errno);
        return OutputsRead::Untrusted;
    }
    char text[RecordBytes + 1];
    std::size_t length = 0;
    bool readOk = true;
    int readError = 0;
    while (length < sizeof text) {
        const ssize_t n = read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            readOk = n == 0;
            readError = errno;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    // Its writer is this user, root, or the working directory's owner (the
    // controller's user, when root runs this program by hand); no other
    // user may have written it. Another user's record may name any pins.
    struct stat directory {};
    const bool ownerTrusted = st.st_uid == geteuid() || st.st_uid == 0 ||
                              (stat(".", &directory) == 0 && st.st_uid == directory.st_uid);
    const bool whole = readOk && length <= RecordBytes && parse(text, length, record);
    if (!ownerTrusted || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        why = !ownerTrusted ? "it belongs to user " + std::to_string(st.st_uid) +
                                  ", not to this user, root or the directory's owner"
                            : "others than its owner may write it (mode " +
                                  std::to_string((st.st_mode >> 6) & 7) +
                                  std::to_string((st.st_mode >> 3) & 7) +
                                  std::to_string(st.st_mode & 7) + ")";
        return OutputsRead::Untrusted;
    }
    if (!whole) {
        why = !readOk                ? std::string("it cannot be read: ") + std::strerror(readError)
              : length > RecordBytes ? "it is longer than any record"
                                     : "it is not in its format, or cut short";
        return OutputsRead::Malformed;
    }
    return OutputsRead::Read;
}
