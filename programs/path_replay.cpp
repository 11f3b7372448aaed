#include "path_replay.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "motion/geometry.h"
#include "motion/workspace.h"
#include "queue_client.h"

namespace pathreplay {

namespace {

// Bytes read at a time from the positions file.
constexpr std::size_t ReadChunk = 64 * 1024;
// The longest wait for one answer that comes at once (ms): the hold, the
// resume, the abort that takes a path back, the request on its way when
// the run is interrupted. Generous for a loaded machine.
constexpr int PromptAnswer_ms = 5000;
// The longest sleep between two looks at the queue while waiting for it to
// be idle (ms).
constexpr int IdlePoll_ms = 100;

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// ---- Reading and checking the file ------------------------------------------------

PathCheck checkPath(const std::string& directory, const std::string& file,
                    const std::function<void(const positionscheck::Finding&)>& onFinding) {
    PathCheck out;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        out.why = std::strerror(errno);
        return out;
    }
    // One reading feeds both: the records run are those of the bytes checked.
    sender::PositionsScanner scanner;
    positionscheck::Checker checker(onFinding);
    std::vector<char> chunk(ReadChunk);
    for (;;) {
        const ssize_t n = read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            out.why = std::strerror(errno);
            close(fd);
            return out;
        }
        if (n == 0) break;
        const std::size_t count = static_cast<std::size_t>(n);
        scanner.feed(chunk.data(), count,
                     [&](const sender::StoredRecord& r) { out.records.push_back(r.fields); });
        checker.feed(chunk.data(), count);
    }
    close(fd);
    checker.finish();
    out.readable = true;
    out.findings = checker.findings();
    out.incompleteFields = scanner.incompleteFields();

    sender::Status status;
    std::string why;
    const bool statusRead = sender::readStatus(directory, status, why) == sender::StatusRead::Ok;
    const bool running = statusRead && sender::controllerRunning(status);
    if (statusRead) out.otherRig = sender::rigFileDiffers(directory, status, running);

    // Each segment starts where the one before ended, the first where the
    // effector will stand (the status's, the origin without a controller):
    // its target against the workspace, and with a weight stated the
    // tensions along it, a straight line as the queue moves it.
    sender::Position from = sender::nextStart(statusRead ? &status : nullptr, running, {});
    for (std::size_t i = 0; i < out.records.size(); ++i) {
        const PositionRecord& p = out.records[i];
        const sender::Position to{p.x, p.y, p.z};
        std::string refusal = sender::pathRefusal(from, to, PathShape::StraightLine);
        from = to;
        if (!refusal.empty()) out.outside.push_back(sender::Refusal{i, std::move(refusal)});
    }
    return out;
}

// ---- What the path asks of the queue -----------------------------------------------

double plainPace_mm_min(const Rig& r) {
    return r.queueMaxSpeed_mm_s * 60.0;
}

std::string feedProblem(double feed_mm_min) {
    // The channel writes six decimals: a feed that rounds to 0 is none.
    if (!(feed_mm_min >= 1e-6 && feed_mm_min <= queue::MaxFeed_mm_min)) {
        return "a feed is above 0 and at most 600000 mm/min";
    }
    return "";
}

std::string toleranceProblem(double tolerance_mm) {
    if (!(tolerance_mm >= 0.0 && tolerance_mm <= queue::MaxDeviation_mm)) {
        return "a tolerance is 0 to 1000 mm";
    }
    return "";
}

Requests::Requests(const std::vector<PositionRecord>& records, const PathSettings& settings,
                   int servo5_deg, const Rig& r)
    : records_(records),
      settings_(settings),
      stepsPerMm_(r.stepsPerMm),
      servoMin_deg_(r.servoMin_deg),
      servoMax_deg_(r.servoMax_deg),
      // The walk's pause in whole ms, the channel's grain, never shorter
      // than the rig's: 0.2 s exactly for the default rig.
      walkPause_ms_((std::int64_t{r.preMoveDegreePause_us} + 999) / 1000),
      servo5_deg_(std::clamp(servo5_deg, r.servoMin_deg, r.servoMax_deg)) {}

bool Requests::next(PathStep& out) {
    while (index_ < records_.size()) {
        const PositionRecord& p = records_[index_];
        out = PathStep{};
        out.record = index_ + 1;
        auto clampS = [&](std::int32_t a) {
            return static_cast<int>(std::clamp<std::int32_t>(a, servoMin_deg_, servoMax_deg_));
        };
        switch (phase_) {
            case Phase::Walk: {
                const int target = clampS(p.s5);
                if (servo5_deg_ == target) {
                    phase_ = Phase::Segment;
                    continue;
                }
                servo5_deg_ += target > servo5_deg_ ? 1 : -1;
                out.kind = StepKind::Walk;
                out.request.verb = queue::Verb::Servo;
                out.request.servo = 5;
                out.request.angle_deg = servo5_deg_;
                if (walkPause_ms_ > 0) phase_ = Phase::WalkPause;
                return true;
            }
            case Phase::WalkPause:
                out.kind = StepKind::WalkPause;
                out.request.verb = queue::Verb::Dwell;
                out.request.dwell_ms = walkPause_ms_;
                phase_ = Phase::Walk;
                return true;
            case Phase::Segment:
                out.kind = StepKind::Segment;
                out.request.verb = queue::Verb::Segment;
                out.request.x_mm = p.x / stepsPerMm_;
                out.request.y_mm = p.y / stepsPerMm_;
                out.request.z_mm = p.z / stepsPerMm_;
                out.request.feed_mm_min = settings_.feed_mm_min;
                out.request.line = out.record;
                out.request.servosGiven = true;
                out.request.servos_deg = {clampS(p.s3), clampS(p.s4), clampS(p.s5)};
                out.request.deviationGiven = settings_.toleranceGiven;
                out.request.deviation_mm = settings_.tolerance_mm;
                servo5_deg_ = clampS(p.s5);
                // A negative dwell is no wait, as in REPLAY.
                dwellLeft_ms_ = p.sleep_s > 0 ? std::int64_t{p.sleep_s} * 1000 : 0;
                out.endsRecord = dwellLeft_ms_ == 0;
                if (out.endsRecord) {
                    ++index_;
                    phase_ = Phase::Walk;
                } else {
                    phase_ = Phase::Dwell;
                }
                return true;
            case Phase::Dwell: {
                const std::int64_t piece = std::min(dwellLeft_ms_, queue::MaxDwell_ms);
                dwellLeft_ms_ -= piece;
                out.kind = StepKind::Dwell;
                out.request.verb = queue::Verb::Dwell;
                out.request.dwell_ms = piece;
                out.endsRecord = dwellLeft_ms_ == 0;
                if (out.endsRecord) {
                    ++index_;
                    phase_ = Phase::Walk;
                }
                return true;
            }
        }
    }
    return false;
}

// ---- Running it ---------------------------------------------------------------------

namespace {

std::string doingWords(const PathStep& s, const PositionRecord& p) {
    switch (s.kind) {
        case StepKind::Walk:
        case StepKind::WalkPause:
            return "servo 5 walks to " + std::to_string(p.s5) + " degrees";
        case StepKind::Segment:
            return "the segment to X=" + std::to_string(p.x) + ", Y=" + std::to_string(p.y) +
                   ", Z=" + std::to_string(p.z);
        case StepKind::Dwell:
            return "the dwell of " + std::to_string(p.sleep_s) + " s";
    }
    return "";
}

class Runner {
  public:
    Runner(const std::vector<PositionRecord>& records, const PathSettings& settings,
           const RunOptions& options)
        : records_(records), settings_(settings), options_(options) {
        report_.records = records.size();
        progress_.records = records.size();
    }

    RunReport run() {
        std::string why;
        if (!client_.connect(options_.directory, why)) {
            report_.outcome = RunOutcome::Unreachable;
            report_.detail = why;
            report_.noServer = client_.noServer();
            return report_;
        }
        report_.controllerPid = client_.controllerPid();
        if (!waitForIdle()) return report_;
        Requests requests(records_, settings_, report_.last.servos_deg[2]);
        if (!fill(requests)) return report_;
        stream(requests);
        return report_;
    }

  private:
    struct Accepted {
        std::uint64_t n;
        PathStep step;
    };

    bool interrupted() const { return options_.interrupted && options_.interrupted(); }

    void tell() {
        if (!accepted_.empty()) {
            const PathStep& s = accepted_.front().step;
            progress_.record = s.record;
            progress_.doing = doingWords(s, records_[s.record - 1]);
        } else if (awaiting_ != 0) {
            progress_.record = awaitingStep_.record;
            progress_.doing = "";
        }
        progress_.started = report_.started;
        progress_.statusKnown = report_.statusKnown;
        progress_.status = report_.last;
        progress_.queueState = report_.statusKnown ? report_.last.state : "";
        if (options_.onProgress) options_.onProgress(progress_);
    }

    // One look at the connection, waiting at most timeout_ms: what came is
    // dispatched. false when it broke (the report says so).
    bool pump(int timeout_ms) {
        std::string why;
        if (!client_.flush(why)) return lost(why);
        pollfd p{client_.fd(), static_cast<short>(POLLIN | (client_.wantsWrite() ? POLLOUT : 0)),
                 0};
        poll(&p, 1, timeout_ms);
        if (!client_.flush(why)) return lost(why);
        std::vector<queue::Reply> replies;
        const bool open = client_.receive(replies, why);
        for (const queue::Reply& r : replies) dispatch(r);
        if (!replies.empty()) tell();
        return open || lost(why);
    }

    bool lost(const std::string& why) {
        report_.outcome = RunOutcome::ConnectionLost;
        report_.detail = why;
        broken_ = true;
        return false;
    }

    void dispatch(const queue::Reply& r) {
        using queue::ReplyKind;
        switch (r.kind) {
            case ReplyKind::Event:
                if (options_.onControllerLine) options_.onControllerLine(r.text);
                return;
            case ReplyKind::Status:
                if (r.n == statusN_) statusN_ = 0;
                report_.last = r.status;
                report_.statusKnown = true;
                return;
            case ReplyKind::Ok:
            case ReplyKind::Refused:
                if (r.n == awaiting_) {
                    awaiting_ = 0;
                    if (r.kind == ReplyKind::Ok) {
                        accepted_.push_back(Accepted{r.n, awaitingStep_});
                        noteTaken(awaitingStep_);
                    } else {
                        refusal(awaitingStep_.record, r);
                    }
                } else if (r.n == controlN_) {
                    controlN_ = 0;
                    if (r.kind == ReplyKind::Refused) refusal(0, r);
                } else if (r.n == statusN_) {
                    statusN_ = 0;
                    refusal(0, r);
                }
                return;
            case ReplyKind::Done:
            case ReplyKind::Aborted: {
                const auto at = std::find_if(accepted_.begin(), accepted_.end(),
                                             [&](const Accepted& a) { return a.n == r.n; });
                if (at == accepted_.end()) return;
                if (r.kind == ReplyKind::Done && at->step.endsRecord) {
                    report_.recordsDone = std::max(report_.recordsDone, at->step.record);
                }
                if (r.kind == ReplyKind::Aborted && !takingBack_) abortedSeen_ = true;
                accepted_.erase(at);
                return;
            }
            default:
                return;
        }
    }

    void noteTaken(const PathStep& s) {
        if (s.endsRecord) {
            report_.recordsTaken = s.record;
            report_.nextPartlyTaken = false;
        } else {
            report_.nextPartlyTaken = true;
        }
    }

    void refusal(std::size_t record, const queue::Reply& r) {
        if (refused_) return;
        refused_ = true;
        report_.refusedRecord = record;
        report_.reason = r.reason;
        report_.detail = r.text;
    }

    // Sends a hold, resume or abort; settle() waits for its answer.
    std::uint64_t sendControl(queue::Verb verb) {
        queue::Request q;
        q.verb = verb;
        controlN_ = client_.send(q);
        return controlN_;
    }

    // Waits until no control request or path request is unanswered, at
    // most PromptAnswer_ms. false when the connection broke or the time ran
    // out (the report says so).
    bool settle() {
        const long long deadline = now_ms() + PromptAnswer_ms;
        while (controlN_ != 0 || awaiting_ != 0) {
            const long long left = deadline - now_ms();
            if (left <= 0) {
                return lost("no answer from the controller within " +
                            std::to_string(PromptAnswer_ms) + " ms");
            }
            if (!pump(static_cast<int>(std::min<long long>(left, 100)))) return false;
        }
        return true;
    }

    // Until the queue is idle: nothing queued, nothing held. Fills
    // report_.last with that status. false with the report's outcome set.
    bool waitForIdle() {
        const long long deadline =
            options_.idleTimeout_s > 0
                ? now_ms() + static_cast<long long>(options_.idleTimeout_s * 1000.0)
                : -1;
        for (;;) {
            if (interrupted()) {
                report_.outcome = RunOutcome::Interrupted;
                return false;
            }
            if (statusN_ == 0) {
                queue::Request q;
                q.verb = queue::Verb::Status;
                statusN_ = client_.send(q);
            }
            const long long waitUntil = now_ms() + PromptAnswer_ms;
            while (statusN_ != 0) {
                if (now_ms() >= waitUntil) {
                    lost("no status from the controller within " + std::to_string(PromptAnswer_ms) +
                         " ms");
                    return false;
                }
                if (!pump(IdlePoll_ms)) return false;
                if (interrupted()) {
                    report_.outcome = RunOutcome::Interrupted;
                    return false;
                }
            }
            if (refused_) {
                report_.outcome = RunOutcome::Refused;
                return false;
            }
            const queue::Status& s = report_.last;
            if (!s.confirmed) {
                report_.outcome = RunOutcome::Unconfirmed;
                return false;
            }
            if (s.state == "Idle" && s.depth == 0) return true;
            if (s.state == "Hold") {
                report_.outcome = RunOutcome::Held;
                return false;
            }
            if (s.state == "Alarm") {
                report_.outcome = RunOutcome::Stopping;
                return false;
            }
            if (deadline >= 0 && now_ms() >= deadline) {
                report_.outcome = RunOutcome::Busy;
                return false;
            }
            tell();
            if (!pump(IdlePoll_ms)) return false;
        }
    }

    // Takes back what the held queue holds of the path: the abort answers
    // every queued request aborted, nothing of it having moved; the resume
    // leaves the queue as the path found it, not held.
    void takeBack() {
        takingBack_ = true;
        if (!settle()) return;
        sendControl(queue::Verb::Abort);
        if (!settle()) return;
        sendControl(queue::Verb::Resume);
        settle();
        accepted_.clear();
        report_.recordsTaken = 0;
        report_.nextPartlyTaken = false;
    }

    // Holds the idle queue and fills it, one request answered before the
    // next, until it is full or the path is all in it, so the planner plans
    // the path's start as a whole; then resumes it. false with the report's
    // outcome set: nothing of the path runs.
    bool fill(Requests& requests) {
        sendControl(queue::Verb::Hold);
        if (!settle()) return false;
        if (refused_) {
            report_.outcome = RunOutcome::Refused;
            return false;
        }
        for (;;) {
            if (interrupted()) {
                takeBack();
                if (!broken_) report_.outcome = RunOutcome::Interrupted;
                return false;
            }
            if (abortedSeen_) {
                takeBack();
                if (!broken_) report_.outcome = RunOutcome::Aborted;
                return false;
            }
            if (!client_.canQueue()) break;
            PathStep step;
            if (!requests.next(step)) {
                exhausted_ = true;
                break;
            }
            awaitingStep_ = step;
            awaiting_ = client_.send(step.request);
            if (!settle()) return false;
            if (refused_) {
                takeBack();
                if (!broken_) report_.outcome = RunOutcome::Refused;
                return false;
            }
        }
        sendControl(queue::Verb::Resume);
        if (!settle()) return false;
        if (refused_) {
            takeBack();
            if (!broken_) report_.outcome = RunOutcome::Refused;
            return false;
        }
        report_.started = true;
        tell();
        return true;
    }

    // The path runs: one request at a time as the queue has room, the
    // status every statusPeriod_ms, to the end of what the queue took.
    void stream(Requests& requests) {
        long long nextStatus = now_ms();
        for (;;) {
            if (interrupted()) {
                // The request on its way is answered at once: wait for it,
                // so the report says exactly what the queue took.
                if (settle()) report_.outcome = RunOutcome::Interrupted;
                return;
            }
            const bool stop = refused_ || abortedSeen_;
            if (!stop && !exhausted_ && awaiting_ == 0 && client_.canQueue()) {
                PathStep step;
                if (requests.next(step)) {
                    awaitingStep_ = step;
                    awaiting_ = client_.send(step.request);
                } else {
                    exhausted_ = true;
                }
            }
            if ((stop || exhausted_) && awaiting_ == 0 && accepted_.empty()) {
                report_.outcome = refused_       ? RunOutcome::Refused
                                  : abortedSeen_ ? RunOutcome::Aborted
                                                 : RunOutcome::Done;
                return;
            }
            const long long now = now_ms();
            if (statusN_ == 0 && now >= nextStatus) {
                queue::Request q;
                q.verb = queue::Verb::Status;
                statusN_ = client_.send(q);
                nextStatus = now + options_.statusPeriod_ms;
            }
            const long long wait = std::max<long long>(0, nextStatus - now_ms());
            // Nothing to wait for when the next request can go at once.
            const bool sendable = !stop && !exhausted_ && awaiting_ == 0 && client_.canQueue();
            if (!pump(sendable ? 0 : static_cast<int>(std::min<long long>(wait, 100)))) return;
        }
    }

    const std::vector<PositionRecord>& records_;
    PathSettings settings_;
    const RunOptions& options_;
    queue::Client client_;
    RunReport report_;
    Progress progress_;
    std::deque<Accepted> accepted_;  // taken by the queue, not yet done or aborted
    std::uint64_t awaiting_ = 0;     // the path's request on its way
    PathStep awaitingStep_;
    std::uint64_t controlN_ = 0;  // the hold, resume or abort on its way
    std::uint64_t statusN_ = 0;   // the status asked for
    bool exhausted_ = false;      // every request of the path was sent
    bool refused_ = false;
    bool abortedSeen_ = false;  // an abort from elsewhere
    bool takingBack_ = false;   // our own abort of the held path
    bool broken_ = false;
};

}  // namespace

RunReport runPath(const std::vector<PositionRecord>& records, const PathSettings& settings,
                  const RunOptions& options) {
    Runner runner(records, settings, options);
    return runner.run();
}

}  // namespace pathreplay
