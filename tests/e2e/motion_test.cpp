// Coordinated moves through cablerig-sim: the log lines of a move, the pulses
// each axis gets, and a SIGINT that arrives in the middle of a move.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "spine_trace.h"
#include "support/sim_process.h"

namespace {

using simtest::Options;
using simtest::SimProcess;
using spinetrace::Calls;

// The trace is complete once the controller has exited; the start-up part of
// it is always this long.
const std::size_t StartUpCallCount = spinetrace::startUpCalls().size();

// Calls of the trace from index `from` on that start with prefix.
int countFrom(const Calls& calls, std::size_t from, const std::string& prefix) {
    int n = 0;
    for (std::size_t i = from; i < calls.size(); ++i) n += calls[i].rfind(prefix, 0) == 0;
    return n;
}

TEST(Motion, RelativeXMoveStepsTheCablesAndTiltInOnePhase) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    const std::size_t startUp = StartUpCallCount;
    ASSERT_TRUE(sim.sendCommand("X,100\r"));
    EXPECT_EQ(sim.stop(), 0);

    const std::string out = simtest::afterStartUp(sim.output());
    EXPECT_NE(out.find("Moving to X=100, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n"
                       "length1New - length1 = 72.000000, length2New - length2 = 0.000000, "
                       "length3New - length3 = -72.000000\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("New="), std::string::npos) << "the timed phase kept up: no settle line";

    const Calls calls = simtest::traceCalls(sim.trace());
    // Cable 1 pays out (direction LOW), cable 3 reels in (HIGH), cable 2 stays.
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 25 1"), 72);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 24 0"), 72);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 23 1"), 72);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 22 1"), 72);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 21 "), 0);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 30 "), 0);
    // Tilt P2 follows x by one step: from phase 0 to phase 1, coil 12.
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 12 1"), 1);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 15 "), 1) << "only shutdown touches P1";
    EXPECT_EQ(countFrom(calls, startUp, "gpioServo"), 0);
    // No settle pause: the timed phase runs its drivers with pause 0.
    EXPECT_EQ(countFrom(calls, startUp, "usleep 500"), 0);
}

// Real time: a move of 4807 steps (about 2.4 s) is under way when SIGINT
// comes. It still runs to the end, the command file is deleted, then the
// loop ends and shutdown follows.
TEST(Motion, SigintDuringAMoveLetsTheMoveAndItsPassFinish) {
    Options options;
    options.virtualClock = false;
    options.realAfterStartUp = true;  // the self-test on the virtual clock
    SimProcess sim(options);
    ASSERT_TRUE(sim.waitForStartUp());
    const std::size_t startUp = StartUpCallCount;

    sim.writeFile(".command.tmp", "Z,-8000\r");
    ASSERT_EQ(
        std::rename(sim.path(".command.tmp").c_str(), sim.path("CablerigCommands.txt").c_str()), 0);
    ASSERT_TRUE(sim.waitForOutput("Moving to X=0, Y=0, Z=-8000,"));
    sim.interrupt();
    EXPECT_EQ(sim.wait(std::chrono::seconds(120)), 0);

    const std::string out = simtest::afterStartUp(sim.output());
    EXPECT_NE(out.find("length1New - length1 = 4807.000000, length2New - length2 = 4807.000000, "
                       "length3New - length3 = 4807.000000\n"),
              std::string::npos)
        << out;
    EXPECT_FALSE(sim.exists("CablerigCommands.txt"));

    const Calls calls = simtest::traceCalls(sim.trace());
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 25 1"), 4807);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 21 1"), 4807);
    EXPECT_EQ(countFrom(calls, startUp, "digitalWrite 23 1"), 4807);
    ASSERT_GE(calls.size(), 10u);
    EXPECT_EQ(calls[calls.size() - 10], "digitalWrite 26 0");
    EXPECT_EQ(calls.back(), "gpioTerminate");
}

}  // namespace
