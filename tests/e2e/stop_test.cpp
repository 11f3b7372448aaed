// The immediate stop and the status file, end to end through cablerig-sim at
// real pace: SIGTERM, SIGHUP and SIGQUIT during a move, a jog, a replay's
// dwell and the start-up end what runs at its next step or pause, the nine
// pins go low, the exit status is 128 + the signal, standard error says what
// was cut short and the status says where the machine stopped. A closed
// standard output or a file-size limit on it does not end the controller.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.h"
#include "support/sim_status.h"

using simtest::Options;
using simtest::SimProcess;
using simtest::status;
using Json = nlohmann::json;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* StatusFile = "CablerigStatus.json";
constexpr double HomeLength = 50951.0;

const std::vector<std::string> ShutdownCalls = {
    "digitalWrite 26 0", "digitalWrite 15 0", "digitalWrite 16 0", "digitalWrite 1 0",
    "digitalWrite 4 0",  "digitalWrite 13 0", "digitalWrite 14 0", "digitalWrite 12 0",
    "digitalWrite 3 0",  "gpioTerminate",
};

// Wall time from the signal to the exit. What is cut short here would run on
// for seconds; one step or pause of it is at most 200 ms (a servo-5 degree),
// and the rest is the shutdown and a loaded machine's scheduling.
constexpr auto StopWithin = 2s;

// The status file, or an empty object while there is none.
using simtest::eventually;

// Places a command file (rename: it appears whole) without waiting for it.
void place(const SimProcess& sim, const std::string& bytes) {
    sim.writeFile(".place.tmp", bytes);
    ASSERT_EQ(std::rename(sim.path(".place.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
}

// The immediate stop's end once the controller has exited with exitStatus:
// 128 + the signal, the nine pins low and the servo library released as the
// last calls, the line on standard error and the status.
void expectStoppedBy(SimProcess& sim, int signum, int exitStatus, const std::string& cutShort) {
    EXPECT_EQ(exitStatus, 128 + signum);
    const auto calls = simtest::traceCalls(sim.trace());
    ASSERT_GE(calls.size(), ShutdownCalls.size());
    EXPECT_EQ(simtest::lastCalls(calls, ShutdownCalls.size()), ShutdownCalls);
    const std::string name = signum == SIGTERM  ? "SIGTERM"
                             : signum == SIGHUP ? "SIGHUP"
                                                : "SIGQUIT";
    EXPECT_NE(sim.errors().find("immediate stop (" + name + "): cut short " + cutShort),
              std::string::npos)
        << sim.errors();

    const Json s = status(sim);
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_EQ(s["stop"]["signal"], signum);
    EXPECT_EQ(s["stop"]["exit_status"], 128 + signum);
    EXPECT_NE(s["stop"]["cut_short"].get<std::string>().find(cutShort), std::string::npos);
}

// Signals the controller and checks the immediate stop's end, its exit
// within StopWithin.
void expectImmediateStop(SimProcess& sim, int signum, const std::string& cutShort) {
    const auto sent = Clock::now();
    sim.sendSignal(signum);
    const int exitStatus = sim.wait(30s);
    EXPECT_LT(Clock::now() - sent, StopWithin);
    expectStoppedBy(sim, signum, exitStatus, cutShort);
}

// The state of a process as /proc/PID/stat says it ('T': stopped), or 0.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? 0 : line[paren + 2];
}

// The steps of tilt motor P1 in a trace: one of its coil pins set high per
// step (wiringPi 15, 16, 1 and 4 take turns).
std::size_t tiltP1Steps(const std::string& trace) {
    std::size_t steps = 0;
    for (const auto& call : simtest::traceCalls(trace)) {
        for (const char* coil :
             {"digitalWrite 15 1", "digitalWrite 16 1", "digitalWrite 1 1", "digitalWrite 4 1"}) {
            if (call == coil) ++steps;
        }
    }
    return steps;
}

// Steps each winch made in the trace: +1 per pulse with DIR low (cable
// longer), -1 with DIR high, as the drivers count them.
std::vector<double> cablesFromTrace(const std::string& trace) {
    const int dirPins[3] = {24, 30, 22};
    const int stepPins[3] = {25, 21, 23};
    std::vector<double> lengths(3, HomeLength);
    int dir[3] = {0, 0, 0};
    for (const std::string& call : simtest::traceCalls(trace)) {
        for (std::size_t w = 0; w < 3; ++w) {
            if (call == "digitalWrite " + std::to_string(dirPins[w]) + " 1") dir[w] = 1;
            if (call == "digitalWrite " + std::to_string(dirPins[w]) + " 0") dir[w] = 0;
            if (call == "digitalWrite " + std::to_string(stepPins[w]) + " 1") {
                lengths[w] += dir[w] == 1 ? -1.0 : 1.0;
            }
        }
    }
    return lengths;
}

// At real pace; the start-up too only where the stop lands in it (the others
// need not wait out the 7.2 s self-test).
enum class StartUp { Virtual, Real };

SimProcess* startRealTime(std::unique_ptr<SimProcess>& holder, const Options& extra = Options{},
                          StartUp startUp = StartUp::Virtual) {
    Options options = extra;
    options.virtualClock = false;
    options.realAfterStartUp = startUp == StartUp::Virtual;
    holder = std::make_unique<SimProcess>(options);
    return holder.get();
}

TEST(ImmediateStop, DuringAMoveEndsAtTheNextStepWithExactCableLengths) {
    std::unique_ptr<SimProcess> holder;
    SimProcess& sim = *startRealTime(holder);
    ASSERT_TRUE(sim.waitForStartUp());
    place(sim, "X,20000\r");  // about 7 s at the rig's pace
    ASSERT_TRUE(sim.waitForOutput("Moving to X=20000"));
    std::this_thread::sleep_for(500ms);
    expectImmediateStop(sim, SIGTERM, "the move to X=20000, Y=0, Z=0");

    const Json s = status(sim);
    // Not reached: the commanded position is the last completed target; the
    // cable lengths are those the pulses made, and their position lies
    // part of the way along X.
    EXPECT_EQ(s["commanded"]["x"], 0);
    EXPECT_EQ(s["target"]["x"], 20000);
    const std::vector<double> cables = cablesFromTrace(sim.trace());
    EXPECT_EQ(s["cables"].get<std::vector<double>>(), cables);
    const double x = s["cable_position"]["x"].get<double>();
    EXPECT_GT(x, 100.0);
    EXPECT_LT(x, 19000.0);
    EXPECT_EQ(s["commands"][0]["line"], "X,20000\r");
    EXPECT_EQ(s["commands"][0]["result"], "stopped");
    // It started, so it must not run again at the next start.
    EXPECT_FALSE(sim.exists(CommandFile));
    // Cut in the timed phase: no settle line, and the last step pulse ended.
    EXPECT_EQ(sim.output().find("length1New="), std::string::npos);
    const auto calls = simtest::traceCalls(sim.trace());
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->rfind("digitalWrite 25 ", 0) == 0) {
            EXPECT_EQ(*it, "digitalWrite 25 0");
            break;
        }
    }
}

TEST(ImmediateStop, DuringAJogEndsItWithoutRehoming) {
    std::unique_ptr<SimProcess> holder;
    SimProcess& sim = *startRealTime(holder);
    ASSERT_TRUE(sim.waitForStartUp());
    place(sim, "M1,8000\r");  // about 4 s
    ASSERT_TRUE(sim.waitForOutput("commandsLine='M1,8000\r'"));
    std::this_thread::sleep_for(500ms);
    expectImmediateStop(sim, SIGHUP, "the jog M1,8000 after ");

    EXPECT_EQ(sim.output().find("M1 moved!"), std::string::npos);
    const Json s = status(sim);
    const double length1 = s["cables"][0].get<double>();
    EXPECT_EQ(length1, cablesFromTrace(sim.trace())[0]);
    EXPECT_GT(length1, HomeLength);
    EXPECT_LT(length1, HomeLength + 8000);
    EXPECT_FALSE(sim.exists(CommandFile));
}

TEST(ImmediateStop, DuringAReplayDwellEndsTheDwellAndTheReplay) {
    std::unique_ptr<SimProcess> holder;
    Options options;
    options.files = {
        {"coordinates.rig", "100, 0, 0, 90, 90, 90, 30;\n200, 0, 0, 90, 90, 90, 0;\n"}};
    SimProcess& sim = *startRealTime(holder, options);
    ASSERT_TRUE(sim.waitForStartUp());
    place(sim, "REPLAY\r");
    ASSERT_TRUE(eventually([&] { return sim.trace().find(" sleep 30\n") != std::string::npos; }));
    expectImmediateStop(sim, SIGQUIT, "record 1 of 2 of the replay: the dwell of 30 s");

    const Json s = status(sim);
    EXPECT_EQ(s["replay"]["record"], 1);
    EXPECT_EQ(s["replay"]["records"], 2);
    EXPECT_EQ(s["commanded"]["x"], 100);  // the first record's move completed
    EXPECT_EQ(sim.output().find("X=200"), std::string::npos);
    EXPECT_EQ(sim.output().find("...done!\n", sim.output().find("Replaying")), std::string::npos);
}

// The stop lands in the self-test's first phase, which the controller is
// frozen in (SIGSTOP cannot be caught) while the signal is sent: however
// late a loaded machine lets it run again, the signal is there before its
// next step, so at most the step under way follows it, and the rest of the
// self-test (seconds of steps and rests) never runs.
TEST(ImmediateStop, DuringStartUpEndsTheSelfTestAndLeavesAWaitingFile) {
    std::unique_ptr<SimProcess> holder;
    Options options;
    options.files = {{CommandFile, "X,100\r"}};
    SimProcess& sim = *startRealTime(holder, options, StartUp::Real);
    ASSERT_TRUE(sim.waitForOutput("Moving P1 20\n"));
    sim.sendSignal(SIGSTOP);
    ASSERT_TRUE(eventually([&] { return processState(sim.pid()) == 'T'; }));
    // At real pace the trace is written line by line: complete while frozen.
    const std::size_t stepsBefore = tiltP1Steps(sim.trace());
    sim.sendSignal(SIGTERM);
    sim.sendSignal(SIGCONT);
    const int exitStatus = sim.wait(30s);
    expectStoppedBy(sim, SIGTERM, exitStatus, "the start-up self-test (Moving P1 20)");
    EXPECT_LE(tiltP1Steps(sim.trace()), stepsBefore + 1);
    EXPECT_EQ(sim.output().find("Moving P1 -20"), std::string::npos);
    EXPECT_EQ(sim.readFile(CommandFile), "X,100\r");  // never taken
}

// Idle, on the virtual clock: each signal's own exit status.
class ImmediateStopSignal : public ::testing::TestWithParam<int> {};

TEST_P(ImmediateStopSignal, WhileIdleExitsWith128PlusTheSignal) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(sim.sendCommand("X,10\r"));
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    sim.sendSignal(GetParam());
    EXPECT_EQ(sim.wait(30s), 128 + GetParam());
    EXPECT_NE(sim.errors().find("nothing was under way"), std::string::npos) << sim.errors();
    const auto calls = simtest::traceCalls(sim.trace());
    EXPECT_EQ(simtest::lastCalls(calls, ShutdownCalls.size()), ShutdownCalls);
    const Json s = status(sim);
    EXPECT_EQ(s["stop"]["cut_short"], nullptr);
    EXPECT_EQ(s["commands_done"], 1);
}

// The immediate stop and a SIGINT both arrive within one idle pass (the
// controller is stopped while both are sent, so both handlers run before its
// next instruction): the immediate stop is what ends it and what it reports.
TEST_P(ImmediateStopSignal, FollowedBySigintWhileIdleStillExitsWith128PlusTheSignal) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    sim.sendSignal(SIGSTOP);
    sim.sendSignal(GetParam());
    sim.sendSignal(SIGINT);
    sim.sendSignal(SIGCONT);
    EXPECT_EQ(sim.wait(30s), 128 + GetParam());
    const Json s = status(sim);
    EXPECT_EQ(s["stop"]["signal"], GetParam());
    EXPECT_EQ(s["stop"]["exit_status"], 128 + GetParam());
    EXPECT_NE(s["stop"]["reason"].get<std::string>().find("the immediate stop"), std::string::npos)
        << s["stop"]["reason"];
}

INSTANTIATE_TEST_SUITE_P(Signals, ImmediateStopSignal, ::testing::Values(SIGTERM, SIGHUP, SIGQUIT));

// A closed standard output (tee killed by the same Ctrl-C) and a file-size
// limit on the log: the writes fail, the controller goes on taking commands,
// and SIGINT still gives the orderly stop.
enum class OutputFault { ClosedPipe, FileSizeLimit };
constexpr std::size_t SizeLimit = 3000;  // bytes

class ClosedOutput : public ::testing::TestWithParam<OutputFault> {};

TEST_P(ClosedOutput, DoesNotEndTheController) {
    Options options;
    if (GetParam() == OutputFault::ClosedPipe) {
        options.stdoutPipe = true;
    } else {
        // Above the status file, below the start-up's trace.
        options.wrapper = {"prlimit", "--fsize=" + std::to_string(SizeLimit), "--"};
    }
    SimProcess sim(options);
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    sim.closeStdout();
    for (const char* command : {"X,100\r", "INIT\r", "Y,-100\r"}) {
        ASSERT_TRUE(sim.sendCommand(command)) << command;
    }
    EXPECT_TRUE(eventually([&] { return status(sim).value("commands_done", 0) == 3; }));
    if (GetParam() == OutputFault::FileSizeLimit) {
        // The trace reached the limit: every later write of it failed.
        EXPECT_EQ(sim.trace().size(), SizeLimit);
    }
    EXPECT_EQ(sim.stop(), 0);
    const Json s = status(sim);
    EXPECT_EQ(s["state"], "stopped");
    EXPECT_EQ(s["stop"]["signal"], SIGINT);
    EXPECT_EQ(s["stop"]["exit_status"], 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedOutput,
                         ::testing::Values(OutputFault::ClosedPipe, OutputFault::FileSizeLimit));

}  // namespace
