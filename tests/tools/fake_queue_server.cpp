// A stand-in for the controller's end of the motion queue's channel, for the
// tests of the client library and of cablerig-gcode: it speaks the channel's
// protocol (docs/protocol.md, "The motion queue's channel") and "runs" what
// it accepts through the real look-ahead planner on a clock of its own,
// --speed times faster than real time, so positions, speeds, holds and
// aborts come out as a real queue's would, without a machine.
//
//   fake_queue_server DIR [--slots N] [--speed K] [--unconfirmed]
//                         [--log FILE] [--at X,Y,Z] [--status-late MS]
//
// With --status-late each status request is answered MS ms late, the queue
// running on meanwhile: what ends in that time (a cancelled jog's abort) is
// said before the status, as from a controller that is slow to answer.
// It prints "listening" on standard output once the socket is there, logs
// every line it reads ("< ") and writes ("> ") to FILE, and removes the
// socket on SIGTERM or SIGINT. SIGUSR1 aborts the queue as an abort that
// does not come from the client would (the controller's own, `cablerig-send
// --abort`): every queued request is answered aborted.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "commands/queue_protocol.h"
#include "common/config.h"
#include "common/rig.h"
#include "motion/planner.h"
#include "motion/workspace.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t abortRequested = 0;

void onSignal(int) {
    stopRequested = 1;
}

void onAbortSignal(int) {
    abortRequested = 1;
}

double now_s() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// How long a servo takes per degree here (s): a hobby servo's 0.1 s per 60.
constexpr double ServoSecondsPerDegree = 0.1 / 60.0;
// Shorter than this (mm) counts as the end of a segment.
constexpr double EndSlack_mm = 1e-9;

struct Item {
    queue::Request req;
    bool inPlanner = false;  // a segment or jog with a block in the planner
    double left_s = 0;       // a dwell's or servo move's time still to go
    bool started = false;
};

class FakeQueue {
  public:
    FakeQueue(std::size_t slots, double speed, bool confirmed, const PointMm& at, FILE* log)
        : rig_(),
          planner_(rig_, slots),
          slots_(slots),
          speed_(speed),
          confirmed_(confirmed),
          pos_(at),
          log_(log) {
        planner_.setPosition(at);
    }

    std::size_t slots() const { return slots_; }
    // Whether line can be taken now: a queued request waits for a free slot.
    bool takes(const std::string& line) const {
        if (items_.size() < slots_) return true;
        queue::Request r;
        queue::ParseError e;
        return !queue::parseRequest(line, r, e) || !queue::queued(r.verb);
    }
    bool moving() const { return have_; }
    // A new client numbers its requests afresh.
    void newClient() { lastN_ = 0; }
    // An abort that did not come from the client.
    void abortQueue(std::string& out) { abortAll(out); }

    // A request line from the client; the answers go to out.
    void request(const std::string& line, std::string& out) {
        logLine("< ", line);
        queue::Request r;
        queue::ParseError e;
        if (!queue::parseRequest(line, r, e)) {
            refuse(e.n, e.reason, e.text, out);
            return;
        }
        if (r.n <= lastN_) {
            refuse(r.n, queue::Reason::Order, "request numbers must grow", out);
            return;
        }
        lastN_ = r.n;
        switch (r.verb) {
            case queue::Verb::Segment:
            case queue::Verb::Jog:
                segment(r, out);
                break;
            case queue::Verb::Dwell:
            case queue::Verb::Servo: {
                if (!confirmed_ && r.verb == queue::Verb::Servo) {
                    refuse(r.n, queue::Reason::Unconfirmed, "the position is unconfirmed", out);
                    return;
                }
                if (r.verb == queue::Verb::Servo &&
                    (r.angle_deg < rig_.servoMin_deg || r.angle_deg > rig_.servoMax_deg)) {
                    refuse(r.n, queue::Reason::Number, "outside the servos' range", out);
                    return;
                }
                if (jogging()) {
                    refuse(r.n, queue::Reason::State, "a jog runs", out);
                    return;
                }
                planner_.stopAfterLast();
                Item item;
                item.req = r;
                item.left_s =
                    r.verb == queue::Verb::Dwell ? static_cast<double>(r.dwell_ms) / 1000.0 : 0.0;
                items_.push_back(item);
                answer(r.n, queue::ReplyKind::Ok, out);
                break;
            }
            case queue::Verb::Hold:
                hold();
                answer(r.n, queue::ReplyKind::Ok, out);
                break;
            case queue::Verb::Resume:
                held_ = false;
                answer(r.n, queue::ReplyKind::Ok, out);
                break;
            case queue::Verb::Cancel:
                if (jogging()) {
                    hold();
                    cancelling_ = true;
                    held_ = false;
                    if (!have_) finishCancel(out);
                }
                answer(r.n, queue::ReplyKind::Ok, out);
                break;
            case queue::Verb::Abort:
                abortAll(out);
                answer(r.n, queue::ReplyKind::Ok, out);
                break;
            case queue::Verb::Position: {
                if (!items_.empty() || have_) {
                    refuse(r.n, queue::Reason::State, "the queue is not empty", out);
                    return;
                }
                if (!inside(PointMm{r.x_mm, r.y_mm, r.z_mm}, out, r.n)) return;
                pos_ = PointMm{r.x_mm, r.y_mm, r.z_mm};
                planner_.clear(pos_);
                confirmed_ = true;
                answer(r.n, queue::ReplyKind::Ok, out);
                break;
            }
            case queue::Verb::Status: {
                queue::Reply s;
                s.kind = queue::ReplyKind::Status;
                s.n = r.n;
                s.status = status();
                send(s, out);
                break;
            }
        }
    }

    // Runs the queue on for wall seconds; done and aborted lines go to out.
    void advance(double wall_s, std::string& out) {
        double dt = wall_s * speed_;
        while (dt > 0) {
            if (have_) {
                const double left = blockDuration_s(cur_) - t_;
                if (dt < left) {
                    t_ += dt;
                    dt = 0;
                    pos_ = blockPosition_mm(cur_, t_);
                    break;
                }
                dt -= left;
                endPiece(out);
                continue;
            }
            if (cancelling_) {
                finishCancel(out);
                continue;
            }
            if (held_ || items_.empty()) break;
            Item& head = items_.front();
            const queue::Verb v = head.req.verb;
            if (v == queue::Verb::Segment || v == queue::Verb::Jog) {
                const Block* b = planner_.take();
                if (b == nullptr) break;
                cur_ = *b;
                fromPlanner_ = true;
                have_ = true;
                t_ = 0;
                continue;
            }
            if (v == queue::Verb::Servo && !head.started) {
                const int from = servos_[static_cast<std::size_t>(head.req.servo - 3)];
                head.left_s = std::abs(head.req.angle_deg - from) * ServoSecondsPerDegree;
            }
            head.started = true;
            if (dt < head.left_s) {
                head.left_s -= dt;
                dt = 0;
                break;
            }
            dt -= head.left_s;
            if (v == queue::Verb::Servo) {
                servos_[static_cast<std::size_t>(head.req.servo - 3)] = head.req.angle_deg;
            }
            done(out);
        }
    }

  private:
    bool jogging() const { return !items_.empty() && items_.front().req.verb == queue::Verb::Jog; }

    bool inside(const PointMm& p, std::string& out, std::uint64_t n) {
        const std::array<Point, CableCount> anchors = anchorPositions(rig_);
        const WorkspaceVerdict v = workspaceVerdict(p.x * rig_.stepsPerMm, p.y * rig_.stepsPerMm,
                                                    p.z * rig_.stepsPerMm, anchors, rig_);
        if (v.limit == WorkspaceLimit::Inside) return true;
        char why[200];
        describeWorkspaceVerdict(v, why, sizeof why, rig_);
        refuse(n, queue::Reason::Workspace, std::string("the target lies ") + why, out);
        return false;
    }

    void segment(const queue::Request& r, std::string& out) {
        if (!confirmed_) {
            refuse(r.n, queue::Reason::Unconfirmed,
                   "the controller's position is unconfirmed: say where the effector stands", out);
            return;
        }
        const bool jog = r.verb == queue::Verb::Jog;
        const bool others = std::any_of(items_.begin(), items_.end(), [&](const Item& i) {
            return (i.req.verb == queue::Verb::Jog) != jog;
        });
        if (others) {
            refuse(r.n, queue::Reason::State, jog ? "segments are queued" : "a jog runs", out);
            return;
        }
        const PointMm end{r.x_mm, r.y_mm, r.z_mm};
        if (!inside(end, out, r.n)) return;
        const double feed_mm_s = r.rapid ? rig_.queueMaxSpeed_mm_s : r.feed_mm_min / 60.0;
        const AddResult a =
            planner_.add(end, feed_mm_s, r.n, static_cast<std::int64_t>(r.line),
                         r.deviationGiven ? std::optional<double>(r.deviation_mm) : std::nullopt);
        if (a.status == AddStatus::Empty) {
            answer(r.n, queue::ReplyKind::Ok, out);
            answer(r.n, queue::ReplyKind::Done, out);
            return;
        }
        if (a.status != AddStatus::Added) {
            refuse(r.n, queue::Reason::Number, "the planner took no block", out);
            return;
        }
        Item item;
        item.req = r;
        item.inPlanner = true;
        items_.push_back(item);
        answer(r.n, queue::ReplyKind::Ok, out);
    }

    void endPiece(std::string& out) {
        pos_ = cur_.end;
        const bool endsSegment =
            cur_.from_mm + cur_.length_mm >= cur_.segmentLength_mm - EndSlack_mm;
        have_ = false;
        if (fromPlanner_) {
            // The next block is taken before this one is given back, as the
            // stepping side must when this one leaves at speed.
            const Block* next = cur_.exit_mm_s > 0 ? planner_.take() : nullptr;
            planner_.finish();
            if (endsSegment) done(out);
            if (next != nullptr) {
                cur_ = *next;
                have_ = true;
                t_ = 0;
            }
            return;
        }
        // A piece of a hold.
        if (endsSegment && !items_.empty()) {
            items_.front().inPlanner = false;
            done(out);
        }
        if (!pieces_.empty()) {
            cur_ = pieces_.front();
            pieces_.pop_front();
            have_ = true;
            t_ = 0;
        }
    }

    void hold() {
        held_ = true;
        if (!have_ || !fromPlanner_) return;
        const HoldPlan h = planner_.planHold(blockDistance_mm(cur_, t_), blockSpeed_mm_s(cur_, t_));
        pieces_.assign(h.pieces.begin(), h.pieces.end());
        have_ = false;
        fromPlanner_ = false;
        if (!pieces_.empty()) {
            cur_ = pieces_.front();
            pieces_.pop_front();
            have_ = true;
            t_ = 0;
        }
    }

    void finishCancel(std::string& out) {
        cancelling_ = false;
        while (!items_.empty() && items_.front().req.verb == queue::Verb::Jog) {
            answer(items_.front().req.n, queue::ReplyKind::Aborted, out);
            items_.pop_front();
        }
        planner_.clear(pos_);
    }

    void abortAll(std::string& out) {
        if (have_) pos_ = blockPosition_mm(cur_, t_);
        have_ = false;
        pieces_.clear();
        held_ = false;
        cancelling_ = false;
        for (const Item& i : items_) answer(i.req.n, queue::ReplyKind::Aborted, out);
        items_.clear();
        planner_.clear(pos_);
    }

    void done(std::string& out) {
        if (items_.empty()) return;
        const queue::Request& r = items_.front().req;
        // A segment's servos stand at its angles once it ends.
        if (r.verb == queue::Verb::Segment && r.servosGiven) servos_ = r.servos_deg;
        answer(r.n, queue::ReplyKind::Done, out);
        items_.pop_front();
    }

    queue::Status status() const {
        queue::Status s;
        const bool jog = jogging();
        if (!confirmed_) {
            s.state = "Alarm";
        } else if (held_ || (!fromPlanner_ && have_)) {
            s.state = jog ? "Jog" : "Hold";
        } else if (jog) {
            s.state = "Jog";
        } else if (!items_.empty() || have_) {
            s.state = "Run";
        } else {
            s.state = "Idle";
        }
        s.x_mm = pos_.x;
        s.y_mm = pos_.y;
        s.z_mm = pos_.z;
        s.feed_mm_min = have_ ? blockSpeed_mm_s(cur_, t_) * 60.0 : 0.0;
        s.depth = items_.size();
        s.current = items_.empty() ? 0 : items_.front().req.n;
        s.line = items_.empty() ? 0 : items_.front().req.line;
        s.confirmed = confirmed_;
        s.servos_deg = servos_;
        s.atRest = !have_;
        return s;
    }

    void answer(std::uint64_t n, queue::ReplyKind k, std::string& out) {
        queue::Reply r;
        r.kind = k;
        r.n = n;
        send(r, out);
    }
    void refuse(std::uint64_t n, queue::Reason why, const std::string& text, std::string& out) {
        queue::Reply r;
        r.kind = queue::ReplyKind::Refused;
        r.n = n;
        r.reason = why;
        r.text = text;
        send(r, out);
    }
    void send(const queue::Reply& r, std::string& out) {
        const std::string line = queue::formatReply(r);
        logLine("> ", line);
        out += line;
        out += '\n';
    }
    void logLine(const char* prefix, const std::string& line) {
        if (log_ == nullptr) return;
        std::fprintf(log_, "%s%s\n", prefix, line.c_str());
        std::fflush(log_);
    }

    Rig rig_;
    Planner planner_;
    std::size_t slots_;
    double speed_;
    bool confirmed_;
    PointMm pos_;
    FILE* log_;
    std::deque<Item> items_;
    std::uint64_t lastN_ = 0;
    bool have_ = false;         // a block or piece under way
    bool fromPlanner_ = false;  // ... taken from the planner (else a hold's piece)
    Block cur_{};
    double t_ = 0;
    std::deque<Block> pieces_;
    bool held_ = false;
    bool cancelling_ = false;
    std::array<int, 3> servos_{{StartAngle_deg, StartAngle_deg, StartAngle_deg}};
};

long peerPid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return 0;
    return static_cast<long>(cred.pid);
}

int usage() {
    std::fprintf(stderr,
                 "usage: fake_queue_server DIR [--slots N] [--speed K] [--unconfirmed] "
                 "[--log FILE] [--at X,Y,Z] [--status-late MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string dir = argv[1];
    std::size_t slots = QueueSlots;
    double speed = 1.0;
    bool confirmed = true;
    FILE* log = nullptr;
    PointMm at{0, 0, 0};
    long statusLate_ms = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--unconfirmed") {
            confirmed = false;
        } else if (i + 1 < argc && a == "--slots") {
            slots = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (i + 1 < argc && a == "--speed") {
            speed = std::strtod(argv[++i], nullptr);
        } else if (i + 1 < argc && a == "--log") {
            log = std::fopen(argv[++i], "a");
        } else if (i + 1 < argc && a == "--at") {
            if (std::sscanf(argv[++i], "%lf,%lf,%lf", &at.x, &at.y, &at.z) != 3) return usage();
        } else if (i + 1 < argc && a == "--status-late") {
            statusLate_ms = std::strtol(argv[++i], nullptr, 10);
        } else {
            return usage();
        }
    }
    if (slots == 0 || !(speed > 0) || statusLate_ms < 0) return usage();

    const std::string path = dir + "/" + QueueSocketName;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "fake_queue_server: %s: path too long\n", path.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(listener, 4) != 0) {
        std::fprintf(stderr, "fake_queue_server: %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGUSR1, onAbortSignal);
    std::printf("listening\n");
    std::fflush(stdout);

    FakeQueue q(slots, speed, confirmed, at, log);
    int client = -1;
    std::string in;
    std::string out;
    // A queued request that found the queue full: the socket is not read
    // until a slot is free (backpressure; nothing is lost).
    bool blocked = false;
    double last = now_s();
    while (!stopRequested) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {client, 0, 0}};
        if (client >= 0) {
            fds[1].events =
                static_cast<short>((blocked ? 0 : POLLIN) | (out.empty() ? 0 : POLLOUT));
        }
        poll(fds, 2, q.moving() ? 2 : 20);
        const double now = now_s();
        q.advance(now - last, out);
        last = now;
        if (abortRequested) {
            abortRequested = 0;
            q.abortQueue(out);
        }

        if (fds[0].revents & POLLIN) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                ucred cred{};
                socklen_t len = sizeof cred;
                std::string greeting;
                bool keep = false;
                if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                    (cred.uid != geteuid() && cred.uid != 0)) {
                    greeting = "refused owner the queue belongs to user " +
                               std::to_string(geteuid()) + "\n";
                } else if (client >= 0) {
                    greeting = "busy another client (process " + std::to_string(peerPid(client)) +
                               ") holds the queue\n";
                } else {
                    queue::Reply hello;
                    hello.kind = queue::ReplyKind::Hello;
                    hello.version = queue::ProtocolVersion;
                    hello.slots = q.slots();
                    hello.pid = static_cast<long>(getpid());
                    greeting = queue::formatReply(hello) + "\n";
                    keep = true;
                }
                (void)!write(c, greeting.data(), greeting.size());
                if (keep) {
                    q.newClient();
                    client = c;
                    in.clear();
                    out.clear();
                } else {
                    close(c);
                }
            }
        }
        if (client >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(client);
                client = -1;
                continue;
            }
            if (n > 0) in.append(buffer, static_cast<std::size_t>(n));
        }
        // Lines are taken in order while the queue has room for them; a
        // queued request past it waits, and the lines after it, in the
        // buffer as in the socket.
        std::size_t start = 0;
        blocked = false;
        while (client >= 0) {
            const std::size_t end = in.find('\n', start);
            if (end == std::string::npos) break;
            const std::string line = in.substr(start, end - start);
            if (!q.takes(line)) {
                blocked = true;
                break;
            }
            queue::Request r;
            queue::ParseError e;
            if (statusLate_ms > 0 && queue::parseRequest(line, r, e) &&
                r.verb == queue::Verb::Status) {
                const timespec late{statusLate_ms / 1000, (statusLate_ms % 1000) * 1000000};
                nanosleep(&late, nullptr);
                const double answered = now_s();
                q.advance(answered - last, out);
                last = answered;
            }
            q.request(line, out);
            start = end + 1;
        }
        in.erase(0, start);
        if (client >= 0 && !out.empty()) {
            const ssize_t n = send(client, out.data(), out.size(), MSG_NOSIGNAL);
            if (n > 0) out.erase(0, static_cast<std::size_t>(n));
        }
    }
    unlink(path.c_str());
    return 0;
}
