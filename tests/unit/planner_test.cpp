// The motion queue's look-ahead planner, pure: junction speeds, trapezoids,
// the plan of many short segments, the winches' limits, frozen blocks and
// the hold.
#include "motion/planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/rig.h"

namespace {

constexpr double Pi = 3.14159265358979323846;

PointMm add(const PointMm& a, const PointMm& b) {
    return PointMm{a.x + b.x, a.y + b.y, a.z + b.z};
}
PointMm scaled(double k, const PointMm& a) {
    return PointMm{k * a.x, k * a.y, k * a.z};
}
double dot(const PointMm& a, const PointMm& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
double distance(const PointMm& a, const PointMm& b) {
    const PointMm d = add(a, scaled(-1.0, b));
    return std::sqrt(dot(d, d));
}
PointMm unit(const PointMm& a) {
    return scaled(1.0 / std::sqrt(dot(a, a)), a);
}

// Each winch's step rate (steps/s) with the effector at p moving at speed
// along u: the velocity projected on the cable, in steps.
double largestCableRate(const PlannerLimits& l, const PointMm& p, const PointMm& u,
                        double speed_mm_s) {
    double largest = 0;
    for (const PointMm& a : l.anchors_mm) {
        const PointMm e = unit(add(p, scaled(-1.0, a)));
        largest = std::fmax(largest, std::fabs(dot(u, e)) * speed_mm_s * l.stepsPerMm);
    }
    return largest;
}

// A point of a circle of radius r about c in the horizontal plane.
PointMm onCircle(const PointMm& c, double r, double angle) {
    return PointMm{c.x + r * std::cos(angle), c.y + r * std::sin(angle), c.z};
}

// ---- Junctions ---------------------------------------------------------------

// Limits with the junction's own terms alone: the winches out of the way.
PlannerLimits junctionOnly() {
    PlannerLimits l = plannerLimits(Rig{});
    l.winchMaxJump_steps_per_s = 1e12;
    l.junctionDeviation_mm = 0.01;
    return l;
}

TEST(Junction, SpeedForKnownAngles) {
    const PlannerLimits l = junctionOnly();
    const PointMm p{0, 0, -100};
    const PointMm x{1, 0, 0};
    struct Case {
        const char* name;
        double turn_deg;  // how far the direction turns
        double length_mm;
        double expected_mm_s;  // < 0: unlimited
    };
    // 90 degrees at 100 mm/s^2 and 0.01 mm: v^2 = a d sin(45)/(1 - sin(45)).
    // A 0.2 degree turn between 0.1 mm segments is a polygon of a circle of
    // radius 0.1 / (0.2 pi / 180) = 28.65 mm: the circle's own centripetal
    // limit, v^2 = a R = 2865 (grbl's term alone would allow 810 mm/s).
    const Case cases[] = {
        {"straight on", 0.0, 10.0, -1.0},
        {"reversal", 180.0, 10.0, 0.0},
        {"square corner", 90.0, 10.0, 1.55377},
        {"fine polygon of a circle", 0.2, 0.1, std::sqrt(100.0 * 0.1 / (0.2 * Pi / 180.0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double t = c.turn_deg * Pi / 180.0;
        const PointMm u2{std::cos(t), std::sin(t), 0};
        const double v = junctionSpeed(l, p, x, c.length_mm, 100.0, u2, c.length_mm, 100.0);
        if (c.expected_mm_s < 0) {
            EXPECT_GT(v, 1e20);
        } else {
            EXPECT_NEAR(v, c.expected_mm_s, c.expected_mm_s * 1e-3 + 1e-12);
        }
    }
}

TEST(Junction, EachWinchsRateJumpsAtMostItsStartRate) {
    // A wide junction deviation leaves the winches' jump as the limit.
    PlannerLimits l = plannerLimits(Rig{});
    l.junctionDeviation_mm = 100.0;
    const PointMm p{30, -20, -150};
    const PointMm u1 = unit(PointMm{1, 0.2, 0});
    const PointMm u2 = unit(PointMm{0.1, 1, -0.3});
    const double v = junctionSpeed(l, p, u1, 50.0, 200.0, u2, 50.0, 200.0);
    ASSERT_GT(v, 0.0);
    double largest = 0;
    for (const PointMm& a : l.anchors_mm) {
        const PointMm e = unit(add(p, scaled(-1.0, a)));
        const double jump = std::fabs(dot(u2, e) - dot(u1, e)) * v * l.stepsPerMm;
        EXPECT_LE(jump, l.winchMaxJump_steps_per_s * (1 + 1e-9));
        largest = std::fmax(largest, jump);
    }
    EXPECT_NEAR(largest, l.winchMaxJump_steps_per_s, 1e-6);
}

// ---- Trapezoids ------------------------------------------------------------------

TEST(Trapezoid, Shapes) {
    struct Case {
        const char* name;
        double length, nominal, accel, entry, exit;
        double cruise, accel_s, cruise_s, decel_s;
    };
    const Case cases[] = {
        // 0 to 20 mm/s at 50 mm/s^2: 0.4 s and 4 mm each way, 92 mm at 20.
        {"trapezoid", 100, 20, 50, 0, 0, 20, 0.4, 4.6, 0.4},
        // Too short for 20 mm/s: the peak sqrt(a L) = 10 mm/s at the middle.
        {"triangle", 2, 20, 50, 0, 0, 10, 0.2, 0, 0.2},
        // Enters at full speed, leaves at 5: 3.75 mm of slowing down.
        {"cruise then slow", 10, 20, 50, 20, 5, 20, 0, 0.3125, 0.3},
        {"slowing only", 3.75, 20, 50, 20, 5, 20, 0, 0, 0.3},
        {"speeding only", 3.75, 20, 50, 5, 20, 20, 0.3, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block b;
        b.start = PointMm{0, 0, 0};
        b.unit = PointMm{1, 0, 0};
        b.length_mm = c.length;
        b.end = PointMm{c.length, 0, 0};
        b.nominal_mm_s = c.nominal;
        b.accel_mm_s2 = c.accel;
        shapeTrapezoid(b, c.entry, c.exit);
        EXPECT_NEAR(b.cruise_mm_s, c.cruise, 1e-9);
        EXPECT_NEAR(b.accel_s, c.accel_s, 1e-9);
        EXPECT_NEAR(b.cruise_s, c.cruise_s, 1e-9);
        EXPECT_NEAR(b.decel_s, c.decel_s, 1e-9);
        const double total = blockDuration_s(b);
        EXPECT_NEAR(blockDistance_mm(b, total), c.length, 1e-9);
        EXPECT_NEAR(blockSpeed_mm_s(b, 0), c.entry, 1e-9);
        EXPECT_NEAR(blockSpeed_mm_s(b, total), c.exit, 1e-9);
        // The clock and the distance invert each other; the distance never
        // goes back and its rate is the speed.
        double before = 0;
        for (int k = 1; k <= 50; ++k) {
            const double t = total * k / 50.0;
            const double s = blockDistance_mm(b, t);
            EXPECT_GE(s, before - 1e-12);
            EXPECT_NEAR(blockTime_s(b, s), t, 1e-9);
            const double dt = 1e-6;
            const double rate = (blockDistance_mm(b, t) - blockDistance_mm(b, t - dt)) / dt;
            EXPECT_NEAR(rate, blockSpeed_mm_s(b, t - dt / 2), 1e-3);
            EXPECT_LE(blockSpeed_mm_s(b, t), c.nominal + 1e-9);
            before = s;
        }
    }
}

// ---- Adding segments ----------------------------------------------------------------

TEST(PlannerAdd, RefusalsChangeNothing) {
    const Rig r;
    struct Case {
        const char* name;
        PointMm end;
        double feed;
        AddStatus status;
    };
    const Case cases[] = {
        {"outside: above the anchor plane's margin", {0, 0, 320}, 10, AddStatus::Outside},
        {"outside the triangle", {400, 0, -100}, 10, AddStatus::Outside},
        {"no feed", {10, 0, -100}, 0, AddStatus::BadFeed},
        {"a feed that is no number", {10, 0, -100}, std::nan(""), AddStatus::BadFeed},
        {"a point that is no number", {std::nan(""), 0, -100}, 10, AddStatus::BadPoint},
        {"where it already is", {0, 0, -100}, 10, AddStatus::Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planner p(r, 4);
        ASSERT_TRUE(p.setPosition(PointMm{0, 0, -100}));
        const AddResult a = p.add(c.end, c.feed, 1, 1);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(p.size(), 0u);
        if (c.status == AddStatus::Outside) {
            EXPECT_NE(a.verdict.limit, WorkspaceLimit::Inside);
            EXPECT_EQ(p.endPosition().z, -100);
        }
    }
    // Full: every slot taken, the next waits; taking and finishing frees one.
    Planner p(r, 2);
    ASSERT_TRUE(p.setPosition(PointMm{0, 0, -100}));
    EXPECT_EQ(p.add(PointMm{10, 0, -100}, 10, 1, 1).status, AddStatus::Added);
    EXPECT_EQ(p.add(PointMm{20, 0, -100}, 10, 2, 2).status, AddStatus::Added);
    EXPECT_EQ(p.add(PointMm{30, 0, -100}, 10, 3, 3).status, AddStatus::Full);
    EXPECT_EQ(p.endPosition().x, 20);
    ASSERT_NE(p.take(), nullptr);
    ASSERT_NE(p.take(), nullptr);
    EXPECT_TRUE(p.finish());
    EXPECT_EQ(p.add(PointMm{30, 0, -100}, 10, 3, 3).status, AddStatus::Added);
}

// A sender streaming a path into a planner of `slots` blocks while the
// stepping side plays it: the blocks as they were taken.
std::vector<Block> stream(const std::vector<PointMm>& path, double feed_mm_s, std::size_t slots) {
    Planner p(Rig{}, slots);
    EXPECT_TRUE(p.setPosition(path[0]));
    std::size_t next = 1;
    auto refill = [&] {
        while (next < path.size() && !p.full()) {
            EXPECT_EQ(p.add(path[next], feed_mm_s, next, static_cast<std::int64_t>(next)).status,
                      AddStatus::Added);
            ++next;
        }
    };
    std::vector<Block> played;
    refill();
    const Block* current = p.take();
    while (current != nullptr) {
        played.push_back(*current);
        refill();
        // The next block is taken before this one ends, as a stepper must
        // when this one leaves at speed.
        const Block* following = p.take();
        EXPECT_TRUE(p.finish());
        current = following;
    }
    return played;
}

TEST(PlannerLookAhead, ACircleOfShortSegmentsRunsWithoutStopping) {
    // 2000 segments of 0.157 mm round a circle of 50 mm radius, at 20 mm/s.
    const PointMm centre{0, 0, -100};
    const int n = 2000;
    std::vector<PointMm> path;
    for (int k = 0; k <= n; ++k) path.push_back(onCircle(centre, 50, 2 * Pi * k / n));
    const double feed = 20.0;
    const std::vector<Block> played = stream(path, feed, QueueSlots);
    ASSERT_EQ(played.size(), static_cast<std::size_t>(n));

    const PlannerLimits l = plannerLimits(Rig{});
    EXPECT_EQ(played.front().entry_mm_s, 0.0);
    EXPECT_EQ(played.back().exit_mm_s, 0.0);
    double slowestJunction = 1e9;
    int atFeed = 0;
    for (std::size_t k = 0; k < played.size(); ++k) {
        const Block& b = played[k];
        SCOPED_TRACE("block " + std::to_string(k));
        EXPECT_EQ(b.id, k + 1);
        if (k + 1 < played.size()) {
            // What one block leaves at, the next enters at, exactly.
            EXPECT_EQ(b.exit_mm_s, played[k + 1].entry_mm_s);
            slowestJunction = std::fmin(slowestJunction, b.exit_mm_s);
        }
        EXPECT_LE(b.cruise_mm_s, feed * (1 + 1e-12));
        if (b.cruise_mm_s >= feed * (1 - 1e-9)) ++atFeed;
        // Speeds within every limit, at both ends and inside.
        const double total = blockDuration_s(b);
        for (int i = 0; i <= 4; ++i) {
            const double t = total * i / 4;
            const double v = blockSpeed_mm_s(b, t);
            EXPECT_LE(largestCableRate(l, blockPosition_mm(b, t), b.unit, v),
                      l.winchMaxRate_steps_per_s * (1 + 1e-9));
        }
        // The centripetal acceleration of the circle stays within the
        // block's acceleration.
        EXPECT_LE(b.cruise_mm_s * b.cruise_mm_s / 50.0, b.accel_mm_s2);
    }
    EXPECT_GT(slowestJunction, 1.0);
    // All but the ramps at either end run at the feed.
    EXPECT_GT(atFeed, n - 100);
}

TEST(PlannerLookAhead, TheLastBlockAlwaysEndsAtRest) {
    // Whatever has been added so far, the plan stops at its end: a sender
    // that stops streaming stops the machine.
    Planner p(Rig{}, 16);
    ASSERT_TRUE(p.setPosition(PointMm{0, 0, -100}));
    for (int k = 1; k <= 12; ++k) {
        ASSERT_EQ(
            p.add(PointMm{2.0 * k, 0.3 * k * k / 10, -100}, 30, static_cast<std::uint64_t>(k), k)
                .status,
            AddStatus::Added);
        const Block& last = p.at(p.size() - 1);
        EXPECT_EQ(last.exit_mm_s, 0.0);
        // Each block can stop from its entry within what is left.
        double left = 0;
        for (std::size_t i = p.size(); i-- > 0;) {
            left += p.at(i).length_mm;
            EXPECT_LE(p.at(i).entry_mm_s * p.at(i).entry_mm_s,
                      2 * p.at(i).accel_mm_s2 * left * (1 + 1e-9) + 1e-12);
        }
    }
}

TEST(PlannerLookAhead, TakenBlocksNeverChange) {
    Planner p(Rig{}, 16);
    ASSERT_TRUE(p.setPosition(PointMm{0, 0, -100}));
    // A long block, then a short one that it slows down for.
    ASSERT_EQ(p.add(PointMm{20, 0, -100}, 20, 1, 1).status, AddStatus::Added);
    ASSERT_EQ(p.add(PointMm{20.5, 0, -100}, 20, 2, 2).status, AddStatus::Added);
    const Block first = *p.take();
    ASSERT_LT(first.exit_mm_s, 10);
    // Straight on: later blocks would raise every speed of a plan not taken.
    for (int k = 3; k <= 10; ++k) {
        ASSERT_EQ(
            p.add(PointMm{5.0 * k + 10, 0, -100}, 20, static_cast<std::uint64_t>(k), k).status,
            AddStatus::Added);
    }
    const Block& now = p.at(0);
    EXPECT_EQ(now.entry_mm_s, first.entry_mm_s);
    EXPECT_EQ(now.cruise_mm_s, first.cruise_mm_s);
    EXPECT_EQ(now.exit_mm_s, first.exit_mm_s);
    EXPECT_EQ(now.accel_s, first.accel_s);
    EXPECT_EQ(now.cruise_s, first.cruise_s);
    EXPECT_EQ(now.decel_s, first.decel_s);
    EXPECT_EQ(p.at(1).entry_mm_s, first.exit_mm_s);
    // The untaken plan did rise: the third block now enters at speed.
    EXPECT_GT(p.at(2).entry_mm_s, first.exit_mm_s);

    // A block taken while last ends at rest, and the next one, added only
    // afterwards, starts from rest.
    Planner q(Rig{}, 16);
    ASSERT_TRUE(q.setPosition(PointMm{0, 0, -100}));
    ASSERT_EQ(q.add(PointMm{5, 0, -100}, 20, 1, 1).status, AddStatus::Added);
    const Block* alone = q.take();
    ASSERT_EQ(q.add(PointMm{10, 0, -100}, 20, 2, 2).status, AddStatus::Added);
    EXPECT_EQ(alone->exit_mm_s, 0.0);
    EXPECT_EQ(q.at(1).entry_mm_s, 0.0);
}

TEST(PlannerAdd, AJunctionDeviationGivenReplacesTheRigsForThatCornerAlone) {
    // Three sides of a square: two right-angled corners, the second planned
    // with the rig's deviation (0.01 mm) unless a case gives it one. The
    // winches' instant jump is taken out of the way, so the deviation alone
    // sets each corner's speed.
    Rig r;
    r.rampStartRate_steps_per_s = 1e9;
    const PointMm square[] = {{20, 0, -100}, {20, 20, -100}, {0, 20, -100}};
    // The top speed into each corner (mm/s) with a deviation for the second
    // side's corner and for the third's, when given.
    auto corners = [&](std::optional<double> second, std::optional<double> third) {
        Planner p(r, 8);
        EXPECT_TRUE(p.setPosition(PointMm{0, 0, -100}));
        EXPECT_EQ(p.add(square[0], 50, 1, 1).status, AddStatus::Added);
        EXPECT_EQ(p.add(square[1], 50, 2, 2, second).status, AddStatus::Added);
        EXPECT_EQ(p.add(square[2], 50, 3, 3, third).status, AddStatus::Added);
        return std::pair<double, double>{p.at(1).maxEntry_mm_s, p.at(2).maxEntry_mm_s};
    };
    const auto rigs = corners(std::nullopt, std::nullopt);
    ASSERT_GT(rigs.first, 0.0);
    EXPECT_DOUBLE_EQ(rigs.first, rigs.second);  // the same corner, the same deviation

    // A hundred times the deviation: ten times the speed (v^2 grows with
    // it), on that corner only.
    const auto wider = corners(1.0, std::nullopt);
    EXPECT_NEAR(wider.first / rigs.first, 10.0, 1e-6);
    EXPECT_DOUBLE_EQ(wider.second, rigs.second);

    // The rig's own value given is the rig's; 0 stops at the corner.
    const auto same = corners(r.junctionDeviation_mm, 0.0);
    EXPECT_DOUBLE_EQ(same.first, rigs.first);
    EXPECT_EQ(same.second, 0.0);
}

TEST(PlannerLimits, TheWinchesBindNearAnAnchor) {
    const PlannerLimits l = plannerLimits(Rig{});
    const PointMm a1 = l.anchors_mm[0];
    const PointMm p0{-268, 155, 200};
    // Straight at anchor 1 along its cable; and down from near the
    // workspace's top corner, where the cables' share of the motion grows
    // by half along the way, so the limit binds at the block's far end:
    // each winch's rate may nowhere exceed its limit, and at one point it
    // meets it.
    struct Case {
        const char* name;
        PointMm from, to;
    };
    const Case cases[] = {
        {"along cable 1", p0, add(p0, scaled(20, unit(add(a1, scaled(-1, p0)))))},
        {"down from the top corner", {-250, 140, 250}, {-256, 136.5, 210.6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Planner p(Rig{}, 4);
        ASSERT_TRUE(p.setPosition(c.from));
        ASSERT_EQ(p.add(c.to, 100, 1, 1).status, AddStatus::Added);
        const Block& b = p.at(0);
        EXPECT_LT(b.nominal_mm_s, 100);
        double largest = 0;
        for (int k = 0; k <= 200; ++k) {
            const PointMm q = add(b.start, scaled(b.length_mm * k / 200, b.unit));
            const double rate = largestCableRate(l, q, b.unit, b.nominal_mm_s);
            EXPECT_LE(rate, l.winchMaxRate_steps_per_s * (1 + 1e-9));
            largest = std::fmax(largest, rate);
        }
        EXPECT_GT(largest, l.winchMaxRate_steps_per_s * 0.999);
    }
}

TEST(PlannerLimits, EachWinchsAccelerationStaysWithinItsLimit) {
    // The cable's acceleration has a part from the path's own curvature in
    // cable space (speed^2 d^2 length / ds^2), which grows with the square
    // of the speed: winches five or ten times as fast as the default rig's
    // let the effector cross the workspace at well over 100 mm/s, where it
    // is most of what the winch takes, or more.
    struct Case {
        const char* name;
        double winchRate_steps_per_s;
        PointMm from, to;
    };
    const Case cases[] = {
        {"across the middle", 0, {-100, -50, -100}, {120, 60, -80}},
        {"under the top corner", 0, {-280, 120, 285}, {-345, 195, 285}},
        {"straight up under the anchor plane", 0, {0, 0, 150}, {0, 0, 290}},
        {"fast winches, across the middle", 10000, {-150, 0, -50}, {150, 0, -50}},
        {"fast winches, under anchor 3", 10000, {150, 150, 200}, {280, 120, 200}},
        {"faster winches, across the middle", 20000, {-150, 0, -50}, {150, 0, -50}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.winchMaxRate_steps_per_s = c.winchRate_steps_per_s;
        const PlannerLimits l = plannerLimits(r);
        Planner p(r, 4);
        ASSERT_TRUE(p.setPosition(c.from));
        ASSERT_EQ(p.add(c.to, 250, 1, 1).status, AddStatus::Added);
        const Block& b = p.at(0);
        // Each cable's length on a fine clock; its second difference.
        const double total = blockDuration_s(b);
        const int n = 4000;
        const double dt = total / n;
        double largest = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const PointMm a = l.anchors_mm[i];
            auto length = [&](double t) { return distance(blockPosition_mm(b, t), a); };
            for (int k = 1; k < n; ++k) {
                const double t = k * dt;
                const double accel =
                    (length(t + dt) - 2 * length(t) + length(t - dt)) / (dt * dt) * l.stepsPerMm;
                largest = std::fmax(largest, std::fabs(accel));
            }
        }
        EXPECT_LE(largest, l.winchMaxAccel_steps_per_s2 * 1.01);
    }
}

TEST(PlannerLimits, DefaultsKeepAMovesPace) {
    // A move's longest axis steps every moveStepPeriod_us; its ramp
    // accelerates at the ramp's rate. The queue keeps both unless set.
    Rig r;
    EXPECT_EQ(plannerLimits(r).winchMaxRate_steps_per_s, 2000.0);
    EXPECT_EQ(plannerLimits(r).winchMaxAccel_steps_per_s2, 4000.0);
    r.moveStepPeriod_us = 1000;
    r.rampAcceleration_steps_per_s2 = 1500;
    EXPECT_EQ(plannerLimits(r).winchMaxRate_steps_per_s, 1000.0);
    EXPECT_EQ(plannerLimits(r).winchMaxAccel_steps_per_s2, 1500.0);
    r.winchMaxRate_steps_per_s = 3000;
    EXPECT_EQ(plannerLimits(r).winchMaxRate_steps_per_s, 3000.0);
}

// ---- The hold ---------------------------------------------------------------------

TEST(PlannerHold, SlowsDownOnTheRampAndResumesFromRest) {
    Planner p(Rig{}, 8);
    const PointMm start{-100, 0, -100};
    ASSERT_TRUE(p.setPosition(start));
    ASSERT_EQ(p.add(PointMm{100, 0, -100}, 20, 7, 42).status, AddStatus::Added);
    ASSERT_EQ(p.add(PointMm{100, 50, -100}, 20, 8, 43).status, AddStatus::Added);
    const Block b = *p.take();
    // One second into its cruise.
    const double t = b.accel_s + 1.0;
    const double done = blockDistance_mm(b, t);
    const double v = blockSpeed_mm_s(b, t);
    ASSERT_EQ(v, b.cruise_mm_s);

    const HoldPlan hold = p.planHold(done, v);
    ASSERT_EQ(hold.pieces.size(), 1u);
    const Block& piece = hold.pieces[0];
    EXPECT_EQ(piece.id, 7u);
    EXPECT_EQ(piece.line, 42);
    EXPECT_TRUE(piece.frozen);
    EXPECT_EQ(piece.entry_mm_s, v);
    EXPECT_EQ(piece.exit_mm_s, 0.0);
    EXPECT_NEAR(piece.from_mm, done, 1e-9);
    const double stopping = v * v / (2 * b.accel_mm_s2);
    EXPECT_NEAR(piece.length_mm, stopping, 1e-9);
    EXPECT_NEAR(blockDistance_mm(piece, blockDuration_s(piece)), stopping, 1e-9);
    EXPECT_NEAR(hold.stop.x, start.x + done + stopping, 1e-9);

    // What is left of segment 7 waits from rest, then segment 8.
    ASSERT_EQ(p.size(), 2u);
    const Block& rest = p.at(0);
    EXPECT_EQ(rest.id, 7u);
    EXPECT_EQ(rest.entry_mm_s, 0.0);
    EXPECT_NEAR(rest.start.x, hold.stop.x, 1e-9);
    EXPECT_NEAR(rest.from_mm + rest.length_mm, rest.segmentLength_mm, 1e-9);
    EXPECT_NEAR(rest.from_mm, done + stopping, 1e-9);
    EXPECT_EQ(p.at(1).id, 8u);
    EXPECT_EQ(p.at(1).exit_mm_s, 0.0);
    // Resume: the next block taken is that rest.
    const Block* resumed = p.take();
    ASSERT_NE(resumed, nullptr);
    EXPECT_EQ(resumed->id, 7u);
    EXPECT_GT(resumed->cruise_mm_s, 0.0);
}

TEST(PlannerHold, TheDecelerationReachesOverShortBlocks) {
    // 0.5 mm segments straight on at 20 mm/s: stopping takes several.
    Planner p(Rig{}, 64);
    ASSERT_TRUE(p.setPosition(PointMm{-50, 0, -100}));
    for (int k = 1; k <= 60; ++k) {
        ASSERT_EQ(
            p.add(PointMm{-50 + 0.5 * k, 0, -100}, 20, static_cast<std::uint64_t>(k), k).status,
            AddStatus::Added);
    }
    // Play up to block 30 at its middle, three blocks taken ahead.
    for (int k = 1; k < 30; ++k) {
        ASSERT_NE(p.take(), nullptr);
        ASSERT_TRUE(p.finish());
    }
    const Block b = *p.take();
    ASSERT_NE(p.take(), nullptr);
    ASSERT_NE(p.take(), nullptr);
    const double t = blockDuration_s(b) / 2;
    const double done = blockDistance_mm(b, t);
    const double v = blockSpeed_mm_s(b, t);
    ASSERT_GT(v * v / (2 * b.accel_mm_s2), 2.0);
    const double holdAt = b.start.x + done;

    const HoldPlan hold = p.planHold(done, v);
    ASSERT_GT(hold.pieces.size(), 4u);
    double speed = v;
    PointMm at = hold.pieces[0].start;
    EXPECT_NEAR(at.x, holdAt, 1e-9);
    for (const Block& piece : hold.pieces) {
        EXPECT_NEAR(distance(piece.start, at), 0.0, 1e-9);
        EXPECT_EQ(piece.entry_mm_s, speed);
        EXPECT_LE(piece.exit_mm_s, piece.entry_mm_s);
        // Slowing down at the block's own acceleration.
        EXPECT_NEAR(piece.entry_mm_s * piece.entry_mm_s - piece.exit_mm_s * piece.exit_mm_s,
                    2 * piece.accel_mm_s2 * piece.length_mm, 1e-9);
        speed = piece.exit_mm_s;
        at = piece.end;
    }
    EXPECT_EQ(speed, 0.0);
    EXPECT_NEAR(distance(at, hold.stop), 0.0, 1e-9);
    // Not a millimetre lost or played twice: the pieces and what is left
    // cover the path from the hold to the end.
    double left = 0;
    for (std::size_t i = 0; i < p.size(); ++i) left += p.at(i).length_mm;
    EXPECT_NEAR(hold.stop.x - holdAt + left, -50 + 30 - holdAt, 1e-9);
    EXPECT_NEAR(p.at(0).start.x, hold.stop.x, 1e-9);
    EXPECT_EQ(p.at(0).entry_mm_s, 0.0);
    EXPECT_EQ(p.taken(), 0u);
}

TEST(PlannerHold, AtRestOrWithNothingTakenThereIsNothingToSlow) {
    Planner p(Rig{}, 8);
    ASSERT_TRUE(p.setPosition(PointMm{0, 0, -100}));
    ASSERT_EQ(p.add(PointMm{10, 0, -100}, 20, 1, 1).status, AddStatus::Added);
    EXPECT_TRUE(p.planHold(0, 0).pieces.empty());
    EXPECT_EQ(p.size(), 1u);
    // Held at rest halfway through the taken block: the rest waits.
    ASSERT_NE(p.take(), nullptr);
    const HoldPlan hold = p.planHold(4, 0);
    EXPECT_TRUE(hold.pieces.empty());
    EXPECT_NEAR(hold.stop.x, 4, 1e-12);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NEAR(p.at(0).length_mm, 6, 1e-12);
    EXPECT_EQ(p.at(0).entry_mm_s, 0.0);
}

TEST(PlannerCableSpace, SubSegmentsKeepTheChordErrorWithinTheTolerance) {
    const PlannerLimits l = plannerLimits(Rig{});
    Planner p(Rig{}, 4);
    ASSERT_TRUE(p.setPosition(PointMm{-150, 100, -50}));
    ASSERT_EQ(p.add(PointMm{150, -100, -50}, 20, 1, 1).status, AddStatus::Added);
    const Block& b = p.at(0);
    const double tolerance = 0.05;
    EXPECT_GT(chordError_mm(l, b, 0, b.length_mm), tolerance);
    const int n = subSegments(l, b, tolerance, 256);
    ASSERT_GT(n, 1);
    ASSERT_LT(n, 256);
    for (int i = 0; i < n; ++i) {
        EXPECT_LE(chordError_mm(l, b, b.length_mm * i / n, b.length_mm * (i + 1) / n), tolerance);
    }
}

}  // namespace
