#include "commands/queue_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "commands/queue_protocol.h"
#include "commands/status.h"
#include "common/config.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "motion/planner.h"
#include "motion/queue_run.h"
#include "motion/queue_steps.h"
#include "motion/stretch.h"
#include "motion/workspace.h"

namespace queueserver {

namespace {

// A block shorter than this (mm) past its end counts as ended.
constexpr double EndSlack_mm = 1e-9;
// Bytes of requests read ahead of the queue at most; beyond it the socket
// is not read (the client's writes wait in the kernel: backpressure).
constexpr std::size_t ReadAhead_bytes = 64 * 1024;
constexpr double NanosPerSecond = 1e9;
constexpr double SecondsPerMinute = 60.0;

struct Item {
    queue::Request req;
    bool spanSet = false;  // a segment's servo span, fixed when it starts
    ServoSpan span{};
    // A segment of no length whose servos move: they turn at rest, in
    // queue order, as a servo request's would.
    bool servosOnly = false;
};

struct Server {
    int listener = -1;
    int client = -1;
    std::string in;
    std::string out;
    bool blocked = false;   // a queued request waits for a slot
    bool skipping = false;  // the rest of a line too long is thrown away
    std::uint64_t lastN = 0;
    bool stopping = false;

    std::unique_ptr<Planner> planner;
    std::deque<Item> items;
    QueueRun run;
    bool armed = false;

    // The block under way: from the planner, or a piece of a hold's
    // deceleration.
    bool have = false;
    bool fromPlanner = false;
    Block cur{};
    double curStart_ns = 0;  // its start on the run's phase clock
    double t_s = 0;          // played of it so far
    std::deque<Block> pieces;
    double runT_ns = 0;  // where the next block of the run starts
    bool held = false;   // a client's hold
    bool cancelling = false;
    std::int64_t dwellLeft_us = -1;   // a dwell under way: what is left of it
    std::uint64_t lastQueued_us = 0;  // host clock when a request was last queued
};

Server s;

void send(const queue::Reply& r) {
    if (s.client < 0) return;
    s.out += queue::formatReply(r);
    s.out += '\n';
}

void answer(std::uint64_t n, queue::ReplyKind k) {
    queue::Reply r;
    r.kind = k;
    r.n = n;
    send(r);
}

void refuse(std::uint64_t n, queue::Reason why, const std::string& text) {
    queue::Reply r;
    r.kind = queue::ReplyKind::Refused;
    r.n = n;
    r.reason = why;
    r.text = text;
    send(r);
}

void event(const char* word, const std::string& text) {
    queue::Reply r;
    r.kind = queue::ReplyKind::Event;
    r.word = word;
    r.text = text;
    send(r);
}

void flush() {
    while (s.client >= 0 && !s.out.empty()) {
        const ssize_t n = ::send(s.client, s.out.data(), s.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            s.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // The client is gone: what it queued runs on.
        ::close(s.client);
        s.client = -1;
        s.out.clear();
        s.in.clear();
        s.blocked = false;
    }
}

bool jogging() {
    return !s.items.empty() && s.items.front().req.verb == queue::Verb::Jog;
}

bool moving() {
    return s.have || !s.pieces.empty() || s.dwellLeft_us >= 0;
}

// The status says what the queue does: the head request and what waits.
void sayDoing() {
    if (s.items.empty()) {
        statusQueue(0, 0, 0);
        return;
    }
    const queue::Request& r = s.items.front().req;
    double ahead[QueueAheadShown][3];
    std::size_t count = 0;
    for (const Item& i : s.items) {
        if (count == QueueAheadShown) break;
        const bool moves = i.req.verb == queue::Verb::Segment || i.req.verb == queue::Verb::Jog;
        if (!moves || i.servosOnly) continue;
        ahead[count][0] = i.req.x_mm;
        ahead[count][1] = i.req.y_mm;
        ahead[count][2] = i.req.z_mm;
        ++count;
    }
    statusQueue(r.n, r.line, s.items.size() - 1, ahead, count);
    statusDoing("the motion queue's %s %llu (source line %llu), %zu more queued",
                queue::verbWord(r.verb), static_cast<unsigned long long>(r.n),
                static_cast<unsigned long long>(r.line), s.items.size() - 1);
}

void arm(bool on) {
    if (on == s.armed) return;
    s.armed = on;
    hw::armCommand(on);
    if (on) {
        sayDoing();
    } else {
        statusDoing("%s", "");
        statusQueue(0, 0, 0);
    }
}

void done() {
    if (s.items.empty()) return;
    answer(s.items.front().req.n, queue::ReplyKind::Done);
    s.items.pop_front();
    sayDoing();
}

void endRun() {
    if (!s.run.active()) return;
    s.run.end();
    statusJogEnded();
    // At rest: a backend writes out what it held back (the simulator's trace).
    hw::flushOnIdle();
}

// Every queued request answered aborted; the machine stands where its
// cables were stepped to, and the next segment starts there.
void abortAll() {
    endRun();
    s.have = false;
    s.pieces.clear();
    s.held = false;
    s.cancelling = false;
    s.dwellLeft_us = -1;
    for (const Item& i : s.items) answer(i.req.n, queue::ReplyKind::Aborted);
    s.items.clear();
    s.planner->clear(QueueRun::where());
    // The abort's flag is the command's: a new arming starts clean.
    if (s.armed) {
        hw::armCommand(false);
        s.armed = false;
        statusDoing("%s", "");
        statusQueue(0, 0, 0);
    }
}

bool inside(const PointMm& p, std::uint64_t n) {
    const Rig& r = rig();
    const WorkspaceVerdict v = workspaceVerdict(p.x * r.stepsPerMm, p.y * r.stepsPerMm,
                                                p.z * r.stepsPerMm, anchorPositions(r), r);
    if (v.limit == WorkspaceLimit::Inside) return true;
    char why[200];
    describeWorkspaceVerdict(v, why, sizeof why, r);
    refuse(n, queue::Reason::Workspace, std::string("the target lies ") + why);
    return false;
}

int clampAngle(int deg) {
    return std::clamp(deg, rig().servoMin_deg, rig().servoMax_deg);
}

// The queue steps each cable to its plain length along the path; a rig
// that compensates the cables' stretch commands shorter ones, so the queue
// would put the effector elsewhere than asked: it takes no motion then.
bool refusedForStretch(std::uint64_t n) {
    if (!stretchCompensated()) return false;
    refuse(n, queue::Reason::State,
           "the motion queue does not compensate the cables' stretch (stretch = true in the rig "
           "file): its moves would miss their targets; use the command file's moves");
    return true;
}

void segment(const queue::Request& r) {
    if (refusedForStretch(r.n)) return;
    if (!statusPositionIsConfirmed()) {
        refuse(r.n, queue::Reason::Unconfirmed,
               "the controller's position is unconfirmed: say where the effector stands "
               "(position, G92, cablerig-send --at-home)");
        return;
    }
    const bool jog = r.verb == queue::Verb::Jog;
    const bool others = std::any_of(s.items.begin(), s.items.end(), [&](const Item& i) {
        return (i.req.verb == queue::Verb::Jog) != jog;
    });
    if (others) {
        refuse(r.n, queue::Reason::State, jog ? "segments are queued" : "a jog runs");
        return;
    }
    const PointMm end{r.x_mm, r.y_mm, r.z_mm};
    // The whole straight line from where the segment before it ends: the
    // geometric limits at its end, the cables' tensions all along it (with
    // a weight stated), before any step of it.
    const Rig& rg = rig();
    const PointMm from = s.planner->endPosition();
    const PathVerdict path =
        pathVerdict(Point{from.x * rg.stepsPerMm, from.y * rg.stepsPerMm, from.z * rg.stepsPerMm},
                    Point{end.x * rg.stepsPerMm, end.y * rg.stepsPerMm, end.z * rg.stepsPerMm},
                    PathShape::StraightLine, anchorPositions(rg), rg);
    if (path.verdict.limit != WorkspaceLimit::Inside) {
        char why[400];
        describePathVerdict(path, why, sizeof why, rg);
        refuse(r.n, queue::Reason::Workspace,
               std::string(path.fraction >= 1.0 ? "the target lies " : "the segment ") + why);
        return;
    }
    const double feed_mm_s = r.rapid ? rig().queueMaxSpeed_mm_s : r.feed_mm_min / SecondsPerMinute;
    const AddResult a =
        s.planner->add(end, feed_mm_s, r.n, static_cast<std::int64_t>(r.line),
                       r.deviationGiven ? std::optional<double>(r.deviation_mm) : std::nullopt);
    if (a.status == AddStatus::Empty && r.servosGiven) {
        s.planner->stopAfterLast();
        Item item;
        item.req = r;
        item.servosOnly = true;
        s.items.push_back(item);
        s.lastQueued_us = hw::hostClock_us();
        if (s.armed) sayDoing();
        answer(r.n, queue::ReplyKind::Ok);
        return;
    }
    if (a.status == AddStatus::Empty) {
        answer(r.n, queue::ReplyKind::Ok);
        answer(r.n, queue::ReplyKind::Done);
        return;
    }
    if (a.status != AddStatus::Added) {
        refuse(r.n, queue::Reason::Number, "the planner took no block of it");
        return;
    }
    Item item;
    item.req = r;
    s.items.push_back(item);
    s.lastQueued_us = hw::hostClock_us();
    if (s.armed) sayDoing();
    answer(r.n, queue::ReplyKind::Ok);
}

queue::Status statusNow() {
    queue::Status st;
    const bool jog = jogging();
    const bool heldNow = s.held || hw::holdRequested();
    if (!statusPositionIsConfirmed() || s.stopping) {
        st.state = "Alarm";
    } else if (heldNow || (s.have && !s.fromPlanner && !s.cancelling)) {
        st.state = jog ? "Jog" : "Hold";
    } else if (jog) {
        st.state = "Jog";
    } else if (!s.items.empty() || moving()) {
        st.state = "Run";
    } else {
        st.state = "Idle";
    }
    const PointMm p = QueueRun::where();
    st.x_mm = p.x;
    st.y_mm = p.y;
    st.z_mm = p.z;
    st.feed_mm_min = s.have ? blockSpeed_mm_s(s.cur, s.t_s) * SecondsPerMinute : 0.0;
    st.depth = s.items.size();
    st.current = s.items.empty() ? 0 : s.items.front().req.n;
    st.line = s.items.empty() ? 0 : s.items.front().req.line;
    st.confirmed = statusPositionIsConfirmed();
    for (int i = 0; i < 3; ++i) st.servos_deg[static_cast<std::size_t>(i)] = QueueRun::servo(i);
    st.atRest = !s.have;
    return st;
}

// Whether a line can be taken now: a queued request waits for a free slot.
bool takes(const std::string& line) {
    if (s.items.size() < QueueSlots) return true;
    queue::Request r;
    queue::ParseError e;
    return !queue::parseRequest(line, r, e) || !queue::queued(r.verb);
}

void request(const std::string& line) {
    queue::Request r;
    queue::ParseError e;
    if (!queue::parseRequest(line, r, e)) {
        refuse(e.n, e.reason, e.text);
        return;
    }
    if (r.n <= s.lastN) {
        refuse(r.n, queue::Reason::Order, "request numbers must grow");
        return;
    }
    s.lastN = r.n;
    if (s.stopping && queue::queued(r.verb)) {
        refuse(r.n, queue::Reason::State, "the controller stops");
        return;
    }
    switch (r.verb) {
        case queue::Verb::Segment:
        case queue::Verb::Jog:
            segment(r);
            break;
        case queue::Verb::Dwell:
        case queue::Verb::Servo: {
            if (r.verb == queue::Verb::Servo && !statusPositionIsConfirmed()) {
                refuse(r.n, queue::Reason::Unconfirmed, "the position is unconfirmed");
                return;
            }
            if (r.verb == queue::Verb::Servo &&
                (r.servo < 3 || r.servo > 5 || r.angle_deg < rig().servoMin_deg ||
                 r.angle_deg > rig().servoMax_deg)) {
                refuse(r.n, queue::Reason::Number, "outside the servos' range");
                return;
            }
            if (jogging()) {
                refuse(r.n, queue::Reason::State, "a jog runs");
                return;
            }
            s.planner->stopAfterLast();
            Item item;
            item.req = r;
            s.items.push_back(item);
            if (s.armed) sayDoing();
            answer(r.n, queue::ReplyKind::Ok);
            break;
        }
        case queue::Verb::Hold:
            s.held = true;
            answer(r.n, queue::ReplyKind::Ok);
            break;
        case queue::Verb::Resume:
            s.held = false;
            answer(r.n, queue::ReplyKind::Ok);
            break;
        case queue::Verb::Cancel:
            if (jogging()) s.cancelling = true;
            answer(r.n, queue::ReplyKind::Ok);
            break;
        case queue::Verb::Abort:
            abortAll();
            answer(r.n, queue::ReplyKind::Ok);
            break;
        case queue::Verb::Position: {
            if (refusedForStretch(r.n)) return;
            if (!s.items.empty() || moving()) {
                refuse(r.n, queue::Reason::State, "the queue is not empty");
                return;
            }
            const PointMm p{r.x_mm, r.y_mm, r.z_mm};
            if (!inside(p, r.n)) return;
            placeEffectorAt(p);
            s.planner->clear(QueueRun::where());
            statusHomed();
            answer(r.n, queue::ReplyKind::Ok);
            break;
        }
        case queue::Verb::Status: {
            queue::Reply reply;
            reply.kind = queue::ReplyKind::Status;
            reply.n = r.n;
            reply.status = statusNow();
            send(reply);
            break;
        }
    }
}

void acceptClients() {
    for (;;) {
        const int c = accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        std::string greeting;
        bool keep = false;
        if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            (cred.uid != geteuid() && cred.uid != 0)) {
            greeting =
                "refused owner the queue belongs to user " + std::to_string(geteuid()) + "\n";
        } else if (s.client >= 0) {
            ucred holder{};
            socklen_t hlen = sizeof holder;
            const long pid =
                getsockopt(s.client, SOL_SOCKET, SO_PEERCRED, &holder, &hlen) == 0 ? holder.pid : 0;
            greeting =
                "busy another client (process " + std::to_string(pid) + ") holds the queue\n";
        } else {
            queue::Reply hello;
            hello.kind = queue::ReplyKind::Hello;
            hello.version = queue::ProtocolVersion;
            hello.slots = QueueSlots;
            hello.pid = static_cast<long>(getpid());
            greeting = queue::formatReply(hello) + "\n";
            keep = true;
        }
        if (!keep) {
            (void)!::send(c, greeting.data(), greeting.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(c);
            continue;
        }
        s.client = c;
        s.in.clear();
        s.out = greeting;
        s.lastN = 0;
        s.blocked = false;
        s.skipping = false;
        if (s.stopping) event("stopping", "the controller stops: the queue takes no more");
    }
}

void readClient() {
    if (s.client < 0 || s.blocked) return;
    while (s.in.size() < ReadAhead_bytes) {
        char buffer[4096];
        const ssize_t n = ::recv(s.client, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            s.in.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        // Closed: what it queued runs on, a hold stays.
        ::close(s.client);
        s.client = -1;
        s.in.clear();
        s.out.clear();
        return;
    }
}

// Lines are taken in order while the queue has room for them; a queued
// request past it waits, and every line after it, in the buffer as in the
// socket.
void takeLines() {
    std::size_t start = 0;
    s.blocked = false;
    while (s.client >= 0) {
        const std::size_t end = s.in.find('\n', start);
        if (end == std::string::npos) {
            if (s.in.size() - start >= QueueLineMax_bytes) {
                if (!s.skipping) {
                    refuse(0, queue::Reason::Syntax,
                           "a line longer than " + std::to_string(QueueLineMax_bytes) + " bytes");
                }
                s.skipping = true;
                start = s.in.size();
            }
            break;
        }
        if (s.skipping) {
            s.skipping = false;
            start = end + 1;
            continue;
        }
        const std::string line = s.in.substr(start, end - start);
        if (!takes(line)) {
            s.blocked = true;
            break;
        }
        request(line);
        start = end + 1;
    }
    s.in.erase(0, start);
}

// The servos of a block's segment, fixed where the segment starts.
const ServoSpan* spanOf(const Block& b) {
    for (Item& i : s.items) {
        if (i.req.n != b.id) continue;
        if (!i.req.servosGiven) return nullptr;
        if (!i.spanSet) {
            for (int k = 0; k < 3; ++k) {
                i.span.from_deg[k] = QueueRun::servo(k);
                i.span.to_deg[k] = clampAngle(i.req.servos_deg[static_cast<std::size_t>(k)]);
            }
            i.spanSet = true;
        }
        return &i.span;
    }
    return nullptr;
}

Step startBlock(const Block& b, bool fromPlanner) {
    if (!s.run.active()) {
        if (statusJogStarted() == Outcome::Stopped) {
            if (hw::immediateStopSignal() != 0) return Step::Stopped;
            abortAll();
            return Step::Ran;
        }
        s.run.begin();
        s.runT_ns = 0;
    }
    s.cur = b;
    s.fromPlanner = fromPlanner;
    s.curStart_ns = s.runT_ns;
    s.t_s = 0;
    s.have = true;
    return Step::Ran;
}

// The hold (or a jog's cancel): from where the block under way stands, on
// its planned deceleration, over as many blocks as it takes.
void startHold() {
    const HoldPlan h =
        s.planner->planHold(blockDistance_mm(s.cur, s.t_s), blockSpeed_mm_s(s.cur, s.t_s));
    s.runT_ns = s.curStart_ns + s.t_s * NanosPerSecond;
    s.have = false;
    s.pieces.assign(h.pieces.begin(), h.pieces.end());
    if (!s.pieces.empty()) {
        const Block first = s.pieces.front();
        s.pieces.pop_front();
        s.cur = first;
        s.fromPlanner = false;
        s.curStart_ns = s.runT_ns;
        s.t_s = 0;
        s.have = true;
    }
}

void endBlock() {
    const Block b = s.cur;
    s.runT_ns = s.curStart_ns + blockDuration_s(b) * NanosPerSecond;
    s.have = false;
    const bool endsSegment = b.from_mm + b.length_mm >= b.segmentLength_mm - EndSlack_mm;
    if (s.fromPlanner) {
        // The next block is taken before this one is given back, as one that
        // leaves at speed must be.
        const Block* next = b.exit_mm_s > 0 ? s.planner->take() : nullptr;
        s.planner->finish();
        if (endsSegment) done();
        if (next != nullptr) {
            s.cur = *next;
            s.fromPlanner = true;
            s.curStart_ns = s.runT_ns;
            s.t_s = 0;
            s.have = true;
        }
        return;
    }
    if (endsSegment) done();
    if (!s.pieces.empty()) {
        s.cur = s.pieces.front();
        s.pieces.pop_front();
        s.curStart_ns = s.runT_ns;
        s.t_s = 0;
        s.have = true;
    }
}

void finishCancel() {
    s.cancelling = false;
    while (!s.items.empty() && s.items.front().req.verb == queue::Verb::Jog) {
        answer(s.items.front().req.n, queue::ReplyKind::Aborted);
        s.items.pop_front();
    }
    s.planner->clear(QueueRun::where());
}

Step cutShort() {
    if (hw::immediateStopSignal() != 0) {
        endRun();
        return Step::Stopped;
    }
    abortAll();
    return Step::Ran;
}

}  // namespace

bool open() {
    s.planner = std::make_unique<Planner>(rig(), QueueSlots);
    s.planner->setPosition(QueueRun::where());
    // Bound and listening under a name of its own, then renamed into place:
    // once the socket's name is there, a connect is taken (a client that
    // saw the name never meets a socket that is not listening yet).
    const std::string bindName = std::string(QueueSocketName) + ".new";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bindName.c_str(), bindName.size() + 1);
    // The directory's lock keeps every other controller out: a socket left
    // here is a dead one's.
    unlink(QueueSocketName);
    unlink(bindName.c_str());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Made 0600 from the start: no moment at which another user may connect.
    const mode_t before = umask(077);
    const bool bound =
        fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    umask(before);
    if (!bound || chmod(bindName.c_str(), 0600) != 0 || listen(fd, 4) != 0 ||
        rename(bindName.c_str(), QueueSocketName) != 0) {
        std::fprintf(stderr,
                     "cablerig: the motion queue's socket %s cannot be opened (%s): no queue\n",
                     QueueSocketName, std::strerror(errno));
        if (bound) unlink(bindName.c_str());
        if (fd >= 0) ::close(fd);
        return false;
    }
    s.listener = fd;
    return true;
}

void close() {
    if (s.client >= 0) {
        event("stopping", "the controller stops");
        flush();
        if (s.client >= 0) ::close(s.client);
        s.client = -1;
    }
    if (s.listener >= 0) {
        ::close(s.listener);
        s.listener = -1;
        unlink(QueueSocketName);
    }
    if (s.armed) arm(false);
}

void serviceChannel() {
    if (s.listener < 0) return;
    // The client first: one that has closed leaves room for the next.
    readClient();
    acceptClients();
    readClient();
    takeLines();
    flush();
}

std::size_t channelDescriptors(int* fds, std::size_t max) {
    std::size_t n = 0;
    if (s.listener >= 0 && n < max) fds[n++] = s.listener;
    if (s.client >= 0 && !s.blocked && n < max) fds[n++] = s.client;
    return n;
}

bool answersPending() {
    return s.client >= 0 && !s.out.empty();
}

bool busy() {
    return s.listener >= 0 && (!s.items.empty() || moving());
}

Step runQueue() {
    if (s.listener < 0) return Step::Idle;
    if (hw::immediateStopSignal() != 0) return cutShort();
    if (!s.items.empty() || moving()) arm(true);
    if (s.armed && hw::abortRequested()) return cutShort();
    const bool holdNow = s.held || hw::holdRequested();
    if (s.have) {
        if ((holdNow || s.cancelling) && s.fromPlanner) {
            startHold();
            if (!s.have) return Step::Ran;
        }
        const double d = blockDuration_s(s.cur);
        const double t1 = std::min(d, s.t_s + static_cast<double>(QueueSlice_us) / 1e6);
        const double s0 = blockDistance_mm(s.cur, s.t_s);
        const double s1 = t1 >= d ? s.cur.length_mm : blockDistance_mm(s.cur, t1);
        const Outcome o =
            s.run.play(s.planner->limits(), s.cur, s.curStart_ns, s0, s1, spanOf(s.cur));
        if (o == Outcome::Stopped) return cutShort();
        s.t_s = t1;
        if (t1 >= d) endBlock();
        return Step::Ran;
    }
    if (!s.pieces.empty()) {
        const Block b = s.pieces.front();
        s.pieces.pop_front();
        return startBlock(b, false);
    }
    if (s.cancelling) {
        endRun();
        finishCancel();
        return Step::Ran;
    }
    if (s.items.empty()) {
        endRun();
        arm(false);
        return Step::Idle;
    }
    if (holdNow) {
        endRun();
        return Step::Waiting;
    }
    Item& head = s.items.front();
    switch (head.req.verb) {
        case queue::Verb::Segment:
        case queue::Verb::Jog: {
            if (head.servosOnly) {
                endRun();
                for (int i = 0; i < 3; ++i) {
                    const int angle = clampAngle(head.req.servos_deg[static_cast<std::size_t>(i)]);
                    if (queueServoMove(3 + i, angle) == Outcome::Stopped) return cutShort();
                }
                done();
                return Step::Ran;
            }
            // From rest: the plan gathers what the client streams first.
            if (!s.run.active() && s.client >= 0 && !s.planner->full() &&
                hw::hostClock_us() - s.lastQueued_us < QueueStartWait_us)
                return Step::Waiting;
            const Block* b = s.planner->take();
            if (b == nullptr) {
                // Nothing planned of it (cannot be: every queued segment has
                // a block): never run on a guess.
                abortAll();
                return Step::Ran;
            }
            return startBlock(*b, true);
        }
        case queue::Verb::Dwell: {
            endRun();
            if (s.dwellLeft_us < 0) s.dwellLeft_us = head.req.dwell_ms * 1000;
            const std::int64_t piece_us =
                std::min<std::int64_t>(s.dwellLeft_us, static_cast<std::int64_t>(QueueSlice_us));
            if (piece_us > 0) hw::pause_us(static_cast<std::uint32_t>(piece_us));
            if (hw::commandCutShort()) return cutShort();
            s.dwellLeft_us -= piece_us;
            if (s.dwellLeft_us <= 0) {
                s.dwellLeft_us = -1;
                done();
            }
            return Step::Ran;
        }
        case queue::Verb::Servo: {
            endRun();
            if (queueServoMove(head.req.servo, head.req.angle_deg) == Outcome::Stopped)
                return cutShort();
            done();
            return Step::Ran;
        }
        default:
            done();
            return Step::Ran;
    }
}

void stopping() {
    if (s.stopping) return;
    s.stopping = true;
    if (s.listener < 0) return;
    event("stopping", "SIGINT: the queue runs to its end, then the controller stops");
    // A held queue would never end: it is aborted.
    if (s.held || hw::holdRequested()) abortAll();
    flush();
}

}  // namespace queueserver
