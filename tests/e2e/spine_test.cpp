// The controller spine seen from outside: the hardware calls of start-up and
// shutdown in order, the two library failures, and SIGINT at any time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "spine_trace.h"
#include "support/sim_process.h"

namespace {

using simtest::Options;
using simtest::SimProcess;
using spinetrace::Calls;
using spinetrace::ShutDownCalls;
using spinetrace::startUpCalls;

Calls concat(Calls a, const Calls& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct TraceLine {
    std::uint64_t t_us;
    std::string call;  // "usleep 20000"
};

std::vector<TraceLine> parseTrace(const std::string& trace) {
    std::vector<TraceLine> lines;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        lines.push_back({std::stoull(line.substr(0, space)), line.substr(space + 1)});
    }
    return lines;
}

// Length in microseconds of a traced pause, 0 for any other call.
std::uint64_t pauseOf(const std::string& call) {
    if (call.rfind("usleep ", 0) == 0) return std::stoull(call.substr(7));
    if (call.rfind("sleep ", 0) == 0) return std::stoull(call.substr(6)) * 1000000u;
    return 0;
}

constexpr std::uint64_t SelfTest_us = 7200000;  // 80 steps of 2 x 20 ms and two 2 s rests

// Index of the first self-test call (the first coil write after the servo pulses).
std::size_t selfTestStart(const std::vector<TraceLine>& trace) {
    for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].call == "gpioServo 27 1500") return i + 1;
    }
    return trace.size();
}

TEST(Spine, StartUpAndShutdownMakeTheirCallsInOrder) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.output(), simtest::StartUpOutput);
    EXPECT_EQ(simtest::traceCalls(sim.trace()), concat(startUpCalls(), ShutDownCalls));

    // On the virtual clock the self-test takes exactly its pauses, and the
    // idle main loop takes no simulated time at all.
    const auto trace = parseTrace(sim.trace());
    const std::size_t first = selfTestStart(trace);
    ASSERT_LT(first, trace.size());
    const std::size_t shutdown = trace.size() - ShutDownCalls.size();
    EXPECT_EQ(trace[shutdown].t_us - trace[first].t_us, SelfTest_us);
}

TEST(Spine, LibraryThatCannotStartEndsTheProcessWithStatus1) {
    struct Case {
        const char* fail;
        const char* message;
        Calls calls;
    };
    const Case cases[] = {
        {"wiringPiSetup", "Could not run wiringPiSetup!", {"wiringPiSetup"}},
        {"gpioInitialise", "Could not run gpioInitialise!", {"wiringPiSetup", "gpioInitialise"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fail);
        Options options;
        options.fail = c.fail;
        SimProcess sim(options);
        EXPECT_EQ(sim.wait(), 1);
        EXPECT_EQ(sim.output(), c.message) << "the message, without a newline";
        EXPECT_EQ(simtest::traceCalls(sim.trace()), c.calls);
        EXPECT_EQ(sim.errors(), "");
    }
}

TEST(Spine, ShutdownLeavesTheWinchPinsAlone) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.sendCommand("X,100\r"));  // drives winches 1 and 3
    EXPECT_EQ(sim.stop(), 0);

    const Calls calls = simtest::traceCalls(sim.trace());
    // Start-up drives no winch pin; the move does; shutdown only the nine.
    const Calls expectedStart = startUpCalls();
    ASSERT_GT(calls.size(), expectedStart.size() + ShutDownCalls.size());
    EXPECT_EQ(Calls(calls.begin(), calls.begin() + static_cast<long>(expectedStart.size())),
              expectedStart);
    bool winchDriven = false;
    for (std::size_t i = expectedStart.size(); i < calls.size() - ShutDownCalls.size(); ++i) {
        if (calls[i].rfind("digitalWrite 25 ", 0) == 0) winchDriven = true;
    }
    EXPECT_TRUE(winchDriven);
    EXPECT_EQ(Calls(calls.end() - static_cast<long>(ShutDownCalls.size()), calls.end()),
              ShutDownCalls);
}

// Real time: SIGINTs while the self-test runs and rests. None of them shortens
// a pause or the start-up; the first loop test then finds `run` cleared, so
// the command file that waits in the directory is never handled.
TEST(Spine, SigintDuringStartUpInRealTimeCutsNothingShort) {
    Options options;
    options.virtualClock = false;
    options.files = {{"CablerigCommands.txt", "X,100\r"}};
    SimProcess sim(options);

    // The callback is registered before the first self-test line is printed.
    ASSERT_TRUE(sim.waitForOutput("Moving P1 20\n"));
    sim.interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sim.interrupt();
    ASSERT_TRUE(sim.waitForOutput("Moving P1 20\n...done!\n"));  // now in the 2 s rest
    sim.interrupt();
    ASSERT_TRUE(sim.waitForOutput("Moving P2 20\n"));
    sim.interrupt();
    EXPECT_EQ(sim.wait(std::chrono::seconds(120)), 0);

    EXPECT_EQ(sim.output(), simtest::StartUpOutput);
    EXPECT_EQ(simtest::traceCalls(sim.trace()), concat(startUpCalls(), ShutDownCalls));
    EXPECT_TRUE(sim.exists("CablerigCommands.txt"));
    EXPECT_EQ(sim.readFile("CablerigCommands.txt"), "X,100\r");

    // Every pause lasted at least its length: the next call came no earlier.
    const auto trace = parseTrace(sim.trace());
    for (std::size_t i = 0; i + 1 < trace.size(); ++i) {
        const std::uint64_t pause = pauseOf(trace[i].call);
        if (pause == 0) continue;
        EXPECT_GE(trace[i + 1].t_us - trace[i].t_us, pause)
            << "line " << i << ": " << trace[i].call;
    }
    const std::size_t first = selfTestStart(trace);
    ASSERT_LT(first, trace.size());
    const std::size_t shutdown = trace.size() - ShutDownCalls.size();
    EXPECT_GE(trace[shutdown].t_us - trace[first].t_us, SelfTest_us);
}

}  // namespace
