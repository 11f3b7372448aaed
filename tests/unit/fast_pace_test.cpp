// A move at a fast pace (the rig's move step period lowered to 50 us: 20 kHz
// per winch) on the simulator's virtual clock: the late rule holds at this
// end too, the winches that step together share one pulse, and axes at
// different rates still arrive together.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "common/config.h"
#include "common/rig.h"
#include "motion/move.h"
#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

constexpr std::uint64_t Period_us = 50;
constexpr int StepPins[3] = {25, 21, 23};
// The densest move: the three cables shorten by 2000 steps each.
const Pose Densest{0, 0, 3820, {90, 90, 90}};

class FastPace : public RigTest {
  protected:
    void SetUp() override {
        Rig r;
        r.moveStepPeriod_us = Period_us;
        installRig(r);
        RigTest::SetUp();
    }
    void TearDown() override {
        sim::holdUpPass(0, 0);
        RigTest::TearDown();
        installRig(Rig{});
    }

    struct Run {
        std::vector<std::uint64_t> steps[3];  // HIGH writes of each winch, from the start
        std::uint64_t duration_us = 0;
        LatePasses late;
    };
    // The move home -> target, its pass-th slot wait held up by delay_us.
    Run run(const Pose& target, std::uint64_t pass = 0, std::uint64_t delay_us = 0) {
        rigtest::resetMachine();
        clearRecord();
        sim::holdUpPass(0, 0);
        if (pass > 0) sim::holdUpPass(pass, delay_us);
        const std::uint64_t start = sim::now_us();
        ::testing::internal::CaptureStderr();
        captureOutput([&] { MoveToCoordinates(target); });
        ::testing::internal::GetCapturedStderr();
        Run r;
        r.duration_us = sim::now_us() - start;
        r.late = lastMoveTiming().late;
        for (const auto& c : calls) {
            for (int w = 0; w < 3; ++w) {
                if (c.event.call == sim::Call::digitalWrite && c.event.a == StepPins[w] &&
                    c.event.b == 1) {
                    r.steps[w].push_back(c.event.t_us - start);
                }
            }
        }
        return r;
    }
};

// A quarter of the 50 us interval is 12.5 us, less than an ordinary
// wake-up: a lateness up to the jitter floor is absorbed, the winches never
// closer than 3/4 of their interval and back on their schedule within a
// few steps, the move as long as on time; only a lateness past the floor
// moves the clock on, by its whole delay.
TEST_F(FastPace, ALatenessUpToTheFloorIsAbsorbedAndOnlyOnePastItShifts) {
    struct Case {
        std::uint64_t delay_us;
        std::uint64_t late;  // passes counted
    };
    const Case cases[] = {{60, 0}, {LateFloor_us, 0}, {LateFloor_us + 50, 1}};
    const Run onTime = run(Densest);
    ASSERT_EQ(onTime.late.count, 0u);
    constexpr std::uint64_t Held = 700;  // the 700th event: cable steps 700 of 2000
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delay_us);
        const Run m = run(Densest, Held, c.delay_us);
        EXPECT_EQ(m.late.count, c.late);
        EXPECT_EQ(m.late.total_us, c.late * c.delay_us);
        EXPECT_EQ(m.duration_us, onTime.duration_us + c.late * c.delay_us);
        for (int w = 0; w < 3; ++w) {
            SCOPED_TRACE(w);
            ASSERT_EQ(m.steps[w].size(), 2000u);
            for (std::size_t k = 1; k < m.steps[w].size(); ++k) {
                ASSERT_GE(m.steps[w][k] - m.steps[w][k - 1], Period_us * 3 / 4) << "step " << k;
            }
            // On its schedule again 20 steps after the late one.
            for (std::size_t k = Held + 20; k < m.steps[w].size(); ++k) {
                ASSERT_EQ(m.steps[w][k], onTime.steps[w][k] + c.late * c.delay_us) << "step " << k;
            }
        }
    }
}

// Winches that step in one event: at a fast pace one pulse for all (their
// directions and steps in one write, one 5 us pulse, their ends in one);
// at the default pace one after the other, as the trace has always had it.
TEST_F(FastPace, WinchesThatStepTogetherShareOnePulse) {
    using Calls = std::vector<std::string>;
    struct Case {
        std::uint64_t period_us;
        Calls firstEvent;
        std::uint64_t pinCalls;  // writePins calls of the event
    };
    const Case cases[] = {
        {Period_us,
         {"digitalWrite 24 1", "digitalWrite 30 1", "digitalWrite 22 1", "digitalWrite 25 1",
          "digitalWrite 21 1", "digitalWrite 23 1", "usleep 5", "digitalWrite 25 0",
          "digitalWrite 21 0", "digitalWrite 23 0"},
         2},
        {MoveStepPeriod_us,
         {"digitalWrite 24 1", "digitalWrite 25 1", "usleep 5", "digitalWrite 25 0",
          "digitalWrite 30 1", "digitalWrite 21 1", "usleep 5", "digitalWrite 21 0",
          "digitalWrite 22 1", "digitalWrite 23 1", "usleep 5", "digitalWrite 23 0"},
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.period_us);
        Rig r;
        r.moveStepPeriod_us = c.period_us;
        installRig(r);
        rigtest::resetMachine();
        clearRecord();
        const std::uint64_t before = sim::pinWriteCalls();
        captureOutput([] { MoveToCoordinates(Densest); });
        const Calls all = described();
        ASSERT_GE(all.size(), c.firstEvent.size());
        EXPECT_EQ(Calls(all.begin(), all.begin() + static_cast<long>(c.firstEvent.size())),
                  c.firstEvent);
        EXPECT_EQ(sim::pinWriteCalls() - before, 2000 * c.pinCalls);
    }
}

// Cables, tilt motors and servos of very different counts each end within
// a few microseconds of the phase's end: at 50 us a whole-microsecond
// interval would end the cables up to 2 ms early.
TEST_F(FastPace, AxesAtDifferentRatesArriveTogether) {
    const Pose target{-5000, 1000, 0, {0, 180, 45}};
    rigtest::resetMachine();
    const MoveTargets plan = rigtest::plan(target);
    clearRecord();
    const std::uint64_t start = sim::now_us();
    captureOutput([&] { MoveToCoordinates(target); });
    const std::uint64_t end_us = Period_us * static_cast<std::uint64_t>(plan.maxSteps);
    std::uint64_t last[AxisCount] = {};
    for (const auto& r : calls) {
        for (int a = 0; a < AxisCount; ++a) {
            const AxisRow& row = Axes[a];
            bool step = false;
            if (row.kind == AxisKind::Servo) {
                step = r.event.call == sim::Call::gpioServo && r.event.a == row.servoLine;
            } else if (r.event.call == sim::Call::digitalWrite && r.event.b == 1) {
                // A winch's step pin, or the coil a tilt step energises.
                for (int p = row.kind == AxisKind::Winch ? 1 : 0; p < 4; ++p) {
                    step = step || r.event.a == row.pins[p];
                    if (row.kind == AxisKind::Winch) break;
                }
            }
            if (step) last[a] = r.event.t_us - start;
        }
    }
    for (int a = 0; a < AxisCount; ++a) {
        SCOPED_TRACE(Axes[a].name);
        if (plan.delta[a] == 0) continue;
        EXPECT_GE(last[a] + 30, end_us);
        EXPECT_LE(last[a], end_us + 30);
    }
}

}  // namespace
