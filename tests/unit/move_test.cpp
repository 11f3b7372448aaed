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
    stepMotor(Cable1, -1000, 0);  // cable 1 paid out short by 1000 steps, as a jog would leave it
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
    stepMotor(Cable1, -1000, 0);
    stepMotor(Cable2, 3, 0);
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

// ---- A timed phase held up ----------------------------------------------------------

struct Axis {
    const char* name;
    std::vector<int> pins;  // step pin, coil pins, or servo line
    bool isServo;
    double target;
};

// Home to (-5000, 1000, 0) with servos 0, 180, 45: every axis moves.
const Axis Axes[] = {
    {"cable 1", {25}, false, 47023},     {"cable 2", {21}, false, 52030},
    {"cable 3", {23}, false, 54294},     {"P1", {15, 16, 1, 4}, false, 10},
    {"P2", {13, 14, 12, 3}, false, -51}, {"servo 3", {16}, true, 0},
    {"servo 4", {17}, true, 180},        {"servo 5", {27}, true, 45},
};
const Pose EveryAxis{-5000, 1000, 0, {0, 180, 45}};
constexpr std::uint64_t EveryAxisDuration_us = 500 * 3928;  // cable 1 has the most steps
constexpr std::uint64_t LateBound_us = MoveStepPeriod_us / LatePassDivisor;

bool isStepOf(const Axis& axis, const sim::Event& e) {
    for (int pin : axis.pins) {
        if (axis.isServo && e.call == sim::Call::gpioServo && e.a == pin) return true;
        if (!axis.isServo && e.call == sim::Call::digitalWrite && e.a == pin && e.b == 1) {
            return true;
        }
    }
    return false;
}

// The time of each step of each axis of Axes, from start_us.
std::vector<std::vector<std::uint64_t>> stepTimes(const std::vector<Recorded>& calls,
                                                  std::uint64_t start_us) {
    std::vector<std::vector<std::uint64_t>> times(std::size(Axes));
    for (const auto& r : calls) {
        for (std::size_t a = 0; a < std::size(Axes); ++a) {
            if (isStepOf(Axes[a], r.event)) times[a].push_back(r.event.t_us - start_us);
        }
    }
    return times;
}

struct HeldMove {
    std::string out;
    std::string err;
    std::vector<std::vector<std::uint64_t>> steps;
    std::uint64_t duration_us;
    MoveTiming timing;
};

class HeldUp : public RigTest {
  protected:
    void TearDown() override {
        sim::holdUpPass(0, 0);
        RigTest::TearDown();
    }

    // The move home -> EveryAxis, its pass-th slot wait held up by delay_us.
    HeldMove run(std::uint64_t pass, std::uint64_t delay_us) {
        rigtest::resetMachine();
        clearRecord();
        sim::holdUpPass(0, 0);
        if (pass > 0) sim::holdUpPass(pass, delay_us);
        HeldMove m;
        const std::uint64_t start = sim::now_us();  // the reading that starts the phase
        ::testing::internal::CaptureStderr();
        m.out = captureOutput([] { MoveToCoordinates(EveryAxis); });
        m.err = ::testing::internal::GetCapturedStderr();
        m.duration_us = sim::now_us() - start;
        m.steps = stepTimes(calls, start);
        m.timing = lastMoveTiming();
        return m;
    }

    // Every axis on its target, every step made in the timed phase (no
    // settle line), and no two steps of an axis closer than 3/4 of its
    // interval.
    void expectWholeAndUnpacked(const HeldMove& m) {
        EXPECT_EQ(splitLines(m.out).size(), 2u) << m.out;
        EXPECT_EQ(length1, Axes[0].target);
        EXPECT_EQ(length2, Axes[1].target);
        EXPECT_EQ(length3, Axes[2].target);
        EXPECT_EQ(AngleP1, Axes[3].target);
        EXPECT_EQ(AngleP2, Axes[4].target);
        EXPECT_EQ(Servo3, 0);
        EXPECT_EQ(Servo4, 180);
        EXPECT_EQ(Servo5, 45);
        for (std::size_t a = 0; a < std::size(Axes); ++a) {
            SCOPED_TRACE(Axes[a].name);
            const auto& t = m.steps[a];
            ASSERT_FALSE(t.empty());
            const std::uint64_t interval = EveryAxisDuration_us / t.size();
            for (std::size_t k = 1; k < t.size(); ++k) {
                ASSERT_GE(t[k] - t[k - 1], interval - LateBound_us) << "step " << k;
            }
        }
    }
};

TEST_F(HeldUp, AHeldPassShiftsEveryAxisTogetherByItsDelay) {
    const HeldMove onTime = run(0, 0);
    EXPECT_EQ(onTime.timing.late.count, 0u);
    EXPECT_EQ(onTime.err, "");
    constexpr std::uint64_t Delay_us = 3000;  // six slots of cable 1
    const HeldMove held = run(700, Delay_us);
    expectWholeAndUnpacked(held);

    ASSERT_EQ(held.timing.late.count, 1u);
    EXPECT_EQ(held.timing.late.total_us, Delay_us);
    EXPECT_EQ(held.timing.late.longest_us, Delay_us);
    const std::uint64_t slot = held.timing.shifts[0].slot_us;
    EXPECT_EQ(held.timing.shifts[0].by_us, Delay_us);
    EXPECT_GT(slot, 0u);
    EXPECT_LT(slot, EveryAxisDuration_us);
    // Each step of each axis: on time up to the held slot, exactly the delay
    // later from it on; the move ends later by the delay.
    std::size_t before = 0;
    std::size_t after = 0;
    for (std::size_t a = 0; a < std::size(Axes); ++a) {
        SCOPED_TRACE(Axes[a].name);
        ASSERT_EQ(held.steps[a].size(), onTime.steps[a].size());
        for (std::size_t k = 0; k < onTime.steps[a].size(); ++k) {
            const std::uint64_t t = onTime.steps[a][k];
            const bool shifted = t >= slot;
            (shifted ? after : before) += 1;
            ASSERT_EQ(held.steps[a][k], t + (shifted ? Delay_us : 0)) << "step " << k;
        }
    }
    EXPECT_GT(before, 0u);
    EXPECT_GT(after, 0u);
    EXPECT_EQ(held.duration_us, onTime.duration_us + Delay_us);
    EXPECT_EQ(held.err,
              "cablerig: timer too late in the move to X=-5000, Y=1000, Z=0: 1 pass more than "
              "125 us late, 3000 us in all (the longest 3000 us); every axis waited together and "
              "the move ended 3000 us later\n");
}

TEST_F(HeldUp, OnlyAPassLaterThanAQuarterSlotIsCountedAndNoneIsCaughtUp) {
    struct Case {
        std::uint64_t pass;
        std::uint64_t delay_us;
        std::uint64_t late;  // passes counted
    };
    const Case cases[] = {
        {1, LateBound_us, 0},      // on the bound: the jitter the spacing absorbs
        {1, LateBound_us + 1, 1},  // the first slot of the move
        {3900, 40000, 1},          // near the end, 80 slots late
        {2000, 400000000, 1},      // the machine gone for 400 s
    };
    const HeldMove onTime = run(0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.pass) + " " + std::to_string(c.delay_us));
        const HeldMove m = run(c.pass, c.delay_us);
        expectWholeAndUnpacked(m);
        EXPECT_EQ(m.timing.late.count, c.late);
        EXPECT_EQ(m.timing.late.total_us, c.late * c.delay_us);
        EXPECT_EQ(m.duration_us, onTime.duration_us + c.late * c.delay_us);
        EXPECT_EQ(m.err.empty(), c.late == 0) << m.err;
    }
}

// The machine takes the CPU away in the middle of a pass, after cable 2's
// step and before cable 3's: the clock moves on by as much, so cable 3's
// next step still comes at least 3/4 of its interval after the late one.
struct MidPassStall {
    int pulses = 0;  // HIGH writes of cable 2's step pin so far
    int at = 0;      // the one after which the CPU is taken away
    std::uint64_t stall_us = 0;
    std::vector<std::uint64_t> cable3;  // times of cable 3's steps
    static void observe(const sim::Event& e, void* context) {
        auto* self = static_cast<MidPassStall*>(context);
        if (e.call != sim::Call::digitalWrite || e.b != 1) return;
        if (e.a == 23) self->cable3.push_back(e.t_us);
        if (e.a == 21 && ++self->pulses == self->at) sim::advanceVirtualClock_us(self->stall_us);
    }
};

TEST_F(HeldUp, APassHeldUpBetweenItsStepsMovesTheClockOnToo) {
    // Densest: the three cables shorten by 2000 steps each, all three in every slot.
    MidPassStall stall;
    stall.at = 300;
    stall.stall_us = 480;
    rigtest::resetMachine();
    sim::setObserver(&MidPassStall::observe, &stall);
    ::testing::internal::CaptureStderr();
    const std::string out = captureOutput([] {
        MoveToCoordinates(Pose{0, 0, 3820, {90, 90, 90}});
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(splitLines(out).size(), 2u) << out;
    EXPECT_EQ(lastMoveTiming().late.count, 1u) << err;
    EXPECT_GE(lastMoveTiming().late.total_us, stall.stall_us);
    ASSERT_EQ(stall.cable3.size(), 2000u);
    for (std::size_t k = 1; k < stall.cable3.size(); ++k) {
        ASSERT_GE(stall.cable3[k] - stall.cable3[k - 1], 500 - LateBound_us) << "step " << k;
    }
}

TEST_F(HeldUp, PassesSlowerThanASlotStretchTheMoveAndCountEveryPass) {
    // Each clock reading takes 2 ms (a machine far too slow for the pace):
    // every pass is late, each one makes its slot's steps and shifts the
    // clock; nothing is left for the settle phase.
    sim::setClockReadCost_us(2000);
    const HeldMove m = run(0, 0);
    expectWholeAndUnpacked(m);
    EXPECT_GE(m.timing.late.count, 3928u) << "at least one late pass per slot of cable 1";
    EXPECT_GE(m.timing.late.longest_us, 2000u);
    // The schedule plus every delay, and the last pass.
    EXPECT_GE(m.duration_us, EveryAxisDuration_us + m.timing.late.total_us);
    EXPECT_LE(m.duration_us, EveryAxisDuration_us + m.timing.late.total_us + 2000 + 50);
}

}  // namespace
