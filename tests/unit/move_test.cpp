// The coordinated move under the simulator's virtual clock.
//
// Timing is read back from the recorded calls: on the virtual clock a sleep
// advances time by its length and each move-clock reading by the read cost
// (1 us unless a test raises it), nothing else takes time. So the calls of
// one timed-loop pass share the reading's time plus the sleeps between them,
// and the first call of a pass comes exactly one read cost after the reading.
#include "motion/move.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "actuators/drivers.h"
#include "common/config.h"
#include "rig_fixture.h"

namespace {

using rigtest::Recorded;
using rigtest::RigTest;

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::uint64_t sleepOf(const sim::Event& e) {
    if (e.call == sim::Call::usleep) return static_cast<std::uint64_t>(e.a);
    if (e.call == sim::Call::sleep) return static_cast<std::uint64_t>(e.a) * 1000000u;
    return 0;
}

// For each recorded call, `elapsed` of the timed-loop pass that made it
// (meaningful for calls of the timed phase only).
std::vector<std::uint64_t> passElapsed(const std::vector<Recorded>& calls, std::uint64_t start_us,
                                       std::uint64_t readCost_us = 1) {
    std::vector<std::uint64_t> elapsed;
    std::uint64_t expectedNext = 0;
    std::uint64_t pass = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::Event& e = calls[i].event;
        if (i == 0 || e.t_us > expectedNext) pass = e.t_us - readCost_us - start_us;
        elapsed.push_back(pass);
        expectedNext = e.t_us + sleepOf(e);
    }
    return elapsed;
}

// Elapsed of each call that raised pin to HIGH.
std::vector<std::uint64_t> pulsesOn(const std::vector<Recorded>& calls,
                                    const std::vector<std::uint64_t>& elapsed, int pin) {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::Event& e = calls[i].event;
        if (e.call == sim::Call::digitalWrite && e.a == pin && e.b == 1) out.push_back(elapsed[i]);
    }
    return out;
}

// The longest a pass of these moves takes on the virtual clock: one reading
// and two winch step pulses.
constexpr std::uint64_t LongestPass_us = 1 + 2 * WinchStepPulse_us;

class Move : public RigTest {};

TEST_F(Move, SingleCableTakesOneSlotEvery500usAndNeedsNoSettling) {
    motor(Cable1, -1000, 0);  // cable 1 paid out short by 1000 steps, as a jog would leave it
    clearRecord();
    const std::uint64_t start = sim::now_us();
    const std::string out = captureOutput([] { MoveToCoordinates(Pose{0, 0, 0, {90, 90, 90}}); });
    const std::uint64_t end = sim::now_us();

    EXPECT_EQ(out,
              "Moving to X=0, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n"
              "length1New - length1 = 1000.000000, length2New - length2 = 0.000000, "
              "length3New - length3 = 0.000000\n");
    for (const auto& r : calls) {
        const bool cable1Pin =
            r.event.call == sim::Call::digitalWrite && (r.event.a == 24 || r.event.a == 25);
        const bool pulse = r.event.call == sim::Call::usleep && r.event.a == 5;
        ASSERT_TRUE(cable1Pin || pulse) << rigtest::describe(r.event);
    }
    const auto elapsed = passElapsed(calls, start);
    const auto steps = pulsesOn(calls, elapsed, 25);
    ASSERT_EQ(steps.size(), 1000u);
    for (std::size_t k = 1; k <= steps.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(steps[k - 1], 500 * k);
        EXPECT_LT(steps[k - 1], 500 * k + LongestPass_us);
    }
    // The timed phase lasts 500 us per step of the longest axis.
    EXPECT_GE(end - start, 500000u);
    EXPECT_LT(end - start, 500000u + 2 * LongestPass_us);
    EXPECT_EQ(length1, 50951.0);
}

TEST_F(Move, ShorterAxisSpreadsItsStepsOverTheSameSpan) {
    motor(Cable1, -1000, 0);
    motor(Cable2, 3, 0);
    clearRecord();
    const std::uint64_t start = sim::now_us();
    const std::string out = captureOutput([] { MoveToCoordinates(Pose{0, 0, 0, {90, 90, 90}}); });

    EXPECT_EQ(splitLines(out).size(), 2u) << out;
    const auto elapsed = passElapsed(calls, start);
    const auto cable2 = pulsesOn(calls, elapsed, 21);
    const std::uint64_t slots[] = {166666, 333332, 499998};  // 500000 / 3, truncated
    ASSERT_EQ(cable2.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(cable2[k], slots[k]);
        EXPECT_LT(cable2[k], slots[k] + LongestPass_us);
    }
    EXPECT_EQ(pulsesOn(calls, elapsed, 25).size(), 1000u);
    EXPECT_EQ(length1, 50951.0);
    EXPECT_EQ(length2, 50951.0);
}

TEST_F(Move, RepeatedTargetMakesNoPassAndNoStep) {
    captureOutput([] { MoveToCoordinates(Pose{1234, -567, 890, {45, 135, 100}}); });
    clearRecord();
    const std::uint64_t start = sim::now_us();
    Outcome result = Outcome::Stopped;
    const std::string out = captureOutput([&] {
        result = MoveToCoordinates(Pose{1234, -567, 890, {45, 135, 100}});
    });

    EXPECT_EQ(result, Outcome::Done);
    EXPECT_EQ(out,
              "Moving to X=1234, Y=-567, Z=890, Servo3=45, Servo4=135, Servo5=100\n"
              "length1New - length1 = 0.000000, length2New - length2 = 0.000000, "
              "length3New - length3 = 0.000000\n");
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(sim::now_us() - start, 1u) << "only the reading that starts the timed phase";
    EXPECT_EQ(currentX, 1234);
    EXPECT_EQ(currentY, -567);
    EXPECT_EQ(currentZ, 890);
}

TEST_F(Move, PositionIsStoredOnlyAtTheEnd) {
    const MoveTargets plan = rigtest::plan(Pose{1234, -567, 890, {45, 135, 100}});
    captureOutput([] { MoveToCoordinates(Pose{1234, -567, 890, {45, 135, 100}}); });

    ASSERT_FALSE(calls.empty());
    for (const auto& r : calls) {
        ASSERT_EQ(r.current[0], 0);
        ASSERT_EQ(r.current[1], 0);
        ASSERT_EQ(r.current[2], 0);
    }
    EXPECT_EQ(currentX, 1234);
    EXPECT_EQ(currentY, -567);
    EXPECT_EQ(currentZ, 890);
    EXPECT_EQ(length1, plan.target[Cable1]);
    EXPECT_EQ(length2, plan.target[Cable2]);
    EXPECT_EQ(length3, plan.target[Cable3]);
    EXPECT_EQ(AngleP1, plan.target[TiltP1]);
    EXPECT_EQ(AngleP2, plan.target[TiltP2]);
    EXPECT_EQ(Servo3, 45);
    EXPECT_EQ(Servo4, 135);
    EXPECT_EQ(Servo5, 100);
}

TEST_F(Move, ServoTargetsAtTheEndsOfTheRangeAreReached) {
    struct Case {
        std::int32_t s3, s4, s5;  // requested
        std::int32_t to3, to4, to5;
        std::int32_t width3, width4, width5;
    };
    const Case cases[] = {
        {0, 180, 0, 0, 180, 0, 167, 2833, 500},
        {180, 0, 180, 180, 0, 180, 2166, 833, 2500},
        {-20, 500, -1, 0, 180, 0, 167, 2833, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.s3) + " " + std::to_string(c.s4) + " " +
                     std::to_string(c.s5));
        rigtest::resetMachine();
        clearRecord();
        const std::string out = captureOutput([&] {
            MoveToCoordinates(Pose{0, 0, 0, {c.s3, c.s4, c.s5}});
        });
        EXPECT_EQ(splitLines(out).size(), 2u) << out;
        EXPECT_EQ(Servo3, c.to3);
        EXPECT_EQ(Servo4, c.to4);
        EXPECT_EQ(Servo5, c.to5);
        EXPECT_EQ(lastWidth[16], c.width3);
        EXPECT_EQ(lastWidth[17], c.width4);
        EXPECT_EQ(lastWidth[27], c.width5);
    }
}

TEST_F(Move, MoveOfMoreThan100SecondsRunsToTheEnd) {
    keepCalls = false;
    const std::uint64_t start = sim::now_us();
    // All three cables pay out 250000 steps: 125 s of timed phase.
    const std::string out = captureOutput([] {
        MoveToCoordinates(Pose{0, 0, -269871, {90, 90, 90}});
    });
    EXPECT_EQ(out,
              "Moving to X=0, Y=0, Z=-269871, Servo3=90, Servo4=90, Servo5=90\n"
              "length1New - length1 = 250000.000000, length2New - length2 = 250000.000000, "
              "length3New - length3 = 250000.000000\n");
    EXPECT_EQ(highWrites[25], 250000);
    EXPECT_EQ(highWrites[21], 250000);
    EXPECT_EQ(highWrites[23], 250000);
    EXPECT_EQ(length1, 300951.0);
    EXPECT_EQ(length2, 300951.0);
    EXPECT_EQ(length3, 300951.0);
    EXPECT_GE(sim::now_us() - start, 125000000u);
    EXPECT_EQ(currentZ, -269871);
}

// ---- A timed phase that falls behind ---------------------------------------------

struct Axis {
    const char* name;       // as in the settle line
    const char* shortName;  // of the current value
    bool isServo;
    std::vector<int> pins;  // step pin, coil pins, or servo line
    double target;
    double start;
};

// Home to (-5000, 1000, 0) with servos 0, 180, 45: every axis moves.
const Axis Axes[] = {
    {"length1", "length1", false, {25}, 47023, 50951},
    {"length2", "length2", false, {21}, 52030, 50951},
    {"length3", "length3", false, {23}, 54294, 50951},
    {"AngleP1", "AngleP1", false, {15, 16, 1, 4}, 10, 0},
    {"AngleP2", "AngleP2", false, {13, 14, 12, 3}, -51, 0},
    {"ServoNew3", "Servo3", true, {16}, 0, 90},
    {"ServoNew4", "Servo4", true, {17}, 180, 90},
    {"ServoNew5", "Servo5", true, {27}, 45, 90},
};

// Consumes text at `at`; false when the line does not hold it there.
bool take(const std::string& line, std::size_t& at, const std::string& text) {
    if (line.compare(at, text.size(), text) != 0) return false;
    at += text.size();
    return true;
}

// Consumes an optional "-" and at least one digit.
bool takeInteger(const std::string& line, std::size_t& at, double& value) {
    const std::size_t start = at;
    if (at < line.size() && line[at] == '-') ++at;
    const std::size_t digits = at;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0) ++at;
    if (at == digits) return false;
    value = std::stod(line.substr(start, at - start));
    return true;
}

// A settle line of axis, exactly: "length1New=47023.000000, length1=50950.000000"
// for a winch or tilt motor, "ServoNew3=0, Servo3=89" for a servo.
bool readSettleLine(const std::string& line, const Axis& axis, double& target, double& value) {
    const std::string fraction = axis.isServo ? "" : ".000000";
    std::size_t at = 0;
    return take(line, at, std::string(axis.name) + (axis.isServo ? "=" : "New=")) &&
           takeInteger(line, at, target) &&
           take(line, at, fraction + ", " + axis.shortName + "=") && takeInteger(line, at, value) &&
           take(line, at, fraction) && at == line.size();
}

bool isStepOf(const Axis& axis, const sim::Event& e) {
    for (int pin : axis.pins) {
        if (axis.isServo && e.call == sim::Call::gpioServo && e.a == pin) return true;
        if (!axis.isServo && e.call == sim::Call::digitalWrite && e.a == pin && e.b == 1) {
            return true;
        }
    }
    return false;
}

class SlowPasses : public RigTest, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(SlowPasses, SettlePhaseMakesEveryMissingStepWithALine) {
    sim::setClockReadCost_us(GetParam());
    const std::string out = captureOutput([] {
        MoveToCoordinates(Pose{-5000, 1000, 0, {0, 180, 45}});
    });
    const std::vector<std::string> lines = splitLines(out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Moving to X=-5000, Y=1000, Z=0, Servo3=0, Servo4=180, Servo5=45");

    // Final state: every axis on its target.
    EXPECT_EQ(length1, 47023.0);
    EXPECT_EQ(length2, 52030.0);
    EXPECT_EQ(length3, 54294.0);
    EXPECT_EQ(AngleP1, 10.0);
    EXPECT_EQ(AngleP2, -51.0);
    EXPECT_EQ(Servo3, 0);
    EXPECT_EQ(Servo4, 180);
    EXPECT_EQ(Servo5, 45);

    // The settle phase starts with the first settle pause (cable 1 has work left).
    std::size_t settleStart = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const sim::Event& e = calls[i].event;
        if (e.call == sim::Call::usleep && (e.a == 500 || e.a == 20000)) {
            ASSERT_EQ(e.a, 500);
            settleStart = i - 3;  // the pause follows HIGH, the 5 us pulse, LOW
            break;
        }
    }
    ASSERT_LT(settleStart, calls.size());

    // Parse the settle lines, axis by axis in axis order.
    std::size_t line = 2;
    std::size_t winchSettleSteps = 0;
    std::size_t tiltSettleSteps = 0;
    for (const Axis& axis : Axes) {
        SCOPED_TRACE(axis.name);
        std::size_t total = 0;
        std::size_t settled = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (!isStepOf(axis, calls[i].event)) continue;
            ++total;
            if (i >= settleStart) ++settled;
        }
        EXPECT_EQ(total, static_cast<std::size_t>(std::abs(axis.target - axis.start)))
            << "a step too many or too few";
        if (!axis.isServo) (axis.pins.size() == 1 ? winchSettleSteps : tiltSettleSteps) += settled;

        const double dir = axis.target > axis.start ? 1 : -1;
        double previous = 0;
        for (std::size_t k = 0; k < settled; ++k, ++line) {
            ASSERT_LT(line, lines.size());
            double target = 0;
            double value = 0;
            ASSERT_TRUE(readSettleLine(lines[line], axis, target, value)) << lines[line];
            EXPECT_EQ(target, axis.target);
            if (k > 0) {
                EXPECT_EQ(value, previous + dir) << lines[line];
            }
            previous = value;
        }
        if (settled > 0) {
            EXPECT_EQ(previous, axis.target);
        }
    }
    EXPECT_EQ(line, lines.size()) << "no line beyond one per settle step";

    // Each settle step waits its pause: 500 us for a winch, 20000 us for a tilt motor.
    std::size_t winchPauses = 0;
    std::size_t tiltPauses = 0;
    for (const auto& r : calls) {
        if (r.event.call != sim::Call::usleep) continue;
        if (r.event.a == 500) ++winchPauses;
        if (r.event.a == 20000) ++tiltPauses;
    }
    EXPECT_EQ(winchPauses, winchSettleSteps);
    EXPECT_EQ(tiltPauses, tiltSettleSteps);
}

INSTANTIATE_TEST_SUITE_P(ReadCost, SlowPasses,
                         ::testing::Values(std::uint64_t{2000}, std::uint64_t{1000000000}));

TEST_F(Move, SlotsStayOnTheirScheduleWhilePassesLag) {
    // Passes of about 2 ms: cable 1 (a slot every 500 us) falls behind and
    // catches up one slot per pass; cable 2 (a slot every 5000 us) keeps its
    // slots at 5000, 10000, ... us, each in the first pass that reaches it.
    constexpr std::uint64_t ReadCost_us = 2000;
    sim::setClockReadCost_us(ReadCost_us);
    motor(Cable1, -1000, 0);
    motor(Cable2, -100, 0);
    clearRecord();
    const std::uint64_t start = sim::now_us();
    const std::string out = captureOutput([] { MoveToCoordinates(Pose{0, 0, 0, {90, 90, 90}}); });

    const auto elapsed = passElapsed(calls, start, ReadCost_us);
    const auto cable2 = pulsesOn(calls, elapsed, 21);
    ASSERT_EQ(cable2.size(), 100u);
    const std::uint64_t longestPass_us = ReadCost_us + 2 * WinchStepPulse_us;
    for (std::size_t k = 1; k <= cable2.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_GE(cable2[k - 1], 5000 * k);
        EXPECT_LT(cable2[k - 1], 5000 * k + longestPass_us);
    }
    EXPECT_EQ(out.find("length2New="), std::string::npos) << "cable 2 needs no settling";

    // Cable 1 made one step per pass up to the end of the phase, the settle
    // phase the rest, each with its pause and its line.
    std::size_t settled1 = 0;
    for (const auto& r : calls) {
        if (r.event.call == sim::Call::usleep && r.event.a == 500) ++settled1;
    }
    ASSERT_EQ(highWrites[25], 1000);
    const std::size_t timed1 = 1000 - settled1;
    const std::size_t passes = 500000 / longestPass_us;
    EXPECT_GE(timed1, passes - 1);
    EXPECT_LE(timed1, 500000 / ReadCost_us + 1);
    EXPECT_EQ(splitLines(out).size(), 2 + settled1);
    EXPECT_NE(out.find("length1New=50951.000000, length1=50951.000000\n"), std::string::npos);
    EXPECT_EQ(length1, 50951.0);
    EXPECT_EQ(length2, 50951.0);
}

TEST_F(Move, OnePassThatOverrunsTheWholePhaseStepsEachAxisOnceInAxisOrder) {
    // The first pass already lies beyond the end of the phase: every axis
    // gets its one slot, in axis order, and the settle phase does the rest.
    sim::setClockReadCost_us(1000000000);
    const std::string out = captureOutput([] {
        MoveToCoordinates(Pose{-5000, 1000, 0, {0, 180, 45}});
    });

    std::vector<std::string> timed;
    for (const auto& r : calls) {
        if (r.event.call == sim::Call::usleep && r.event.a != 5) break;
        timed.push_back(rigtest::describe(r.event));
    }
    EXPECT_EQ(timed,
              (std::vector<std::string>{
                  "digitalWrite 24 1", "digitalWrite 25 1", "usleep 5", "digitalWrite 25 0",
                  "digitalWrite 30 0", "digitalWrite 21 1", "usleep 5", "digitalWrite 21 0",
                  "digitalWrite 22 0", "digitalWrite 23 1", "usleep 5", "digitalWrite 23 0",
                  "digitalWrite 15 0", "digitalWrite 16 0", "digitalWrite 1 1", "digitalWrite 4 0",
                  "digitalWrite 13 0", "digitalWrite 14 0", "digitalWrite 12 0", "digitalWrite 3 1",
                  "gpioServo 16 1155", "gpioServo 17 1844", "gpioServo 27 1488",
                  // first settle step of cable 1
                  "digitalWrite 24 1", "digitalWrite 25 1", "usleep 5", "digitalWrite 25 0"}));

    const std::string expectedLines[] = {
        "length1New=47023.000000, length1=50949.000000",
        "length1New=47023.000000, length1=47023.000000",
        "length2New=52030.000000, length2=50953.000000",
        "length2New=52030.000000, length2=52030.000000",
        "length3New=54294.000000, length3=50953.000000",
        "AngleP1New=10.000000, AngleP1=2.000000",
        "AngleP1New=10.000000, AngleP1=10.000000",
        "AngleP2New=-51.000000, AngleP2=-2.000000",
        "AngleP2New=-51.000000, AngleP2=-51.000000",
        "ServoNew3=0, Servo3=88",
        "ServoNew3=0, Servo3=0",
        "ServoNew4=180, Servo4=92",
        "ServoNew4=180, Servo4=180",
        "ServoNew5=45, Servo5=88",
        "ServoNew5=45, Servo5=45",
    };
    for (const auto& expected : expectedLines) {
        EXPECT_NE(out.find(expected + "\n"), std::string::npos) << expected;
    }
    EXPECT_EQ(splitLines(out).size(), 2u + (3928 - 1) + (1079 - 1) + (3343 - 1) + (10 - 1) +
                                          (51 - 1) + (90 - 1) + (90 - 1) + (45 - 1));
}

}  // namespace
