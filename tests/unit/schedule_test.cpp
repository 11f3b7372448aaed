// Schedules as data, checked without playing them: each kind of motion's
// step times, where it ends, its ramp, and the fit of a ramp into segments.
#include "actuators/schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/ramp.h"
#include "common/rig.h"
#include "motion/move_schedule.h"

namespace {

// Every step time of a lane (ns, as played).
std::vector<double> timesOf(const std::vector<StepSegment>& lane, const Nanos& from = Nanos{}) {
    std::vector<double> out;
    for (LaneWalk w(lane, from); !w.done();) {
        out.push_back(w.nextTime().value());
        w.step();
    }
    return out;
}

MoveTargets targetsOf(std::initializer_list<std::int64_t> deltas) {
    MoveTargets t{};
    int a = 0;
    for (std::int64_t d : deltas) {
        t.delta[a++] = d;
        if (std::llabs(d) > t.maxSteps) t.maxSteps = std::llabs(d);
    }
    return t;
}

MovePlan planAt(const MoveTargets* segments, int count, std::uint64_t period_us, bool fine) {
    return MovePlan{segments, count, period_us, fine, fine};
}

// At the default pace each axis's interval is its share of the phase
// truncated to whole microseconds and its k-th step comes at k intervals:
// the slots the trace has always had.
TEST(MoveSchedule, PlainStepsAtWholeMicrosecondSlots) {
    const MoveTargets t = targetsOf({-1000, 3, 0, 7, 0, 0, -45, 0});
    const MovePlan plan = planAt(&t, 1, 500, false);
    const Schedule s = planMoveSchedule(plan, MoveWarp{Ramp{}, 500e3, 0, 0});
    EXPECT_EQ(s.pace, Pace::Clock);
    struct Case {
        int axis;
        std::int64_t travel;
        std::uint64_t interval_us;  // 500 us x 1000 / |delta|, truncated
    };
    const Case cases[] = {{0, -1000, 500}, {1, 3, 166666}, {3, 7, 71428}, {6, -45, 11111}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.axis);
        const auto& lane = s.lanes[c.axis];
        EXPECT_EQ(lane.size(), 2u) << "the first step, then the rest";
        EXPECT_EQ(laneTravel(lane), c.travel);
        const std::vector<double> times = timesOf(lane);
        ASSERT_EQ(times.size(), static_cast<std::size_t>(std::llabs(c.travel)));
        for (std::size_t k = 1; k <= times.size(); ++k) {
            ASSERT_EQ(times[k - 1], static_cast<double>(k * c.interval_us * 1000)) << k;
        }
    }
    for (int idle : {2, 4, 5, 7}) EXPECT_TRUE(s.lanes[idle].empty()) << idle;
}

// At a fast pace the intervals keep their fractions: axes of very different
// counts still arrive together, where whole microseconds would end the
// 7-step axis 6 us early and the 13001-step one 11 ms early.
TEST(MoveSchedule, FastPaceAxesArriveTogether) {
    const MoveTargets t = targetsOf({20000, -13001, 7, 0, 0, 0, 0, 0});
    const MovePlan plan = planAt(&t, 1, 50, true);
    const Schedule s = planMoveSchedule(plan, MoveWarp{Ramp{}, 50e3, 0, 0});
    const double end_ns = 50e3 * 20000;
    for (int a : {0, 1, 2}) {
        SCOPED_TRACE(a);
        const std::vector<double> times = timesOf(s.lanes[a]);
        const auto n = static_cast<double>(times.size());
        ASSERT_EQ(times.size(), static_cast<std::size_t>(std::llabs(t.delta[a])));
        EXPECT_NEAR(times.back(), end_ns, 1.0);
        EXPECT_NEAR(times[times.size() / 2], end_ns * static_cast<double>(times.size() / 2 + 1) / n,
                    1.0);
    }
}

// With the ramp every axis follows the warp of its plain slots through the
// longest axis's trapezoid, to within the fit's error, in few segments: the
// cruise one segment, each ramp a few dozen.
TEST(MoveSchedule, RampedAxesFollowTheTrapezoidInFewSegments) {
    struct Case {
        std::int64_t longest, other;  // steps of cable 1 and cable 2
    };
    for (const Case c : {Case{2000, 1300}, Case{100, 37}, Case{250000, 99999}}) {
        SCOPED_TRACE(c.longest);
        const MoveTargets t = targetsOf({c.longest, -c.other, 0, 0, 0, 0, 0, 0});
        const MovePlan plan = planAt(&t, 1, 500, false);
        MoveWarp warp;
        warp.period_ns = 500e3;
        warp.ramp = planRamp(RampSetting{true, 400, 4000}, c.longest, 2000);
        const Schedule s = planMoveSchedule(plan, warp);
        for (int a : {0, 1}) {
            SCOPED_TRACE(a);
            const auto n = static_cast<std::uint64_t>(std::llabs(t.delta[a]));
            const std::uint64_t interval_us = 500 * static_cast<std::uint64_t>(c.longest) / n;
            const std::vector<double> times = timesOf(s.lanes[a]);
            ASSERT_EQ(times.size(), static_cast<std::size_t>(n));
            EXPECT_EQ(laneTravel(s.lanes[a]), t.delta[a]);
            for (std::size_t k = 1; k <= times.size(); ++k) {
                const double planned =
                    rampTime_s(warp.ramp, static_cast<double>(k * interval_us) / 500.0) * 1e9;
                ASSERT_NEAR(times[k - 1], planned, ScheduleError_ns) << "step " << k;
            }
            EXPECT_LT(s.lanes[a].size(), 200u);
        }
        EXPECT_NEAR(timesOf(s.lanes[0]).back(), warp.ramp.total_s * 1e9, ScheduleError_ns);
    }
}

// A straight line's segments follow each other on one clock: each axis's
// steps of the second segment come after its first's, in the second
// segment's proportions, and the ramp spans both.
TEST(MoveSchedule, StraightLineSegmentsFollowOnOneClock) {
    const MoveTargets segments[2] = {targetsOf({300, 100, 0, 0, 0, 0, 0, 0}),
                                     targetsOf({200, -50, 0, 0, 0, 0, 0, 0})};
    const MovePlan plan = planAt(segments, 2, 500, true);
    const Schedule plain = planMoveSchedule(plan, MoveWarp{Ramp{}, 500e3, 0, 0});
    const std::vector<double> cable2 = timesOf(plain.lanes[1]);
    ASSERT_EQ(cable2.size(), 150u);
    EXPECT_EQ(laneTravel(plain.lanes[1]), 50);
    EXPECT_NEAR(cable2[99], 150e6, 1.0) << "the first segment's last step at its end";
    EXPECT_NEAR(cable2[100], 150e6 + 2e6, 1.0) << "the second's first one interval later";
    EXPECT_NEAR(cable2.back(), 250e6, 1.0);
    EXPECT_NEAR(nominalOfStep_ns(plan, Cable2, 101), 152e6, 1.0);

    MoveWarp warp = moveWarp(plan);
    warp.ramp = planRamp(RampSetting{true, 400, 4000}, 500, 2000);
    const Schedule ramped = planMoveSchedule(plan, warp);
    const std::vector<double> cable1 = timesOf(ramped.lanes[0]);
    ASSERT_EQ(cable1.size(), 500u);
    EXPECT_NEAR(cable1[299], rampTime_s(warp.ramp, 300) * 1e9, ScheduleError_ns);
    EXPECT_NEAR(cable1.back(), warp.ramp.total_s * 1e9, ScheduleError_ns);
}

// After a hold the rest is planned afresh from where the move stood: a ramp
// of what is left from its start rate, beginning at the phase time of the
// resume, each axis's first interval counted from its last step.
TEST(MoveSchedule, TheRestAfterAHoldStartsAgainFromTheStartRate) {
    const MoveTargets t = targetsOf({2000, 1000, 0, 0, 0, 0, 0, 0});
    const MovePlan plan = planAt(&t, 1, 500, false);
    MoveWarp warp;
    warp.period_ns = 500e3;
    warp.ramp = planRamp(RampSetting{true, 400, 4000}, 2000, 2000);
    const std::uint64_t made[AxisCount] = {1000, 500, 0, 0, 0, 0, 0, 0};
    const double held_ns = nominalOfStep_ns(plan, Cable1, 1000);
    EXPECT_EQ(held_ns, 500e6);
    const double resumed_ns = 900e6;
    const MoveWarp rest = warp.restart(held_ns, resumed_ns);
    Nanos from[AxisCount];
    from[0] = nanosOf(warp.phase_ns(held_ns));
    from[1] = nanosOf(warp.phase_ns(nominalOfStep_ns(plan, Cable2, 500)));
    const Schedule s = planMoveSchedule(plan, rest, made, from);
    const Ramp left = planRamp(RampSetting{true, 400, 4000}, 1000, 2000);
    const std::vector<double> cable1 = timesOf(s.lanes[0], s.from[0]);
    const std::vector<double> cable2 = timesOf(s.lanes[1], s.from[1]);
    ASSERT_EQ(cable1.size(), 1000u);
    ASSERT_EQ(cable2.size(), 500u);
    for (std::size_t j = 1; j <= cable1.size(); ++j) {
        ASSERT_NEAR(cable1[j - 1], resumed_ns + rampTime_s(left, static_cast<double>(j)) * 1e9,
                    ScheduleError_ns)
            << j;
    }
    EXPECT_GT(cable1[0] - resumed_ns, 0.95e9 / 400) << "held at the top rate, on at the start rate";
    EXPECT_NEAR(cable2.back(), cable1.back(), 1.0) << "both arrive together";
}

// A run of single steps paced by the pauses after each (a jog, the
// start-up self-test, the servo-5 walk, a settle step): the interval
// between two steps is the plain pace, or along the ramp whose top rate it
// is; where it ends is count steps on.
TEST(PacedSchedule, EachRunAtItsPlainPaceOrAlongItsRamp) {
    struct Case {
        const char* what;
        Axis axis;
        int dir;
        std::uint64_t count;
        std::int32_t stepPause_us, rest_us;
        std::uint64_t plain_us;
    };
    const Case cases[] = {
        {"winch jog M1", Cable1, -1, 300, WinchJogPause_us, 0, 505},
        {"tilt jog P2", TiltP2, 1, 30, TiltJogPause_us, TiltP2JogExtraPause_us, 40000},
        {"self-test", TiltP1, 1, SelfTestSteps, SelfTestStepPause_us, SelfTestStepPause_us, 40000},
        {"servo-5 walk", ServoS5, -1, 25, 0, static_cast<std::int32_t>(PreMoveDegreePause_us),
         200000},
        {"winch settle step", Cable3, 1, 1, WinchSettlePause_us, 0, 505},
        {"servo settle step", ServoS3, 1, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pacedStep_us(c.axis, c.stepPause_us, c.rest_us), c.plain_us);
        const Schedule s = pacedSteps(c.axis, c.dir, c.count, c.stepPause_us, c.rest_us, Ramp{});
        EXPECT_EQ(s.pace, Pace::Pauses);
        EXPECT_EQ(laneTravel(s.lanes[c.axis]), c.dir * static_cast<std::int64_t>(c.count));
        const std::vector<double> times = timesOf(s.lanes[c.axis]);
        for (std::size_t k = 1; k < times.size(); ++k) {
            ASSERT_EQ(times[k] - times[k - 1], static_cast<double>(c.plain_us) * 1000) << k;
        }
        for (int a = 0; a < AxisCount; ++a) {
            EXPECT_TRUE(a == c.axis || s.lanes[a].empty()) << a;
        }
    }
    // A winch jog with the ramp on: from the start rate to the plain pace.
    const Ramp r = planRamp(RampSetting{true, 400, 4000}, 1500, 1e6 / 505.0);
    const Schedule jog = pacedSteps(Cable1, 1, 1500, WinchJogPause_us, 0, r);
    const std::vector<double> times = timesOf(jog.lanes[Cable1]);
    ASSERT_EQ(times.size(), 1500u);
    for (std::size_t k = 1; k <= times.size(); ++k) {
        ASSERT_NEAR(times[k - 1], rampTime_s(r, static_cast<double>(k)) * 1e9, ScheduleError_ns)
            << k;
    }
}

struct Quadratic {
    double a, b, c;  // t(k) = a k^2 + b k + c (ns)
};
double quadratic(std::uint64_t k, const void* context) {
    const auto& q = *static_cast<const Quadratic*>(context);
    const auto x = static_cast<double>(k);
    return q.a * x * x + q.b * x + q.c;
}

// A run whose times are one (interval, count, add) exactly fits in one
// segment; any run is played within the error, with every interval
// positive, whatever its rates.
TEST(LaneBuilder, FitsEveryStepWithinTheErrorInFewSegments) {
    {
        std::vector<StepSegment> lane;
        LaneBuilder b(lane);
        const Quadratic q{-0.25, 1000.5, 0};  // intervals shrinking by 0.5 ns a step
        b.fit(1000, 1, quadratic, &q);
        EXPECT_EQ(lane.size(), 1u);
        const std::vector<double> times = timesOf(lane);
        for (std::size_t k = 1; k <= times.size(); ++k) {
            ASSERT_NEAR(times[k - 1], quadratic(k, &q), ScheduleError_ns) << k;
        }
    }
    struct Case {
        double v0, accel, top;
        std::int64_t steps;
    };
    const Case cases[] = {
        {400, 4000, 2000, 2000},     // the default ramp
        {400, 4000, 20000, 120000},  // to 20 kHz: a long ramp
        {50, 100000, 40000, 30000},  // steep
        {0.5, 10, 5, 40},            // slow: intervals of seconds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.top);
        const Ramp r = planRamp(RampSetting{true, c.v0, c.accel}, c.steps, c.top);
        ASSERT_TRUE(r.on);
        std::vector<StepSegment> lane;
        LaneBuilder b(lane);
        rampedSteps(b, static_cast<std::uint64_t>(c.steps), -1, 0, 1, r, 0, 0);
        EXPECT_EQ(laneTravel(lane), -c.steps);
        EXPECT_LT(lane.size(), static_cast<std::size_t>(c.steps) / 10 + 20);
        double previous = 0;
        std::size_t k = 0;
        for (LaneWalk w(lane); !w.done(); w.step()) {
            ++k;
            const double at = w.nextTime().value();
            ASSERT_GT(at, previous) << k;
            ASSERT_NEAR(at, rampTime_s(r, static_cast<double>(k)) * 1e9, ScheduleError_ns) << k;
            previous = at;
        }
        EXPECT_EQ(k, static_cast<std::size_t>(c.steps));
    }
}

}  // namespace
