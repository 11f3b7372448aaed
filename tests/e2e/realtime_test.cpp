// Real-time priority of the stepping loops, seen from outside: where it is
// not permitted the controller says so once on standard error and runs as
// before; where it is, it says nothing. Standard output and the trace's calls
// are the same in every case as under the virtual clock, where none of it
// happens.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/sim_process.h"

using simtest::Options;
using simtest::SimProcess;

namespace {

// An unprivileged controller: no CAP_SYS_NICE, and RLIMIT_RTPRIO is 0 by
// default. The change of user clears the harness's parent-death signal.
using simtest::AsNobody;
const char* const Refusal = "cablerig: real-time priority not permitted (SCHED_FIFO 40: ";

// Commands whose output does not depend on timing: a move of no steps (it
// enters and leaves real-time priority all the same), a winch jog, a tilt
// jog. A servo command and a move that fall behind on a busy test machine
// would add settle lines.
const char* const Commands[] = {"INIT\r", "M1,3\r", "P1,-2\r"};

struct Session {
    std::string output, errors;
    std::vector<std::string> calls;
};

// As SimProcess::sendCommand, with a file that an unprivileged controller may
// write (and so take).
bool send(const SimProcess& sim, const std::string& bytes) {
    sim.writeFile(".command.tmp", bytes);
    const std::string staged = sim.path(".command.tmp");
    return chmod(staged.c_str(), 0666) == 0 &&
           rename(staged.c_str(), sim.path("CablerigCommands.txt").c_str()) == 0 &&
           sim.waitForCommandTaken();
}

Session runSession(const Options& options) {
    SimProcess sim(options);
    EXPECT_TRUE(sim.waitForStartUp());
    for (const char* command : Commands) EXPECT_TRUE(send(sim, command));
    EXPECT_EQ(sim.stop(), 0);
    return Session{sim.output(), sim.errors(), simtest::traceCalls(sim.trace())};
}

bool mayRunRealTime() {
    sched_param param{};
    param.sched_priority = 40;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) return false;
    param.sched_priority = 0;
    sched_setscheduler(0, SCHED_OTHER, &param);
    return true;
}

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

class RealTime : public ::testing::TestWithParam<bool> {};

TEST_P(RealTime, StandardOutputAndTraceAsUnderTheVirtualClock) {
    const bool permitted = GetParam();
    Options real;
    real.virtualClock = false;  // only the real clock asks for real-time priority
    if (geteuid() == 0) {
        const std::string unreachable = simtest::nobodyCannotRun();
        if (!permitted && !unreachable.empty()) GTEST_SKIP() << unreachable;
        if (!permitted) real.wrapper = AsNobody;
    } else if (permitted != mayRunRealTime()) {
        GTEST_SKIP() << "this user cannot run the controller " << (permitted ? "with" : "without")
                     << " real-time permission";
    }
    const Session virtualRun = runSession(Options{});
    const Session realRun = runSession(real);

    EXPECT_EQ(virtualRun.errors, "");
    EXPECT_EQ(realRun.output, virtualRun.output);
    EXPECT_EQ(realRun.calls, virtualRun.calls);
    if (permitted) {
        EXPECT_EQ(realRun.errors, "");
    } else {
        // Once, at start-up, one line, before anything of the self-test.
        EXPECT_EQ(count(realRun.errors, Refusal), 1u) << realRun.errors;
        EXPECT_EQ(realRun.errors.rfind(Refusal, 0), 0u) << realRun.errors;
        EXPECT_EQ(count(realRun.errors, "\n"), 1u) << realRun.errors;
    }
    EXPECT_NE(realRun.output.find("M1 moved!\ncommandsLine='P1,-2\r'\nmotorP1(-2)\nP1 moved!\n"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Permission, RealTime, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& test) {
                             return test.param ? std::string("Permitted")
                                               : std::string("NotPermitted");
                         });

}  // namespace
