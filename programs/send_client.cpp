#include "send_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/files.h"
#include "commands/parse.h"
#include "commands/rig_file.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/posix_io.h"
#include "common/rig.h"
#include "common/text_escape.h"
#include "motion/geometry.h"
#include "motion/workspace.h"

namespace sender {

namespace {

// Keys in the order the controller writes them, also when printed again.
using Json = nlohmann::ordered_json;

constexpr char CarriageReturn = '\r';
constexpr char LineFeed = '\n';
// How often the sender looks at the command file and the status while it
// waits: short against a move, long enough to cost nothing.
constexpr long PollInterval_ns = 10L * 1000 * 1000;
constexpr std::uint64_t NanosPerSecond = 1000000000ull;
// Mode of the command file before the umask, as a shell's ">" would create
// it: the controller takes only a file it may write.
constexpr mode_t CommandFileMode = 0666;
constexpr std::size_t VerdictBytes = 256;
// Bytes read at a time from a file of the working directory.
constexpr std::size_t ReadChunk = 64 * 1024;

// ---- Checks ---------------------------------------------------------------------

// White space that strtol skips before a number (C locale), carriage return
// and line feed excepted: those are refused on their own.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// What the controller would run for this line, e.g. "X, with 100, then INIT".
std::string describe(const ParsedLine& line) {
    std::string out;
    for (int i = 0; i < line.count; ++i) {
        if (i > 0) out += ", then ";
        out += keywordText(line.keywords[i]);
        if (keywordTakesNumber(line.keywords[i])) {
            out += " with " + std::to_string(line.numbers[i]);
        }
    }
    return out;
}

std::string keywordList() {
    std::string out;
    for (int k = 0; k < KeywordCount; ++k) {
        if (k > 0) out += ' ';
        out += keywordText(static_cast<Keyword>(k));
        if (keywordTakesNumber(static_cast<Keyword>(k))) out += 'N';
    }
    return out;
}

// Tenths of a millimetre, with no "-0.0" for a value that rounds to zero.
std::string millimetres(double steps, double stepsPerMm = rig().stepsPerMm) {
    double mm = std::round(steps / stepsPerMm * 10.0) / 10.0;
    if (mm == 0.0) mm = 0.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", mm);
    return text;
}

// A descriptor closed with its holder.
struct Closer {
    int fd;
    ~Closer() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

int openForReading(const std::string& path, struct stat& st, std::string& why) {
    OpenFailure failure = OpenFailure::None;
    const int fd = openRegularFile(path.c_str(), O_RDONLY, st, failure);
    if (fd >= 0) return fd;
    if (failure == OpenFailure::NotRegular) {
        why = errno == ELOOP ? "it is a symbolic link" : "it is not a regular file";
        errno = EINVAL;
    } else {
        why = std::strerror(errno);
    }
    return -1;
}

bool readWholeFile(int fd, std::string& out, std::size_t max) {
    out.clear();
    char chunk[ReadChunk];
    for (;;) {
        const ssize_t n = pread(fd, chunk, sizeof chunk, static_cast<off_t>(out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (static_cast<std::size_t>(n) > max - out.size()) {
            errno = EFBIG;
            return false;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

PositionsScanner::PositionsScanner() {
    replayReaderStart(reader_);
}

void PositionsScanner::feed(const char* bytes, std::size_t count,
                            const std::function<void(const StoredRecord&)>& onRecord) {
    for (std::size_t i = 0; i < count; ++i, ++offset_) {
        const bool wasInComment = reader_.inComment;
        const std::size_t lengthBefore = reader_.tokenLength;
        PositionRecord record{};
        const bool complete =
            replayReaderFeed(reader_, static_cast<unsigned char>(bytes[i]), &record);
        // The reader itself says where a token begins: its length goes from
        // 0 to 1 on the token's first byte, outside a comment.
        if (!wasInComment && lengthBefore == 0 && reader_.tokenLength == 1) tokenStart_ = offset_;
        if (complete) {
            onRecord(StoredRecord{record, lengthBefore > 0 ? tokenStart_ : offset_, offset_});
        }
    }
}

bool scanPositionsFile(int fd, PositionsScanner& scanner,
                       const std::function<void(const StoredRecord&)>& onRecord) {
    char chunk[ReadChunk];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        scanner.feed(chunk, static_cast<std::size_t>(n), onRecord);
    }
}

std::string judgeCommand(const std::string& text) {
    if (text.find(CarriageReturn) != std::string::npos) {
        return "it holds a carriage return: the controller's line ends at the first one";
    }
    if (text.find(LineFeed) != std::string::npos) {
        return "it holds a line feed: the controller does not end a line there but reads "
               "all parts as one line";
    }
    // The controller takes at most CommandLineMax bytes, the carriage
    // return included.
    if (text.size() + 1 > CommandLineMax) {
        return "it is " + std::to_string(text.size()) + " bytes long: the controller reads only " +
               std::to_string(CommandLineMax) + " bytes of a line, its carriage return included";
    }
    const std::string line = text + CarriageReturn;
    const ParsedLine read = parseCommandLine(line.c_str());
    if (read.count == 0) {
        return "it holds no keyword, so the controller would do nothing; the keywords "
               "(case-sensitive) are " +
               keywordList();
    }
    if (read.count > 1) {
        return "it holds " + std::to_string(read.count) + " keywords: the controller would run " +
               describe(read);
    }
    const Keyword keyword = read.keywords[0];
    const std::string word = keywordText(keyword);
    if (text.compare(0, word.size(), word) != 0) {
        return "the keyword " + word + " is not at the start: the controller would run " +
               describe(read) + ", reading the number at byte " + std::to_string(word.size()) +
               " of the line";
    }
    std::size_t at = word.size();
    if (!keywordTakesNumber(keyword)) {
        while (at < text.size() && isBlank(text[at])) ++at;
        if (at < text.size()) {
            return "the controller ignores the text after " + word + " (" +
                   shown(text.substr(word.size())) + ")";
        }
        return "";
    }
    // The number as the controller's own reader takes it, at the keyword's
    // offset; CR and LF were refused above, so its white space is blanks.
    const NumberScan number = scanNumber(text.c_str() + word.size());
    if (!number.digits) {
        return "no number follows " + word + ": the controller would read 0 (write " + word +
               "0 if that is meant)";
    }
    const std::size_t digitsEnd = static_cast<std::size_t>(number.end - text.c_str());
    at = digitsEnd;
    while (at < text.size() && isBlank(text[at])) ++at;
    if (at < text.size()) {
        return "the controller ignores the text after the number (" +
               shown(text.substr(digitsEnd)) + ")";
    }
    if (number.beyond32) {
        return "the number is beyond the 32-bit range: the controller would read " +
               std::to_string(read.numbers[0]);
    }
    // The dispatch reads the number with the same reader at the same offset.
    if (read.numbers[0] != number.value) {
        return "the controller would read the number as " + std::to_string(read.numbers[0]);
    }
    return "";
}

std::string pathRefusal(Position from, Position to, PathShape shape) {
    const Point start{static_cast<double>(from.x), static_cast<double>(from.y),
                      static_cast<double>(from.z)};
    const Point end{static_cast<double>(to.x), static_cast<double>(to.y),
                    static_cast<double>(to.z)};
    const PathVerdict path = pathVerdict(start, end, shape, anchorPositions());
    if (path.verdict.limit == WorkspaceLimit::Inside) return "";
    char why[2 * VerdictBytes];
    describePathVerdict(path, why, sizeof why);
    const auto steps = [](Position p) {
        return "X=" + std::to_string(p.x) + ", Y=" + std::to_string(p.y) +
               ", Z=" + std::to_string(p.z) + " steps";
    };
    if (path.fraction >= 1.0) {
        return "its target " + steps(to) + " (" + millimetres(to.x) + ", " + millimetres(to.y) +
               ", " + millimetres(to.z) + " mm) is outside the workspace: " + why;
    }
    return "its move from " + steps(from) + " to " + steps(to) + " " + why;
}

std::vector<Refusal> workspaceRefusals(const std::vector<std::string>& commands, Position from,
                                       std::optional<Position> lastRecord) {
    const PathShape shape = movePathShape();
    std::vector<Refusal> refused;
    Position at = from;
    // A plain flag and value: GCC cannot follow an optional through the loop.
    bool stored = lastRecord.has_value();
    Position record = stored ? *lastRecord : Position{0, 0, 0};
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string line = commands[i] + CarriageReturn;
        const ParsedLine parsed = parseCommandLine(line.c_str());
        for (int k = 0; k < parsed.count; ++k) {
            const std::int32_t n = parsed.numbers[k];
            const Position before = at;
            switch (parsed.keywords[k]) {
                case Keyword::Init:
                    at = Position{0, 0, 0};
                    break;
                case Keyword::M1:
                case Keyword::M2:
                case Keyword::M3:
                    at = Position{0, 0, 0};
                    continue;
                case Keyword::Store:
                    stored = true;
                    record = at;
                    continue;
                case Keyword::DeleteAll:
                    stored = false;
                    continue;
                case Keyword::Replay:
                    if (stored) at = record;
                    continue;
                case Keyword::X:
                    at.x = addSaturated(at.x, n);
                    break;
                case Keyword::Y:
                    at.y = addSaturated(at.y, n);
                    break;
                case Keyword::Z:
                    at.z = addSaturated(at.z, n);
                    break;
                default:
                    continue;
            }
            std::string why = pathRefusal(before, at, shape);
            if (!why.empty()) refused.push_back(Refusal{i, std::move(why)});
        }
    }
    return refused;
}

std::optional<Position> lastStoredPosition(const std::string& directory) {
    struct stat st {};
    std::string why;
    const Closer in{openForReading(directory + "/" + PositionsFileName, st, why)};
    if (in.fd < 0) return std::nullopt;
    PositionsScanner scanner;
    std::optional<Position> last;
    // A read that fails part way leaves the last record read before it.
    scanPositionsFile(in.fd, scanner, [&](const StoredRecord& r) {
        last = Position{r.fields.x, r.fields.y, r.fields.z};
    });
    return last;
}

// ---- Status ---------------------------------------------------------------------

namespace {

bool readTime(const Json& j, FileTime& t) {
    if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer()) {
        return false;
    }
    t = FileTime{j[0].get<std::int64_t>(), j[1].get<std::int64_t>()};
    return true;
}

// The bytes of a status string: the controller writes each byte of a line
// as one character (\u0080..\u00ff for bytes from 0x80), so the UTF-8 that
// the parser returns is turned back into those bytes.
std::string latin1(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0xc2 && c <= 0xc3 && i + 1 < utf8.size()) {
            out += static_cast<char>(((c & 0x03) << 6) | (utf8[i + 1] & 0x3f));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

template <typename T>
bool field(const Json& j, const char* name, T& out) {
    const auto it = j.find(name);
    if (it == j.end() || it->is_null()) return false;
    try {
        out = it->get<T>();
    } catch (const Json::exception&) {
        return false;
    }
    return true;
}

bool readPosition(const Json& j, Position& p) {
    return j.is_object() && field(j, "x", p.x) && field(j, "y", p.y) && field(j, "z", p.z);
}

bool parseStatus(const std::string& text, Status& s, std::string& why) {
    const Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "not JSON";
        return false;
    }
    s = Status{};
    s.json = text;
    bool ok = field(j, "format", s.format) && field(j, "pid", s.pid) &&
              field(j, "serial", s.serial) && field(j, "state", s.state) &&
              field(j, "steps_per_mm", s.stepsPerMm) && field(j, "commands_done", s.commandsDone);
    field(j, "doing", s.doing);
    ok = ok && j.contains("commanded") && readPosition(j["commanded"], s.commanded);
    if (j.contains("rig_file")) {
        const Json& f = j["rig_file"];
        s.rigFileKnown = f.is_null() || (f.is_object() && field(f, "hash", s.rigFileHash));
        s.rigFilePresent = s.rigFileKnown && !f.is_null();
    }
    if (j.contains("rig") && j["rig"].is_object()) s.rigKnown = field(j["rig"], "hash", s.rigHash);
    field(j, "not_taken", s.notTaken);
    if (ok && j.contains("target") && j["target"].is_object()) {
        s.hasTarget = readPosition(j["target"], s.target);
    }
    const auto numbers = [&](const char* name, auto* out, std::size_t n) {
        if (!j.contains(name) || !j[name].is_array() || j[name].size() != n) return false;
        for (std::size_t i = 0; i < n; ++i) {
            if (!j[name][i].is_number()) return false;
            out[i] = j[name][i].get<std::remove_reference_t<decltype(out[0])>>();
        }
        return true;
    };
    ok = ok && numbers("tilt", s.tilt, 2) && numbers("servos", s.servos, 3);
    // Not known (null) while the controller starts up, or where a value is
    // not finite: known only when all three are numbers.
    const auto isNull = [](const Json& v) { return v.is_null(); };
    if (ok && j.contains("cables") && !j["cables"].is_null()) {
        const Json& c = j["cables"];
        ok = c.is_array() && c.size() == CableCount;
        const bool someNull = ok && std::any_of(c.begin(), c.end(), isNull);
        s.cablesKnown = ok && !someNull && numbers("cables", s.cables, CableCount);
        ok = ok && (someNull || s.cablesKnown);
    } else {
        ok = ok && j.contains("cables");
    }
    if (ok && j.contains("cable_position") && j["cable_position"].is_object()) {
        const Json& p = j["cable_position"];
        const bool someNull = (p.contains("x") && p["x"].is_null()) ||
                              (p.contains("y") && p["y"].is_null()) ||
                              (p.contains("z") && p["z"].is_null());
        s.cablePositionKnown = !someNull && field(p, "x", s.cablePosition[0]) &&
                               field(p, "y", s.cablePosition[1]) &&
                               field(p, "z", s.cablePosition[2]);
        ok = someNull || s.cablePositionKnown;
    }
    if (ok) field(j, "command_file_refused", s.commandFileRefused);
    if (ok && j.contains("position") && j["position"].is_object()) {
        field(j["position"], "confirmed", s.positionConfirmed);
        field(j["position"], "why", s.unconfirmedWhy);
    }
    if (ok && j.contains("homing") && j["homing"].is_object()) {
        const Json& h = j["homing"];
        if (!field(h, "number", s.homingNumber) || !field(h, "id", s.homingId)) s.homingId.clear();
    }
    if (ok && j.contains("replay") && j["replay"].is_object()) {
        field(j["replay"], "record", s.replayRecord);
        field(j["replay"], "records", s.replayRecords);
    }
    if (ok && j.contains("commands") && j["commands"].is_array()) {
        for (const Json& c : j["commands"]) {
            TakenFile t{};
            std::string line;
            bool entry = c.is_object() && field(c, "line", line) &&
                         field(c, "line_bytes", t.lineBytes) && field(c, "device", t.file.device) &&
                         field(c, "inode", t.file.inode) && field(c, "result", t.result) &&
                         c.contains("modified") && readTime(c["modified"], t.file.modified);
            if (!entry) {
                ok = false;
                break;
            }
            t.line = latin1(line);
            t.file.hasBirth = c.contains("birth") && readTime(c["birth"], t.file.birth);
            t.file.hasGeneration = field(c, "generation", t.file.generation);
            s.commands.push_back(t);
        }
    }
    if (ok && j.contains("stop") && j["stop"].is_object()) {
        const Json& stop = j["stop"];
        s.stopped = true;
        field(stop, "reason", s.stopReason);
        field(stop, "cut_short", s.cutShort);
        field(stop, "exit_status", s.exitStatus);
    }
    if (!ok) why = "a field is missing or of the wrong type";
    return ok;
}

std::string joined(const double* v, std::size_t n, const char* format) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        char text[32];
        std::snprintf(text, sizeof text, format, v[i]);
        if (i > 0) out += ", ";
        out += text;
    }
    return out;
}

// A move (INIT, X, Y, Z, a servo command) or a REPLAY among the commands of
// a line: what the rig's geometry decides.
bool movesTheEffector(const ParsedLine& parsed) {
    for (int k = 0; k < parsed.count; ++k) {
        switch (parsed.keywords[k]) {
            case Keyword::M1:
            case Keyword::M2:
            case Keyword::M3:
            case Keyword::Store:
            case Keyword::DeleteAll:
            case Keyword::P1:
            case Keyword::P2:
                continue;
            default:
                return true;
        }
    }
    return false;
}

// In the status's own steps per mm: the controller's rig, whatever file
// this program read.
std::string mmTriple(double x, double y, double z, const Status& s) {
    const double stepsPerMm = s.stepsPerMm > 0.0 ? s.stepsPerMm : rig().stepsPerMm;
    return millimetres(x, stepsPerMm) + ", " + millimetres(y, stepsPerMm) + ", " +
           millimetres(z, stepsPerMm) + " mm";
}

}  // namespace

std::string rigFileDiffers(const std::string& directory, const Status& status, bool running) {
    if (!running || !status.rigKnown) return "";
    Rig onDisk;  // the default rig, where there is no file
    const std::string path = directory + "/" + RigFileName;
    const RigFileResult now = readRigFile(path.c_str(), onDisk);
    const std::string runs = status.rigFilePresent
                                 ? "the " + std::string(RigFileName) + " it was started with"
                                 : "the default rig (no " + std::string(RigFileName) + ")";
    std::string disk;
    if (now.status == RigFileStatus::Refused) {
        disk = std::string(RigFileName) + " on disk is refused now (cablerig-info --check-rig " +
               RigFileName + " says why)";
    } else {
        char hash[17];
        std::snprintf(hash, sizeof hash, "%016llx",
                      static_cast<unsigned long long>(rigSettingsHash(onDisk)));
        if (status.rigHash == hash) return "";
        disk = now.status == RigFileStatus::Absent
                   ? "there is no " + std::string(RigFileName) + " now"
                   : std::string(RigFileName) + " on disk sets another rig now";
    }
    return "the rig file changed since the controller started: it runs with " + runs + ", but " +
           disk + "; restart the controller to use the file, or put back the one it runs with";
}

std::vector<Refusal> otherRigRefusals(const std::vector<std::string>& commands,
                                      const std::string& why) {
    std::vector<Refusal> refused;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string line = commands[i] + CarriageReturn;
        if (movesTheEffector(parseCommandLine(line.c_str()))) refused.push_back(Refusal{i, why});
    }
    return refused;
}

StatusRead readStatus(const std::string& directory, Status& status, std::string& why) {
    const std::string path = directory + "/" + StatusFileName;
    struct stat st {};
    const Closer in{openForReading(path, st, why)};
    if (in.fd < 0) return errno == ENOENT ? StatusRead::Missing : StatusRead::Unreadable;
    // The size first: a file larger than the controller ever writes is not
    // its status, and reading it would cost its whole size on every look.
    const std::string tooLarge = "larger than any status the controller writes (at most " +
                                 std::to_string(StatusFileMax_bytes) + " bytes)";
    if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > StatusFileMax_bytes) {
        why = "it is " + std::to_string(static_cast<long long>(st.st_size)) + " bytes, " + tooLarge;
        return StatusRead::Malformed;
    }
    std::string text;
    if (!readWholeFile(in.fd, text, StatusFileMax_bytes)) {
        // Grown since its size was read: the controller replaces its
        // status whole, it never writes into it.
        const int error = errno;
        why = error == EFBIG ? "it grew while it was read, " + tooLarge : std::strerror(error);
        return error == EFBIG ? StatusRead::Malformed : StatusRead::Unreadable;
    }
    if (!parseStatus(text, status, why)) return StatusRead::Malformed;
    return StatusRead::Ok;
}

std::string unreadableStatus(const std::string& file, const std::string& why) {
    return "cannot read " + file + ": " + why;
}

bool controllerRunning(const Status& status) {
    if (status.state == "stopped" || status.pid <= 0) return false;
    const pid_t pid = static_cast<pid_t>(status.pid);
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    // A killed controller's pid may have been given to another program.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream comm(proc + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return true;  // no /proc: trust the pid
    if (name.compare(0, 8, "cablerig") == 0) return true;
    // A controller built for another processor and run under qemu-user (the
    // cross builds' tests) bears the emulator's name; its command line names
    // the controller.
    if (name.compare(0, 5, "qemu-") != 0) return false;
    std::ifstream cmdline(proc + "/cmdline");
    for (std::string arg; std::getline(cmdline, arg, '\0');) {
        const std::size_t slash = arg.rfind('/');
        if (arg.compare(slash == std::string::npos ? 0 : slash + 1, 8, "cablerig") == 0)
            return true;
    }
    return false;
}

std::string noControllerWhy(const std::string& directory) {
    struct stat dir {};
    if (stat(directory.c_str(), &dir) == 0 && flockHolder(dir.st_dev, dir.st_ino) > 0) return "";
    Status status;
    std::string why;
    std::string last;
    switch (readStatus(directory, status, why)) {
        case StatusRead::Ok:
            if (controllerRunning(status)) return "";
            last = status.stopped ? "the last one (process " + std::to_string(status.pid) +
                                        ") has stopped (" + status.stopReason + ")"
                                  : "the last one (process " + std::to_string(status.pid) +
                                        ") ended without a word (killed?)";
            break;
        case StatusRead::Missing:
            last = std::string("none has run there (no ") + StatusFileName + ")";
            break;
        case StatusRead::Unreadable:
        case StatusRead::Malformed:
            last = "and its status says no more: " + unreadableStatus(StatusFileName, why);
            break;
    }
    return "no controller runs in " + directory + " (none holds the directory's lock; " + last +
           ")";
}

std::string heldWhy(const Status& status, bool running) {
    if (!running || status.state != "held") return "";
    return "the controller (process " + std::to_string(status.pid) + ") is held" +
           (status.doing.empty() ? std::string() : " in " + status.doing) +
           ": the command under way waits for --resume (or --abort ends it), and nothing after "
           "it is taken meanwhile";
}

std::string refusedNameWhy(const Status& status, bool running) {
    if (!running || status.commandFileRefused.empty()) return "";
    return status.commandFileRefused + " (the controller leaves it there unrun)";
}

Position nextStart(const Status* status, bool running, std::optional<Position> lastRecord) {
    if (status == nullptr || !running) return Position{0, 0, 0};
    if (status->state == "replaying" && lastRecord) return *lastRecord;
    if (status->hasTarget) return status->target;
    return status->commanded;
}

std::vector<Refusal> workspaceRefusalsIn(const std::string& directory,
                                         const std::vector<std::string>& commands,
                                         const Status* status, bool running) {
    const std::optional<Position> lastRecord = lastStoredPosition(directory);
    return workspaceRefusals(commands, nextStart(status, running, lastRecord), lastRecord);
}

std::vector<Refusal> unconfirmedRefusals(const std::vector<std::string>& commands,
                                         const Status* status, bool running) {
    std::vector<Refusal> refused;
    if (status == nullptr || !running || status->positionConfirmed) return refused;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string line = commands[i] + CarriageReturn;
        const ParsedLine parsed = parseCommandLine(line.c_str());
        for (int k = 0; k < parsed.count; ++k) {
            switch (parsed.keywords[k]) {
                case Keyword::M1:
                case Keyword::M2:
                case Keyword::M3:
                    return refused;  // homed from here on
                case Keyword::Store:
                case Keyword::DeleteAll:
                case Keyword::P1:
                case Keyword::P2:
                    continue;
                default:
                    break;
            }
            refused.push_back(Refusal{
                i, "the controller's position is unconfirmed (" + status->unconfirmedWhy +
                       "): it assumes the effector at home. Home it with winch jogs, or say "
                       "it is at home with --at-home (M1,0)"});
            break;
        }
    }
    return refused;
}

std::string describeStatus(const Status& s, bool running) {
    std::string out;
    if (running) {
        out += "controller: running (pid " + std::to_string(s.pid) + "), " + s.state;
    } else if (s.stopped) {
        out += "controller: stopped (pid " + std::to_string(s.pid) + "): " + s.stopReason +
               ", exit status " + std::to_string(s.exitStatus);
    } else {
        out += "controller: not running (pid " + std::to_string(s.pid) +
               " is gone without a word; this is its last status, state " + s.state + ")";
    }
    out += "\n";
    if (!s.doing.empty()) out += (s.stopped ? "cut short:  " : "doing:      ") + s.doing + "\n";
    if (s.replayRecord > 0) {
        out += "replay:     record " + std::to_string(s.replayRecord) + " of " +
               std::to_string(s.replayRecords) + "\n";
    }
    const Position& c = s.commanded;
    out += "commanded:  X=" + std::to_string(c.x) + " Y=" + std::to_string(c.y) +
           " Z=" + std::to_string(c.z) + " steps (" + mmTriple(c.x, c.y, c.z, s) + ")\n";
    if (s.hasTarget) {
        const Position& t = s.target;
        out += "target:     X=" + std::to_string(t.x) + " Y=" + std::to_string(t.y) +
               " Z=" + std::to_string(t.z) + " steps (" + mmTriple(t.x, t.y, t.z, s) + ")\n";
    }
    if (!s.cablesKnown) {
        out += "cables:     not known yet (the controller computes them at start-up)\n";
    } else if (!s.cablePositionKnown) {
        out += "cables:     " + joined(s.cables, CableCount, "%.0f") +
               " steps, which put the effector nowhere known\n";
    } else {
        out += "cables:     " + joined(s.cables, CableCount, "%.0f") +
               " steps, which put the effector at " +
               mmTriple(s.cablePosition[0], s.cablePosition[1], s.cablePosition[2], s) + "\n";
    }
    out += "tilt:       P1 " + joined(s.tilt, 1, "%.0f") + ", P2 " + joined(s.tilt + 1, 1, "%.0f") +
           " steps\n";
    out += "servos:     " + std::to_string(s.servos[0]) + ", " + std::to_string(s.servos[1]) +
           ", " + std::to_string(s.servos[2]) + " degrees\n";
    if (s.rigFileKnown) {
        out += std::string("rig:        ") +
               (s.rigFilePresent ? std::string(RigFileName) + " (hash " + s.rigFileHash + ")"
                                 : "the default rig (no " + std::string(RigFileName) + ")") +
               "\n";
    }
    if (!s.positionConfirmed) {
        out += "position:   unconfirmed: " + s.unconfirmedWhy +
               "; the controller assumes the effector at home (a winch jog confirms it)\n";
    }
    if (!s.commandFileRefused.empty()) out += "refused:    " + s.commandFileRefused + "\n";
    out += "commands:   " + std::to_string(s.commandsDone) + " done";
    if (!s.commands.empty()) {
        const TakenFile& t = s.commands.front();
        std::string line = t.line;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out += "; the last, " + shown(line) + ", " + t.result;
    }
    out += "\n";
    return out;
}

std::string statusJson(const Status& s, bool running) {
    Json j = Json::parse(s.json, nullptr, false);
    if (!j.is_object()) j = Json::object();
    j["running"] = running;
    return j.dump(2) + "\n";
}

// ---- Sending --------------------------------------------------------------------

namespace {

std::uint64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NanosPerSecond +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

void pollPause() {
    const timespec pause{0, PollInterval_ns};
    nanosleep(&pause, nullptr);
}

// A deadline in monotonic nanoseconds; none for 0 seconds.
struct Deadline {
    bool unlimited;
    std::uint64_t at_ns;
    bool passed() const { return !unlimited && monotonic_ns() >= at_ns; }
};

Deadline deadlineAfter(double seconds) {
    if (seconds <= 0.0) return Deadline{true, 0};
    return Deadline{false,
                    monotonic_ns() + static_cast<std::uint64_t>(seconds * double(NanosPerSecond))};
}

mode_t currentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Our command file, from its creation to the end: the descriptor stays open
// (it holds the inode, so its number cannot go to another file meanwhile,
// and it carries the take-back lock).
struct OwnFile {
    int fd = -1;
    std::string tempPath;  // until placed
    FileIdentity id{};
    std::string line;  // its bytes, carriage return included
    ~OwnFile() {
        if (!tempPath.empty()) unlink(tempPath.c_str());
        if (fd >= 0) close(fd);
    }
};

// Writes the command into a new temporary file next to the command file and
// gives it a modification time of its own: a reading of the real-time clock
// to the nanosecond, so the sender can tell its file in the status from any
// other file on the same inode.
bool writeTemporary(const std::string& directory, OwnFile& own, std::string& error) {
    std::string name = directory + "/.CablerigCommands.txt.XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a file in " + directory + ": " + std::strerror(errno);
        return false;
    }
    own.fd = fd;
    own.tempPath = name;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {{0, UTIME_OMIT}, now};
    const bool ok = fchmod(fd, CommandFileMode & ~currentUmask()) == 0 &&
                    writeAll(fd, own.line.data(), own.line.size()) && futimens(fd, times) == 0 &&
                    identityOfDescriptor(fd, own.id);
    if (!ok) error = "cannot write " + name + ": " + std::strerror(errno);
    return ok;
}

// Moves the temporary file onto the command file without replacing one
// that is already there. 0, EEXIST while another command file waits, or
// another errno.
int placeNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: a hard link is just as atomic
    // and fails with EEXIST as well.
    if (link(from.c_str(), to.c_str()) != 0) return errno;
    unlink(from.c_str());
    return 0;
}

// What the name CablerigCommands.txt holds now, against our file.
enum class NameHolds { Ours, Overwritten, Other, Nothing };

NameHolds nameHolds(const std::string& path, const OwnFile& own) {
    FileIdentity named{};
    if (!identityOfName(path.c_str(), named)) return NameHolds::Nothing;
    // While our descriptor is open the inode cannot be another file's.
    if (named.device != own.id.device || named.inode != own.id.inode) return NameHolds::Other;
    return named.modified == own.id.modified && named.size == own.id.size ? NameHolds::Ours
                                                                          : NameHolds::Overwritten;
}

// Our file in the status's list of taken files: the same file object, in our
// version (our modification time), with our line.
const TakenFile* findOurs(const Status& status, const OwnFile& own) {
    for (const TakenFile& t : status.commands) {
        if (!sameFile(t.file, own.id) || !(t.file.modified == own.id.modified)) continue;
        const std::size_t shownBytes = std::min(own.line.size(), StatusLineBytes);
        if (t.lineBytes != own.line.size() ||
            t.line.compare(0, std::string::npos, own.line, 0, shownBytes) != 0) {
            continue;
        }
        return &t;
    }
    return nullptr;
}

// What a look at the status says about our file.
struct Look {
    bool statusOk = false;
    bool running = false;  // a controller runs
    Status status;
    const TakenFile* ours = nullptr;
};

void lookAt(const std::string& directory, const OwnFile& own, Look& look) {
    std::string why;
    look.statusOk = readStatus(directory, look.status, why) == StatusRead::Ok;
    look.running = look.statusOk && controllerRunning(look.status);
    look.ours = look.statusOk ? findOurs(look.status, own) : nullptr;
}

Progress progressOf(const Look& look, bool placed, bool taken) {
    Progress p;
    p.placed = placed;
    p.taken = taken;
    p.controllerRunning = look.running;
    if (look.statusOk) {
        p.state = look.status.state;
        p.doing = look.status.doing;
        p.replayRecord = look.status.replayRecord;
        p.replayRecords = look.status.replayRecords;
        p.notTaken = look.status.notTaken;
    }
    return p;
}

// The line of the command file that holds the name now, without its
// carriage return, as the controller would read it; "" when there is none
// or it is no regular file.
std::string holderOf(const std::string& path) {
    struct stat st {};
    std::string why;
    const int fd = openForReading(path, st, why);
    if (fd < 0) return "";
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
        return "";
    }
    CommandLine line;
    const std::size_t count = readCommandLine(file, line);
    std::fclose(file);
    std::string text(line, count);
    if (!text.empty() && text.back() == CarriageReturn) text.pop_back();
    return text;
}

}  // namespace

SenderLock::SenderLock(SenderLock&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

SenderLock& SenderLock::operator=(SenderLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

void SenderLock::release() {
    if (fd_ < 0) return;
    // The name goes while the lock is still held: a sender that opened the
    // file meanwhile and gets the lock after us finds the name gone (or
    // another file there) and starts again, so no two hold the turn at once.
    unlinkIfStill(path_.c_str(), fd_);
    close(fd_);
    fd_ = -1;
}

bool controllerGone(const Status* status, bool running, bool& seen) {
    if (status == nullptr) return false;
    if (running && status->state == "stopping") return true;
    if (running) {
        seen = true;
        return false;
    }
    return seen;
}

namespace {

// What a fresh look at directory's status says keeps a command from ever
// being taken while it waits: the controller gone (controllerGone, with
// seen), held, or a name it leaves in place.
enum class Block { None, Gone, Held, Refused };
struct Blocked {
    Block why = Block::None;
    std::string detail;  // Held, Refused: in words
};

Blocked blockedNow(const std::string& directory, bool& seen) {
    Status status;
    std::string why;
    if (readStatus(directory, status, why) != StatusRead::Ok) return Blocked{};
    const bool running = controllerRunning(status);
    if (controllerGone(&status, running, seen)) return Blocked{Block::Gone, ""};
    std::string words = heldWhy(status, running);
    if (!words.empty()) return Blocked{Block::Held, words};
    words = refusedNameWhy(status, running);
    if (!words.empty()) return Blocked{Block::Refused, words};
    return Blocked{};
}

}  // namespace

LockReport takeSenderLock(const std::string& directory, double timeout_s,
                          const std::function<bool()>& interrupted, SenderLock& lock, bool& seen) {
    lock.release();
    LockReport report;
    const std::string path = directory + "/" + SenderLockFileName;
    const std::string commandPath = directory + "/" + CommandFileName;
    const Deadline until = deadlineAfter(timeout_s);
    for (;;) {
        if (!lock.held()) {
            struct stat st {};
            OpenFailure failure = OpenFailure::None;
            // Read-only is enough for flock, and lets every user who may
            // read it take turns in a file another user created.
            const int fd = openRegularFile(path.c_str(), O_RDONLY | O_CREAT, st, failure);
            if (fd < 0 && failure != OpenFailure::Busy) {
                report.detail = "cannot open " + path + ": " +
                                (failure == OpenFailure::NotRegular ? "it is not a regular file"
                                                                    : std::strerror(errno));
                return report;
            }
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                report.holder = flockHolder(st.st_dev, st.st_ino);
                close(fd);
            } else if (fd >= 0) {
                // Ours (or a file system without flock, where senders are
                // not kept apart, as the controller runs unlocked there),
                // if the name still holds the file: the last holder removes
                // it before letting go.
                if (!nameHolds(path.c_str(), st)) {
                    close(fd);
                    continue;
                }
                lock.fd_ = fd;
                lock.path_ = path;
            }
        }
        struct stat waiting {};
        if (lock.held() && lstat(commandPath.c_str(), &waiting) != 0) {
            report.outcome = LockOutcome::Held;
            return report;
        }
        const Blocked blocked = blockedNow(directory, seen);
        if (blocked.why != Block::None) {
            report.outcome = blocked.why == Block::Gone   ? LockOutcome::ControllerGone
                             : blocked.why == Block::Held ? LockOutcome::ControllerHeld
                                                          : LockOutcome::NameRefused;
            report.detail = blocked.detail;
            lock.release();
            return report;
        }
        const bool stop = interrupted && interrupted();
        if (stop || until.passed()) {
            report.outcome = stop          ? LockOutcome::Interrupted
                             : lock.held() ? LockOutcome::CommandWaits
                                           : LockOutcome::OtherSender;
            if (report.outcome == LockOutcome::CommandWaits) report.detail = holderOf(commandPath);
            lock.release();
            return report;
        }
        pollPause();
    }
}

SendReport sendCommand(const std::string& command, const SendOptions& options) {
    SendReport report;
    const std::string commandPath = options.directory + "/" + CommandFileName;
    const auto interrupted = [&] { return options.interrupted && options.interrupted(); };
    const Deadline takeBy = deadlineAfter(options.takeTimeout_s);
    const Deadline endBy = deadlineAfter(options.maxWait_s);
    const auto give = [&](const Progress& p) {
        const bool changed = p.placed != report.last.placed || p.taken != report.last.taken ||
                             p.state != report.last.state || p.doing != report.last.doing ||
                             p.replayRecord != report.last.replayRecord ||
                             p.controllerRunning != report.last.controllerRunning;
        report.last = p;
        if (changed && options.onProgress) options.onProgress(p);
    };

    OwnFile own;
    own.line = command + CarriageReturn;
    if (!writeTemporary(options.directory, own, report.detail)) return report;
    bool seen = options.controllerSeen;

    // Placing: never over a command that still waits.
    for (;;) {
        const int error = placeNoReplace(own.tempPath, commandPath);
        if (error == 0) break;
        if (error != EEXIST) {
            report.detail = "cannot place " + commandPath + ": " + std::strerror(error);
            return report;
        }
        const Blocked blocked = blockedNow(options.directory, seen);
        if (blocked.why != Block::None) {
            report.outcome = blocked.why == Block::Gone   ? Outcome::ControllerGone
                             : blocked.why == Block::Held ? Outcome::ControllerHeld
                                                          : Outcome::NameRefused;
            report.detail = blocked.why == Block::Gone ? holderOf(commandPath) : blocked.detail;
            return report;
        }
        if (interrupted() || takeBy.passed() || endBy.passed()) {
            report.outcome = interrupted() ? Outcome::Interrupted : Outcome::Busy;
            report.detail = holderOf(commandPath);
            return report;
        }
        pollPause();
    }
    own.tempPath.clear();

    Look look;
    long long seenDone = -1;  // commands_done at the last look that did not find ours
    for (;;) {
        // The name first, then the status: the controller names a file as
        // taken before it deletes it, so a file gone from the name and
        // missing from a later status was not taken.
        const NameHolds name = nameHolds(commandPath, own);
        lookAt(options.directory, own, look);
        if (look.ours != nullptr) {
            report.taken = true;
            const std::string& result = look.ours->result;
            give(progressOf(look, true, true));
            if (result == "done") {
                report.outcome = Outcome::Done;
                return report;
            }
            // Ended by an abort: the controller goes on (it is not stopped).
            if (result == "aborted") {
                report.outcome = Outcome::Aborted;
                return report;
            }
            if (result != "running" || !look.running) {
                report.outcome = Outcome::ControllerStopped;
                report.detail = result == "running" ? "" : result;
                return report;
            }
            if (interrupted()) {
                report.outcome = Outcome::Interrupted;
                return report;
            }
            if (endBy.passed()) {
                report.outcome = Outcome::StillRunning;
                return report;
            }
            pollPause();
            continue;
        }
        give(progressOf(look, true, false));
        if (look.statusOk) {
            const long long done = look.status.commandsDone;
            if (seenDone >= 0 && done - seenDone >= StatusHistory && name != NameHolds::Ours) {
                report.outcome = Outcome::LostTrack;
                return report;
            }
            seenDone = done;
        }
        if (name != NameHolds::Ours) {
            report.outcome = Outcome::Replaced;
            report.detail = name == NameHolds::Nothing ? "" : holderOf(commandPath);
            report.overwritten = name == NameHolds::Overwritten;
            return report;
        }
        const bool gone =
            controllerGone(look.statusOk ? &look.status : nullptr, look.running, seen);
        const std::string held = look.statusOk ? heldWhy(look.status, look.running) : "";
        if (gone || !held.empty() || interrupted() || takeBy.passed() || endBy.passed()) {
            // Take the file back under its lock: the controller holds the
            // same lock from its read of the file until the status names it,
            // and checks the name under it, so either the status read here
            // names our file or the controller will find the name empty.
            if (flock(own.fd, LOCK_EX | LOCK_NB) != 0) {
                pollPause();  // the controller is taking it this moment
                continue;
            }
            lookAt(options.directory, own, look);
            if (look.ours == nullptr && nameHolds(commandPath, own) == NameHolds::Ours) {
                unlink(commandPath.c_str());
                flock(own.fd, LOCK_UN);
                report.outcome = interrupted()   ? Outcome::Interrupted
                                 : gone          ? Outcome::ControllerGone
                                 : !held.empty() ? Outcome::ControllerHeld
                                                 : Outcome::NotTaken;
                if (report.outcome == Outcome::ControllerHeld) report.detail = held;
                give(progressOf(look, false, false));
                return report;
            }
            flock(own.fd, LOCK_UN);
            continue;  // taken after all, or replaced: the next look says which
        }
        pollPause();
    }
}

std::string shown(const std::string& text) {
    return "'" + escapedBytes(text, EscapeStyle::Terminal) + "'";
}

}  // namespace sender
