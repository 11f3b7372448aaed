// The acceleration ramp: the trapezoid itself, and moves and jogs that
// follow it on the simulator's virtual clock, also across a hold.
#include "common/ramp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/rig.h"
#include "hardware/sim.h"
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
        stepMotor(Cable1, static_cast<std::int32_t>(-c.steps), 0);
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

// A hold requested at the after-th step pulse (HIGH) of one pin, resumed
// held_us later, and what the run did: every call, and each axis's steps
// as the times its position changed.
struct HoldWatch {
    int pin = 25;
    std::int64_t after = 0;  // 0: no hold
    std::uint64_t held_us = 0;
    std::uint64_t late_us = 0;  // with the hold: the third pass after the resume this late
    std::int64_t pulses = 0;
    std::vector<sim::Event> events;
    std::vector<std::uint64_t> highs;  // times of pin's pulses
    std::vector<std::uint64_t> steps[AxisCount];
    double last[AxisCount] = {};

    void start() {
        for (int a = 0; a < AxisCount; ++a) last[a] = axisPosition(static_cast<Axis>(a));
        sim::setObserver(&HoldWatch::observe, this);
    }
    static void observe(const sim::Event& e, void* context) {
        auto* w = static_cast<HoldWatch*>(context);
        w->events.push_back(e);
        for (int a = 0; a < AxisCount; ++a) {
            const double now = axisPosition(static_cast<Axis>(a));
            if (now != w->last[a]) w->steps[a].push_back(e.t_us);
            w->last[a] = now;
        }
        if (e.call == sim::Call::digitalWrite && e.a == w->pin && e.b == 1) {
            w->highs.push_back(e.t_us);
            if (++w->pulses == w->after) {
                sim::requestHold(w->held_us);
                // The next wait for a slot sees the hold; three more follow.
                if (w->late_us != 0) sim::holdUpPass(4, w->late_us);
            }
        }
    }
};

// Where every axis ended, in axis order.
std::vector<double> endPositions() {
    std::vector<double> out;
    for (int a = 0; a < AxisCount; ++a) out.push_back(axisPosition(static_cast<Axis>(a)));
    return out;
}

// The pose of the plain ramp tests: cable 1 the longest axis (3928 steps),
// every other axis moving too.
const Pose Diagonal{-5000, 1000, 0, {0, 180, 45}};

// Every moving axis's last step this close to the longest axis's: well
// apart from the 200 ms hold, and from what a move whose axes took up
// different ramps after it would show.
constexpr std::uint64_t Together_us = 20000;

// A move held at a step of its longest axis (cable 1) and resumed 200 ms
// later: with the ramp on, the rest of the move is a fresh trapezoid from
// the start rate over what is left (the longest axis's intervals from the
// resume on are those of a ramp of S - k steps), every axis still arrives
// with the longest, and the end and the output are those of the move made
// without a hold. With the ramp off the hold moves every later call on by
// the time held and changes nothing else.
TEST_F(Ramped, AHeldMoveStartsTheRestAgainFromTheStartRate) {
    struct Case {
        const char* what;
        bool ramp;
        bool straight;
        std::int64_t payOut;  // cable 1 paid out short by this much first (0: none)
        Pose target;
        std::int64_t holdAfter;  // the hold comes at this step of cable 1
        std::uint64_t late_us;   // a pass soon after the resume this late (0: none)
    };
    const Pose home{0, 0, 0, {90, 90, 90}};
    const Case cases[] = {
        {"speeding up", true, false, 0, Diagonal, 100, 0},
        {"at the top rate", true, false, 0, Diagonal, 2000, 0},
        {"slowing down: the rest a triangle", true, false, 0, Diagonal, 3700, 0},
        {"a short move: a triangle from the start", true, false, 300, home, 120, 0},
        {"a straight line: its later segments follow the new ramp", true, true, 0, Diagonal, 1900,
         0},
        {"a late pass after the resume moves the rest on by its delay", true, false, 0, Diagonal,
         2000, 3000},
        {"no ramp", false, false, 0, Diagonal, 2000, 0},
    };
    constexpr std::uint64_t Held_us = 200000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r = rig();
        r.rampOn = c.ramp;
        r.straightLines = c.straight;
        installRig(r);
        auto run = [&](HoldWatch& w) {
            rigtest::resetMachine();
            if (c.payOut != 0) stepMotor(Cable1, static_cast<std::int32_t>(-c.payOut), 0);
            w.start();
            const std::uint64_t start = sim::now_us();
            const std::string out = captureOutput([&] { MoveToCoordinates(c.target); });
            sim::setObserver(nullptr, nullptr);
            for (auto& e : w.events) e.t_us -= start;
            for (auto& t : w.highs) t -= start;
            for (auto& axis : w.steps) {
                for (auto& t : axis) t -= start;
            }
            return out;
        };
        HoldWatch plain;
        const std::string plainOut = run(plain);
        const std::vector<double> plainEnd = endPositions();
        HoldWatch held;
        held.after = c.holdAfter;
        held.held_us = Held_us;
        held.late_us = c.late_us;
        const std::string heldOut = run(held);
        sim::holdUpPass(0, 0);
        const LatePasses late = lastMoveTiming().late;
        EXPECT_EQ(late.count, c.late_us == 0 ? 0u : 1u);
        EXPECT_GE(late.total_us, c.late_us);
        EXPECT_LE(late.total_us, c.late_us + 3);

        EXPECT_EQ(endPositions(), plainEnd);
        EXPECT_EQ(heldOut, plainOut);
        const std::size_t k = static_cast<std::size_t>(c.holdAfter);
        const std::size_t total = plain.highs.size();
        ASSERT_EQ(held.highs.size(), total);
        ASSERT_GT(total, k + 2);
        for (const HoldWatch* w : {&plain, &held}) {
            for (const auto& axis : w->steps) {
                if (axis.empty()) continue;
                EXPECT_LE(w->highs.back() - std::min(axis.back(), w->highs.back()), Together_us);
                EXPECT_LE(axis.back() - std::min(axis.back(), w->highs.back()), Together_us);
            }
        }

        if (!c.ramp) {
            // The same calls at the same times up to the hold, and every
            // call after it later by the time held and the few clock
            // readings around the hold.
            ASSERT_EQ(held.events.size(), plain.events.size());
            std::size_t resumed = 0;
            while (resumed < held.events.size() &&
                   held.events[resumed].t_us == plain.events[resumed].t_us) {
                ++resumed;
            }
            ASSERT_LT(resumed, held.events.size());
            ASSERT_GE(held.highs.size(), k);
            EXPECT_GT(held.events[resumed].t_us, held.highs[k - 1]) << "the hold came later";
            for (std::size_t i = 0; i < held.events.size(); ++i) {
                const sim::Event& h = held.events[i];
                const sim::Event& p = plain.events[i];
                ASSERT_TRUE(h.call == p.call && h.a == p.a && h.b == p.b) << "call " << i;
                if (i < resumed) continue;
                ASSERT_GE(h.t_us, p.t_us + Held_us) << "call " << i;
                ASSERT_LE(h.t_us, p.t_us + Held_us + 5) << "call " << i;
            }
            continue;
        }
        // Up to the hold the plain move's schedule.
        for (std::size_t i = 0; i < k; ++i) ASSERT_EQ(held.highs[i], plain.highs[i]) << i;
        // From the resume on a trapezoid of what is left, from the start
        // rate: the first step after it about one start-rate interval after
        // the resume, whatever rate the move was held at (the held pass
        // waited at most one of the plain move's intervals before it).
        const Ramp rest =
            planRamp(RampSetting{true, V0, Accel}, static_cast<std::int64_t>(total - k), Top);
        const double firstRest_us = rampTime_s(rest, 1) * 1e6;
        const double across_us = static_cast<double>(held.highs[k] - held.highs[k - 1]);
        const double plainInterval_us = static_cast<double>(plain.highs[k] - plain.highs[k - 1]);
        EXPECT_GE(across_us - Held_us, 0.95 * firstRest_us);
        EXPECT_LE(across_us - Held_us, firstRest_us + plainInterval_us + 3);
        // Every later step at the rest's time of its place, from the first:
        // to the readings of the passes, the fraction of a step the held
        // pass had gone past the last one (a few us on the slow start) and,
        // on a straight line, the few readings at each segment's start. A
        // late pass moves every step from its own on by its delay.
        double shifted_us = 0;
        for (std::size_t j = 2; j <= total - k; ++j) {
            const double planned_us =
                (rampTime_s(rest, static_cast<double>(j)) - firstRest_us / 1e6) * 1e6;
            const double at_us = static_cast<double>(held.highs[k + j - 1] - held.highs[k]);
            if (at_us - planned_us > static_cast<double>(c.late_us) / 2) {
                shifted_us = static_cast<double>(c.late_us);
            }
            ASSERT_NEAR(at_us, planned_us + shifted_us, 20.0) << "step " << k + j;
        }
        EXPECT_EQ(shifted_us, static_cast<double>(c.late_us));
    }
    installRig(Rig{});
}

// A winch jog held at one of its steps: with the ramp on, the steps left
// start again from the start rate as a jog of that many steps would, without
// it the jog keeps its plain pace; it ends where the jog without a hold ends.
TEST_F(Ramped, AHeldJogStartsTheRestAgainFromTheStartRate) {
    struct Case {
        bool ramp;
        std::int64_t holdAfter;
    };
    constexpr std::int64_t Steps = 1500;
    constexpr std::uint64_t Held_us = 100000;
    constexpr double Plain_us = 505;  // the 5 us pulse and the 500 us pause
    for (const Case c : {Case{true, 900}, Case{true, 200}, Case{false, 900}}) {
        SCOPED_TRACE(c.holdAfter);
        SCOPED_TRACE(c.ramp);
        Rig r = rig();
        r.rampOn = c.ramp;
        installRig(r);
        rigtest::resetMachine();
        HoldWatch w;
        w.after = c.holdAfter;
        w.held_us = Held_us;
        w.start();
        std::int64_t done = 0;
        ASSERT_EQ(stepRepeatedly(Cable1, +1, Steps, WinchJogPause_us, 0, done), Outcome::Done);
        sim::setObserver(nullptr, nullptr);
        EXPECT_EQ(done, Steps);
        EXPECT_EQ(length1, 50951.0 + static_cast<double>(Steps));
        ASSERT_EQ(w.highs.size(), static_cast<std::size_t>(Steps));
        const auto k = static_cast<std::size_t>(c.holdAfter);
        const Ramp rest =
            planRamp(RampSetting{c.ramp, V0, Accel}, Steps - c.holdAfter, 1e6 / Plain_us);
        // Step k + j is step j of the rest; the first comes at the resume.
        for (std::size_t j = 1; j < static_cast<std::size_t>(Steps) - k; ++j) {
            const double planned_us = rest.on ? (rampTime_s(rest, static_cast<double>(j + 1)) -
                                                 rampTime_s(rest, static_cast<double>(j))) *
                                                    1e6
                                              : Plain_us;
            ASSERT_NEAR(static_cast<double>(w.highs[k + j] - w.highs[k + j - 1]), planned_us, 1.0)
                << "interval before step " << k + j + 1;
        }
    }
    installRig(Rig{});
}

}  // namespace
