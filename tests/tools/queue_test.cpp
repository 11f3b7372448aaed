// The motion queue's channel: its lines read and written (both ends' code),
// and the client library against the fake server: one client at a time,
// the count of queued requests, backpressure without loss, answers at once
// while the queue is full.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "commands/queue_protocol.h"
#include "queue_client.h"

extern char** environ;

namespace {

using queue::Reason;
using queue::Reply;
using queue::ReplyKind;
using queue::Request;
using queue::Verb;

TEST(QueueLines, Requests) {
    struct Case {
        const char* line;
        bool ok;
        Reason reason;  // when refused
        std::uint64_t n;
    };
    const Case cases[] = {
        {"1 segment 10 -2.5 -100 1200", true, Reason::Syntax, 1},
        {"2 segment 10 0 0 rapid line=7 servos=90,45,0", true, Reason::Syntax, 2},
        {"2 segment 10 0 0 600 deviation=0.5 line=7", true, Reason::Syntax, 2},
        {"2 segment 10 0 0 600 deviation=0", true, Reason::Syntax, 2},
        {"3 dwell 1500\r", true, Reason::Syntax, 3},
        {"4 servo 3 45", true, Reason::Syntax, 4},
        {"5 jog 0 0 -10 600", true, Reason::Syntax, 5},
        {"6 position 0 0 0", true, Reason::Syntax, 6},
        {"7 status", true, Reason::Syntax, 7},
        {"9007199254740992 hold", true, Reason::Syntax, 9007199254740992ULL},
        {"9007199254740993 hold", false, Reason::Syntax, 0},
        {"0 hold", false, Reason::Syntax, 0},
        {"hold", false, Reason::Syntax, 0},
        {"8", false, Reason::Syntax, 8},
        {"8 fly", false, Reason::Syntax, 8},
        {"8 hold now", false, Reason::Syntax, 8},
        {"8 segment 1 2 3", false, Reason::Syntax, 8},
        {"8 segment 1e3 0 0 100", false, Reason::Syntax, 8},
        {"8 segment 1. 0 0 100", false, Reason::Syntax, 8},
        {"8 segment 200000 0 0 100", false, Reason::Number, 8},
        {"8 segment 1 0 0 0", false, Reason::Number, 8},
        {"8 segment 1 0 0 700000", false, Reason::Number, 8},
        {"8 jog 1 0 0 rapid", false, Reason::Syntax, 8},
        {"8 segment 1 0 0 100 line=0", false, Reason::Number, 8},
        {"8 segment 1 0 0 100 servos=1,2", false, Reason::Syntax, 8},
        {"8 segment 1 0 0 100 speed=3", false, Reason::Syntax, 8},
        {"8 segment 1 0 0 100 deviation=-0.1", false, Reason::Number, 8},
        {"8 segment 1 0 0 100 deviation=1000.5", false, Reason::Number, 8},
        {"8 segment 1 0 0 100 deviation=.5", false, Reason::Syntax, 8},
        {"8 jog 1 0 0 100 deviation=0.5", false, Reason::Syntax, 8},
        {"8 servo 6 45", false, Reason::Number, 8},
        {"8 dwell -1", false, Reason::Number, 8},
        {"8 dwell 86400001", false, Reason::Number, 8},
        {"8  hold", false, Reason::Syntax, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Request r;
        queue::ParseError e;
        EXPECT_EQ(queue::parseRequest(c.line, r, e), c.ok);
        if (c.ok) {
            EXPECT_EQ(r.n, c.n);
            // What is read is written back as read.
            Request again;
            ASSERT_TRUE(queue::parseRequest(queue::formatRequest(r), again, e));
            EXPECT_EQ(queue::formatRequest(again), queue::formatRequest(r));
        } else {
            EXPECT_EQ(e.reason, c.reason);
            EXPECT_EQ(e.n, c.n);
            EXPECT_FALSE(e.text.empty());
        }
    }
    Request r;
    queue::ParseError e;
    ASSERT_TRUE(queue::parseRequest("2 segment 10 0 0 rapid line=7 servos=90,45,0", r, e));
    EXPECT_TRUE(r.rapid);
    EXPECT_EQ(r.line, 7u);
    EXPECT_TRUE(r.servosGiven);
    EXPECT_EQ(r.servos_deg[1], 45);
    EXPECT_FALSE(r.deviationGiven);
    ASSERT_TRUE(queue::parseRequest("3 segment 10 0 0 600 deviation=0.25", r, e));
    EXPECT_TRUE(r.deviationGiven);
    EXPECT_DOUBLE_EQ(r.deviation_mm, 0.25);
    EXPECT_EQ(queue::formatNumber(-0.0000001), "0");
    EXPECT_EQ(queue::formatNumber(12.5), "12.5");
}

TEST(QueueLines, Answers) {
    Reply s;
    s.kind = ReplyKind::Status;
    s.n = 12;
    s.status.state = "Hold";
    s.status.x_mm = 1.25;
    s.status.z_mm = -100;
    s.status.feed_mm_min = 60;
    s.status.depth = 3;
    s.status.current = 10;
    s.status.line = 1042;
    s.status.confirmed = true;
    s.status.servos_deg = {90, 45, 0};
    s.status.atRest = false;
    Reply back;
    ASSERT_TRUE(queue::parseReply(queue::formatReply(s), back));
    EXPECT_EQ(back.kind, ReplyKind::Status);
    EXPECT_EQ(back.status.state, "Hold");
    EXPECT_DOUBLE_EQ(back.status.x_mm, 1.25);
    EXPECT_EQ(back.status.line, 1042u);
    EXPECT_EQ(back.status.servos_deg[1], 45);
    EXPECT_FALSE(back.status.atRest);
    // Fields of a later version are passed over.
    ASSERT_TRUE(queue::parseReply("3 status state=Idle x=0 later=7", back));
    EXPECT_EQ(back.status.state, "Idle");
    struct Case {
        const char* line;
        bool ok;
        ReplyKind kind;
    };
    const Case cases[] = {
        {"cablerig-queue 1 slots=128 pid=4242", true, ReplyKind::Hello},
        {"busy another client (process 7) holds the queue", true, ReplyKind::Busy},
        {"refused owner the queue belongs to user 0", true, ReplyKind::NotOwner},
        {"5 ok", true, ReplyKind::Ok},
        {"5 refused workspace the target lies outside", true, ReplyKind::Refused},
        {"5 done", true, ReplyKind::Done},
        {"5 aborted", true, ReplyKind::Aborted},
        {"* stopping SIGINT", true, ReplyKind::Event},
        {"5 refused sideways no", false, ReplyKind::Ok},
        {"5 ok then", false, ReplyKind::Ok},
        {"cablerig-queue 1", false, ReplyKind::Ok},
        {"hello", false, ReplyKind::Ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Reply r;
        EXPECT_EQ(queue::parseReply(c.line, r), c.ok);
        if (c.ok) {
            EXPECT_EQ(r.kind, c.kind);
        }
    }
}

// The fake server in a directory of its own, for one test.
class FakeServer : public ::testing::Test {
  protected:
    void start(std::vector<std::string> args) {
        const char* tmp = std::getenv("TMPDIR");
        dir_ = (tmp != nullptr ? std::string(tmp) : std::string("/tmp")) + "/queue-XXXXXX";
        std::vector<char> path(dir_.begin(), dir_.end());
        path.push_back('\0');
        ASSERT_NE(mkdtemp(path.data()), nullptr);
        dir_ = path.data();
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The emulator's words first in a cross build (qemu-user), none natively.
        const char* const emulator[] = {CABLERIG_FAKE_QUEUE_EMULATOR nullptr};
        std::vector<std::string> words;
        for (const char* const* w = emulator; *w != nullptr; ++w) words.emplace_back(*w);
        words.insert(words.end(), {CABLERIG_FAKE_QUEUE, dir_});
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char said[16] = {};
        ASSERT_GT(read(out[0], said, sizeof said - 1), 0);
        close(out[0]);
        ASSERT_EQ(std::string(said), "listening\n");
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!dir_.empty()) rmdir(dir_.c_str());
    }

    // Waits for replies until pred holds (at most timeout_ms).
    template <typename Pred>
    bool pump(queue::Client& c, std::vector<Reply>& got, Pred pred, int timeout_ms = 20000) {
        for (int waited = 0; waited < timeout_ms; waited += 5) {
            std::string why;
            EXPECT_TRUE(c.flush(why)) << why;
            EXPECT_TRUE(c.receive(got, why)) << why;
            if (pred()) return true;
            usleep(5000);
        }
        return false;
    }

    static Request segment(double x) {
        Request r;
        r.verb = Verb::Segment;
        r.x_mm = x;
        r.z_mm = -100;
        r.feed_mm_min = 600;
        return r;
    }

    std::string dir_;
    pid_t pid_ = -1;
};

TEST_F(FakeServer, OneClientAtATime) {
    start({});
    queue::Client first;
    std::string why;
    ASSERT_TRUE(first.connect(dir_, why)) << why;
    EXPECT_EQ(first.slots(), 128u);
    queue::Client second;
    EXPECT_FALSE(second.connect(dir_, why));
    EXPECT_NE(why.find("another client"), std::string::npos) << why;
    // The first is not disturbed.
    Reply answer;
    std::vector<Reply> others;
    ASSERT_TRUE(first.call(Request{}, answer, others, why)) << why;
    EXPECT_EQ(answer.kind, ReplyKind::Status);
    first.close();
    // Nobody there: the client says so.
    queue::Client none;
    EXPECT_FALSE(none.connect(dir_ + "/nowhere", why));
    EXPECT_NE(why.find("no controller"), std::string::npos) << why;
}

TEST_F(FakeServer, BackpressureLosesNothingAndStatusStaysPrompt) {
    // Four slots, segments of 10 mm at 10 mm/s, five times faster: 0.2 s each.
    start({"--slots", "4", "--speed", "5", "--at", "0,0,-100"});
    queue::Client c;
    std::string why;
    ASSERT_TRUE(c.connect(dir_, why)) << why;
    ASSERT_EQ(c.slots(), 4u);
    std::vector<Reply> got;
    std::vector<std::uint64_t> sent;
    for (int k = 1; k <= 4; ++k) sent.push_back(c.send(segment(10.0 * k)));
    EXPECT_FALSE(c.canQueue());
    // Full, yet a status is answered at once, before any segment is done.
    const std::uint64_t status = c.send(Request{});
    ASSERT_TRUE(pump(c, got, [&] {
        for (const Reply& r : got) {
            if (r.n == status && r.kind == ReplyKind::Status) return true;
        }
        return false;
    }));
    for (const Reply& r : got) EXPECT_NE(r.kind, ReplyKind::Done);
    // Two more than the queue holds: the server reads them only as slots
    // free up, and answers all.
    sent.push_back(c.send(segment(50)));
    sent.push_back(c.send(segment(60)));
    ASSERT_TRUE(pump(c, got, [&] { return c.queuedOutstanding() == 0 && c.unanswered() == 0; }));
    std::vector<std::uint64_t> done;
    int firstDoneAt = -1;
    int fifthOkAt = -1;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (got[i].kind == ReplyKind::Done) {
            done.push_back(got[i].n);
            if (firstDoneAt < 0) firstDoneAt = static_cast<int>(i);
        }
        if (got[i].kind == ReplyKind::Ok && got[i].n == sent[4]) fifthOkAt = static_cast<int>(i);
        EXPECT_NE(got[i].kind, ReplyKind::Refused);
    }
    EXPECT_EQ(done, sent);
    EXPECT_GT(fifthOkAt, firstDoneAt);
}

TEST_F(FakeServer, AbortAnswersEveryQueuedRequest) {
    start({"--at", "0,0,-100"});
    queue::Client c;
    std::string why;
    ASSERT_TRUE(c.connect(dir_, why)) << why;
    std::vector<std::uint64_t> sent;
    for (int k = 1; k <= 3; ++k) sent.push_back(c.send(segment(10.0 * k)));
    Request dwell;
    dwell.verb = Verb::Dwell;
    dwell.dwell_ms = 1000;
    sent.push_back(c.send(dwell));
    Request abort;
    abort.verb = Verb::Abort;
    const std::uint64_t a = c.send(abort);
    std::vector<Reply> got;
    ASSERT_TRUE(pump(c, got, [&] {
        for (const Reply& r : got) {
            if (r.n == a && r.kind == ReplyKind::Ok) return true;
        }
        return false;
    }));
    std::vector<std::uint64_t> aborted;
    for (const Reply& r : got) {
        if (r.kind == ReplyKind::Aborted) aborted.push_back(r.n);
        EXPECT_NE(r.kind, ReplyKind::Done);
    }
    EXPECT_EQ(aborted, sent);
    EXPECT_EQ(c.queuedOutstanding(), 0u);
}

}  // namespace
