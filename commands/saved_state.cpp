#include "commands/saved_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/posix_io.h"
#include "common/text_buffer.h"

namespace {

constexpr int StateFormat = 2;
constexpr int OldStateFormat = 1;       // before the boot, the rig and the end were kept
constexpr mode_t StateFileMode = 0644;  // like the status: anyone may read where the machine is
constexpr const char* BootIdFile = "/proc/sys/kernel/random/boot_id";
constexpr std::size_t BootIdLength = BootIdBytes - 1;
constexpr int TiltPhases = 4;  // coil phases 0..3
// A file modes' bits that let the group or other users write.
constexpr mode_t WritableByOthers = S_IWGRP | S_IWOTH;

using Writer = TextBuffer<SavedStateMax_bytes>;

void format(const SavedState& s, Writer& w) {
    w.add("cablerig-state %d\npid %ld\nboot %s\nrig %016" PRIx64 "\nended %d\n", StateFormat, s.pid,
          s.boot[0] != '\0' ? s.boot : "-", s.rig, s.ended ? 1 : 0);
    w.add("cables");
    for (double cable : s.cables) w.add(" %.0f", cable);
    w.add("\n");
    w.add("tilt %.0f %.0f\nphases %" PRId32 " %" PRId32 "\n", s.tilt[0], s.tilt[1], s.phases[0],
          s.phases[1]);
    w.add("servos %" PRId32 " %" PRId32 " %" PRId32 "\n", s.servos[0], s.servos[1], s.servos[2]);
    w.add("commanded %" PRId32 " %" PRId32 " %" PRId32 "\n", s.commanded[0], s.commanded[1],
          s.commanded[2]);
    w.add("confirmed %d\nunder_way %d\nmoving %d\n", s.confirmed ? 1 : 0, s.underWay ? 1 : 0,
          s.moving ? 1 : 0);
    const FileIdentity& f = s.file;
    w.add("file %" PRIu64 " %" PRIu64 " %d %" PRId64 " %" PRId64 " %d %" PRIu32 " %" PRId64
          " %" PRId64 "\n",
          f.device, f.inode, f.hasBirth ? 1 : 0, f.birth.s, f.birth.ns, f.hasGeneration ? 1 : 0,
          f.generation, f.modified.s, f.modified.ns);
    const std::size_t kept = s.lineBytes < sizeof s.line ? s.lineBytes : sizeof s.line;
    w.add("line %zu ", s.lineBytes);
    for (std::size_t i = 0; i < kept; ++i) {
        w.add("%02x", static_cast<unsigned>(static_cast<unsigned char>(s.line[i])));
    }
    w.add("\nreplay %d %d\n", s.replayRecord, s.replayRecords);
    if (s.queueRequest > 0) {
        w.add("queue %" PRIu64 " %" PRIu64 "\n", s.queueRequest, s.queueLine);
    }
    w.add("pad");
    // Blanks up to the file's one size, and the last line feed.
    while (!w.overflow && w.used + 1 < SavedStateFile_bytes) w.add(" ");
    w.add("\n");
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool isBootId(const char* text, std::size_t length) {
    if (length != BootIdLength) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hexDigit(text[i]) < 0) return false;
    }
    return true;
}

// The strict reading of the file: lines ended by a line feed alone, each a
// key and its fields separated by one blank, every number in decimal digits
// (a '-' before it where the field may be negative) and within its field's
// range. Anything else, a carriage return or a second blank included, makes
// the whole file unreadable: a file that does not read exactly as this
// build writes it says nothing certain.
class Reader {
  public:
    Reader(const char* text, std::size_t length) : at_(text), end_(text + length) {}

    // The next line must start with key; its fields follow, each after one
    // blank. The line before must have been read to its line feed.
    bool line(const char* key) {
        if (number_ > 0) {
            if (!atLineEnd()) return false;
            ++at_;
        }
        ++number_;
        const std::size_t n = std::strlen(key);
        if (static_cast<std::size_t>(end_ - at_) < n || std::memcmp(at_, key, n) != 0) return false;
        at_ += n;
        return true;
    }

    // One field: a blank, then decimal digits, with a '-' before them where
    // low is negative; within [low, high].
    bool number(std::int64_t low, std::int64_t high, std::int64_t& out) {
        if (!blank()) return false;
        const bool negative = low < 0 && at_ < end_ && *at_ == '-';
        if (negative) ++at_;
        std::uint64_t magnitude = 0;
        if (!digits(magnitude)) return false;
        constexpr std::uint64_t MostNegative =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
        if (magnitude > (negative ? MostNegative : MostNegative - 1)) return false;
        const std::int64_t v = negative ? static_cast<std::int64_t>(0 - magnitude)
                                        : static_cast<std::int64_t>(magnitude);
        if (v < low || v > high) return false;
        out = v;
        return true;
    }

    // One field of 64 unsigned bits (a device or inode number).
    bool unsignedNumber(std::uint64_t& out) { return blank() && digits(out); }

    template <typename T>
    bool field(std::int64_t low, std::int64_t high, T& out) {
        std::int64_t v = 0;
        if (!number(low, high, v)) return false;
        out = static_cast<T>(v);
        return true;
    }

    bool flag(bool& out) {
        std::int64_t v = 0;
        if (!number(0, 1, v)) return false;
        out = v == 1;
        return true;
    }

    // A blank, then the bytes up to the end of the line.
    bool word(const char*& text, std::size_t& length) {
        if (!blank()) return false;
        text = at_;
        while (at_ < end_ && *at_ != '\n') ++at_;
        length = static_cast<std::size_t>(at_ - text);
        return true;
    }

    // Every line read, the last one ended by its line feed, nothing after it.
    bool atEnd() const { return number_ > 0 && atLineEnd() && at_ + 1 == end_; }
    int lineNumber() const { return number_; }

    bool atLineEnd() const { return at_ < end_ && *at_ == '\n'; }
    // Whether the next line is key's (a blank after it), nothing read.
    bool nextIs(const char* key) const {
        if (!atLineEnd()) return false;
        const char* p = at_ + 1;
        const std::size_t n = std::strlen(key);
        return static_cast<std::size_t>(end_ - p) > n && std::memcmp(p, key, n) == 0 && p[n] == ' ';
    }

  private:
    bool blank() {
        if (at_ >= end_ || *at_ != ' ') return false;
        ++at_;
        return true;
    }
    // One or more decimal digits, within 64 unsigned bits.
    bool digits(std::uint64_t& out) {
        const char* first = at_;
        std::uint64_t value = 0;
        constexpr std::uint64_t Max = std::numeric_limits<std::uint64_t>::max();
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*at_ - '0');
            if (value > (Max - digit) / 10) return false;
            value = value * 10 + digit;
            ++at_;
        }
        out = value;
        return at_ != first;
    }

    const char* at_;
    const char* end_;
    int number_ = 0;
};

constexpr std::int64_t Int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t Int32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t Int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t NsPerSecond = 1000000000;

// The whole file; false, with the line number where it stops reading as
// this build writes it in *badLine, or 0 for a format it does not know
// (*format then holds it).
bool parse(const char* text, std::size_t length, SavedState& s, int* badLine) {
    Reader r(text, length);
    *badLine = 0;
    const auto fail = [&] {
        *badLine = r.lineNumber();
        return false;
    };
    if (!r.line("cablerig-state") || !r.field(0, Int32Max, s.format)) return fail();
    if (s.format != StateFormat && s.format != OldStateFormat) return false;
    if (!r.line("pid") || !r.field(1, Int32Max, s.pid)) return fail();
    if (s.format == StateFormat) {
        const char* boot = nullptr;
        std::size_t bootLength = 0;
        if (!r.line("boot") || !r.word(boot, bootLength)) return fail();
        if (bootLength == 1 && boot[0] == '-') {
            s.boot[0] = '\0';
        } else if (isBootId(boot, bootLength)) {
            std::memcpy(s.boot, boot, bootLength);
            s.boot[bootLength] = '\0';
        } else {
            return fail();
        }
        const char* rig = nullptr;
        std::size_t rigLength = 0;
        if (!r.line("rig") || !r.word(rig, rigLength) || rigLength != 16) return fail();
        s.rig = 0;
        for (std::size_t i = 0; i < rigLength; ++i) {
            const int d = hexDigit(rig[i]);
            if (d < 0) return fail();
            s.rig = s.rig << 4 | static_cast<std::uint64_t>(d);
        }
        s.hasRig = true;
        if (!r.line("ended") || !r.flag(s.ended)) return fail();
    }
    // Positions are whole steps; anything beyond 32 bits is no position the
    // drivers make (a move's steps are 32-bit counts).
    std::int64_t v = 0;
    if (!r.line("cables")) return fail();
    for (double& cable : s.cables) {
        if (!r.number(Int32Min, Int32Max, v)) return fail();
        cable = static_cast<double>(v);
    }
    if (!r.line("tilt")) return fail();
    for (double& tilt : s.tilt) {
        if (!r.number(Int32Min, Int32Max, v)) return fail();
        tilt = static_cast<double>(v);
    }
    if (!r.line("phases") || !r.field(0, TiltPhases - 1, s.phases[0]) ||
        !r.field(0, TiltPhases - 1, s.phases[1])) {
        return fail();
    }
    if (!r.line("servos")) return fail();
    for (std::int32_t& servo : s.servos) {
        if (!r.field(Int32Min, Int32Max, servo)) return fail();
    }
    if (!r.line("commanded")) return fail();
    for (std::int32_t& c : s.commanded) {
        if (!r.field(Int32Min, Int32Max, c)) return fail();
    }
    if (!r.line("confirmed") || !r.flag(s.confirmed) || !r.line("under_way") ||
        !r.flag(s.underWay) || !r.line("moving") || !r.flag(s.moving)) {
        return fail();
    }
    FileIdentity& f = s.file;
    if (!r.line("file") || !r.unsignedNumber(f.device) || !r.unsignedNumber(f.inode) ||
        !r.flag(f.hasBirth) || !r.field(Int64Min, Int64Max, f.birth.s) ||
        !r.field(0, NsPerSecond - 1, f.birth.ns) || !r.flag(f.hasGeneration) ||
        !r.field(0, std::numeric_limits<std::uint32_t>::max(), f.generation) ||
        !r.field(Int64Min, Int64Max, f.modified.s) || !r.field(0, NsPerSecond - 1, f.modified.ns)) {
        return fail();
    }
    const char* hex = nullptr;
    std::size_t hexLength = 0;
    if (!r.line("line") || !r.field(0, static_cast<std::int64_t>(CommandLineMax), s.lineBytes) ||
        !r.word(hex, hexLength)) {
        return fail();
    }
    // A line of no bytes is written "line 0 " with nothing after the blank.
    const std::size_t kept = s.lineBytes < sizeof s.line ? s.lineBytes : sizeof s.line;
    if (hexLength != 2 * kept) return fail();
    for (std::size_t i = 0; i < kept; ++i) {
        const int hi = hexDigit(hex[2 * i]);
        const int lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail();
        s.line[i] = static_cast<char>(hi * 16 + lo);
    }
    if (!r.line("replay") || !r.field(0, Int32Max, s.replayRecord) ||
        !r.field(0, Int32Max, s.replayRecords) || s.replayRecord > s.replayRecords) {
        return fail();
    }
    s.queueRequest = 0;
    s.queueLine = 0;
    if (r.nextIs("queue") && r.line("queue")) {
        if (!r.unsignedNumber(s.queueRequest) || !r.unsignedNumber(s.queueLine) ||
            s.queueRequest == 0) {
            return fail();
        }
    }
    if (s.format == StateFormat) {
        // Blanks fill the file to its one size (any number is read).
        const char* pad = nullptr;
        std::size_t padLength = 0;
        if (!r.line("pad")) return fail();
        if (!r.atLineEnd() && !r.word(pad, padLength)) return fail();
        for (std::size_t i = 0; i < padLength; ++i) {
            if (pad[i] != ' ') return fail();
        }
    }
    if (!r.atEnd()) {
        *badLine = r.lineNumber() + 1;
        return false;
    }
    return true;
}

const char* kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Opens the working directory and flushes it: a rename is durable only once
// the directory that holds the name is.
bool flushDirectory() {
    const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = fsync(dir) == 0;
    const int error = errno;
    close(dir);
    errno = error;
    return ok;
}

}  // namespace

const char* currentBootId() {
    static char boot[BootIdBytes] = "";
    static bool read = false;
    if (read) return boot;
    read = true;
    const int fd = open(BootIdFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return boot;
    char text[BootIdBytes + 8] = "";
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    close(fd);
    // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\n"
    if (n >= static_cast<ssize_t>(BootIdLength) && isBootId(text, BootIdLength)) {
        std::memcpy(boot, text, BootIdLength);
        boot[BootIdLength] = '\0';
    }
    return boot;
}

std::size_t formatSavedState(const SavedState& state, char* out, std::size_t size) {
    static Writer w;  // 2 KB, kept off the stack; the callers hold the status's lock
    w.used = 0;
    w.overflow = false;
    format(state, w);
    if (w.overflow || w.used > size) return 0;
    std::memcpy(out, w.data, w.used);
    return w.used;
}

bool writeSavedStateText(const char* text, std::size_t length, StateFlush flush) {
    if (unlink(StateTempFileName) != 0 && errno != ENOENT) return false;
    const int fd = open(StateTempFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        StateFileMode);
    if (fd < 0) return false;
    const bool flushed = flush == StateFlush::Flushed;
    // The data before the rename: a power cut then leaves this version or
    // the one before under the name, never an empty file.
    bool ok = fchmod(fd, StateFileMode) == 0 && writeAll(fd, text, length) &&
              (!flushed || fdatasync(fd) == 0);
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(StateTempFileName, StateFileName) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(StateTempFileName);
        errno = error;
        return false;
    }
    return !flushed || flushDirectory();
}

int openSavedStateInPlace() {
    const int fd = open(StateFileName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool writeSavedStateInPlace(int fd, const char* text, std::size_t length) {
    // One write of one page at its start: the kernel copies a page whole
    // before it looks at a signal, so a kill never leaves half of it.
    static_assert(SavedStateFile_bytes <= 4096, "one page");
    ssize_t n = -1;
    do {
        n = pwrite(fd, text, length, 0);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(length)) return true;
    if (n >= 0) errno = EIO;
    return false;
}

bool flushSavedState(int fd) {
    return fdatasync(fd) == 0;
}

SavedRead readSavedState(SavedState& state, char* why, std::size_t whyBytes) {
    state = SavedState{};
    const int fd = open(StateFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return SavedRead::Missing;
        struct stat name {};
        if (error == ELOOP && lstat(StateFileName, &name) == 0 && S_ISLNK(name.st_mode)) {
            std::snprintf(why, whyBytes, "it is a symbolic link");
        } else {
            std::snprintf(why, whyBytes, "%s", std::strerror(error));
        }
        return SavedRead::Unreadable;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        std::snprintf(why, whyBytes, "%s", std::strerror(errno));
        close(fd);
        return SavedRead::Unreadable;
    }
    // Only a file that no one but the controller's user could have written
    // is taken at its word: the position in it moves the machine.
    if (!S_ISREG(st.st_mode)) {
        std::snprintf(why, whyBytes, "it is %s", kindOf(st.st_mode));
        close(fd);
        return SavedRead::Unreadable;
    }
    if (st.st_uid != geteuid()) {
        std::snprintf(why, whyBytes,
                      "it belongs to user %lu, not to the user %lu this controller runs as, who "
                      "writes it: another user could have written it",
                      static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(geteuid()));
        close(fd);
        return SavedRead::Unreadable;
    }
    if ((st.st_mode & WritableByOthers) != 0) {
        std::snprintf(why, whyBytes,
                      "its mode %04o lets other users write it: another user could have written "
                      "it",
                      static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        return SavedRead::Unreadable;
    }
    static char text[SavedStateMax_bytes + 1];
    std::size_t length = 0;
    bool ok = true;
    while (length < sizeof text) {
        const ssize_t n = read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    const int error = errno;
    close(fd);
    int badLine = 0;
    if (!ok) {
        std::snprintf(why, whyBytes, "%s", std::strerror(error));
    } else if (length > SavedStateMax_bytes) {
        std::snprintf(why, whyBytes, "it is larger (%lld bytes) than a state file can be",
                      static_cast<long long>(st.st_size));
        ok = false;
    } else if (length == 0) {
        std::snprintf(why, whyBytes, "it is empty");
        ok = false;
    } else if (!parse(text, length, state, &badLine)) {
        if (badLine == 0) {
            std::snprintf(why, whyBytes,
                          "its format %d is not one this controller knows (it reads %d and %d)",
                          state.format, OldStateFormat, StateFormat);
        } else {
            std::snprintf(why, whyBytes, "line %d is not as this controller writes it", badLine);
        }
        ok = false;
    }
    if (!ok) {
        state = SavedState{};
        return SavedRead::Unreadable;
    }
    return SavedRead::Read;
}
