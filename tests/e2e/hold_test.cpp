// Hold, resume and abort of the command under way, end to end through
// cablerig-sim at real pace (the signals come while a command runs): a hold
// stops every axis together and a resume ends the move exactly where an
// uninterrupted one ends; an abort ends a move, a jog, a dwell or a replay
// and the controller takes the next command from where the effector stands.
// On the virtual clock, a hold CABLERIG_SIM_HOLD makes in a ramped move.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ramp.h"
#include "support/sim_process.h"
#include "support/sim_status.h"

using simtest::contains;
using simtest::eventually;
using simtest::Options;
using simtest::SimProcess;
using simtest::status;
using Json = nlohmann::json;

namespace {

using namespace std::chrono_literals;

constexpr const char* CommandFile = "CablerigCommands.txt";
constexpr const char* StatusFile = "CablerigStatus.json";
constexpr int HoldSignal = SIGTSTP;
constexpr int ResumeSignal = SIGCONT;
constexpr int AbortSignal = SIGUSR1;

Options realPace() {
    Options o;
    o.virtualClock = false;
    o.realAfterStartUp = true;
    return o;
}

void place(const SimProcess& sim, const std::string& bytes) {
    sim.writeFile(".place.tmp", bytes);
    ASSERT_EQ(std::rename(sim.path(".place.tmp").c_str(), sim.path(CommandFile).c_str()), 0);
}

// Step pulses of each winch in the trace (its step pin going HIGH).
std::vector<std::size_t> winchPulses(const std::string& trace) {
    std::vector<std::size_t> n;
    for (const char* pin : {"digitalWrite 25 1", "digitalWrite 21 1", "digitalWrite 23 1"}) {
        std::size_t count = 0;
        for (const std::string& call : simtest::traceCalls(trace)) count += call == pin;
        n.push_back(count);
    }
    return n;
}

// Times (us) of the step pulses of the winch that steps most in the trace.
std::vector<std::uint64_t> longestWinchPulses(const std::string& trace) {
    std::vector<std::uint64_t> longest;
    for (const char* pin : {"25", "21", "23"}) {
        std::vector<std::uint64_t> times;
        std::istringstream lines(trace);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::uint64_t t = 0;
            std::string call, p, level;
            if (words >> t >> call >> p >> level && call == "digitalWrite" && p == pin &&
                level == "1") {
                times.push_back(t);
            }
        }
        if (times.size() > longest.size()) longest = times;
    }
    return longest;
}

// CABLERIG_SIM_HOLD holds a move with the ramp on at its 1000th step slot
// for 0.3 s of the virtual clock: the move resumes from the ramp's start
// rate (2.5 ms between steps, where it was held at the top rate's 0.5 ms)
// and ends where the same move without the hold ends, with the same output.
TEST(Hold, ARampedMoveHeldBySimulatorResumesFromTheStartRate) {
    constexpr std::uint64_t Held_us = 300000;
    Options ramped;
    ramped.files = {{"cablerig.toml", "[timing]\nramp = true\n"}};
    SimProcess plain(ramped);
    ASSERT_TRUE(plain.waitForStartUp());
    ASSERT_TRUE(plain.sendCommand("X,4000\r"));
    ASSERT_TRUE(eventually([&] { return status(plain).value("commands_done", 0) == 1; }));
    const Json uninterrupted = status(plain);
    EXPECT_EQ(plain.stop(), 0);

    Options heldOptions = ramped;
    heldOptions.environment = {{"CABLERIG_SIM_HOLD", "1000:" + std::to_string(Held_us)}};
    SimProcess held(heldOptions);
    ASSERT_TRUE(held.waitForStartUp());
    ASSERT_TRUE(held.sendCommand("X,4000\r"));
    ASSERT_TRUE(eventually([&] { return status(held).value("commands_done", 0) == 1; }));
    const Json end = status(held);
    EXPECT_EQ(held.stop(), 0);
    EXPECT_EQ(end["cables"], uninterrupted["cables"]);
    EXPECT_EQ(end["commands"][0]["result"], "done");
    EXPECT_EQ(simtest::afterStartUp(held.output()), simtest::afterStartUp(plain.output()));
    EXPECT_EQ(held.errors(), plain.errors());

    const std::vector<std::uint64_t> before = longestWinchPulses(plain.trace());
    const std::vector<std::uint64_t> steps = longestWinchPulses(held.trace());
    ASSERT_EQ(steps.size(), before.size());
    std::size_t k = 1;  // the first step after the hold
    while (k < steps.size() && steps[k] - steps[k - 1] < Held_us) ++k;
    ASSERT_LT(k + 1, steps.size()) << "no hold in the move";
    ASSERT_GT(k, 1u);
    EXPECT_LE(steps[k - 1] - steps[k - 2], 600u) << "held at the top rate";
    EXPECT_GE(steps[k + 1] - steps[k], 2000u) << "resumed at the start rate";
    // The rest, from its first step to its last: a ramp over what was left
    // from where the move stood, which lies between this winch's last step
    // before the hold and its next (another axis may have stepped between).
    const RampSetting setting{true, 400.0, 4000.0};
    const auto left = static_cast<std::int64_t>(steps.size() - k);
    const Ramp fromLastStep = planRamp(setting, left, 2000.0);
    const Ramp fromNextStep = planRamp(setting, left - 1, 2000.0);
    const auto rest_us = static_cast<double>(steps.back() - steps[k]);
    EXPECT_GE(rest_us, (fromLastStep.total_s - rampTime_s(fromLastStep, 1)) * 1e6 - 20);
    EXPECT_LE(rest_us, fromNextStep.total_s * 1e6 + 20);
}

// A move of 1.5 s held for 0.6 s in its middle: nothing steps while held,
// the status says held, and the move ends at the same cable lengths with
// the same step counts as the same move made without a hold.
TEST(Hold, ResumeEndsTheMoveWhereAnUninterruptedOneEnds) {
    SimProcess plain;
    ASSERT_TRUE(plain.waitForStartUp());
    ASSERT_TRUE(plain.sendCommand("X,4000\r"));
    const Json uninterrupted = status(plain);
    EXPECT_EQ(plain.stop(), 0);

    SimProcess sim(realPace());
    ASSERT_TRUE(sim.waitForStartUp());
    place(sim, "X,4000\r");
    // Held once its steps have begun (the status says moving from the
    // taking on, before the move's first step): a fixed wait could reach the
    // move's end on a slow machine, where a hold at rest is dropped.
    const Json home = Json::array({50951, 50951, 50951});
    ASSERT_TRUE(eventually([&] {
        const Json s = status(sim);
        return s.value("state", "") == "moving" && s["cables"] != home;
    }));
    sim.sendSignal(HoldSignal);
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "held"; }, 60s));
    const Json heldAt = status(sim);
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(status(sim)["cables"], heldAt["cables"]) << "an axis stepped while held";
    EXPECT_NE(heldAt["cables"], uninterrupted["cables"]) << "held after the move's end";
    EXPECT_TRUE(sim.exists(CommandFile));
    sim.sendSignal(ResumeSignal);
    ASSERT_TRUE(sim.waitForCommandTaken(10s));
    ASSERT_TRUE(eventually([&] { return status(sim).value("commands_done", 0) == 1; }));
    const Json end = status(sim);
    EXPECT_EQ(end["cables"], uninterrupted["cables"]);
    EXPECT_EQ(end["commanded"], uninterrupted["commanded"]);
    EXPECT_EQ(end["commands"][0]["result"], "done");
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(winchPulses(sim.trace()), winchPulses(plain.trace()));
    // The same output: a hold prints nothing (no settle lines either).
    EXPECT_EQ(simtest::afterStartUp(sim.output()), simtest::afterStartUp(plain.output()));
}

// An abort at different moments: the command ends at its next step or
// pause, its file is deleted, the status says aborted and where the
// effector stands (the commanded position is the cables' point), and the
// controller runs the next command from there.
TEST(Abort, EndsTheCommandAndTheNextOneStartsWhereTheEffectorStands) {
    struct Case {
        const char* name;
        const char* command;
        const char* doing;  // the status's doing when the abort comes
        const char* positions;
    };
    const char* const dwellFirst =
        "   2000, 0, 0, 90, 90, 90, 30;\n  -6000, 0, 0, 90, 90, 90, 0;\n";
    const char* const noDwell = "   2000, 0, 0, 90, 90, 90, 0;\n  -6000, 0, 0, 90, 90, 90, 0;\n";
    const Case cases[] = {
        {"a move", "X,8000\r", "the move to X=8000", noDwell},
        {"a jog", "M1,8000\r", "the jog M1,8000", noDwell},
        {"a replay's dwell", "REPLAY\r", "record 1 of 2 of the replay: the dwell", dwellFirst},
        {"a replay's move", "REPLAY\r", "record 2 of 2 of the replay: the move", noDwell},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = realPace();
        options.files = {{"coordinates.rig", c.positions}};
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        place(sim, c.command);
        ASSERT_TRUE(
            eventually([&] { return contains(status(sim).value("doing", ""), c.doing); }, 20s));
        std::this_thread::sleep_for(300ms);
        const auto sent = std::chrono::steady_clock::now();
        sim.sendSignal(AbortSignal);
        ASSERT_TRUE(sim.waitForCommandTaken(5s));
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
        ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }, 2s));
        const Json s = status(sim);
        EXPECT_EQ(s["commands"][0]["result"], "aborted");
        EXPECT_EQ(s["position"]["confirmed"], true);
        EXPECT_TRUE(contains(sim.errors(), "cablerig: abort: cut short")) << sim.errors();
        const std::string output = simtest::afterStartUp(sim.output());
        EXPECT_FALSE(contains(output, "...done!")) << "the replay ran to its end";
        EXPECT_FALSE(contains(output, "M1 moved!")) << "the jog ran to its end";
        for (const char* axis : {"x", "y", "z"}) {
            EXPECT_NEAR(s["commanded"][axis].get<double>(), s["cable_position"][axis].get<double>(),
                        0.6)
                << axis;
        }
        EXPECT_NE(s["cables"], Json::array({50951, 50951, 50951})) << "nothing had moved";

        ASSERT_TRUE(sim.sendCommand("Y,10\r"));
        const long x = s["commanded"]["x"].get<long>();
        const long y = s["commanded"]["y"].get<long>() + 10;
        const long z = s["commanded"]["z"].get<long>();
        EXPECT_TRUE(contains(sim.output(), "Moving to X=" + std::to_string(x) + ", Y=" +
                                               std::to_string(y) + ", Z=" + std::to_string(z)))
            << simtest::afterStartUp(sim.output());
        EXPECT_EQ(sim.stop(), 0);
    }
}

// An orderly stop (SIGINT) while a command is held ends that command where
// it is held, and a resume after it starts nothing: systemd's stop sends
// SIGINT and then SIGCONT at once, and that SIGCONT must not make the held
// move (or the rest of a replay) run. The command's file is deleted, its
// result is stopped, the effector stands where its cables are, and the
// controller ends its orderly way (exit status 0) at once. With both signals
// pending the kernel runs SIGCONT's handler first; a case sends them in that
// order, so the resume surely comes first.
TEST(Hold, StopWhileHeldEndsTheCommandWhereItIsHeld) {
    struct Case {
        const char* name;
        const char* command;
        const char* doing;         // the status's doing when the hold comes
        const char* notPrinted;    // what only the rest of the command prints, or nullptr
        bool resumeFirst = false;  // SIGCONT sent before the SIGINT
    };
    const Case cases[] = {
        {"a move", "X,8000\r", "the move to X=8000", nullptr},
        {"a move, the resume first", "X,8000\r", "the move to X=8000", nullptr, true},
        {"a jog", "M1,8000\r", "the jog M1,8000", "M1 moved!"},
        {"a replay's move", "REPLAY\r", "record 1 of 2 of the replay: the move",
         "Moving to X=-6000"},
        {"a replay's dwell", "REPLAY\r", "record 1 of 2 of the replay: the dwell",
         "Moving to X=-6000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options = realPace();
        const bool dwell = contains(c.doing, "dwell");
        // The first record's move (about 2.7 s) or its dwell (120 s) is
        // what the hold lands in, with room for a slow machine; the dwell is
        // far longer than the stop may take.
        options.files = {{"coordinates.rig", std::string(dwell ? "   2000, 0, 0, 90, 90, 90, 120"
                                                               : "   8000, 0, 0, 90, 90, 90, 0") +
                                                 ";\n  -6000, 0, 0, 90, 90, 90, 0;\n"}};
        SimProcess sim(options);
        ASSERT_TRUE(sim.waitForStartUp());
        place(sim, c.command);
        ASSERT_TRUE(
            eventually([&] { return contains(status(sim).value("doing", ""), c.doing); }, 60s));
        std::this_thread::sleep_for(300ms);
        sim.sendSignal(HoldSignal);
        ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "held"; }, 30s));
        ASSERT_TRUE(contains(status(sim).value("doing", ""), c.doing)) << "held too late";
        // The next slot is met held. The steps made so far are counted in the
        // trace (written as each is made); the status's cables may lag, as
        // its rewrite does on a loaded machine.
        std::this_thread::sleep_for(100ms);
        const std::vector<std::size_t> heldPulses = winchPulses(sim.trace());
        const auto sent = std::chrono::steady_clock::now();
        if (c.resumeFirst) sim.sendSignal(ResumeSignal);
        sim.sendSignal(SIGINT);
        if (!c.resumeFirst) sim.sendSignal(ResumeSignal);
        EXPECT_EQ(sim.wait(60s), 0);
        // Far less than the dwell's 120 s (the move's rest would step, seen below).
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 60s) << "the held command ran on";
        const Json s = status(sim);
        EXPECT_EQ(s["state"], "stopped");
        EXPECT_EQ(winchPulses(sim.trace()), heldPulses) << "an axis stepped after the stop";
        EXPECT_EQ(s["commands"][0]["result"], "stopped");
        EXPECT_EQ(s["commands_done"], 0);
        EXPECT_EQ(s["stop"]["signal"], SIGINT);
        EXPECT_EQ(s["stop"]["exit_status"], 0);
        EXPECT_TRUE(contains(
            s["stop"]["cut_short"].is_string() ? s["stop"]["cut_short"].get<std::string>() : "",
            c.doing))
            << s["stop"].dump();
        for (const char* axis : {"x", "y", "z"}) {
            EXPECT_NEAR(s["commanded"][axis].get<double>(), s["cable_position"][axis].get<double>(),
                        0.6)
                << axis;
        }
        EXPECT_FALSE(sim.exists(CommandFile));
        EXPECT_TRUE(contains(sim.errors(), "cablerig: SIGINT while held: cut short"))
            << sim.errors();
        EXPECT_FALSE(contains(sim.errors(), "stopping after the command under way"))
            << sim.errors();
        if (c.notPrinted != nullptr) {
            EXPECT_FALSE(contains(simtest::afterStartUp(sim.output()), c.notPrinted));
        }
    }
}

// A hold acts only on a command under way. At idle it has nothing to hold:
// it is said once on standard error and forgotten, and the next command
// runs whole instead of waiting, held, for a resume that nobody sends.
TEST(Hold, AtIdleIsDroppedAndSaidOnce) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    sim.sendSignal(HoldSignal);
    ASSERT_TRUE(eventually([&] { return contains(sim.errors(), "nothing to hold"); }, 5s))
        << sim.errors();
    ASSERT_TRUE(sim.sendCommand("X,1000\r", 10s)) << "the command was held";
    ASSERT_TRUE(eventually([&] { return status(sim).value("commands_done", 0) == 1; }, 5s));
    EXPECT_EQ(status(sim)["commands"][0]["result"], "done");
    EXPECT_EQ(status(sim)["commanded"]["x"], 1000);
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(sim.errors(),
              "cablerig: SIGTSTP: no command is under way, nothing to hold: ignored (a hold acts "
              "only on a running command)\n");
}

// Between commands an abort has nothing to end and is forgotten: the next
// command runs whole.
TEST(Abort, WhileIdleIsForgotten) {
    SimProcess sim;
    ASSERT_TRUE(sim.waitForStartUp());
    ASSERT_TRUE(eventually([&] { return status(sim).value("state", "") == "idle"; }));
    sim.sendSignal(AbortSignal);
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(sim.sendCommand("X,1000\r"));
    ASSERT_TRUE(eventually([&] { return status(sim).value("commands_done", 0) == 1; }));
    EXPECT_EQ(status(sim)["commands"][0]["result"], "done");
    EXPECT_EQ(status(sim)["commanded"]["x"], 1000);
    EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
