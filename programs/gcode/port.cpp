#include "gcode/port.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "motion/planner.h"
#include "motion/workspace.h"

namespace gcode {

namespace {

// grbl's status report refreshes: the work offset every 10 reports while
// moving, every 30 at rest; the overrides every 20 and 10 (config.h,
// REPORT_WCO_REFRESH_*, REPORT_OVR_REFRESH_*).
constexpr int WcoRefreshBusy = 10;
constexpr int WcoRefreshIdle = 30;
constexpr int OvrRefreshBusy = 20;
constexpr int OvrRefreshIdle = 10;
// Points of the workspace's outline sampled for its deepest point ($132).
constexpr int DepthSamples = 60;

std::string mm3(const Vec& v) {
    return formatFixed(v.x, 3) + "," + formatFixed(v.y, 3) + "," + formatFixed(v.z, 3);
}

queue::Request request(queue::Verb v) {
    queue::Request r;
    r.verb = v;
    return r;
}

bool isRealtime(unsigned char c) {
    return c == '?' || c == '!' || c == '~' || c == 0x18 || c >= 0x80;
}

// The workspace's extent along X, Y and Z (mm): its triangle's, and from
// its top to its deepest point, where the longest cable reaches the rig's
// cable length.
Vec workspaceExtent(const Rig& r) {
    const std::array<Point, CableCount> anchors = anchorPositions(r);
    const std::array<Point, CableCount> t = workspaceTriangle(anchors, r);
    double minX = t[0].x, maxX = t[0].x, minY = t[0].y, maxY = t[0].y;
    for (const Point& p : t) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    const double top = workspaceTop(anchors, r);
    const double reach = r.cableLengthMax_mm * r.stepsPerMm;
    double deepest = top;
    for (int i = 0; i <= DepthSamples; ++i) {
        for (int j = 0; i + j <= DepthSamples; ++j) {
            const double a = static_cast<double>(i) / DepthSamples;
            const double b = static_cast<double>(j) / DepthSamples;
            const double c = 1.0 - a - b;
            const double x = a * t[0].x + b * t[1].x + c * t[2].x;
            const double y = a * t[0].y + b * t[1].y + c * t[2].y;
            double lowest = -1e300;
            for (const Point& an : anchors) {
                const double h2 = (an.x - x) * (an.x - x) + (an.y - y) * (an.y - y);
                if (h2 > reach * reach) {
                    lowest = 1e300;
                    break;
                }
                lowest = std::max(lowest, an.z - std::sqrt(reach * reach - h2));
            }
            if (lowest < deepest) deepest = lowest;
        }
    }
    const double spm = r.stepsPerMm;
    return Vec{(maxX - minX) / spm, (maxY - minY) / spm, (top - deepest) / spm};
}

}  // namespace

std::vector<std::pair<int, std::string>> grblSettings(const Rig& r) {
    const PlannerLimits l = plannerLimits(r);
    const Vec extent = workspaceExtent(r);
    const std::string rate = formatFixed(l.maxSpeed_mm_s * 60.0, 3);
    const std::string accel = formatFixed(l.maxAccel_mm_s2, 3);
    const std::string steps = formatFixed(r.stepsPerMm, 3);
    return {
        {0, std::to_string(r.stepPulse_us)},
        {1, "255"},  // the drivers stay enabled from start-up to shutdown
        {2, "0"},
        {3, "0"},
        {4, r.runStateActiveHigh ? "1" : "0"},
        {5, "0"},
        {6, "0"},
        {10, "1"},
        {11, formatFixed(r.junctionDeviation_mm, 3)},
        {12, formatFixed(r.straightLineTolerance_mm, 3)},
        {13, "0"},
        {20, "1"},  // every target is checked against the workspace
        {21, "0"},
        {22, "1"},  // $H moves home
        {23, "0"},
        {24, rate},
        {25, rate},
        {26, "0"},
        {27, "0.000"},
        {30, "0"},
        {31, "0"},
        {32, "0"},
        {100, steps},
        {101, steps},
        {102, steps},
        {110, rate},
        {111, rate},
        {112, rate},
        {120, accel},
        {121, accel},
        {122, accel},
        {130, formatFixed(extent.x, 3)},
        {131, formatFixed(extent.y, 3)},
        {132, formatFixed(extent.z, 3)},
    };
}

Session::Session(const Rig& r, std::string directory, std::string version)
    : rig_(r),
      anchors_(anchorPositions(r)),
      directory_(std::move(directory)),
      version_(std::move(version)) {}

// ---- The session ------------------------------------------------------------------

void Session::open() {
    close();
    open_ = true;
    std::string why;
    if (!connectQueue(why)) {
        alarm_ = Alarm::NoController;
        alarmWhy_ = why;
    }
    sendBanner();
}

void Session::close() {
    open_ = false;
    out_.clear();
    staging_.clear();
    assembler_.reset();
    client_.close();
    parser_ = State{};
    jobActive_ = false;
    job_ = Job{};
    alarm_ = Alarm::None;
    alarmWhy_.clear();
    checkMode_ = false;
    paused_ = false;
    door_ = false;
    held_ = false;
    resetPending_ = false;
    abortN_ = 0;
    statusWanted_ = false;
    statusN_ = 0;
    resyncN_ = 0;
    haveStatus_ = false;
    lineCount_ = 0;
    jogs_.clear();
    resyncAfterJogs_ = false;
    ignoredAnswers_.clear();
    overridesSaid_ = false;
}

void Session::sendBanner() {
    out_ += "\r\nGrbl ";
    out_ += GrblVersion;
    out_ += " ['$' for help]\r\n";
    wcoCounter_ = 0;
    ovrCounter_ = 0;
    alarmMessages();
}

void Session::alarmMessages() {
    if (alarm_ == Alarm::NoController) {
        message("The motion queue cannot be reached: " + alarmWhy_);
        message("'$X' to try again");
    } else if (alarm_ == Alarm::Unconfirmed) {
        message(
            "The controller's position is unconfirmed: with the effector at home, "
            "'G92 X0 Y0 Z0' confirms it");
    }
}

void Session::message(const std::string& text) {
    out_ += "[MSG:" + text + "]\r\n";
}

void Session::answer(int error, const std::string& text) {
    if (error == Ok) {
        out_ += "ok\r\n";
        return;
    }
    if (!text.empty()) message(text);
    out_ += "error:" + std::to_string(error) + "\r\n";
}

void Session::input(const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (isRealtime(c)) {
            realtime(c);
        } else {
            staging_ += static_cast<char>(c);
        }
    }
}

void Session::step() {
    if (!open_) return;
    std::string why;
    if (statusWanted_ && statusN_ == 0) {
        statusWanted_ = false;
        if (client_.connected()) {
            statusN_ = client_.send(request(queue::Verb::Status));
        } else {
            statusReport();
        }
    }
    std::size_t used = 0;
    for (;;) {
        if (jobActive_) runJob();
        // A line after a ? is answered after its report, as grbl does (UGS
        // sends ?\n and needs the report before that line's ok): the lines
        // wait for the queue's status.
        if (jobActive_ || resetPending_ || !open_ || statusN_ != 0) break;
        bool ended = false;
        while (used < staging_.size() && !ended) {
            ended = assembler_.feed(static_cast<unsigned char>(staging_[used]));
            ++used;
        }
        if (!ended) break;
        startLine(assembler_.line(), assembler_.overflowed());
    }
    staging_.erase(0, used);
    if (client_.connected() && !client_.flush(why)) lostQueue(why);
}

void Session::queueEvent() {
    if (!client_.connected()) return;
    std::vector<queue::Reply> replies;
    std::string why;
    const bool alive = client_.receive(replies, why);
    for (const queue::Reply& r : replies) handle(r);
    if (!alive) {
        lostQueue(why);
        return;
    }
    if (!client_.flush(why)) lostQueue(why);
}

// ---- Lines ------------------------------------------------------------------------

void Session::startLine(const std::string& line, bool overflowed) {
    ++lineCount_;
    if (overflowed) {
        answer(Overflow, "Line longer than 79 characters (spaces and comments not counted)");
        return;
    }
    if (line.empty()) {
        answer(Ok);
        return;
    }
    if (line[0] == '$') {
        systemLine(line);
        return;
    }
    if (alarm_ != Alarm::None) {
        // The one way out of an unconfirmed position: G92 says where the
        // effector stands.
        const Result r = interpret(line, parser_);
        const bool setsPosition =
            r.error == Ok && r.actions.size() == 1 && r.actions[0].kind == ActionKind::SetPosition;
        if (!(alarm_ == Alarm::Unconfirmed && setsPosition)) {
            answer(SystemGcLock, alarm_ == Alarm::NoController
                                     ? "Alarm: the motion queue cannot be reached ('$X' to "
                                       "try again)"
                                     : "Alarm: the controller's position is unconfirmed (with "
                                       "the effector at home, 'G92 X0 Y0 Z0' confirms it)");
            return;
        }
    }
    if (jogging()) {
        answer(SystemGcLock, "A jog runs: G-code waits for its end (0x85 cancels it)");
        return;
    }
    if (positionPending()) {
        answer(SystemGcLock,
               "Where the cancelled jog stopped is not known yet: G-code waits for it");
        return;
    }
    gcodeLine(line, false);
}

// A segment's target, and with a mass stated the straight line to it from
// `from` (mm: where the segment before it ends), against the workspace: the
// queue plays each segment as a straight line, and between two good targets
// a cable can go slack or overload.
std::string Session::checkTarget(const Action& a, const Vec& from, bool jog) const {
    if (a.kind == ActionKind::Servo) {
        if (a.angle_deg < rig_.servoMin_deg || a.angle_deg > rig_.servoMax_deg) {
            return "Servo " + std::to_string(a.servo) + " to " + std::to_string(a.angle_deg) +
                   " degrees: outside the servos' range " + std::to_string(rig_.servoMin_deg) +
                   ".." + std::to_string(rig_.servoMax_deg);
        }
        return "";
    }
    if (a.kind != ActionKind::Segment && a.kind != ActionKind::SetPosition) return "";
    const double spm = rig_.stepsPerMm;
    const Point to{a.target.x * spm, a.target.y * spm, a.target.z * spm};
    // G92 moves nothing: its target alone is judged.
    const Point start =
        a.kind == ActionKind::Segment ? Point{from.x * spm, from.y * spm, from.z * spm} : to;
    const PathVerdict v = pathVerdict(start, to, PathShape::StraightLine, anchors_, rig_);
    if (v.verdict.limit == WorkspaceLimit::Inside) return "";
    char why[512];
    describePathVerdict(v, why, sizeof why, rig_);
    const std::string target = "X" + formatFixed(a.target.x, 3) + " Y" +
                               formatFixed(a.target.y, 3) + " Z" + formatFixed(a.target.z, 3);
    if (v.fraction >= 1.0) {
        return std::string(jog ? "Jog target " : "Target ") + target +
               " lies outside the workspace: " + why;
    }
    return std::string(jog ? "Jog to " : "Line to ") + target + " from X" + formatFixed(from.x, 3) +
           " Y" + formatFixed(from.y, 3) + " Z" + formatFixed(from.z, 3) + " " + why;
}

void Session::gcodeLine(const std::string& line, bool jog) {
    const Result r = interpret(jog ? line.substr(3) : line, parser_, jog);
    if (r.error != Ok) {
        answer(r.error, r.message);
        return;
    }
    // Each segment starts where the one before it ends, the first where the
    // last motion taken ends.
    Vec from = parser_.position;
    for (const Action& a : r.actions) {
        const std::string why = checkTarget(a, from, jog);
        if (!why.empty()) {
            answer(jog ? TravelExceeded : InvalidTarget, why);
            return;
        }
        if (a.kind == ActionKind::Segment || a.kind == ActionKind::SetPosition) from = a.target;
    }
    if (checkMode_) {
        parser_ = r.next;
        answer(Ok);
        return;
    }
    Job job;
    job.next = r.next;
    job.jog = jog;
    const std::uint64_t line_ =
        r.next.lineNumber > 0 ? static_cast<std::uint64_t>(r.next.lineNumber) : lineCount_;
    for (const Action& a : r.actions) {
        Step s;
        switch (a.kind) {
            case ActionKind::Segment:
                s.request.verb = jog ? queue::Verb::Jog : queue::Verb::Segment;
                s.request.x_mm = a.target.x;
                s.request.y_mm = a.target.y;
                s.request.z_mm = a.target.z;
                s.request.rapid = a.rapid && !jog;
                s.request.feed_mm_min = a.rapid && !jog ? 0.0 : a.feed_mm_min;
                s.request.line = jog ? 0 : line_;
                s.motion = true;
                s.target = a.target;
                job.steps.push_back(s);
                break;
            case ActionKind::Dwell:
                // grbl's G4 waits for everything before it and answers once
                // its time is up.
                s.request.verb = queue::Verb::Dwell;
                s.request.dwell_ms = a.dwell_ms;
                job.steps.push_back(s);
                job.steps.push_back(Step::of(StepKind::WaitDone));
                break;
            case ActionKind::Servo:
                s.request.verb = queue::Verb::Servo;
                s.request.servo = a.servo;
                s.request.angle_deg = a.angle_deg;
                job.steps.push_back(s);
                break;
            case ActionKind::SetPosition:
                job.steps.push_back(Step::of(StepKind::WaitAllDone));
                s.request.verb = queue::Verb::Position;
                s.request.x_mm = a.target.x;
                s.request.y_mm = a.target.y;
                s.request.z_mm = a.target.z;
                job.steps.push_back(s);
                job.confirms = true;
                break;
            case ActionKind::Pause:
                job.steps.push_back(Step::of(StepKind::WaitAllDone));
                job.steps.push_back(Step::of(StepKind::Pause));
                break;
            case ActionKind::End: {
                job.steps.push_back(Step::of(StepKind::WaitAllDone));
                Step m = Step::of(StepKind::Message);
                m.text = "Pgm End";
                job.steps.push_back(m);
                break;
            }
        }
    }
    job_ = job;
    jobActive_ = true;
    runJob();
}

void Session::runJob() {
    while (jobActive_ && job_.at < job_.steps.size()) {
        Step& s = job_.steps[job_.at];
        switch (s.kind) {
            case StepKind::Send:
                if (job_.awaiting != 0) return;
                if (!client_.connected()) {
                    failJob(SystemGcLock, "The motion queue cannot be reached");
                    return;
                }
                if (queue::queued(s.request.verb) && !client_.canQueue()) return;
                job_.awaiting = client_.send(s.request);
                return;
            case StepKind::WaitAllDone:
                if (client_.queuedOutstanding() > 0) return;
                ++job_.at;
                break;
            case StepKind::WaitDone:
                if (!job_.doneSeen) return;
                job_.doneSeen = false;
                job_.awaitingDone = 0;
                ++job_.at;
                break;
            case StepKind::Pause:
                if (!job_.pauseStarted) {
                    job_.pauseStarted = true;
                    paused_ = true;
                }
                if (paused_) return;
                ++job_.at;
                break;
            case StepKind::Message:
                message(s.text);
                ++job_.at;
                break;
        }
    }
    if (jobActive_) finishJob();
}

void Session::finishJob() {
    jobActive_ = false;
    if (job_.confirms && alarm_ == Alarm::Unconfirmed) alarm_ = Alarm::None;
    if (job_.home) {
        parser_.position = Vec{};
    } else {
        parser_ = job_.next;
    }
    answer(Ok);
}

void Session::failJob(int error, const std::string& text) {
    jobActive_ = false;
    std::string why = text;
    if (job_.accepted > 0) {
        // What the queue took of the line runs; the parser goes on from there.
        parser_.position = job_.lastTarget;
        why += " (the queue took the line's first " + std::to_string(job_.accepted) +
               (job_.accepted == 1 ? " move" : " moves") + ")";
    }
    answer(error, why);
}

void Session::systemLine(const std::string& line) {
    const bool busy = client_.queuedOutstanding() > 0 || held_ || paused_ || positionPending();
    if (line == "$") {
        out_ += "[HLP:$$ $# $G $I $N $x=val $Nx=line $J=line $SLP $C $X $H ~ ! ? ctrl-x]\r\n";
        answer(Ok);
    } else if (line == "$$") {
        if (busy) {
            answer(IdleError, "Not while moving or held");
            return;
        }
        for (const auto& s : grblSettings(rig_)) {
            out_ += "$" + std::to_string(s.first) + "=" + s.second + "\r\n";
        }
        answer(Ok);
    } else if (line == "$G") {
        const Modal& m = parser_.modal;
        out_ += "[GC:G" + std::to_string(m.motion) + " G54 G" + std::to_string(m.plane) +
                (m.inches ? " G20" : " G21") + (m.incremental ? " G91" : " G90") + " G94" +
                (paused_ ? " M0" : "") + " M5 M9 T" + std::to_string(parser_.tool) + " F" +
                (m.inches ? formatFixed(parser_.feed_mm_min / MmPerInch, 1)
                          : formatFixed(parser_.feed_mm_min, 0)) +
                " S" + formatFixed(parser_.spindle_rpm, 0) + "]\r\n";
        answer(Ok);
    } else if (line == "$#") {
        if (busy) {
            answer(IdleError, "Not while moving or held");
            return;
        }
        for (int g = 54; g <= 59; ++g) out_ += "[G" + std::to_string(g) + ":0.000,0.000,0.000]\r\n";
        out_ += "[G28:" + mm3(parser_.g28) + "]\r\n";
        out_ += "[G30:" + mm3(parser_.g30) + "]\r\n";
        out_ += "[G92:0.000,0.000,0.000]\r\n[TLO:0.000]\r\n[PRB:0.000,0.000,0.000:0]\r\n";
        answer(Ok);
    } else if (line == "$I") {
        out_ +=
            "[VER:" + std::string(GrblVersion) + ".cablerig:cablerig-gcode " + version_ + "]\r\n";
        out_ += "[OPT:N," + std::to_string(client_.connected() ? client_.slots() : QueueSlots) +
                "," + std::to_string(RxBuffer_bytes) + "]\r\n";
        answer(Ok);
    } else if (line == "$N") {
        out_ += "$N0=\r\n$N1=\r\n";
        answer(Ok);
    } else if (line == "$C") {
        if (checkMode_) {
            checkMode_ = false;
            message("Disabled");
            answer(Ok);
            softReset();
            return;
        }
        if (busy || alarm_ != Alarm::None) {
            answer(IdleError, "Check mode starts only at rest, without an alarm");
            return;
        }
        checkMode_ = true;
        message("Enabled");
        answer(Ok);
    } else if (line == "$X") {
        if (alarm_ == Alarm::None) {
            answer(Ok);
            return;
        }
        std::string why;
        if (!client_.connected() && !connectQueue(why)) {
            alarmWhy_ = why;
            answer(SystemGcLock, "The motion queue cannot be reached: " + why);
            return;
        }
        if (!refreshStatus(why)) {
            answer(SystemGcLock, why);
            return;
        }
        if (!last_.confirmed) {
            alarm_ = Alarm::Unconfirmed;
            answer(SystemGcLock,
                   "The controller's position is unconfirmed: with the effector at home, "
                   "'G92 X0 Y0 Z0' confirms it");
            return;
        }
        alarm_ = Alarm::None;
        message("Caution: Unlocked");
        answer(Ok);
    } else if (line == "$H") {
        if (busy || checkMode_) {
            answer(IdleError, "Not while moving or held");
            return;
        }
        if (alarm_ != Alarm::None) {
            answer(SystemGcLock,
                   alarm_ == Alarm::NoController
                       ? "The motion queue cannot be reached"
                       : "The position is unconfirmed: the rig cannot find its home by itself; "
                         "with the effector at home, 'G92 X0 Y0 Z0' confirms it");
            return;
        }
        Job job;
        job.home = true;
        Step s;
        s.request.verb = queue::Verb::Segment;
        s.request.rapid = true;
        s.motion = true;
        job.steps.push_back(s);
        job.steps.push_back(Step::of(StepKind::WaitDone));
        job.next = parser_;
        job_ = job;
        jobActive_ = true;
        runJob();
    } else if (line.compare(0, 3, "$J=") == 0) {
        if ((busy && !jogging()) || checkMode_ || alarm_ != Alarm::None) {
            answer(IdleError, alarm_ != Alarm::None ? "Alarm: no jogs" : "Jogs only at rest");
            return;
        }
        if (positionPending()) {
            // A jog is planned from where the one before ends.
            answer(IdleError, "Where the cancelled jog stopped is not known yet: jogs wait for it");
            return;
        }
        gcodeLine(line, true);
    } else if (line == "$SLP") {
        answer(InvalidStatement, "Sleep is not supported: the drivers stay enabled");
    } else if (line.compare(0, 2, "$N") == 0 || line.compare(0, 3, "$I=") == 0 ||
               line.compare(0, 4, "$RST") == 0 ||
               (line.size() > 1 && line[1] >= '0' && line[1] <= '9')) {
        answer(InvalidStatement,
               "Settings are read-only here: the rig file cablerig.toml holds them");
    } else {
        answer(InvalidStatement, "Unknown '$' command");
    }
}

// ---- Real time ----------------------------------------------------------------------

void Session::realtime(unsigned char c) {
    switch (c) {
        case '?':
            // A query while one is answered is the same query (grbl's).
            if (statusN_ == 0) statusWanted_ = true;
            break;
        case '!':
            feedHold(false);
            break;
        case '~':
            cycleStart();
            break;
        case 0x18:
            softReset();
            break;
        case 0x84:
            feedHold(true);
            break;
        case 0x85:
            jogCancel();
            break;
        default:
            if ((c >= 0x90 && c <= 0x9e) || c == 0xa0 || c == 0xa1) {
                if (!overridesSaid_) {
                    message("Overrides are not supported: feed and rapids stay at 100%");
                    overridesSaid_ = true;
                }
            }
            // Every other byte from 0x80 up is dropped, as grbl drops it.
            break;
    }
}

void Session::feedHold(bool door) {
    // An M0 pause is a hold already: one cycle start ends it.
    if (alarm_ != Alarm::None || checkMode_ || paused_) return;
    if (jogging()) {
        jogCancel();
        return;
    }
    held_ = true;
    door_ = door;
    if (client_.connected()) {
        ignoredAnswers_.push_back(client_.send(request(queue::Verb::Hold)));
    }
}

void Session::cycleStart() {
    if (paused_) {
        paused_ = false;
        return;
    }
    if (!held_) return;
    held_ = false;
    door_ = false;
    if (client_.connected()) {
        ignoredAnswers_.push_back(client_.send(request(queue::Verb::Resume)));
    }
}

void Session::jogCancel() {
    if (!jogging() || !client_.connected()) return;
    ignoredAnswers_.push_back(client_.send(request(queue::Verb::Cancel)));
    resyncAfterJogs_ = true;
}

void Session::softReset() {
    // What came before the reset is gone, as grbl empties its buffer; what
    // comes after waits for the banner.
    staging_.clear();
    assembler_.reset();
    if (jobActive_ && job_.awaiting != 0) ignoredAnswers_.push_back(job_.awaiting);
    jobActive_ = false;
    job_ = Job{};
    paused_ = false;
    door_ = false;
    held_ = false;
    checkMode_ = false;
    statusWanted_ = false;
    lineCount_ = 0;
    const Vec g28 = parser_.g28;
    const Vec g30 = parser_.g30;
    parser_ = State{};
    parser_.g28 = g28;
    parser_.g30 = g30;
    if (client_.connected()) {
        abortN_ = client_.send(request(queue::Verb::Abort));
        resetPending_ = true;
        return;
    }
    std::string why;
    alarm_ = Alarm::None;
    if (!connectQueue(why)) {
        alarm_ = Alarm::NoController;
        alarmWhy_ = why;
    }
    sendBanner();
}

// ---- The queue ------------------------------------------------------------------------

bool Session::connectQueue(std::string& why) {
    if (!client_.connect(directory_, why)) return false;
    if (!refreshStatus(why)) {
        client_.close();
        return false;
    }
    parser_.position = Vec{last_.x_mm, last_.y_mm, last_.z_mm};
    alarm_ = last_.confirmed ? Alarm::None : Alarm::Unconfirmed;
    return true;
}

bool Session::refreshStatus(std::string& why) {
    queue::Reply answer;
    std::vector<queue::Reply> others;
    const bool ok = client_.call(request(queue::Verb::Status), answer, others, why);
    for (const queue::Reply& r : others) handle(r);
    if (!ok) return false;
    if (answer.kind != queue::ReplyKind::Status) {
        why = "the controller did not answer its status";
        return false;
    }
    last_ = answer.status;
    haveStatus_ = true;
    return true;
}

void Session::lostQueue(const std::string& why) {
    const bool moving = client_.queuedOutstanding() > 0;
    client_.close();
    alarm_ = Alarm::NoController;
    alarmWhy_ = why;
    // What the queue had taken may or may not have run: the port cannot
    // say where it ended, as grbl cannot after a reset in motion.
    if (moving && open_) out_ += "ALARM:3\r\n";
    if (open_) message("The controller closed the motion queue: " + why);
    if (jobActive_) failJob(SystemGcLock, "The motion queue cannot be reached");
    jogs_.clear();
    resyncAfterJogs_ = false;  // a new connection reads the position anew
    held_ = false;
    paused_ = false;
    statusN_ = 0;
    resyncN_ = 0;
    abortN_ = 0;
    ignoredAnswers_.clear();
    if (resetPending_) {
        resetPending_ = false;
        sendBanner();
    }
}

void Session::handle(const queue::Reply& r) {
    using queue::ReplyKind;
    if (r.kind == ReplyKind::Event) {
        message(r.text);
        return;
    }
    const bool isAnswer =
        r.kind == ReplyKind::Ok || r.kind == ReplyKind::Refused || r.kind == ReplyKind::Status;
    if (isAnswer) {
        const auto ignored = std::find(ignoredAnswers_.begin(), ignoredAnswers_.end(), r.n);
        if (ignored != ignoredAnswers_.end()) {
            ignoredAnswers_.erase(ignored);
            return;
        }
    }
    if (r.kind == ReplyKind::Ok && r.n == abortN_ && abortN_ != 0) {
        abortN_ = 0;
        resetPending_ = false;
        std::string why;
        if (refreshStatus(why)) {
            parser_.position = Vec{last_.x_mm, last_.y_mm, last_.z_mm};
            alarm_ = last_.confirmed ? Alarm::None : Alarm::Unconfirmed;
        }
        jogs_.clear();
        resyncAfterJogs_ = false;
        sendBanner();
        return;
    }
    if (r.kind == ReplyKind::Status && r.n == statusN_) {
        statusN_ = 0;
        last_ = r.status;
        haveStatus_ = true;
        if (!last_.confirmed && alarm_ == Alarm::None) {
            alarm_ = Alarm::Unconfirmed;
            message("The controller's position is unconfirmed");
        }
        statusReport();
        return;
    }
    if (r.kind == ReplyKind::Status && r.n == resyncN_) {
        resyncN_ = 0;
        last_ = r.status;
        parser_.position = Vec{last_.x_mm, last_.y_mm, last_.z_mm};
        return;
    }
    if (jobActive_ && isAnswer && r.n == job_.awaiting) {
        Step& s = job_.steps[job_.at];
        job_.awaiting = 0;
        if (r.kind == ReplyKind::Refused) {
            int error = UnsupportedCommand;
            switch (r.reason) {
                case queue::Reason::Workspace:
                    error = job_.jog ? TravelExceeded : InvalidTarget;
                    break;
                case queue::Reason::Unconfirmed:
                    alarm_ = Alarm::Unconfirmed;
                    error = SystemGcLock;
                    break;
                case queue::Reason::State:
                    error = IdleError;
                    break;
                default:
                    break;
            }
            failJob(error, "The controller refused: " + r.text);
            return;
        }
        if (s.motion) {
            ++job_.accepted;
            job_.lastTarget = s.target;
            if (job_.jog) jogs_.insert(r.n);
        }
        const bool waitsForDone =
            job_.at + 1 < job_.steps.size() && job_.steps[job_.at + 1].kind == StepKind::WaitDone;
        if (waitsForDone) job_.awaitingDone = r.n;
        ++job_.at;
        return;
    }
    if (r.kind == ReplyKind::Done || r.kind == ReplyKind::Aborted) {
        if (jobActive_ && r.n == job_.awaitingDone) {
            if (r.kind == ReplyKind::Aborted) {
                failJob(SystemGcLock, "It was aborted");
                return;
            }
            job_.doneSeen = true;
        }
        if (jogs_.erase(r.n) > 0) {
            if (r.kind == ReplyKind::Aborted) resyncAfterJogs_ = true;
            if (jogs_.empty() && resyncAfterJogs_ && client_.connected()) {
                resyncAfterJogs_ = false;
                resyncN_ = client_.send(request(queue::Verb::Status));
            }
        }
    }
}

bool Session::jogging() const {
    return !jogs_.empty() || (jobActive_ && job_.jog);
}

// A jog was cancelled or aborted, and where it stopped has not come yet: the
// parser's position is still the jog's target, which nothing may be planned
// from (a relative move would be off by what the jog did not make).
bool Session::positionPending() const {
    return resyncAfterJogs_ || resyncN_ != 0;
}

std::string Session::state() const {
    if (alarm_ != Alarm::None) return "Alarm";
    if (checkMode_) return "Check";
    if (paused_) return "Hold:0";
    const bool atRest = !haveStatus_ || last_.atRest;
    if (held_ || (haveStatus_ && last_.state == "Hold")) {
        return door_ ? (atRest ? "Door:0" : "Door:2") : (atRest ? "Hold:0" : "Hold:1");
    }
    if (jobActive_ && job_.home) return "Home";
    if (!jogs_.empty() || positionPending() || (haveStatus_ && last_.state == "Jog")) {
        return "Jog";
    }
    if (haveStatus_ && last_.state == "Alarm") return "Alarm";
    if ((haveStatus_ && last_.state == "Run") || client_.queuedOutstanding() > 0) return "Run";
    return "Idle";
}

void Session::statusReport() {
    const bool busy = state() != "Idle" && state() != "Alarm" && state() != "Check";
    std::string s = "<" + state() + "|MPos:" + mm3(Vec{last_.x_mm, last_.y_mm, last_.z_mm}) +
                    "|FS:" + formatFixed(haveStatus_ ? last_.feed_mm_min : 0.0, 0) + ",0";
    if (haveStatus_ && last_.line > 0) s += "|Ln:" + std::to_string(last_.line);
    if (wcoCounter_ > 0) {
        --wcoCounter_;
    } else {
        wcoCounter_ = (busy ? WcoRefreshBusy : WcoRefreshIdle) - 1;
        if (ovrCounter_ == 0) ovrCounter_ = 1;
        s += "|WCO:0.000,0.000,0.000";
    }
    if (ovrCounter_ > 0) {
        --ovrCounter_;
    } else {
        ovrCounter_ = (busy ? OvrRefreshBusy : OvrRefreshIdle) - 1;
        s += "|Ov:100,100,100";
    }
    out_ += s + ">\r\n";
}

}  // namespace gcode
