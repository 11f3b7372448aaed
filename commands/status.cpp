#include "commands/status.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "motion/stretch.h"
#include "motion/tension.h"

namespace {

// Room for the whole status with every history line at its longest and every
// byte escaped (6 bytes each): 16 * (128 * 6 + 400) + 2000 is under 20 KB.
// Readers refuse a file larger than this.
constexpr std::size_t StatusBufferBytes = StatusFileMax_bytes;
constexpr std::size_t DoingBytes = 256;
// A homing's identity: a boot id (36), a process id and a clock reading in
// us (at most 20 digits each), two slashes, the NUL.
constexpr std::size_t HomingIdBytes = BootIdBytes + 2 * 21 + 2;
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
    double cables[CableCount];
    double tilt[2];
    int servos[3];
    std::int32_t commanded[3];
    std::int32_t phases[2];
};

Machine machineNow() {
    Machine m{{},
              {AngleP1, AngleP2},
              {Servo3, Servo4, Servo5},
              {currentX, currentY, currentZ},
              {MotorP1Step, MotorP2Step}};
    std::copy(cableLengths, cableLengths + CableCount, m.cables);
    return m;
}

struct Status {
    RunState state = RunState::Starting;
    Machine machine{};  // as the status shows it: live positions during a move
    // As the main thread's last publishing moment took it: what the state
    // file saves (during a move, where it began).
    Machine published{};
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
    // The homings of this run (status.h, statusHomed): 0 until start-up has
    // the cable lengths; and the last one's identity, "<boot id>/<process
    // id>/<host monotonic clock, us>", which no other homing of any run or
    // boot shares.
    int homings = 0;
    char homingId[HomingIdBytes] = "";
    // What keeps command files from reaching the controller's directory (its
    // path names another one now), in words; "" when nothing does.
    char directoryProblem[DoingBytes] = "";
    // The machine's position is this run's own (home or resumed, before the
    // self-test): from then on it is saved at every moment (saved_state.h).
    bool saving = false;
    bool selfTesting = false;  // the start-up self-test steps the tilt motors
    // A command was taken and has not begun a move or jog yet: it may step
    // at once, so its record says moving.
    bool takenMoving = false;
    bool ended = false;          // the controller has stopped: its last word
    char writtenState[16] = "";  // the state the file shows
    // Why the command file that waits is not taken, or "" (status.h).
    char notTaken[DoingBytes] = "";
    // Moments the main thread left to the writer thread: the status to be
    // rewritten, and the state file once the machine has stood still for
    // StandStillSave_us (hostClock_us of then).
    bool statusDue = false;
    bool stateDue = false;
    std::uint64_t stateDueAt_us = 0;
    unsigned long long stateVersion = 0;  // counts the state file's versions taken
    bool commandRan = false;              // the newest command's commands have all returned
    unsigned long long serial = 0;
    char doing[DoingBytes] = "";
    bool hasTarget = false;
    Pose target{};
    long long commandsDone = 0;
    int replayRecord = 0;  // 0: no replay under way
    int replayRecords = 0;
    // The motion queue: its request under way (0: none), that request's
    // source line, and the requests queued after it.
    std::uint64_t queueRequest = 0;
    std::uint64_t queueLine = 0;
    std::size_t queueWaiting = 0;
    double queueAhead_mm[QueueAheadShown][3] = {};
    std::size_t queueAheadCount = 0;
    HistoryEntry history[StatusHistory];
    int historyCount = 0;  // entries in use
    int newest = -1;       // index of the newest entry
    LatePasses late{};     // every late pass since start-up
    long long lateMoves = 0;
    LatePasses lastMove{};  // those of the last move
    StopReport stop{};      // meaningful once state is Stopped
};
Status status;

// The status and its file are shared by the main thread, which publishes at
// the moments status.h lists, and the writer thread, which publishes a
// running move's progress and a SIGINT's "stopping" as they happen, and the
// moments the main thread leaves to it. The main thread takes the lock only
// between moves, never in the timed phase. guard holds the status itself;
// each file has a lock of its own for its write, taken after guard or with
// guard let go, never the other way round, so that the writer thread writes
// with guard let go and the main thread never waits for a write of it but
// one of the same file already under way.
std::mutex guard;
std::mutex statusFileGuard;
std::mutex stateFileGuard;

// What was last written to the status file (under statusFileGuard).
struct StatusFile {
    unsigned long long serial = 0;  // of the newest version tried
    bool failing = false;           // the last write failed (reported once)
};
StatusFile statusFile;

// What the state file holds (under stateFileGuard).
struct StateFile {
    char text[SavedStateMax_bytes];
    std::size_t length = 0;
    unsigned long long version = 0;  // of the newest version written or left out
    bool moving = true;              // it says the machine steps (or says nothing yet)
    bool flushedOnce = false;        // a flushed version of this run is on the disk
    bool flushDue = false;           // a plain write since the last flush
    // The file this run's flushed version made, open for the plain writes,
    // which go over it in place; -1 before it, or when it cannot be opened.
    int fd = -1;
    bool failing = false;  // the last write failed (reported once)
    int error = 0;         // its errno
};
StateFile stateFile;

// One version of the state file, taken under guard and written after.
struct StateVersion {
    char text[SavedStateMax_bytes];
    std::size_t length = 0;
    unsigned long long version = 0;
    bool moving = false;
    bool overflow = false;
};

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
// The main thread's and the writer thread's: each formats its version under
// guard and writes it without.
Text mainText;
Text writerText;
StateVersion mainState;
StateVersion writerState;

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
void addNumber(Text& text, const char* format, double v) {
    if (std::isfinite(v)) {
        text.add(format, v);
    } else {
        text.add("null");
    }
}

// n doubles as a JSON array, each through addNumber.
void addNumbers(Text& text, const char* format, const double* v, int n) {
    text.add("[");
    for (int i = 0; i < n; ++i) {
        if (i > 0) text.add(", ");
        addNumber(text, format, v[i]);
    }
    text.add("]");
}

void addTime(Text& text, const FileTime& t) {
    text.add("[%lld, %lld]", static_cast<long long>(t.s), static_cast<long long>(t.ns));
}

void addHistoryEntry(Text& text, const HistoryEntry& e) {
    text.add("{\"line\": ");
    text.addString(e.line, e.lineBytes < StatusLineBytes ? e.lineBytes : StatusLineBytes);
    text.add(", \"line_bytes\": %zu, \"device\": %llu, \"inode\": %llu, \"birth\": ", e.lineBytes,
             static_cast<unsigned long long>(e.file.device),
             static_cast<unsigned long long>(e.file.inode));
    if (e.file.hasBirth) {
        addTime(text, e.file.birth);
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
    addTime(text, e.file.modified);
    text.add(", \"result\": \"%s\"}", resultName(e.result));
}

// The rig file the controller runs with: what identifies it on disk and
// the hash of the bytes it read; null for the default rig (no file).
void addRigFile(Text& text) {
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

// The rig the controller runs with, by its settings' hash (rigSettingsHash:
// the default rig has one too), and the file it came from.
void addRig(Text& text) {
    text.add("  \"rig\": {\"hash\": \"%016llx\", \"file\": ",
             static_cast<unsigned long long>(rigInEffectHash()));
    if (rigInEffectFile().status == RigFileStatus::Loaded) {
        text.addString(RigFileName);
    } else {
        text.add("null");
    }
    text.add("},\n");
}

// Each cable's static tension (N) where the cable lengths put the effector:
// live during a move, as the lengths are. With the effector and its payload;
// null without a weight stated, or where no tension holds the load.
void addTensions(Text& text, const Point& at) {
    const double load_N = rigLoad_N();
    const CableTensions t = load_N > 0.0 ? cableTensions(Anchors, at, load_N) : CableTensions{};
    if (!t.held) {
        text.add("  \"tensions_n\": null,\n");
        return;
    }
    text.add("  \"tensions_n\": ");
    addNumbers(text, "%.2f", t.tension_N, static_cast<int>(CableCount));
    text.add(",\n");
}

// What the status shows under way: once stopped, the activity the stop cut
// short, or nothing when it cut nothing short.
const char* shownDoing() {
    return status.state == RunState::Stopped && !status.stop.cutShort ? "" : status.doing;
}

void format(Text& text) {
    text.used = 0;
    text.overflow = false;
    const Machine& now = status.machine;
    text.add("{\n  \"format\": %d,\n  \"pid\": %ld,\n  \"serial\": %llu,\n  \"state\": \"%s\",\n",
             StatusFormat, static_cast<long>(getpid()), status.serial, shownState());
    text.add("  \"doing\": ");
    text.addString(shownDoing());
    text.add(",\n  \"not_taken\": ");
    if (status.notTaken[0] != '\0') {
        text.addString(status.notTaken);
    } else {
        text.add("null");
    }
    text.add(",\n  \"steps_per_mm\": ");
    addNumber(text, "%.17g", rig().stepsPerMm);
    text.add(",\n");
    addRigFile(text);
    addRig(text);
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
        const Point at = effectorAtCableLengths(Anchors, now.cables);
        text.add("  \"cables\": ");
        addNumbers(text, "%.0f", now.cables, static_cast<int>(CableCount));
        text.add(",\n  \"cable_position\": {\"x\": ");
        addNumber(text, "%.1f", tenths(at.x));
        text.add(", \"y\": ");
        addNumber(text, "%.1f", tenths(at.y));
        text.add(", \"z\": ");
        addNumber(text, "%.1f", tenths(at.z));
        text.add("},\n");
        addTensions(text, at);
    } else {
        text.add("  \"cables\": null,\n  \"cable_position\": null,\n  \"tensions_n\": null,\n");
    }
    text.add("  \"tilt\": ");
    addNumbers(text, "%.0f", now.tilt, 2);
    text.add(",\n");
    text.add("  \"servos\": [%d, %d, %d],\n", now.servos[0], now.servos[1], now.servos[2]);
    text.add("  \"position\": {\"confirmed\": %s, \"why\": ", status.confirmed ? "true" : "false");
    if (status.confirmed) {
        text.add("null},\n");
    } else {
        text.addString(status.unconfirmedWhy);
        text.add("},\n");
    }
    if (status.homings > 0) {
        text.add("  \"homing\": {\"number\": %d, \"id\": ", status.homings);
        text.addString(status.homingId);
        text.add("},\n");
    } else {
        text.add("  \"homing\": null,\n");
    }
    text.add("  \"directory_problem\": ");
    if (status.directoryProblem[0] == '\0') {
        text.add("null,\n");
    } else {
        text.addString(status.directoryProblem);
        text.add(",\n");
    }
    text.add("  \"commands_done\": %lld,\n", status.commandsDone);
    if (status.queueRequest > 0) {
        text.add(
            "  \"queue\": {\"request\": %llu, \"line\": %llu, \"waiting\": %zu, "
            "\"ahead_mm\": [",
            static_cast<unsigned long long>(status.queueRequest),
            static_cast<unsigned long long>(status.queueLine), status.queueWaiting);
        for (std::size_t i = 0; i < status.queueAheadCount; ++i) {
            const double* p = status.queueAhead_mm[i];
            text.add("%s[%.3f, %.3f, %.3f]", i == 0 ? "" : ", ", p[0], p[1], p[2]);
        }
        text.add("]},\n");
    }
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
        addHistoryEntry(text, status.history[at_]);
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
bool writeStatusFile(const Text& text) {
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

// The status's next version into text, under guard. Its serial.
unsigned long long formatStatus(Text& text) {
    sayStopping();
    std::snprintf(status.writtenState, sizeof status.writtenState, "%s", shownState());
    status.statusDue = false;
    ++status.serial;
    format(text);
    return status.serial;
}

// Writes a version formatted by formatStatus, unless a later one has been
// written (or tried) meanwhile: the file never goes back to an older one.
// Not under guard. false, with errno, when it could not be written.
bool writeStatusVersion(const Text& text, unsigned long long serial) {
    const std::lock_guard<std::mutex> hold(statusFileGuard);
    if (serial <= statusFile.serial) return true;
    statusFile.serial = serial;
    const bool ok = !text.overflow && writeStatusFile(text);
    if (ok) {
        statusFile.failing = false;
        return true;
    }
    const int error = text.overflow ? ENAMETOOLONG : errno;
    // Once per run of failures. Without its status no command is taken (a
    // sender could not tell that it was); what runs goes on.
    if (!statusFile.failing) {
        std::fprintf(stderr,
                     "cannot write %s: %s (what runs goes on; no command is taken until it can "
                     "be written)\n",
                     StatusFileName, text.overflow ? "status too long" : std::strerror(error));
    }
    statusFile.failing = true;
    errno = error;
    return false;
}

// Under guard: the status written now, by the calling thread.
bool writeOut() {
    const unsigned long long serial = formatStatus(mainText);
    return writeStatusVersion(mainText, serial);
}

// The state file's next version from the status, under guard: the machine
// as the last publishing moment took it, and the command under way.
void takeState(StateVersion& out) {
    static SavedState saved;  // its line: kept off the stack
    saved = SavedState{};
    const Machine& m = status.published;
    saved.format = 2;
    saved.pid = static_cast<long>(getpid());
    std::snprintf(saved.boot, sizeof saved.boot, "%s", currentBootId());
    saved.hasRig = true;
    saved.rig = rigInEffectHash();
    saved.ended = status.ended;
    std::copy(m.cables, m.cables + CableCount, saved.cables);
    for (int i = 0; i < 3; ++i) {
        saved.servos[i] = m.servos[i];
        saved.commanded[i] = m.commanded[i];
    }
    for (int i = 0; i < 2; ++i) {
        saved.tilt[i] = m.tilt[i];
        saved.phases[i] = m.phases[i];
    }
    saved.confirmed = status.confirmed;
    saved.moving = status.live || status.selfTesting || status.takenMoving;
    const HistoryEntry* e = status.historyCount > 0 ? &status.history[status.newest] : nullptr;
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
    saved.queueRequest = status.queueRequest;
    saved.queueLine = status.queueLine;
    out.length = formatSavedState(saved, out.text, sizeof out.text);
    out.overflow = out.length == 0;
    out.moving = saved.moving;
    out.version = ++status.stateVersion;
    status.stateDue = false;
}

// Writes a version taken by takeState, unless a later one has been written
// meanwhile, or it says what the file says already. Until one version of
// this run is on the disk, every write is flushed: after a power cut the
// file must show that this run began. Not under guard (the main thread may
// hold it). false, with errno, when it could not be written.
bool writeStateVersion(const StateVersion& v, StateFlush flush) {
    const std::lock_guard<std::mutex> hold(stateFileGuard);
    if (v.version <= stateFile.version) return true;
    stateFile.version = v.version;
    if (!stateFile.flushedOnce) flush = StateFlush::Flushed;
    // In place while the name still holds the file (one fstat): a file that
    // someone removed or replaced is written anew under the name.
    struct stat st {};
    if (stateFile.fd >= 0 && (fstat(stateFile.fd, &st) != 0 || st.st_nlink == 0)) {
        flush = StateFlush::Flushed;
    }
    if (flush == StateFlush::Plain && !stateFile.failing && v.length == stateFile.length &&
        std::memcmp(v.text, stateFile.text, v.length) == 0) {
        return true;
    }
    const bool inPlace = flush == StateFlush::Plain && stateFile.fd >= 0;
    const bool ok = !v.overflow && (inPlace ? writeSavedStateInPlace(stateFile.fd, v.text, v.length)
                                            : writeSavedStateText(v.text, v.length, flush));
    if (ok) {
        std::memcpy(stateFile.text, v.text, v.length);
        stateFile.length = v.length;
        stateFile.moving = v.moving;
        stateFile.failing = false;
        if (flush == StateFlush::Flushed) {
            stateFile.flushedOnce = true;
            // A new file under the name (the run's first, one that replaces
            // a file removed, the stop's), which the writes in place go to
            // from now on: under the same descriptor number, which the
            // writer thread may be flushing at this moment.
            const int fd = openSavedStateInPlace();
            if (stateFile.fd < 0) {
                stateFile.fd = fd;
            } else if (fd >= 0) {
                dup2(fd, stateFile.fd);
                close(fd);
            }
        } else {
            stateFile.flushDue = true;
        }
        return true;
    }
    const int error = v.overflow ? ENAMETOOLONG : errno;
    if (!stateFile.failing || stateFile.error != error) {
        std::fprintf(stderr,
                     "cannot write %s: %s (no command is taken until it can be written; what "
                     "runs goes on, and the next start knows the position it last held)\n",
                     StateFileName, std::strerror(error));
    }
    stateFile.failing = true;
    stateFile.error = error;
    errno = error;
    return false;
}

// Under guard: the state file written now, by the calling thread. true when
// the file is not kept (the simulator's benchmark setting) or not yet this
// run's (start-up).
bool saveNow(StateFlush flush = StateFlush::Plain) {
    if (!status.saving || !hw::keepsStateFile()) return true;
    takeState(mainState);
    return writeStateVersion(mainState, flush);
}

// Under guard: the main thread's publishing moments that a reader or the
// next start needs before the main thread goes on: the machine as it stands
// now, in the state file and in the status.
bool publish(StateFlush flush = StateFlush::Plain) {
    status.machine = status.published = machineNow();
    const bool saved = saveNow(flush);
    const bool written = writeOut();
    return saved && written;
}

// Under guard: a moment that only readers need (the status) and the next
// start after a kill may use (the state file, once the machine has stood
// still a while): the writer thread writes both, so that the main thread
// goes on at once to the next step.
void publishLater() {
    status.machine = status.published = machineNow();
    status.statusDue = true;
    if (status.saving && hw::keepsStateFile()) {
        status.stateDue = true;
        status.stateDueAt_us = hw::hostClock_us() + StandStillSave_us;
    }
    wakeWriter();
}

// Under guard, before the first step of a move or jog: the state file must
// say that the machine steps, so that a kill during the steps leaves a file
// that says the position is past what it holds. Written now only when the
// file says otherwise (the machine stood still long enough for the writer
// thread to save that); otherwise left to the writer thread.
bool recordStepping() {
    publishLater();
    if (!status.saving || !hw::keepsStateFile()) return true;
    bool moving = false;
    {
        const std::lock_guard<std::mutex> hold(stateFileGuard);
        moving = stateFile.moving && !stateFile.failing;
    }
    return moving || saveNow();
}

// A move or jog begins: the writer thread follows its steps from the live
// positions, starting from where the axes stand now.
void goLive() {
    noteAllLivePositions();
    status.live = true;
    status.takenMoving = false;
}

// Flushes the plain writes of the state file to the disk (writer thread,
// with no lock held: a flush takes milliseconds on an SD card). The
// descriptor, once open, stays open to the end of the run.
void flushState() {
    int fd = -1;
    {
        const std::lock_guard<std::mutex> hold(stateFileGuard);
        if (!stateFile.flushDue) return;
        stateFile.flushDue = false;
        fd = stateFile.fd;
    }
    if (fd >= 0 && !flushSavedState(fd)) {
        static bool said = false;
        if (!said) {
            std::fprintf(stderr,
                         "cannot flush %s to the disk: %s (after a power cut the next start may "
                         "find an earlier version)\n",
                         StateFileName, std::strerror(errno));
        }
        said = true;
    }
}

bool flushDue() {
    const std::lock_guard<std::mutex> hold(stateFileGuard);
    return stateFile.flushDue;
}

// How long the writer thread may sleep (ms, -1: until woken), under guard.
int writerTimeout_ms(bool live) {
    if (status.statusDue) return 0;
    int timeout = live ? LiveStatusPeriod_ms : -1;
    if (status.stateDue) {
        const std::uint64_t now_us = hw::hostClock_us();
        const int due_ms = status.stateDueAt_us <= now_us
                               ? 0
                               : static_cast<int>((status.stateDueAt_us - now_us + 999) / 1000);
        if (timeout < 0 || due_ms < timeout) timeout = due_ms;
    }
    return timeout;
}

// The writer thread: wakes on a SIGINT, on a moment the main thread left to
// it, when a state version is due, and while a move or jog runs every
// LiveStatusPeriod_ms; rewrites the status when it is due or the state or
// the axis positions changed, the state file when it is due, and then
// flushes the state file's plain writes. It formats from status alone, never
// from the machine state the stepping thread changes, and writes with guard
// let go.
void writerLoop() {
    std::uint32_t shownSteps = 0;
    bool shown = false;
    for (;;) {
        int timeout_ms = -1;
        {
            const std::lock_guard<std::mutex> hold(guard);
            // While a command runs: a hold shows within a period too.
            const bool live = status.live || status.state == RunState::Moving ||
                              status.state == RunState::Replaying;
            timeout_ms = writerTimeout_ms(live);
        }
        if (timeout_ms != 0 && !flushDue()) hw::waitReadable(noticePipe[0], timeout_ms);
        char drain[64];
        while (read(noticePipe[0], drain, sizeof drain) > 0) {
        }
        unsigned long long serial = 0;
        bool stateTaken = false;
        {
            const std::lock_guard<std::mutex> hold(guard);
            if (status.state == RunState::Stopped) {
                // The last word is said; nothing is due any more.
                status.statusDue = false;
                status.stateDue = false;
                continue;
            }
            bool changed = status.statusDue || (stopNoticed.load() != 0 && !status.stopping) ||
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
            if (changed) serial = formatStatus(writerText);
            // From the machine of the main thread's last moment (takeState):
            // the live positions above are only the status's.
            if (status.stateDue && hw::hostClock_us() >= status.stateDueAt_us) {
                takeState(writerState);
                stateTaken = true;
            }
        }
        if (serial != 0) writeStatusVersion(writerText, serial);
        if (stateTaken) writeStateVersion(writerState, StateFlush::Plain);
        flushState();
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
    status.selfTesting = false;
    status.state = RunState::Idle;
    status.hasTarget = false;
    status.doing[0] = '\0';
    publish();
}

bool statusTaken(const FileIdentity& file, const char* line, std::size_t lineBytes, char* why,
                 std::size_t whyBytes) {
    const std::lock_guard<std::mutex> hold(guard);
    static Status before;  // 5 KB: kept off the stack
    before = status;
    HistoryEntry& e = addEntry(file, line, lineBytes);
    e.result = CommandResult::Running;
    status.takenMoving = true;
    status.commandRan = false;
    status.state = RunState::Moving;
    status.notTaken[0] = '\0';
    doing("the command '%.*s'", static_cast<int>(StatusLineBytes), line);
    status.machine = status.published = machineNow();
    // The state file first: once the status names the file as taken, its
    // writer counts on it to run, and a kill from then on must leave a file
    // that keeps it from running twice.
    const bool saved = saveNow();
    const int savedError = errno;
    if (saved && writeOut()) return true;
    const int error = saved ? errno : savedError;
    // Not taken after all: the status and the state file as they were (the
    // counters of the versions go on). A state file that cannot be put back
    // names the file as under way, so a start after a kill sets it aside.
    const unsigned long long serial = status.serial;
    const unsigned long long version = status.stateVersion;
    status = before;
    status.serial = serial;
    status.stateVersion = version;
    if (saved) saveNow();
    std::snprintf(why, whyBytes, "cannot write %s: %s", saved ? StatusFileName : StateFileName,
                  std::strerror(error));
    return false;
}

void statusNotTaken(const char* why) {
    const std::lock_guard<std::mutex> hold(guard);
    const char* text = why != nullptr ? why : "";
    if (std::strcmp(status.notTaken, text) == 0) return;
    std::snprintf(status.notTaken, sizeof status.notTaken, "%s", text);
    status.statusDue = true;
    wakeWriter();
}

void statusCommandEnded(CommandResult result) {
    const std::lock_guard<std::mutex> hold(guard);
    status.live = false;
    status.takenMoving = false;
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

namespace {

// Before the first step of a move or jog (not under guard): the live status
// begins, and the state file must say that the machine steps. While it
// cannot be written, the machine stands still and this waits, looking again
// every RecordRetry_ms: a kill during the steps would otherwise leave a file
// whose position the next start takes for exact. An abort or the immediate
// stop ends the wait (Stopped: no step was made).
Outcome startStepping() {
    bool said = false;
    for (;;) {
        int error = 0;
        {
            const std::lock_guard<std::mutex> hold(guard);
            goLive();
            if (recordStepping()) {
                if (said) {
                    std::fprintf(stderr, "cablerig: %s written again: %s goes on\n", StateFileName,
                                 status.doing);
                }
                return Outcome::Done;
            }
            error = errno;
            status.live = false;
        }
        if (!said) {
            std::fprintf(stderr,
                         "cablerig: %s waits, standing still: %s cannot be written (%s), and a "
                         "kill during its steps would leave a position that the next start takes "
                         "for exact; it goes on once the file can be written (an abort or SIGTERM "
                         "ends it)\n",
                         statusDoingText(), StateFileName, std::strerror(error));
            said = true;
        }
        hw::waitReadable(-1, RecordRetry_ms);
        if (hw::commandCutShort()) return Outcome::Stopped;
    }
}

}  // namespace

Outcome statusMoveStarted(const Pose& target) {
    {
        const std::lock_guard<std::mutex> hold(guard);
        if (status.state != RunState::Replaying) status.state = RunState::Moving;
        status.hasTarget = true;
        status.target = target;
    }
    return startStepping();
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
    publishLater();
}

Outcome statusJogStarted() {
    return startStepping();
}

void statusJogEnded() {
    const std::lock_guard<std::mutex> hold(guard);
    status.live = false;
    publishLater();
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

namespace {

// A new homing: the next number, and an identity of its own (the monotonic
// clock never repeats a reading within a boot). Under guard.
void beginHoming() {
    ++status.homings;
    std::snprintf(status.homingId, sizeof status.homingId, "%s/%ld/%llu", currentBootId(),
                  static_cast<long>(getpid()), static_cast<unsigned long long>(hw::hostClock_us()));
}

}  // namespace

void statusHomed() {
    const std::lock_guard<std::mutex> hold(guard);
    status.confirmed = true;
    status.unconfirmedWhy[0] = '\0';
    beginHoming();
}

void statusPositionKnown() {
    const std::lock_guard<std::mutex> hold(guard);
    beginHoming();
    status.positionKnown = true;
    status.saving = true;
    status.selfTesting = true;
    publish(StateFlush::Flushed);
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
    // What the commands left (a move's end, a jog's confirmation) is in the
    // status before the file is deleted, as a writer that reads the status
    // once its file is gone expects: written now when it is due, or when the
    // writer thread has taken a version it has not written yet.
    bool behind = status.statusDue;
    {
        const std::lock_guard<std::mutex> file(statusFileGuard);
        behind = behind || statusFile.serial < status.serial;
    }
    if (behind) writeOut();
}

void statusNoticeStop() {
    stopNoticed.store(1);
    wakeWriter();
}

void statusQueue(std::uint64_t request, std::uint64_t line, std::size_t waiting,
                 const double (*ahead_mm)[3], std::size_t aheadCount) {
    const std::lock_guard<std::mutex> hold(guard);
    const bool changed = request != status.queueRequest;
    status.queueRequest = request;
    status.queueLine = line;
    status.queueWaiting = waiting;
    status.queueAheadCount = aheadCount < QueueAheadShown ? aheadCount : QueueAheadShown;
    for (std::size_t i = 0; i < status.queueAheadCount; ++i) {
        for (int k = 0; k < 3; ++k) status.queueAhead_mm[i][k] = ahead_mm[i][k];
    }
    status.state = request > 0 ? RunState::Moving : RunState::Idle;
    publishLater();
    // A new request under way is in the state file before its first step
    // (one write in place of a page: microseconds, between two slices), so
    // a restart says which one did not finish.
    if (changed) static_cast<void>(saveNow());
}

void statusReplayRecord(int k, int n) {
    const std::lock_guard<std::mutex> hold(guard);
    status.state = RunState::Replaying;
    status.replayRecord = k;
    status.replayRecords = n;
    publishLater();
}

void statusReplayEnded() {
    const std::lock_guard<std::mutex> hold(guard);
    status.replayRecord = 0;
    status.state = RunState::Moving;
    publishLater();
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
    status.takenMoving = false;
    status.state = RunState::Stopped;
    status.stop = report;
    // The last word of the run, flushed: the next start, in this boot or
    // after a power cut, knows that this run ended in order.
    status.ended = true;
    status.statusDue = false;
    status.stateDue = false;
    publish(StateFlush::Flushed);
}
