// The sender's library: everything cablerig-send does short of parsing its
// command line, for it and for any other program that hands commands to a
// running controller (the browser pendant links it). docs/protocol.md is the
// normative description of the command file, the status file and of how a
// writer learns what became of its command.
//
//   checks      judgeCommand: would the controller read a command exactly as
//               typed? workspaceRefusals: would a relative move leave the
//               workspace?
//   status      readStatus, controllerRunning, describeStatus, statusJson
//   turns       takeSenderLock: one sender at a time, from its checks to
//               the end of its last command
//   send        sendCommand: write, place, wait to be taken, wait for the
//               end, and say truthfully which of these happened
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/identity.h"
#include "commands/parse.h"
#include "common/config.h"
#include "motion/workspace.h"

namespace sender {

// ---- Files of the working directory ---------------------------------------------

// Opens a file of the controller's working directory for reading as the
// controller opens its own (commands/files.h): a regular file only, never
// through a symbolic link, never blocking on a FIFO. Returns the descriptor
// and fills st, or -1 with why in words and errno kept (ENOENT: there is no
// such file).
int openForReading(const std::string& path, struct stat& st, std::string& why);

// The whole file open on fd, from its start, at most max bytes; false with
// errno set (EFBIG when it is larger).
bool readWholeFile(int fd, std::string& out, std::size_t max = SIZE_MAX);

// ---- The positions file ----------------------------------------------------------

// One record as REPLAY reads it, and where its dwell's token stands in the
// bytes read: [dwellBegin, dwellEnd), empty at the seventh separator when
// the field has no token (",;" reads 0).
struct StoredRecord {
    PositionRecord fields;
    std::size_t dwellBegin;
    std::size_t dwellEnd;
};

// The positions file's bytes in order, in as many pieces as they come, read
// as the controller's REPLAY reads them (the replay reader of
// commands/parse.h, byte by byte).
class PositionsScanner {
  public:
    PositionsScanner();
    // Feeds the next count bytes; onRecord gets each record they complete.
    void feed(const char* bytes, std::size_t count,
              const std::function<void(const StoredRecord&)>& onRecord);
    // Fields of a last record not yet complete (REPLAY does not run it).
    int incompleteFields() const { return reader_.fieldCount; }

  private:
    ReplayReader reader_;
    std::size_t offset_ = 0;      // bytes fed so far
    std::size_t tokenStart_ = 0;  // offset of the current token's first byte
};

// Feeds the file open on fd, from where it stands to its end, to scanner.
// false with errno set when a read fails.
bool scanPositionsFile(int fd, PositionsScanner& scanner,
                       const std::function<void(const StoredRecord&)>& onRecord);

// ---- Checks before anything is sent ------------------------------------------------

// A command as the user typed it, for messages: quoted, control bytes escaped
// so a carriage return does not garble the terminal ("'X,100\\r'").
std::string shown(const std::string& text);

// Why the controller would read text differently from what it says (a second
// keyword, a keyword not at the start, no number, text after it, a number
// beyond 32 bits, a carriage return or line feed, too long), or "" when it
// reads it exactly as typed.
std::string judgeCommand(const std::string& text);

// An effector position in steps.
struct Position {
    std::int32_t x, y, z;
};

// One refused command: its index in the list and why.
struct Refusal {
    std::size_t index;
    std::string why;
};

// Why the move from one position to another leaves the workspace, or "":
// "its target X=.. is outside the workspace: ..." when the target does,
// "its move from X=.. to X=.. leaves the workspace 40% of the way, at (..
// mm): ..." when, with a weight stated, a cable goes slack or overloads
// along the path of shape (motion/workspace.h, pathVerdict).
std::string pathRefusal(Position from, Position to, PathShape shape);

// The moves (INIT, X, Y, Z) of commands whose target, or with a weight
// stated whose path (that of the controller's moves, movePathShape), lies
// outside the workspace, following the list from `from` (INIT moves to the
// origin, the winch jogs declare it, STORE, DELETEALL and REPLAY act on
// lastRecord, the last complete record of the positions file, where a
// replay ends; the replay's own moves are not judged here). Commands are
// read as the controller reads them; judge them first.
std::vector<Refusal> workspaceRefusals(const std::vector<std::string>& commands, Position from,
                                       std::optional<Position> lastRecord);

// The moves (INIT, X, Y, Z, the servo commands) and REPLAYs of commands that
// would run while the controller's position is unconfirmed (status: nullptr
// when none was read): before the first winch jog of the list, which homes
// it. Jogs, STORE and DELETEALL pass.
std::vector<Refusal> unconfirmedRefusals(const std::vector<std::string>& commands,
                                         const struct Status* status, bool running);

// The last complete record of the positions file in directory, if any.
std::optional<Position> lastStoredPosition(const std::string& directory);

// ---- The status file --------------------------------------------------------------

// One command file the controller took, as the status lists it.
struct TakenFile {
    std::string line;  // its first line_bytes bytes at most 128 (Latin-1 bytes)
    std::size_t lineBytes;
    FileIdentity file;   // device, inode, birth, generation, modified (no size)
    std::string result;  // "running", "done", "stopped", "not started", "aborted", ...
};

struct Status {
    int format = 0;
    long pid = 0;
    unsigned long long serial = 0;
    std::string state;  // "starting", "idle", "moving", "replaying", "held", "stopping", "stopped"
    std::string doing;
    double stepsPerMm = 0;
    // The rig file the controller runs with: known when the status names
    // one or says null (none: the default rig); its hash as 16 hex digits.
    bool rigFileKnown = false;
    bool rigFilePresent = false;
    std::string rigFileHash;
    // The rig itself, by the hash of its settings (rigSettingsHash, 16 hex
    // digits): known when the status says.
    bool rigKnown = false;
    std::string rigHash;
    // Why the command file that waits is not taken (its taking cannot be
    // recorded), or "".
    std::string notTaken;
    Position commanded{};
    bool hasTarget = false;
    Position target{};
    // The cable lengths and the point they give, when the status knows them
    // (null while the controller starts up, or for a value not finite).
    bool cablesKnown = false;
    double cables[CableCount] = {};
    bool cablePositionKnown = false;
    double cablePosition[3] = {};
    double tilt[2] = {};
    int servos[3] = {};
    // The position is known, not only assumed (a status without the field:
    // known); why not, when it is not.
    bool positionConfirmed = true;
    std::string unconfirmedWhy;
    // The homing every cable count is measured from: its number within the
    // run and its identity across runs; homingId "" while the controller
    // starts up, or from a controller that does not say.
    int homingNumber = 0;
    std::string homingId;
    long long commandsDone = 0;
    int replayRecord = 0;  // 0: no replay under way
    int replayRecords = 0;
    // What stands under the command file's name and is left there unrun,
    // in the controller's words; "" for none.
    std::string commandFileRefused;
    std::vector<TakenFile> commands;  // newest first
    bool stopped = false;
    std::string stopReason;
    std::string cutShort;  // "" when nothing was cut short
    int exitStatus = 0;
    std::string json;  // the file as read
};

enum class StatusRead { Ok, Missing, Malformed, Unreadable };

// Reads directory's CablerigStatus.json. why says what was wrong otherwise.
StatusRead readStatus(const std::string& directory, Status& status, std::string& why);

// The words for a status file that is there but gives no status (Malformed,
// Unreadable), named as file (its name or its path), with readStatus's why.
std::string unreadableStatus(const std::string& file, const std::string& why);

// The status's controller still runs: its state is not "stopped" and its
// process exists and is a cablerig controller (a stale status of a killed
// one is not taken for a live one).
bool controllerRunning(const Status& status);

// Why no controller serves directory, in words, or "" when one does: one
// holds the directory's lock (which a controller takes before anything
// else, and which the kernel lets go however it ends), or its status names
// a controller that runs (one on a file system without flock runs
// unlocked). Without either nothing will take a command there.
std::string noControllerWhy(const std::string& directory);

// A command that is sent now waits for the controller without end, for a
// reason the status gives at once: it is held (a command under way waits for
// --resume or --abort), or something that is no command file stands under
// the name and is left in place. "" when neither; else why, in words.
std::string heldWhy(const Status& status, bool running);
std::string refusedNameWhy(const Status& status, bool running);

// Where the next command will start: the target of a move under way, the
// end of a replay under way (the last stored record), else the commanded
// position; the origin when no controller runs (where one starts).
Position nextStart(const Status* status, bool running, std::optional<Position> lastRecord);

// workspaceRefusals for commands sent to directory's controller next: from
// nextStart of its status (nullptr: none was read), with the last record of
// its positions file, read once, for both the start and the commands.
std::vector<Refusal> workspaceRefusalsIn(const std::string& directory,
                                         const std::vector<std::string>& commands,
                                         const Status* status, bool running);

// When the controller in directory runs with another rig than the file on
// disk now gives (a setting was edited, the file added, removed or made
// unreadable since it started; comments and layout do not count), why, in
// words that say what to do; "" when they agree, when the status does not
// say, or when no controller runs. A program that checks or draws with the
// rig (the sender's workspace check, the pendant's views and jogs) reads the
// file on disk, so it would judge with another rig.
std::string rigFileDiffers(const std::string& directory, const Status& status, bool running);

// The moves (INIT, X, Y, Z, the servo commands) and REPLAYs of commands,
// each refused for why (rigFileDiffers's): judged against the rig file on
// disk, they would run on the controller's other rig. Jogs, STORE and
// DELETEALL pass.
std::vector<Refusal> otherRigRefusals(const std::vector<std::string>& commands,
                                      const std::string& why);

// The status for people, several lines; for scripts, one JSON object (the
// file's fields and "running").
std::string describeStatus(const Status& status, bool running);
std::string statusJson(const Status& status, bool running);

// ---- One sender at a time ------------------------------------------------------

// A command is judged from where it will start: the position after every
// command sent before it. So every sender takes its turn under the senders'
// lock of the directory (SenderLockFileName, an flock) and holds it from
// its look at the status for its checks until its last command has ended or
// been given up: cablerig-send for its whole list, the pendant for one
// command. A raw writer takes no turn (docs/protocol.md, "Writers").
class SenderLock;

enum class LockOutcome {
    Held,            // the turn is ours: the lock is held and no command file waits
    OtherSender,     // another sender held the lock the whole time
    CommandWaits,    // a command file (another writer's) waited the whole time
    Interrupted,     // the caller asked to stop waiting
    FileError,       // the lock file cannot be made or opened
    ControllerGone,  // the controller seen running has ended, or is stopping (SIGINT)
    ControllerHeld,  // the controller is held (heldWhy): a command would wait for its resume
    NameRefused,     // no command file can be placed: refusedNameWhy
};

struct LockReport {
    LockOutcome outcome = LockOutcome::FileError;
    long holder = -1;  // OtherSender: its process, where /proc/locks shows it
    // CommandWaits: the waiting file's line; FileError, ControllerHeld,
    // NameRefused: why
    std::string detail;
};

// A controller that will take no further command: its status says it is
// stopping (a SIGINT: it ends after the command under way), or one this
// sender saw running (seen, updated by every call) runs no more. A status
// of no running controller alone is not that: a controller may be started
// after the sender.
bool controllerGone(const Status* status, bool running, bool& seen);

// Waits for our turn in directory, at most timeout_s (0: for ever), polling
// interrupted (may be empty): for the senders' lock, and then, holding it,
// for a command file in place to be taken and run, since the status tells
// where a command starts only once those before it have ended. lock holds
// the lock when the outcome is Held, and nothing otherwise. It gives up at
// once when the controller is gone (controllerGone, with seen), held, or
// when the command file's name holds what the controller leaves in place.
LockReport takeSenderLock(const std::string& directory, double timeout_s,
                          const std::function<bool()>& interrupted, SenderLock& lock, bool& seen);

class SenderLock {
  public:
    SenderLock() = default;
    SenderLock(SenderLock&& other) noexcept;
    SenderLock& operator=(SenderLock&& other) noexcept;
    SenderLock(const SenderLock&) = delete;
    SenderLock& operator=(const SenderLock&) = delete;
    ~SenderLock() { release(); }

    bool held() const { return fd_ >= 0; }
    // Removes the lock file's name, then lets go of the lock.
    void release();

  private:
    friend LockReport takeSenderLock(const std::string&, double, const std::function<bool()>&,
                                     SenderLock&, bool&);
    int fd_ = -1;
    std::string path_;
};

// ---- Sending -------------------------------------------------------------------

enum class Outcome {
    Done,               // taken, and every command of it ran to its end
    NotTaken,           // not taken in time; its file was taken back
    Busy,               // another command file waited the whole time; ours was never placed
    Replaced,           // another writer replaced, overwrote or removed it before it was taken
    StillRunning,       // taken, still running when the whole wait ran out; its file stays
    ControllerStopped,  // taken, but the controller stopped or ended before its end
    LostTrack,          // gone, and too many other commands came and went to tell whether it ran
    FileError,          // it could not be written or placed
    Interrupted,        // the caller asked to stop waiting (taken says whether it runs)
    // Not taken: the controller is stopping or has ended (controllerGone),
    // so it never will be; its file was taken back (or never placed).
    ControllerGone,
    Aborted,         // taken, and an abort ended it before its end; the controller goes on
    ControllerHeld,  // not taken: the controller is held (heldWhy); taken back or never placed
    NameRefused,     // never placed: refusedNameWhy (detail)
};

struct Progress {
    bool placed = false;
    bool taken = false;
    bool controllerRunning = false;
    std::string state;  // the controller's
    std::string doing;
    int replayRecord = 0;
    int replayRecords = 0;
    std::string notTaken;  // the status's not_taken: why the controller does not take a file
};

struct SendOptions {
    std::string directory = ".";
    // Longest wait to be taken (s); 0 waits for ever. Once taken, the wait for
    // the command's end is bounded only by maxWait_s.
    double takeTimeout_s = 60.0;
    // Longest wait in all, from placing to the end (s); 0 for none.
    double maxWait_s = 0.0;
    // Called whenever what the sender knows changes.
    std::function<void(const Progress&)> onProgress;
    // Polled while waiting; true ends the wait (Interrupted): a command not
    // yet taken is taken back, one taken keeps running.
    std::function<bool()> interrupted;
    // A controller was seen running before this command (controllerGone).
    bool controllerSeen = false;
};

struct SendReport {
    Outcome outcome = Outcome::FileError;
    bool taken = false;  // the controller took it (it ran, runs, or was cut short)
    // Replaced: the other writer wrote into our file in place (detail is
    // then what it holds now) rather than replacing or removing it.
    bool overwritten = false;
    // In words, for the message: what the other writer left in its place,
    // what the controller was doing, the error of a failed write, why it is
    // held or the name refused.
    std::string detail;
    Progress last;  // the last progress seen
};

// Hold the senders' lock (takeSenderLock) from the checks of the command to
// the end of this call, so that no other sender's command comes between.
SendReport sendCommand(const std::string& command, const SendOptions& options);

}  // namespace sender
