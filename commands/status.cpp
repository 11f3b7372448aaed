#include "commands/status.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "actuators/live_position.h"
#include "commands/rig_file.h"
#include "commands/saved_state.h"
#include "common/config.h"
#include "common/posix_io.h"
#include "common/rig.h"
#include "common/text_buffer.h"
#include "common/text_escape.h"
#include "hardware/hardware.h"
#include "motion/position.h"

namespace {

// Room for the whole status with every history line at its longest and every
// byte escaped (6 bytes each): 16 * (128 * 6 + 400) + 2000 is under 20 KB.
// Readers refuse a file larger than this.
constexpr std::size_t StatusBufferBytes = StatusFileMax_bytes;
constexpr std::size_t DoingBytes = 256;
constexpr mode_t StatusFileMode = 0644;  // every user may read where the machine is
constexpr int StatusFormat = 1;

struct HistoryEntry {
    FileIdentity file;
    char line[StatusLineBytes + 1];
    std::size_t lineBytes;
    CommandResult result;
};

// Where the machine stands, as the status shows it: taken by the main thread
// at each publishing moment, and while a move or jog runs refreshed by the
// writer thread from the steps made (live_position.h), so that thread never
// reads the machine state itself.
struct Machine {
    double cables[3];
    double tilt[2];
    int servos[3];
    std::int32_t commanded[3];
    std::int32_t phases[2];
};

Machine machineNow() {
    return Machine{{length1, length2, length3},
                   {AngleP1, AngleP2},
                   {Servo3, Servo4, Servo5},
                   {currentX, currentY, currentZ},
                   {MotorP1Step, MotorP2Step}};
}

struct Status {
    RunState state = RunState::Starting;
    Machine machine{};
    // The cable lengths are the machine's (the home lengths, or the last
    // run's): until start-up has computed them they are not known, and the
    // status shows null for them and for the point they give.
    bool positionKnown = false;
    // What stands under the command file's name and is left in place unrun
    // (a link, a FIFO, a directory, the positions file), in words; "" for
    // none.
    char refusedName[DoingBytes] = "";
    bool live = false;      // a move or jog runs: the writer thread shows its steps
    bool stopping = false;  // SIGINT seen: the controller ends after the command under way
    // The position is confirmed (homed, or known from the last run), not
    // assumed; why not, in words, when it is not.
    bool confirmed = true;
    char unconfirmedWhy[DoingBytes] = "";
    // What keeps command files from reaching the controller's directory (its
    // path names another one now), in words; "" when nothing does.
    char directoryProblem[DoingBytes] = "";
    // The machine's position is this run's own (start-up has ended): from
    // then on it is saved at every moment (saved_state.h).
    bool saving = false;
    bool savingFails = false;    // the last save failed (reported once)
    bool takenSaved = false;     // the newest command's taking was saved
    char writtenState[16] = "";  // the state the file shows
    bool commandRan = false;     // the newest command's commands have all returned
    unsigned long long serial = 0;
    char doing[DoingBytes] = "";
    bool hasTarget = false;
    Pose target{};
    long long commandsDone = 0;
    int replayRecord = 0;  // 0: no replay under way
    int replayRecords = 0;
    HistoryEntry history[StatusHistory];
    int historyCount = 0;  // entries in use
    int newest = -1;       // index of the newest entry
    LatePasses late{};     // every late pass since start-up
    long long lateMoves = 0;
    LatePasses lastMove{};  // those of the last move
    StopReport stop{};      // meaningful once state is Stopped
    bool failing = false;   // the last write failed (reported once)
};
Status status;

// The status and its file are shared by the main thread, which publishes at
// the moments status.h lists, and the writer thread, which publishes a
// running move's progress and a SIGINT's "stopping" as they happen. The main
// thread takes the lock only between moves, never in the timed phase.
std::mutex guard;

// SIGINT, noted from its handler (async-signal-safe: a lock-free store and a
// write to the pipe that wakes the writer thread).
std::atomic<int> stopNoticed{0};
static_assert(std::atomic<int>::is_always_lock_free, "set in a signal handler");
int noticePipe[2] = {-1, -1};

void wakeWriter() {
    if (noticePipe[1] < 0) return;
    const char byte = 1;
    // A full pipe is still readable, which is all the writer needs.
    if (write(noticePipe[1], &byte, 1) < 0) {
    }
}

// A JSON text under construction; overflow makes the whole text invalid.
struct Text : TextBuffer<StatusBufferBytes> {
    // A JSON string of bytes (EscapeStyle::Json): quote, backslash and
    // control bytes escaped, bytes from 0x7f up as \u007f..\u00ff (the bytes
    // read as Latin-1, so any line gives valid UTF-8).
    void addString(const char* bytes, std::size_t length) {
        add("\"");
        for (std::size_t i = 0; i < length; ++i) {
            add("%s", escapeByte(static_cast<unsigned char>(bytes[i]), EscapeStyle::Json).text);
        }
        add("\"");
    }
    void addString(const char* text) { addString(text, std::strlen(text)); }
};
Text text;

const char* stateName(RunState s) {
    switch (s) {
        case RunState::Starting:
            return "starting";
        case RunState::Idle:
            return "idle";
        case RunState::Moving:
            return "moving";
        case RunState::Replaying:
            return "replaying";
        case RunState::Stopped:
            return "stopped";
    }
    return "stopped";
}

// A hold shows as "held" while a command is under way; a SIGINT seen as
// "stopping" until the controller has stopped.
const char* shownState() {
    const bool busy = status.state == RunState::Moving || status.state == RunState::Replaying;
    // A SIGINT while held ends the held command at once: it is stopping.
    if (busy && hw::holdRequested() && !hw::stopWhileHeld()) return "held";
    if (status.stopping && status.state != RunState::Stopped) return "stopping";
    return stateName(status.state);
}

const char* resultName(CommandResult r) {
    switch (r) {
        case CommandResult::Running:
            return "running";
        case CommandResult::Done:
            return "done";
        case CommandResult::Stopped:
            return "stopped";
        case CommandResult::NotStarted:
            break;
        case CommandResult::Interrupted:
            return "interrupted";
        case CommandResult::Aborted:
            return "aborted";
    }
    return "not started";
}

// Tenths of a step, with no "-0.0" for a value that rounds to zero.
double tenths(double v) {
    const double r = std::round(v * 10.0) / 10.0;
    return r == 0.0 ? 0.0 : r;
}

// A number as JSON: format for a finite value, null for one that is not
// (NaN, an infinity: printf would write "nan" or "inf", which no JSON reader
// takes). Every double of the status goes through here.
void addNumber(const char* format, double v) {
    if (std::isfinite(v)) {
        text.add(format, v);
    } else {
        text.add("null");
    }
}

// n doubles as a JSON array, each through addNumber.
void addNumbers(const char* format, const double* v, int n) {
    text.add("[");
    for (int i = 0; i < n; ++i) {
        if (i > 0) text.add(", ");
        addNumber(format, v[i]);
    }
    text.add("]");
}

void addTime(const FileTime& t) {
    text.add("[%lld, %lld]", static_cast<long long>(t.s), static_cast<long long>(t.ns));
}

void addEntry(const HistoryEntry& e) {
    text.add("{\"line\": ");
    text.addString(e.line, e.lineBytes < StatusLineBytes ? e.lineBytes : StatusLineBytes);
    text.add(", \"line_bytes\": %zu, \"device\": %llu, \"inode\": %llu, \"birth\": ", e.lineBytes,
             static_cast<unsigned long long>(e.file.device),
             static_cast<unsigned long long>(e.file.inode));
    if (e.file.hasBirth) {
        addTime(e.file.birth);
    } else {
        text.add("null");
    }
    text.add(", \"generation\": ");
    if (e.file.hasGeneration) {
        text.add("%lu", static_cast<unsigned long>(e.file.generation));
    } else {
        text.add("null");
    }
    text.add(", \"modified\": ");
    addTime(e.file.modified);
    text.add(", \"result\": \"%s\"}", resultName(e.result));
}

// The rig file the controller runs with: what identifies it on disk and
// the hash of the bytes it read; null for the default rig (no file).
void addRigFile() {
    const RigFileResult& f = rigInEffectFile();
    if (f.status != RigFileStatus::Loaded) {
        text.add("  \"rig_file\": null,\n");
        return;
    }
    text.add("  \"rig_file\": {\"name\": ");
    text.addString(RigFileName);
    text.add(
        ", \"hash\": \"%016llx\", \"device\": %llu, \"inode\": %llu, \"size\": %lld, "
        "\"modified_ns\": %lld},\n",
        static_cast<unsigned long long>(f.hash), static_cast<unsigned long long>(f.device),
        static_cast<unsigned long long>(f.inode), static_cast<long long>(f.size),
        static_cast<long long>(f.modified_ns));
}

// What the status shows under way: once stopped, the activity the stop cut
// short, or nothing when it cut nothing short.
const char* shownDoing() {
    return status.state == RunState::Stopped && !status.stop.cutShort ? "" : status.doing;
}

void format() {
    text.used = 0;
    text.overflow = false;
    const Machine& now = status.machine;
    text.add("{\n  \"format\": %d,\n  \"pid\": %ld,\n  \"serial\": %llu,\n  \"state\": \"%s\",\n",
             StatusFormat, static_cast<long>(getpid()), status.serial, shownState());
    text.add("  \"doing\": ");
    text.addString(shownDoing());
    text.add(",\n  \"steps_per_mm\": ");
    addNumber("%.17g", rig().stepsPerMm);
    text.add(",\n");
    addRigFile();
    text.add("  \"commanded\": {\"x\": %ld, \"y\": %ld, \"z\": %ld},\n", long{now.commanded[0]},
             long{now.commanded[1]}, long{now.commanded[2]});
    if (status.hasTarget) {
        const Pose& t = status.target;
        text.add("  \"target\": {\"x\": %ld, \"y\": %ld, \"z\": %ld, \"servos\": [%d, %d, %d]},\n",
                 long{t.x}, long{t.y}, long{t.z}, t.servo[0], t.servo[1], t.servo[2]);
    } else {
        text.add("  \"target\": null,\n");
    }
    if (status.positionKnown) {
        const Point at = forwardKinematics(Anchors, now.cables);
        text.add("  \"cables\": ");
        addNumbers("%.0f", now.cables, 3);
        text.add(",\n  \"cable_position\": {\"x\": ");
        addNumber("%.1f", tenths(at.x));
        text.add(", \"y\": ");
        addNumber("%.1f", tenths(at.y));
        text.add(", \"z\": ");
        addNumber("%.1f", tenths(at.z));
        text.add("},\n");
    } else {
        text.add("  \"cables\": null,\n  \"cable_position\": null,\n");
    }
    text.add("  \"tilt\": ");
    addNumbers("%.0f", now.tilt, 2);
    text.add(",\n");
    text.add("  \"servos\": [%d, %d, %d],\n", now.servos[0], now.servos[1], now.servos[2]);
    text.add("  \"position\": {\"confirmed\": %s, \"why\": ", status.confirmed ? "true" : "false");
    if (status.confirmed) {
        text.add("null},\n");
    } else {
        text.addString(status.unconfirmedWhy);
        text.add("},\n");
    }
    text.add("  \"directory_problem\": ");
    if (status.directoryProblem[0] == '\0') {
        text.add("null,\n");
    } else {
        text.addString(status.directoryProblem);
        text.add(",\n");
    }
    text.add("  \"commands_done\": %lld,\n", status.commandsDone);
    if (status.replayRecord > 0) {
        text.add("  \"replay\": {\"record\": %d, \"records\": %d},\n", status.replayRecord,
                 status.replayRecords);
    } else {
        text.add("  \"replay\": null,\n");
    }
    const LatePasses& l = status.late;
    const LatePasses& m = status.lastMove;
    text.add(
        "  \"late_passes\": {\"moves\": %lld, \"passes\": %llu, \"delay_us\": %llu, "
        "\"longest_us\": %llu, \"last_move\": {\"passes\": %llu, \"delay_us\": %llu, "
        "\"longest_us\": %llu}},\n",
        status.lateMoves, static_cast<unsigned long long>(l.count),
        static_cast<unsigned long long>(l.total_us), static_cast<unsigned long long>(l.longest_us),
        static_cast<unsigned long long>(m.count), static_cast<unsigned long long>(m.total_us),
        static_cast<unsigned long long>(m.longest_us));
    text.add("  \"command_file_refused\": ");
    if (status.refusedName[0] != '\0') {
        text.addString(status.refusedName);
        text.add(",\n");
    } else {
        text.add("null,\n");
    }
    text.add("  \"commands\": [");
    for (int i = 0; i < status.historyCount; ++i) {
        const int at_ = (status.newest - i + StatusHistory) % StatusHistory;
        text.add(i == 0 ? "\n    " : ",\n    ");
        addEntry(status.history[at_]);
    }
    text.add(status.historyCount > 0 ? "\n  ],\n" : "],\n");
    if (status.state == RunState::Stopped) {
        const StopReport& s = status.stop;
        text.add("  \"stop\": {\"signal\": ");
        if (s.signal != 0) {
            text.add("%d", s.signal);
        } else {
            text.add("null");
        }
        text.add(", \"reason\": ");
        text.addString(s.reason);
        text.add(", \"cut_short\": ");
        if (s.cutShort) {
            text.addString(shownDoing());
        } else {
            text.add("null");
        }
        text.add(", \"exit_status\": %d}\n}\n", s.exitStatus);
    } else {
        text.add("  \"stop\": null\n}\n");
    }
}

// Writes the status under the temporary name and renames it into place.
// The temporary name is removed first and created exclusively, never
// through a link, so nothing planted under it is written to.
bool writeStatusFile() {
    if (unlink(StatusTempFileName) != 0 && errno != ENOENT) return false;
    const int fd = open(StatusTempFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        StatusFileMode);
    if (fd < 0) return false;
    bool ok = fchmod(fd, StatusFileMode) == 0 && writeAll(fd, text.data, text.used);
    int error = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(StatusTempFileName, StatusFileName) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(StatusTempFileName);
        errno = error;
    }
    return ok;
}

// Said once, by whichever thread sees the SIGINT first; on standard error
// only when a command is under way (an idle controller stops at once).
void sayStopping() {
    if (stopNoticed.load() == 0 || status.stopping || status.state == RunState::Stopped) return;
    status.stopping = true;
    if (status.state != RunState::Moving && status.state != RunState::Replaying) return;
    if (status.commandRan) return;  // only its file is left to delete
    // Held: the command ends where it is held, and the command file service
    // says what it cut short.
    if (hw::stopWhileHeld()) return;
    std::fprintf(stderr,
                 "cablerig: SIGINT: stopping after the command under way (a replay runs to its "
                 "end); no new command is taken; SIGTERM stops at once\n");
}

// Under guard.
void writeOut() {
    sayStopping();
    std::snprintf(status.writtenState, sizeof status.writtenState, "%s", shownState());
    ++status.serial;
    format();
    bool ok = !text.overflow;
    if (ok) ok = writeStatusFile();
    if (ok) {
        status.failing = false;
        return;
    }
    // Once per run of failures: the controller goes on without its status.
    if (!status.failing) {
        std::fprintf(stderr, "cannot write %s: %s (the controller goes on without it)\n",
                     StatusFileName, text.overflow ? "status too long" : std::strerror(errno));
    }
    status.failing = true;
}

// The state file from the status (under guard): the machine as the last
// publishing moment took it, and the command under way.
void save() {
    if (!status.saving) return;
    static SavedState saved;  // its line: kept off the stack
    saved = SavedState{};
    const Machine& m = status.machine;
    saved.pid = static_cast<long>(getpid());
    for (int i = 0; i < 3; ++i) {
        saved.cables[i] = m.cables[i];
        saved.servos[i] = m.servos[i];
        saved.commanded[i] = m.commanded[i];
    }
    for (int i = 0; i < 2; ++i) {
        saved.tilt[i] = m.tilt[i];
        saved.phases[i] = m.phases[i];
    }
    saved.confirmed = status.confirmed;
    saved.moving = status.live;
    const HistoryEntry* e = status.historyCount > 0 ? &status.history[status.newest] : nullptr;
    // A command just taken: the one durable write, pessimistic (it may move).
    const bool taken = e != nullptr && e->result == CommandResult::Running && !status.takenSaved;
    if (taken) {
        saved.moving = true;
        status.takenSaved = true;
    }
    if (e != nullptr && e->result == CommandResult::Running) {
        saved.underWay = true;
        saved.file = e->file;
        saved.lineBytes = e->lineBytes;
        const std::size_t kept =
            e->lineBytes < sizeof saved.line ? e->lineBytes : sizeof saved.line;
        std::memcpy(saved.line, e->line, kept);
        saved.replayRecord = status.replayRecord;
        saved.replayRecords = status.replayRecords;
    }
    if (writeSavedState(saved, taken)) {
        status.savingFails = false;
        return;
    }
    if (!status.savingFails) {
        std::fprintf(stderr,
                     "cannot write %s: %s (the controller goes on; the next start will not know "
                     "where this run left the effector)\n",
                     StateFileName, std::strerror(errno));
    }
    status.savingFails = true;
}

// The main thread's publishing moments, under guard: the machine as it
// stands now, in the status and in the state file.
void publish() {
    status.machine = machineNow();
    save();
    writeOut();
}

// A move or jog begins: the writer thread follows its steps from the live
// positions, starting from where the axes stand now.
void goLive() {
    noteAllLivePositions();
    status.live = true;
    wakeWriter();
}

// The writer thread: wakes on a SIGINT, and while a move or jog runs every
// LiveStatusPeriod_ms, and rewrites the status when the state or the axis
// positions changed. It formats from status alone, never from the machine
// state the stepping thread changes.
void writerLoop() {
    std::uint32_t shownSteps = 0;
    bool shown = false;
    for (;;) {
        bool live = false;
        {
            const std::lock_guard<std::mutex> hold(guard);
            // While a command runs: a hold shows within a period too.
            live = status.live || status.state == RunState::Moving ||
                   status.state == RunState::Replaying;
        }
        hw::waitReadable(noticePipe[0], live ? LiveStatusPeriod_ms : -1);
        char drain[64];
        while (read(noticePipe[0], drain, sizeof drain) > 0) {
        }
        const std::lock_guard<std::mutex> hold(guard);
        if (status.state == RunState::Stopped) continue;  // the last word is said
        bool changed = (stopNoticed.load() != 0 && !status.stopping) ||
                       std::strcmp(shownState(), status.writtenState) != 0;
        LivePositions p{};
        if (status.live && readLivePositions(p) && (!shown || p.steps != shownSteps)) {
            shown = true;
            shownSteps = p.steps;
            Machine& m = status.machine;
            for (int a = 0; a < AxisCount; ++a) {
                const AxisRow& row = Axes[a];
                if (row.kind == AxisKind::Winch) m.cables[row.index] = p.position[a];
                if (row.kind == AxisKind::Servo)
                    m.servos[row.index] = static_cast<int>(p.position[a]);
            }
            m.tilt[0] = p.position[TiltP1];
            m.tilt[1] = p.position[TiltP2];
            changed = true;
        }
        if (changed) writeOut();
    }
}

void startWriter() {
    if (noticePipe[0] >= 0) return;
    if (pipe2(noticePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Without it the main thread's moments still publish, "stopping"
        // included; only the live progress is missing.
        noticePipe[0] = noticePipe[1] = -1;
        return;
    }
    // The thread takes no signal: every one goes to the main thread, as in a
    // process of one thread, so a stop signal and a SIGINT sent together are
    // seen in the order they came (the new thread inherits this mask).
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    try {
        std::thread(writerLoop).detach();
    } catch (...) {
        std::fprintf(stderr,
                     "cablerig: no status writer thread: the status shows no live position\n");
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A new newest entry of the command history (under guard).
HistoryEntry& addEntry(const FileIdentity& file, const char* line, std::size_t lineBytes) {
    status.newest = (status.newest + 1) % StatusHistory;
    if (status.historyCount < StatusHistory) ++status.historyCount;
    HistoryEntry& e = status.history[status.newest];
    e.file = file;
    // The whole line, NUL bytes included: what the writer wrote, not only the
    // text before a NUL that the parser reads.
    e.lineBytes = lineBytes;
    const std::size_t kept = lineBytes < StatusLineBytes ? lineBytes : StatusLineBytes;
    std::memcpy(e.line, line, kept);
    e.line[kept] = '\0';
    return e;
}

// Under guard.
void setDoing(const char* format, va_list args) {
    std::vsnprintf(status.doing, sizeof status.doing, format, args);
}

void doing(const char* format, ...) __attribute__((format(printf, 1, 2)));
void doing(const char* format, ...) {
    va_list args;
    va_start(args, format);
    setDoing(format, args);
    va_end(args);
}

HistoryEntry* newestEntry() {
    return status.historyCount > 0 ? &status.history[status.newest] : nullptr;
}

}  // namespace

void statusStarting() {
    startWriter();
    const std::lock_guard<std::mutex> hold(guard);
    status.state = RunState::Starting;
    doing("the start-up");
    publish();
}

void statusIdle() {
    const std::lock_guard<std::mutex> hold(guard);
    status.saving = true;
    status.state = RunState::Idle;
    status.hasTarget = false;
    status.doing[0] = '\0';
    publish();
}

void statusTaken(const FileIdentity& file, const char* line, std::size_t lineBytes) {
    const std::lock_guard<std::mutex> hold(guard);
    HistoryEntry& e = addEntry(file, line, lineBytes);
    e.result = CommandResult::Running;
    status.takenSaved = false;
    status.commandRan = false;
    status.state = RunState::Moving;
    doing("the command '%.*s'", static_cast<int>(StatusLineBytes), line);
    publish();
}

void statusCommandEnded(CommandResult result) {
    const std::lock_guard<std::mutex> hold(guard);
    status.live = false;
    if (HistoryEntry* e = newestEntry()) e->result = result;
    if (result == CommandResult::Stopped) {
        // Where it was cut short stays in view until the stop is published.
        publish();
        return;
    }
    if (result == CommandResult::Done) ++status.commandsDone;
    status.state = RunState::Idle;
    status.hasTarget = false;
    status.replayRecord = 0;
    status.doing[0] = '\0';
    publish();
}

void statusMoveStarted(const Pose& target) {
    const std::lock_guard<std::mutex> hold(guard);
    if (status.state != RunState::Replaying) status.state = RunState::Moving;
    status.hasTarget = true;
    status.target = target;
    goLive();
    publish();
}

void statusLatePasses(const LatePasses& move) {
    const std::lock_guard<std::mutex> hold(guard);
    status.lastMove = move;
    if (move.count == 0) return;
    ++status.lateMoves;
    status.late.count += move.count;
    status.late.total_us += move.total_us;
    if (move.longest_us > status.late.longest_us) status.late.longest_us = move.longest_us;
}

void statusMoveEnded() {
    const std::lock_guard<std::mutex> hold(guard);
    status.hasTarget = false;
    status.live = false;
    publish();
}

void statusJogStarted() {
    const std::lock_guard<std::mutex> hold(guard);
    goLive();
    publish();
}

void statusJogEnded() {
    const std::lock_guard<std::mutex> hold(guard);
    status.live = false;
    publish();
}

void statusInterrupted(const FileIdentity& file, const char* line, std::size_t lineBytes) {
    const std::lock_guard<std::mutex> hold(guard);
    HistoryEntry& e = addEntry(file, line, lineBytes);
    e.result = CommandResult::Interrupted;
}

void statusPositionUnconfirmed(const char* why) {
    const std::lock_guard<std::mutex> hold(guard);
    status.confirmed = false;
    std::snprintf(status.unconfirmedWhy, sizeof status.unconfirmedWhy, "%s", why);
}

void statusDirectoryProblem(const char* problem) {
    const std::lock_guard<std::mutex> hold(guard);
    std::snprintf(status.directoryProblem, sizeof status.directoryProblem, "%s", problem);
    publish();
}

void statusPositionConfirmed() {
    const std::lock_guard<std::mutex> hold(guard);
    status.confirmed = true;
    status.unconfirmedWhy[0] = '\0';
}

void statusPositionKnown() {
    const std::lock_guard<std::mutex> hold(guard);
    status.positionKnown = true;
    publish();
}

void statusCommandFileRefused(const char* why) {
    const std::lock_guard<std::mutex> hold(guard);
    const char* shown = why != nullptr ? why : "";
    if (std::strcmp(shown, status.refusedName) == 0) return;
    std::snprintf(status.refusedName, sizeof status.refusedName, "%s", shown);
    publish();
}

bool statusPositionIsConfirmed() {
    const std::lock_guard<std::mutex> hold(guard);
    return status.confirmed;
}

void statusCommandRan() {
    const std::lock_guard<std::mutex> hold(guard);
    status.commandRan = true;
}

void statusNoticeStop() {
    stopNoticed.store(1);
    wakeWriter();
}

void statusReplayRecord(int k, int n) {
    const std::lock_guard<std::mutex> hold(guard);
    status.state = RunState::Replaying;
    status.replayRecord = k;
    status.replayRecords = n;
    publish();
}

void statusReplayEnded() {
    const std::lock_guard<std::mutex> hold(guard);
    status.replayRecord = 0;
    status.state = RunState::Moving;
    publish();
}

void statusDoing(const char* format, ...) {
    const std::lock_guard<std::mutex> hold(guard);
    va_list args;
    va_start(args, format);
    setDoing(format, args);
    va_end(args);
}

const char* statusDoingText() {
    return status.doing;
}

void statusStopped(const StopReport& report) {
    const std::lock_guard<std::mutex> hold(guard);
    status.live = false;
    status.state = RunState::Stopped;
    status.stop = report;
    publish();
}
