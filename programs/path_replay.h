// The stored positions as one path through the motion queue (cablerig-send
// --path FILE, and the pendant): the records of a positions file, read
// exactly as REPLAY reads them, become segments in millimetres that the
// queue blends at their corners, each record's dwell a stop there. The
// file itself is never changed. docs/protocol.md ("A path through the
// queue") is the normative description.
//
//   checkPath   read the file once, as REPLAY reads it and as cablerig-info
//               --check judges it; the rig the controller runs; every
//               record against the workspace, before anything is sent
//   Requests    the queue's requests of the records, one by one
//   runPath     stream them: the queue held while it fills, then resumed,
//               one request answered before the next, never more queued
//               than the queue holds; what became of every record
//
// Positions in the file are winch steps; the queue takes millimetres of the
// home frame, steps / steps_per_mm of the rig in effect (rig()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "commands/parse.h"
#include "commands/queue_protocol.h"
#include "common/rig.h"
#include "positions_check.h"
#include "send_client.h"

namespace pathreplay {

// ---- Reading and checking the file ------------------------------------------------

struct PathCheck {
    bool readable = false;
    std::string why;  // not readable: the reason in words
    // The complete records, in order, as REPLAY runs them.
    std::vector<PositionRecord> records;
    // Places where the file reads otherwise than typed (onFinding got each),
    // and the fields of a last record that REPLAY does not run.
    std::size_t findings = 0;
    int incompleteFields = 0;
    // The controller runs another rig than the file on disk gives, in
    // words (sender::rigFileDiffers); "" when they agree or none runs.
    std::string otherRig;
    // Records (index from 0) whose target lies outside the workspace.
    std::vector<sender::Refusal> outside;
};

// Reads FILE once (a file the user names: a link or a FIFO is read too),
// feeding its bytes both to REPLAY's reader and to the check of a
// hand-edited file, and checks the records with the rig in effect, for the
// controller of directory.
PathCheck checkPath(const std::string& directory, const std::string& file,
                    const std::function<void(const positionscheck::Finding&)>& onFinding);

// ---- What the path asks of the queue -----------------------------------------------

// The feed when none is given (mm/min): the effector's top speed, above
// what the winches allow anywhere in the default workspace, so the fastest
// cable runs at the winches' top rate (1e6 / move_step_period_us steps/s):
// the pace of a move's longest axis.
double plainPace_mm_min(const Rig& r = rig());

struct PathSettings {
    double feed_mm_min = 0;
    // The junction deviation of the path's corners (mm); without it the
    // rig's.
    bool toleranceGiven = false;
    double tolerance_mm = 0;
};

// Why a feed or a tolerance is not one the queue takes, or "".
std::string feedProblem(double feed_mm_min);
std::string toleranceProblem(double tolerance_mm);

enum class StepKind : std::uint8_t {
    Walk,       // servo 5 one degree nearer the record's angle, at rest
    WalkPause,  // the pause after each degree of the walk
    Segment,    // the straight line to the record
    Dwell,      // the record's dwell (a day at most per request)
};

struct PathStep {
    queue::Request request;  // without its number
    std::size_t record = 0;  // from 1
    StepKind kind = StepKind::Segment;
    bool endsRecord = false;  // the record's last request
};

// The requests of a path, made as they are sent (a walk of 180 degrees is
// 360 requests; a file of many such records would not fit in memory).
// Per record k (from 1):
//   - when servo 5 would change (from where it stands: servo5_deg before
//     the first record, then each record's angle), REPLAY's walk: servo 5
//     one degree at a time, each followed by a dwell of the rig's
//     pre_move_degree_pause_us (0.2 s), at rest;
//   - a segment to its X, Y, Z in mm at the feed, line=k, with its three
//     servo angles kept within the rig's servo range (as a move keeps them),
//     and the tolerance as its deviation;
//   - its dwell when above 0 s, as dwell requests of a day at most each.
class Requests {
  public:
    Requests(const std::vector<PositionRecord>& records, const PathSettings& settings,
             int servo5_deg, const Rig& r = rig());
    // The next request; false once every record's are made.
    bool next(PathStep& out);

  private:
    const std::vector<PositionRecord>& records_;
    PathSettings settings_;
    double stepsPerMm_;
    int servoMin_deg_, servoMax_deg_;
    std::int64_t walkPause_ms_;
    std::size_t index_ = 0;  // the record under way, from 0
    int servo5_deg_;         // where servo 5 stands at this point of the path
    enum class Phase : std::uint8_t { Walk, WalkPause, Segment, Dwell } phase_ = Phase::Walk;
    std::int64_t dwellLeft_ms_ = 0;
};

// ---- Running it ---------------------------------------------------------------------

struct Progress {
    bool started = false;    // the queue was resumed: the path runs
    std::size_t record = 0;  // the record under way, from 1 (0: none yet)
    std::size_t records = 0;
    std::string doing;       // what of it, in words
    std::string queueState;  // the queue's state (Idle, Run, Hold, ...)
    bool statusKnown = false;
    queue::Status status;  // the last status answer
};

struct RunOptions {
    std::string directory = ".";
    // Longest wait for the queue to be idle before the path starts (s); 0
    // waits for ever.
    double idleTimeout_s = 60.0;
    // How often the queue's status is asked for while the path runs (ms).
    int statusPeriod_ms = 100;
    // Called whenever the progress changes.
    std::function<void(const Progress&)> onProgress;
    // A line of the controller's own (`* WORD TEXT`): its text.
    std::function<void(const std::string&)> onControllerLine;
    // Polled; true ends the run (Interrupted): a path not yet started is
    // taken back, one started keeps running what the queue took.
    std::function<bool()> interrupted;
};

enum class RunOutcome : std::uint8_t {
    Done,            // every record ran to its end
    Unreachable,     // the queue cannot be reached (detail: why): nothing was sent
    Busy,            // the queue was not idle within the wait: nothing was sent
    Held,            // the queue is held: nothing was sent
    Unconfirmed,     // the controller's position is unconfirmed: nothing was sent
    Stopping,        // the controller stops (Alarm, position confirmed): nothing was sent
    Refused,         // the controller refused a request (refusedRecord, reason, detail)
    Aborted,         // an abort from elsewhere ended the path
    ConnectionLost,  // the controller closed the queue's connection (detail)
    Interrupted,     // interrupted(): taken back when not started, else it keeps running
};

struct RunReport {
    RunOutcome outcome = RunOutcome::Unreachable;
    // The queue was resumed with the path in it: something of it ran, or
    // runs. Not started: whatever was queued was taken back unrun.
    bool started = false;
    std::size_t records = 0;
    // Records whose every request was done.
    std::size_t recordsDone = 0;
    // Records whose every request the queue took (they run to their end
    // unless aborted), and whether it took part of the next as well.
    std::size_t recordsTaken = 0;
    bool nextPartlyTaken = false;
    // Refused: the record of the request refused (from 1; 0 for a status,
    // hold or resume around the path), the controller's reason and words.
    std::size_t refusedRecord = 0;
    queue::Reason reason = queue::Reason::Syntax;
    std::string detail;
    // Unreachable: nothing listens on the queue's socket (rather than
    // another client holding it, or another user's).
    bool noServer = false;
    bool statusKnown = false;
    queue::Status last;  // the last status answer
    long controllerPid = 0;
};

// Streams the path of records into the queue of the controller serving
// options.directory, and follows it to its end.
RunReport runPath(const std::vector<PositionRecord>& records, const PathSettings& settings,
                  const RunOptions& options);

}  // namespace pathreplay
