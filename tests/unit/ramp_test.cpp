// The acceleration ramp: the trapezoid itself, and moves and jogs that
// follow it on the simulator's virtual clock.
#include "common/ramp.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/rig.h"
#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

constexpr double V0 = 400.0;      // steps/s
constexpr double Accel = 4000.0;  // steps/s^2
constexpr double Top = 2000.0;    // steps/s: the 500 us slot

TEST(Ramp, TrapezoidAndTriangleReachTheirRatesAndInvert) {
    struct Case {
        std::int64_t steps;
        double vTop;     // reached
        double total_s;  // whole run
    };
    // Up 400 -> 2000 takes 0.4 s and 480 steps; a 2000-step run cruises
    // 1040 steps for 0.52 s. A 100-step run peaks at sqrt(400^2 + 4000*100).
    const Case cases[] = {
        {2000, 2000.0, 0.4 + 0.52 + 0.4},
        {960, 2000.0, 0.8},
        {100, std::sqrt(V0 * V0 + Accel * 100),
         2 * (std::sqrt(V0 * V0 + Accel * 100) - V0) / Accel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        const Ramp r = planRamp(RampSetting{true, V0, Accel}, c.steps, Top);
        ASSERT_TRUE(r.on);
        EXPECT_NEAR(r.vTop, c.vTop, 1e-9);
        EXPECT_NEAR(r.total_s, c.total_s, 1e-9);
        EXPECT_NEAR(rampTime_s(r, static_cast<double>(c.steps)), r.total_s, 1e-12);
        EXPECT_NEAR(rampRate(r, 0), V0, 1e-9);
        EXPECT_NEAR(rampRate(r, static_cast<double>(c.steps)), V0, 1e-9);
        EXPECT_NEAR(rampRate(r, static_cast<double>(c.steps) / 2), c.vTop, 1e-9);
        double previous = -1;
        for (double s = 0; s <= static_cast<double>(c.steps); s += 0.37) {
            const double t = rampTime_s(r, s);
            EXPECT_GT(t, previous);
            previous = t;
            EXPECT_NEAR(rampPosition(r, t), s, 1e-6);
        }
    }
}

TEST(Ramp, IsOffWhereThereIsNothingToRamp) {
    struct Case {
        const char* what;
        RampSetting setting;
        std::int64_t steps;
    };
    const Case cases[] = {
        {"setting off", {false, V0, Accel}, 1000},
        {"no steps", {true, V0, Accel}, 0},
        {"start at the top rate", {true, Top, Accel}, 1000},
        {"no acceleration", {true, V0, 0.0}, 1000},
        {"no start rate", {true, 0.0, Accel}, 1000},
        {"not a number", {true, std::nan(""), Accel}, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(planRamp(c.setting, c.steps, Top).on) << c.what;
    }
}

// Moves and jogs with the ramp on in the rig.
class Ramped : public RigTest {
  protected:
    void SetUp() override {
        Rig r;
        r.rampOn = true;
        r.rampStartRate_steps_per_s = V0;
        r.rampAcceleration_steps_per_s2 = Accel;
        installRig(r);
        RigTest::SetUp();
    }
    void TearDown() override {
        RigTest::TearDown();
        installRig(Rig{});
    }

    // Times of every HIGH write to pin, from start_us.
    std::vector<std::uint64_t> highs(int pin, std::uint64_t start_us) const {
        std::vector<std::uint64_t> out;
        for (const auto& c : calls) {
            if (c.event.call == sim::Call::digitalWrite && c.event.a == pin && c.event.b == 1) {
                out.push_back(c.event.t_us - start_us);
            }
        }
        return out;
    }
};

TEST_F(Ramped, TheLongestAxisFollowsTheTrapezoidAndEndsWhereThePlainMoveEnds) {
    struct Case {
        std::int64_t steps;  // cable 1 paid out short by this much, then the move home
    };
    for (const Case c : {Case{2000}, Case{100}}) {
        SCOPED_TRACE(c.steps);
        rigtest::resetMachine();
        motor(Cable1, static_cast<std::int32_t>(-c.steps), 0);
        clearRecord();
        const std::uint64_t start = sim::now_us();
        const std::string out = captureOutput([] {
            MoveToCoordinates(Pose{0, 0, 0, {90, 90, 90}});
        });
        const std::uint64_t duration = sim::now_us() - start;
        EXPECT_EQ(length1, 50951.0) << "the same end as without the ramp";
        EXPECT_EQ(out.find("length1New="), std::string::npos) << "nothing left to settle";

        const Ramp r = planRamp(RampSetting{true, V0, Accel}, c.steps, Top);
        const auto steps = highs(25, start);
        ASSERT_EQ(steps.size(), static_cast<std::size_t>(c.steps));
        // Step k at the ramp's time of position k, to the microsecond of the
        // clock and the reading before the pass.
        for (std::size_t k = 1; k <= steps.size(); ++k) {
            const double planned_us = rampTime_s(r, static_cast<double>(k)) * 1e6;
            ASSERT_NEAR(static_cast<double>(steps[k - 1]), planned_us, 2.0) << "step " << k;
        }
        const double firstInterval_us = static_cast<double>(steps[1] - steps[0]);
        EXPECT_GT(firstInterval_us, 1e6 / r.vTop * 1.5) << "it starts slow";
        EXPECT_NEAR(static_cast<double>(duration), r.total_s * 1e6, 20.0);
    }
}

TEST_F(Ramped, EveryAxisIsWarpedWithTheLongestAndAllArriveTogether) {
    const Pose target{-5000, 1000, 0, {0, 180, 45}};
    // Cable 1 moves 3928 steps, the longest; the others in proportion.
    const MoveTargets plan = rigtest::plan(target);
    const std::uint64_t start = sim::now_us();
    captureOutput([&] { MoveToCoordinates(target); });
    const std::uint64_t end = sim::now_us() - start;
    EXPECT_EQ(length1, plan.target[Cable1]);
    EXPECT_EQ(length2, plan.target[Cable2]);
    EXPECT_EQ(length3, plan.target[Cable3]);
    EXPECT_EQ(AngleP1, plan.target[TiltP1]);
    EXPECT_EQ(AngleP2, plan.target[TiltP2]);
    EXPECT_EQ(Servo3, 0);
    EXPECT_EQ(Servo4, 180);
    EXPECT_EQ(Servo5, 45);

    const Ramp r = planRamp(RampSetting{true, V0, Accel}, plan.maxSteps, Top);
    const double nominalDuration_us = 500.0 * static_cast<double>(plan.maxSteps);
    struct Pin {
        Axis axis;
        int pin;
    };
    // Each axis's step k comes at the warp of its plain slot k x interval.
    for (const Pin p : {Pin{Cable2, 21}, Pin{Cable3, 23}}) {
        SCOPED_TRACE(p.pin);
        const auto steps = highs(p.pin, start);
        const auto count = static_cast<std::size_t>(std::llabs(plan.delta[p.axis]));
        ASSERT_EQ(steps.size(), count);
        const double interval_us = std::floor(nominalDuration_us / static_cast<double>(count));
        for (std::size_t k = 1; k <= count; ++k) {
            const double planned_us =
                rampTime_s(r, static_cast<double>(k) * interval_us / 500.0) * 1e6;
            ASSERT_NEAR(static_cast<double>(steps[k - 1]), planned_us, 25.0) << "step " << k;
        }
        // The last step comes where the plain schedule puts it, within the
        // truncation of the interval (under 1 us per step) of the end: warped.
        const double lastPlain_us = nominalDuration_us - static_cast<double>(count);
        EXPECT_GE(static_cast<double>(steps.back()),
                  rampTime_s(r, lastPlain_us / 500.0) * 1e6 - 25);
    }
    EXPECT_NEAR(static_cast<double>(end), r.total_s * 1e6, 50.0);
}

TEST_F(Ramped, AWinchJogRampsFromItsStartRateToItsPlainPace) {
    constexpr std::int64_t Steps = 1500;
    std::int64_t done = 0;
    const std::uint64_t start = sim::now_us();
    ASSERT_EQ(stepRepeatedly(Cable1, +1, Steps, WinchJogPause_us, 0, done), Outcome::Done);
    EXPECT_EQ(done, Steps);
    const auto steps = highs(25, start);
    ASSERT_EQ(steps.size(), static_cast<std::size_t>(Steps));
    // The plain pace is the 5 us pulse and the 500 us pause: the top rate.
    const Ramp r = planRamp(RampSetting{true, V0, Accel}, Steps, 1e6 / 505.0);
    for (std::size_t k = 2; k <= steps.size(); ++k) {
        const double planned_us =
            (rampTime_s(r, static_cast<double>(k)) - rampTime_s(r, static_cast<double>(k - 1))) *
            1e6;
        ASSERT_NEAR(static_cast<double>(steps[k - 1] - steps[k - 2]), planned_us, 1.0)
            << "interval before step " << k;
    }
}

}  // namespace
