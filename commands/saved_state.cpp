#include "commands/saved_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/posix_io.h"
#include "common/text_buffer.h"

namespace {

constexpr int StateFormat = 1;
constexpr mode_t StateFileMode = 0644;  // like the status: anyone may read where the machine is
// The longest state file: the fixed lines with their largest numbers and
// the line's bytes in hex.
constexpr std::size_t StateBytes = 2048;

using Writer = TextBuffer<StateBytes>;

void format(const SavedState& s, Writer& w) {
    w.add("cablerig-state %d\npid %ld\n", StateFormat, s.pid);
    w.add("cables %.0f %.0f %.0f\n", s.cables[0], s.cables[1], s.cables[2]);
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
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The next line of text (from *at), without its line feed, into line;
// false at the end or for a line too long.
bool nextLine(const char*& at, const char* end, char* line, std::size_t size) {
    if (at >= end) return false;
    const char* stop =
        static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    if (stop == nullptr) return false;  // a state file ends with a line feed
    const std::size_t length = static_cast<std::size_t>(stop - at);
    if (length + 1 > size) return false;
    std::memcpy(line, at, length);
    line[length] = '\0';
    at = stop + 1;
    return true;
}

bool parse(const char* text, std::size_t length, SavedState& s) {
    const char* at = text;
    const char* end = text + length;
    char line[512];
    int format = 0;
    int confirmed = 0;
    int underWay = 0;
    int moving = 0;
    int hasBirth = 0;
    int hasGeneration = 0;
    int consumed = 0;
    const auto read = [&](const char* pattern, int fields, auto... out) {
        consumed = 0;
        return nextLine(at, end, line, sizeof line) &&
               std::sscanf(line, pattern, out..., &consumed) == fields && line[consumed] == '\0';
    };
    if (!read("cablerig-state %d%n", 1, &format) || format != StateFormat) return false;
    if (!read("pid %ld%n", 1, &s.pid)) return false;
    if (!read("cables %lf %lf %lf%n", 3, &s.cables[0], &s.cables[1], &s.cables[2])) return false;
    if (!read("tilt %lf %lf%n", 2, &s.tilt[0], &s.tilt[1])) return false;
    if (!read("phases %" SCNd32 " %" SCNd32 "%n", 2, &s.phases[0], &s.phases[1])) return false;
    if (!read("servos %" SCNd32 " %" SCNd32 " %" SCNd32 "%n", 3, &s.servos[0], &s.servos[1],
              &s.servos[2])) {
        return false;
    }
    if (!read("commanded %" SCNd32 " %" SCNd32 " %" SCNd32 "%n", 3, &s.commanded[0],
              &s.commanded[1], &s.commanded[2])) {
        return false;
    }
    if (!read("confirmed %d%n", 1, &confirmed) || !read("under_way %d%n", 1, &underWay) ||
        !read("moving %d%n", 1, &moving)) {
        return false;
    }
    FileIdentity& f = s.file;
    if (!read("file %" SCNu64 " %" SCNu64 " %d %" SCNd64 " %" SCNd64 " %d %" SCNu32 " %" SCNd64
              " %" SCNd64 "%n",
              9, &f.device, &f.inode, &hasBirth, &f.birth.s, &f.birth.ns, &hasGeneration,
              &f.generation, &f.modified.s, &f.modified.ns)) {
        return false;
    }
    s.confirmed = confirmed == 1;
    s.underWay = underWay == 1;
    s.moving = moving == 1;
    f.hasBirth = hasBirth == 1;
    f.hasGeneration = hasGeneration == 1;
    if (!nextLine(at, end, line, sizeof line) || std::strncmp(line, "line ", 5) != 0) return false;
    char* digits = nullptr;
    errno = 0;
    const unsigned long long bytes = std::strtoull(line + 5, &digits, 10);
    if (errno != 0 || digits == line + 5 || *digits != ' ') return false;
    s.lineBytes = static_cast<std::size_t>(bytes);
    const char* hex = digits + 1;
    const std::size_t kept = s.lineBytes < sizeof s.line ? s.lineBytes : sizeof s.line;
    for (std::size_t i = 0; i < kept; ++i) {
        const int hi = hexDigit(hex[2 * i]);
        const int lo = hi < 0 ? -1 : hexDigit(hex[2 * i + 1]);
        if (lo < 0) return false;
        s.line[i] = static_cast<char>(hi * 16 + lo);
    }
    if (hex[2 * kept] != '\0') return false;
    if (!read("replay %d %d%n", 2, &s.replayRecord, &s.replayRecords)) return false;
    return at == end;
}

}  // namespace

bool writeSavedState(const SavedState& state, bool durable) {
    static Writer w;  // 2 KB, kept off the stack
    w.used = 0;
    w.overflow = false;
    format(state, w);
    if (w.overflow) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (unlink(StateTempFileName) != 0 && errno != ENOENT) return false;
    const int fd = open(StateTempFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        StateFileMode);
    if (fd < 0) return false;
    // Flushed before the rename: after a power cut the name holds this
    // version or the one before, never an empty file.
    bool ok = fchmod(fd, StateFileMode) == 0 && writeAll(fd, w.data, w.used) &&
              (!durable || fdatasync(fd) == 0);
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
    }
    return ok;
}

SavedRead readSavedState(SavedState& state, char* why, std::size_t whyBytes) {
    state = SavedState{};
    const int fd = open(StateFileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return SavedRead::Missing;
        std::snprintf(why, whyBytes, "%s", std::strerror(errno));
        return SavedRead::Malformed;
    }
    static char text[StateBytes + 1];
    std::size_t length = 0;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    while (ok && length < sizeof text) {
        const ssize_t n = read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    if (!ok || length > StateBytes || !parse(text, length, state)) {
        std::snprintf(why, whyBytes, "%s",
                      !ok ? "not a readable regular file" : "not in its format");
        state = SavedState{};
        return SavedRead::Malformed;
    }
    return SavedRead::Read;
}
