// The motion queue's blocks as schedules, checked as data: each step comes
// where the block's trapezoid puts the effector, a blended junction has no
// stop, every block ends with the cables exactly where a move would leave
// them, slicing a block changes no step, the servos arrive with their
// segment, and a hold's deceleration is played on its planned ramp.
#include "motion/queue_steps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/rig.h"
#include "motion/geometry.h"
#include "motion/planner.h"

namespace {

constexpr double Pi = 3.14159265358979323846;

struct Step {
    double t_ns;
    int dir;
};

// The steps of one lane of a schedule, in time order.
std::vector<Step> stepsOf(const Schedule& s, int lane) {
    std::vector<Step> out;
    LaneWalk walk(s.lanes[lane], s.from[lane]);
    while (!walk.done()) {
        const int dir = walk.dir();
        walk.step();
        out.push_back(Step{walk.last().value(), dir});
    }
    return out;
}

Point stepsOfMm(const PointMm& p, double spm) {
    return Point{p.x * spm, p.y * spm, p.z * spm};
}

std::int64_t lengthAt(const PlannerLimits& l, int w, const PointMm& p) {
    return steppedLength(l.anchors_steps[static_cast<std::size_t>(w)], stepsOfMm(p, l.stepsPerMm));
}

// A played run: every block taken in turn and planned whole (or in slices
// of slice_s), its steps per lane gathered, with checks on each.
struct PlayedRun {
    PlannerLimits limits;
    QueueSteps steps;
    Schedule schedule;
    std::vector<Step> lanes[AxisCount];
    double t_ns = 0;  // where the next block starts

    PlayedRun(const PlannerLimits& l, const PointMm& from) : limits(l) {
        std::int64_t len[3];
        for (int w = 0; w < 3; ++w) len[w] = lengthAt(l, w, from);
        const int servos[3] = {90, 90, 90};
        steps.begin(len, servos);
    }

    // Plays b from s0 to s1 (mm) into the gathered lanes; false when a step
    // lies off the trapezoid: just before it the cable stands at its old
    // whole length, just after it at its new one.
    void play(const Block& b, double s0, double s1, const ServoSpan* servos = nullptr) {
        steps.plan(schedule, limits, b, t_ns, s0, s1, servos);
        for (int a = 0; a < AxisCount; ++a) {
            for (const Step& st : stepsOf(schedule, a)) {
                if (a <= Cable3) checkOnTrapezoid(b, a, st);
                lanes[a].push_back(st);
            }
        }
    }
    void playWhole(const Block& b, double slice_s = 0) {
        if (slice_s <= 0) {
            play(b, 0, b.length_mm);
        } else {
            const double d = blockDuration_s(b);
            for (double t = 0; t < d; t += slice_s) {
                const double s0 = blockDistance_mm(b, t);
                const double s1 = t + slice_s >= d ? b.length_mm : blockDistance_mm(b, t + slice_s);
                play(b, s0, s1);
            }
        }
        t_ns += blockDuration_s(b) * 1e9;
    }
    void checkOnTrapezoid(const Block& b, int w, const Step& st) const {
        // 2 us either side: ten times the fit's error, far below a step's
        // interval at any rate the winches allow.
        const double before_s = (st.t_ns - 2000.0 - t_ns) / 1e9;
        const double after_s = (st.t_ns + 2000.0 - t_ns) / 1e9;
        const std::int64_t was = lengthAt(limits, w, blockPosition_mm(b, before_s));
        const std::int64_t is = lengthAt(limits, w, blockPosition_mm(b, after_s));
        EXPECT_EQ(is - was, st.dir) << "winch " << w << " step at " << st.t_ns << " ns";
    }
};

PlannerLimits defaultLimits() {
    return plannerLimits(Rig{});
}

TEST(QueueSteps, EachStepComesWhereTheTrapezoidPutsTheEffector) {
    // A long diagonal passing close under anchor 1 (its cable falls, then
    // rises), and a short one that never reaches its cruise.
    const PlannerLimits l = defaultLimits();
    const PointMm a1 = l.anchors_mm[0];
    struct Case {
        const char* name;
        PointMm from, to;
        double feed_mm_s;
    };
    const Case cases[] = {
        {"past an anchor", PointMm{a1.x - 150, a1.y + 40, -60},
         PointMm{a1.x * 0.2, a1.y * 0.2, -200}, 200},
        {"short triangle", PointMm{0, 0, -100}, PointMm{1.5, -0.7, -99}, 200},
        {"slow", PointMm{10, 10, -150}, PointMm{-20, 5, -170}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planner p(Rig{}, 8);
        ASSERT_TRUE(p.setPosition(c.from));
        ASSERT_EQ(p.add(c.to, c.feed_mm_s, 1, 1).status, AddStatus::Added);
        PlayedRun run(l, c.from);
        const Block* b = p.take();
        ASSERT_NE(b, nullptr);
        run.playWhole(*b);
        for (int w = 0; w < 3; ++w) {
            EXPECT_EQ(run.steps.length(w), lengthAt(l, w, c.to)) << "winch " << w;
            EXPECT_FALSE(run.lanes[w].empty());
        }
    }
}

TEST(QueueSteps, ACircleOfShortSegmentsBlendsWithoutAStopAndEndsExact) {
    // 200 chords of a circle of 60 mm at 150 mm/s: the junctions allow
    // speed, so no winch pauses between two blocks longer than it does
    // within one (a stop at a junction would show as a gap of many
    // intervals: the ramp from rest). Sliced into 20 ms pieces as the
    // controller plays them.
    const PlannerLimits l = defaultLimits();
    Planner p(Rig{}, 256);
    const PointMm centre{0, 0, -150};
    const double r = 60;
    const int n = 200;
    const PointMm start{centre.x + r, centre.y, centre.z};
    ASSERT_TRUE(p.setPosition(start));
    for (int k = 1; k <= n; ++k) {
        const double a = 2 * Pi * k / n;
        ASSERT_EQ(p.add(PointMm{centre.x + r * std::cos(a), centre.y + r * std::sin(a), centre.z},
                        150, static_cast<std::uint64_t>(k), k)
                      .status,
                  AddStatus::Added);
    }
    PlayedRun run(l, start);
    std::vector<double> junctions_ns;
    const Block* b = p.take();
    while (b != nullptr) {
        const PointMm end = b->end;
        run.playWhole(*b, 0.02);
        for (int w = 0; w < 3; ++w) EXPECT_EQ(run.steps.length(w), lengthAt(l, w, end));
        junctions_ns.push_back(run.t_ns);
        b = p.take();  // the next before the one done leaves
        p.finish();
    }
    EXPECT_EQ(junctions_ns.size(), static_cast<std::size_t>(n));
    // Around every inner junction, each winch that steps on both sides
    // steps within 3 of its intervals there; a winch turning round (its
    // cable's shortest point) slows to nothing, so it is left out there.
    for (int w = 0; w < 3; ++w) {
        const std::vector<Step>& s = run.lanes[w];
        for (std::size_t j = 0; j + 1 < junctions_ns.size(); ++j) {
            const double at = junctions_ns[j];
            const auto after = std::lower_bound(s.begin(), s.end(), at,
                                                [](const Step& x, double t) { return x.t_ns < t; });
            if (after == s.begin() || after == s.end() || after + 1 == s.end() ||
                after - 1 == s.begin())
                continue;
            if ((after - 1)->dir != after->dir || (after - 2)->dir != after->dir) continue;
            const double across = after->t_ns - (after - 1)->t_ns;
            const double before = (after - 1)->t_ns - (after - 2)->t_ns;
            const double next = (after + 1)->t_ns - after->t_ns;
            EXPECT_LT(across, 3 * std::max(before, next))
                << "winch " << w << " at junction " << j << " (" << at << " ns)";
        }
    }
    // Back where it started, exactly.
    for (int w = 0; w < 3; ++w) EXPECT_EQ(run.steps.length(w), lengthAt(l, w, start));
}

TEST(QueueSteps, SlicesMakeTheSameStepsAsTheWholeBlock) {
    const PlannerLimits l = defaultLimits();
    const PointMm from{-40, 30, -80};
    const PointMm to{50, -20, -190};
    Planner p(Rig{}, 4);
    ASSERT_TRUE(p.setPosition(from));
    ASSERT_EQ(p.add(to, 180, 1, 1).status, AddStatus::Added);
    const Block b = *p.take();
    PlayedRun whole(l, from);
    whole.playWhole(b);
    for (double slice_s : {0.02, 0.0137, 0.3}) {
        SCOPED_TRACE(slice_s);
        PlayedRun sliced(l, from);
        sliced.playWhole(b, slice_s);
        for (int w = 0; w < 3; ++w) {
            ASSERT_EQ(sliced.lanes[w].size(), whole.lanes[w].size());
            for (std::size_t k = 0; k < whole.lanes[w].size(); ++k) {
                EXPECT_EQ(sliced.lanes[w][k].dir, whole.lanes[w][k].dir);
                EXPECT_NEAR(sliced.lanes[w][k].t_ns, whole.lanes[w][k].t_ns, 200.0);
            }
        }
    }
}

TEST(QueueSteps, ServosArriveWithTheirSegment) {
    const PlannerLimits l = defaultLimits();
    const PointMm from{0, 0, -100};
    const PointMm to{30, 0, -100};
    Planner p(Rig{}, 4);
    ASSERT_TRUE(p.setPosition(from));
    ASSERT_EQ(p.add(to, 100, 1, 1).status, AddStatus::Added);
    const Block b = *p.take();
    PlayedRun run(l, from);
    const ServoSpan span{{90, 90, 90}, {100, 90, 80}};
    run.play(b, 0, b.length_mm / 2, &span);
    EXPECT_EQ(run.steps.servo(0), 95);
    EXPECT_EQ(run.steps.servo(2), 85);
    run.play(b, b.length_mm / 2, b.length_mm, &span);
    run.t_ns += blockDuration_s(b) * 1e9;
    EXPECT_EQ(run.steps.servo(0), 100);
    EXPECT_EQ(run.steps.servo(1), 90);
    EXPECT_EQ(run.steps.servo(2), 80);
    ASSERT_EQ(run.lanes[ServoS3].size(), 10u);
    EXPECT_TRUE(run.lanes[ServoS4].empty());
    ASSERT_EQ(run.lanes[ServoS5].size(), 10u);
    EXPECT_EQ(run.lanes[ServoS5].front().dir, -1);
    // Degree k at k/10 of the way: the last where the segment ends.
    for (std::size_t k = 0; k < 10; ++k) {
        const double want_ns = blockTime_s(b, b.length_mm * static_cast<double>(k + 1) / 10) * 1e9;
        EXPECT_NEAR(run.lanes[ServoS3][k].t_ns, want_ns, 200.0) << k;
    }
}

TEST(QueueSteps, AHoldSlowsDownOnThePlannedRampAndStopsWhereItSays) {
    const PlannerLimits l = defaultLimits();
    const PointMm from{-60, 0, -120};
    const PointMm to{60, 10, -140};
    Planner p(Rig{}, 4);
    ASSERT_TRUE(p.setPosition(from));
    ASSERT_EQ(p.add(to, 200, 1, 1).status, AddStatus::Added);
    const Block b = *p.take();
    ASSERT_GT(b.cruise_s, 0.0);
    // Held at cruise, a third of the way.
    const double heldAt_s = b.accel_s + b.cruise_s / 3;
    const double done = blockDistance_mm(b, heldAt_s);
    PlayedRun run(l, from);
    run.play(b, 0, done);
    run.t_ns += heldAt_s * 1e9;
    const HoldPlan hold = p.planHold(done, blockSpeed_mm_s(b, heldAt_s));
    ASSERT_FALSE(hold.pieces.empty());
    std::size_t before[3];
    for (int w = 0; w < 3; ++w) before[w] = run.lanes[w].size();
    double length = 0;
    for (const Block& piece : hold.pieces) {
        run.playWhole(piece);
        length += piece.length_mm;
    }
    // v^2 / 2a, from where it was held; the cables exactly at the stop.
    const double v = b.cruise_mm_s;
    EXPECT_NEAR(length, v * v / (2 * b.accel_mm_s2), 1e-6);
    for (int w = 0; w < 3; ++w) EXPECT_EQ(run.steps.length(w), lengthAt(l, w, hold.stop));
    // The fastest cable's rate falls all the way: each interval no shorter
    // than the one before (within the fit's error).
    int fastest = 0;
    for (int w = 1; w < 3; ++w) {
        if (run.lanes[w].size() - before[w] > run.lanes[fastest].size() - before[fastest])
            fastest = w;
    }
    const std::vector<Step>& s = run.lanes[fastest];
    const std::size_t first = before[fastest];
    ASSERT_GT(s.size(), first + 10);
    for (std::size_t k = first + 2; k < s.size(); ++k) {
        EXPECT_GE(s[k].t_ns - s[k - 1].t_ns, s[k - 1].t_ns - s[k - 2].t_ns - 300.0) << k;
    }
}

}  // namespace
