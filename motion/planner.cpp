#include "motion/planner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "motion/kinematics.h"

namespace {

// A junction straight on has no speed limit of its own (mm/s): larger than
// any nominal speed, and its square still finite.
constexpr double Unlimited_mm_s = 1e30;
// grbl's thresholds on the cosine of a junction's angle: within them it is
// taken as a reversal (speed 0) or as straight on (no limit).
constexpr double StraightCosine = 0.999999;
// Shorter than this (mm) is no segment at all: a billionth of the 0.012 mm
// step of cable.
constexpr double EmptyLength_mm = 1e-9;

PointMm minus(const PointMm& a, const PointMm& b) {
    return PointMm{a.x - b.x, a.y - b.y, a.z - b.z};
}
PointMm along(const PointMm& p, const PointMm& u, double s) {
    return PointMm{p.x + s * u.x, p.y + s * u.y, p.z + s * u.z};
}
double dot(const PointMm& a, const PointMm& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
double norm(const PointMm& a) {
    return std::sqrt(dot(a, a));
}
Point toSteps(const PointMm& p, double stepsPerMm) {
    return Point{p.x * stepsPerMm, p.y * stepsPerMm, p.z * stepsPerMm};
}
bool finite(const PointMm& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}
double sq(double v) {
    return v * v;
}

}  // namespace

PlannerLimits plannerLimits(const Rig& r) {
    PlannerLimits l{};
    l.maxSpeed_mm_s = r.queueMaxSpeed_mm_s;
    l.maxAccel_mm_s2 = r.queueMaxAccel_mm_s2;
    l.winchMaxRate_steps_per_s = r.winchMaxRate_steps_per_s > 0.0
                                     ? r.winchMaxRate_steps_per_s
                                     : 1e6 / static_cast<double>(r.moveStepPeriod_us);
    l.winchMaxAccel_steps_per_s2 = r.winchMaxAccel_steps_per_s2 > 0.0
                                       ? r.winchMaxAccel_steps_per_s2
                                       : r.rampAcceleration_steps_per_s2;
    l.winchMaxJump_steps_per_s = r.rampStartRate_steps_per_s;
    l.junctionDeviation_mm = r.junctionDeviation_mm;
    l.stepsPerMm = r.stepsPerMm;
    for (std::size_t i = 0; i < CableCount; ++i) {
        l.anchors_mm[i] = PointMm{r.anchors_mm[i][0], r.anchors_mm[i][1], r.anchors_mm[i][2]};
    }
    l.anchors_steps = anchorPositions(r);
    return l;
}

BlockAllowance blockLimits(const PlannerLimits& limits, const PointMm& a, const PointMm& b,
                           double speedCap_mm_s) {
    const PointMm d = minus(b, a);
    const double length = norm(d);
    double speed = std::min(speedCap_mm_s, limits.maxSpeed_mm_s);
    double accel = limits.maxAccel_mm_s2;
    if (!(length > 0.0)) return BlockAllowance{speed, accel};
    const PointMm u{d.x / length, d.y / length, d.z / length};
    // Cable rate and acceleration in mm of cable.
    const double rate_mm_s = limits.winchMaxRate_steps_per_s / limits.stepsPerMm;
    const double winchAccel_mm_s2 = limits.winchMaxAccel_steps_per_s2 / limits.stepsPerMm;

    double largestCosine[CableCount] = {};
    double curvature_per_mm[CableCount] = {};
    for (std::size_t i = 0; i < CableCount; ++i) {
        // Along the line p(s) = a + s u the cable's length is sqrt(d2 + t^2)
        // with t = c + s: its rate per mm of path t / length runs
        // monotonically in t, its second derivative d2 / length^3 peaks
        // where t is nearest 0 (the line's nearest point to the anchor).
        const PointMm w = minus(a, limits.anchors_mm[i]);
        const double c = dot(u, w);
        const double d2 = std::max(0.0, dot(w, w) - c * c);
        const double t0 = c;
        const double t1 = c + length;
        const double l0 = std::sqrt(d2 + t0 * t0);
        const double l1 = std::sqrt(d2 + t1 * t1);
        const double cos0 = l0 > 0.0 ? std::fabs(t0) / l0 : 1.0;
        const double cos1 = l1 > 0.0 ? std::fabs(t1) / l1 : 1.0;
        largestCosine[i] = std::max(cos0, cos1);
        const double tNearest =
            (t0 <= 0.0 && t1 >= 0.0) ? 0.0 : std::min(std::fabs(t0), std::fabs(t1));
        curvature_per_mm[i] = d2 > 0.0 ? d2 / std::pow(d2 + tNearest * tNearest, 1.5) : 0.0;
        if (largestCosine[i] > 0.0) speed = std::min(speed, rate_mm_s / largestCosine[i]);
        if (curvature_per_mm[i] > 0.0) {
            speed = std::min(speed, std::sqrt(winchAccel_mm_s2 / (2.0 * curvature_per_mm[i])));
        }
    }
    for (std::size_t i = 0; i < CableCount; ++i) {
        if (!(largestCosine[i] > 0.0)) continue;
        const double left = winchAccel_mm_s2 - curvature_per_mm[i] * speed * speed;
        accel = std::min(accel, left / largestCosine[i]);
    }
    return BlockAllowance{speed, accel};
}

double junctionSpeed(const PlannerLimits& limits, const PointMm& p, const PointMm& u1,
                     double length1_mm, double accel1_mm_s2, const PointMm& u2, double length2_mm,
                     double accel2_mm_s2) {
    // grbl's angle: theta between the reversed incoming direction and the
    // outgoing one, 180 degrees straight on.
    const double cosTheta = -dot(u1, u2);
    if (cosTheta > StraightCosine) return 0.0;
    if (cosTheta < -StraightCosine) return Unlimited_mm_s;
    const double sinHalf = std::sqrt(std::max(0.0, 0.5 * (1.0 - cosTheta)));
    const double cosHalf = std::sqrt(std::max(0.0, 0.5 * (1.0 + cosTheta)));
    const double accel = std::min(accel1_mm_s2, accel2_mm_s2);
    // grbl: the circle tangent to both segments whose nearest point lies
    // junction_deviation from the corner, at the acceleration.
    double v2 = accel * limits.junctionDeviation_mm * sinHalf / (1.0 - sinHalf);
    // Klipper: that circle touches neither segment beyond its middle.
    const double shorter = std::min(length1_mm, length2_mm);
    v2 = std::min(v2, 0.5 * shorter * accel * sinHalf / cosHalf);
    // The change of direction changes each cable's rate at once by the
    // change of velocity projected on the cable.
    const PointMm du = minus(u2, u1);
    for (std::size_t i = 0; i < CableCount; ++i) {
        const PointMm e = minus(p, limits.anchors_mm[i]);
        const double length = norm(e);
        if (!(length > 0.0)) return 0.0;
        const double perMmPerS = std::fabs(dot(du, e)) / length * limits.stepsPerMm;
        if (perMmPerS > 0.0) v2 = std::min(v2, sq(limits.winchMaxJump_steps_per_s / perMmPerS));
    }
    return std::sqrt(std::max(0.0, v2));
}

void shapeTrapezoid(Block& b, double entry_mm_s, double exit_mm_s) {
    const double a = b.accel_mm_s2;
    const double length = b.length_mm;
    const double top = b.nominal_mm_s;
    double v0 = std::min(std::max(entry_mm_s, 0.0), top);
    double v1 = std::min(std::max(exit_mm_s, 0.0), top);
    // Rounding of the passes may leave an end a hair beyond what the block
    // can reach from the other: the exit yields (the entry is fixed first).
    const double reach = std::sqrt(v0 * v0 + 2.0 * a * length);
    if (v1 > reach) v1 = reach;
    const double back = std::sqrt(v1 * v1 + 2.0 * a * length);
    if (v0 > back) v0 = back;
    b.entry_mm_s = v0;
    b.exit_mm_s = v1;
    const double up = (top * top - v0 * v0) / (2.0 * a);
    const double down = (top * top - v1 * v1) / (2.0 * a);
    double cruise = top;
    double cruiseLength = length - up - down;
    if (cruiseLength < 0.0) {
        // A triangle: up to the peak the length allows, straight down again.
        cruise = std::sqrt(std::max(0.0, (2.0 * a * length + v0 * v0 + v1 * v1) / 2.0));
        cruise = std::max(cruise, std::max(v0, v1));
        cruiseLength = 0.0;
    }
    b.cruise_mm_s = cruise;
    b.accel_s = (cruise - v0) / a;
    b.decel_s = (cruise - v1) / a;
    b.cruise_s = cruise > 0.0 ? cruiseLength / cruise : 0.0;
}

double blockDuration_s(const Block& b) {
    return b.accel_s + b.cruise_s + b.decel_s;
}

double blockDistance_mm(const Block& b, double t_s) {
    if (!(t_s > 0.0)) return 0.0;
    const double a = b.accel_mm_s2;
    double s = 0.0;
    if (t_s < b.accel_s) {
        s = b.entry_mm_s * t_s + 0.5 * a * t_s * t_s;
    } else {
        const double afterAccel = 0.5 * (b.entry_mm_s + b.cruise_mm_s) * b.accel_s;
        const double t = t_s - b.accel_s;
        if (t < b.cruise_s) {
            s = afterAccel + b.cruise_mm_s * t;
        } else {
            const double td = std::min(t - b.cruise_s, b.decel_s);
            s = afterAccel + b.cruise_mm_s * b.cruise_s + b.cruise_mm_s * td - 0.5 * a * td * td;
        }
    }
    return std::min(std::max(s, 0.0), b.length_mm);
}

double blockSpeed_mm_s(const Block& b, double t_s) {
    if (t_s <= 0.0) return b.entry_mm_s;
    if (t_s < b.accel_s) return b.entry_mm_s + b.accel_mm_s2 * t_s;
    const double t = t_s - b.accel_s;
    if (t < b.cruise_s) return b.cruise_mm_s;
    const double td = t - b.cruise_s;
    if (td < b.decel_s) return std::max(b.cruise_mm_s - b.accel_mm_s2 * td, b.exit_mm_s);
    return b.exit_mm_s;
}

PointMm blockPosition_mm(const Block& b, double t_s) {
    return along(b.start, b.unit, blockDistance_mm(b, t_s));
}

double blockTime_s(const Block& b, double s_mm) {
    const double s = std::min(std::max(s_mm, 0.0), b.length_mm);
    const double a = b.accel_mm_s2;
    const double accelLength = 0.5 * (b.entry_mm_s + b.cruise_mm_s) * b.accel_s;
    if (s <= accelLength && b.accel_s > 0.0) {
        // s = v0 t + a t^2 / 2
        return (std::sqrt(b.entry_mm_s * b.entry_mm_s + 2.0 * a * s) - b.entry_mm_s) / a;
    }
    const double cruiseLength = b.cruise_mm_s * b.cruise_s;
    if (s <= accelLength + cruiseLength && b.cruise_mm_s > 0.0) {
        return b.accel_s + (s - accelLength) / b.cruise_mm_s;
    }
    // s - (accel + cruise) = vc t - a t^2 / 2
    const double left = s - accelLength - cruiseLength;
    const double root = std::max(0.0, b.cruise_mm_s * b.cruise_mm_s - 2.0 * a * left);
    const double td = a > 0.0 ? (b.cruise_mm_s - std::sqrt(root)) / a : 0.0;
    return b.accel_s + b.cruise_s + std::min(td, b.decel_s);
}

double chordError_mm(const PlannerLimits& limits, const Block& b, double s0_mm, double s1_mm) {
    const Point p0 = toSteps(along(b.start, b.unit, s0_mm), limits.stepsPerMm);
    const Point p1 = toSteps(along(b.start, b.unit, s1_mm), limits.stepsPerMm);
    return proportionalPathDeviation(limits.anchors_steps, p0, p1) / limits.stepsPerMm;
}

int subSegments(const PlannerLimits& limits, const Block& b, double tolerance_mm,
                int maxSubSegments) {
    return straightLineSegments(limits.anchors_steps, toSteps(b.start, limits.stepsPerMm),
                                toSteps(b.end, limits.stepsPerMm), tolerance_mm * limits.stepsPerMm,
                                maxSubSegments);
}

// ---- The planner ----------------------------------------------------------------------

Planner::Planner(const Rig& r, std::size_t capacity)
    : rig_(r),
      limits_(plannerLimits(r)),
      anchorsSteps_(anchorPositions(r)),
      ring_(capacity > 0 ? capacity : 1) {}

bool Planner::setPosition(const PointMm& p) {
    if (count_ > 0 || !finite(p)) return false;
    end_ = p;
    restNext_ = true;
    return true;
}

void Planner::stopAfterLast() {
    restNext_ = true;
}

AddResult Planner::add(const PointMm& end, double feed_mm_s, std::uint64_t id, std::int64_t line,
                       std::optional<double> junctionDeviation_mm) {
    const WorkspaceVerdict inside{WorkspaceLimit::Inside, 0, 0.0};
    if (!finite(end)) return AddResult{AddStatus::BadPoint, inside};
    if (!(feed_mm_s > 0.0) || !std::isfinite(feed_mm_s))
        return AddResult{AddStatus::BadFeed, inside};
    const Point steps = toSteps(end, rig_.stepsPerMm);
    const WorkspaceVerdict verdict =
        workspaceVerdict(steps.x, steps.y, steps.z, anchorsSteps_, rig_);
    if (verdict.limit != WorkspaceLimit::Inside) return AddResult{AddStatus::Outside, verdict};
    const PointMm d = minus(end, end_);
    const double length = norm(d);
    if (!(length > EmptyLength_mm)) return AddResult{AddStatus::Empty, inside};
    if (full()) return AddResult{AddStatus::Full, inside};

    Block b;
    b.id = id;
    b.line = line;
    b.start = end_;
    b.end = end;
    b.unit = PointMm{d.x / length, d.y / length, d.z / length};
    b.length_mm = length;
    b.from_mm = 0.0;
    b.segmentLength_mm = length;
    const BlockAllowance allowed = blockLimits(limits_, b.start, b.end, feed_mm_s);
    b.nominal_mm_s = allowed.speed_mm_s;
    b.accel_mm_s2 = allowed.accel_mm_s2;
    if (restNext_ || count_ == 0) {
        b.maxEntry_mm_s = 0.0;
    } else {
        const Block& prev = slot(count_ - 1);
        PlannerLimits own{};
        const PlannerLimits* corner = &limits_;
        if (junctionDeviation_mm) {
            own = limits_;
            own.junctionDeviation_mm = *junctionDeviation_mm;
            corner = &own;
        }
        const double j = junctionSpeed(*corner, b.start, prev.unit, prev.length_mm,
                                       prev.accel_mm_s2, b.unit, b.length_mm, b.accel_mm_s2);
        b.maxEntry_mm_s = std::min(j, std::min(prev.nominal_mm_s, b.nominal_mm_s));
    }
    if (count_ == frozen_) {
        // The first block not taken enters at what the last taken one leaves
        // at, fixed (0 with nothing taken: the machine is at rest).
        const double fixed = frozen_ > 0 ? slot(frozen_ - 1).exit_mm_s : 0.0;
        b.maxEntry_mm_s = std::min(b.maxEntry_mm_s, fixed);
        b.entry_mm_s = b.maxEntry_mm_s;
    } else {
        b.entry_mm_s = 0.0;
    }
    slot(count_) = b;
    ++count_;
    end_ = end;
    restNext_ = false;
    recalculate();
    return AddResult{AddStatus::Added, inside};
}

void Planner::reshape(std::size_t i) {
    Block& b = slot(i);
    const double exit = i + 1 < count_ ? slot(i + 1).entry_mm_s : 0.0;
    shapeTrapezoid(b, b.entry_mm_s, exit);
}

void Planner::recalculate() {
    if (planned_ < frozen_) planned_ = frozen_;
    if (count_ <= planned_) return;
    const std::size_t from = planned_;
    const std::size_t last = count_ - 1;

    // Reverse pass: from the last block, which ends at rest, back to the
    // planned block (whose entry is fixed), each entry the most the block
    // can slow down from to its exit, within the junction's limit.
    if (last > planned_) {
        Block& l = slot(last);
        l.entry_mm_s = std::min(l.maxEntry_mm_s, std::sqrt(2.0 * l.accel_mm_s2 * l.length_mm));
        for (std::size_t i = last - 1; i > planned_; --i) {
            Block& cur = slot(i);
            const Block& next = slot(i + 1);
            // A block already at its junction's limit cannot change.
            if (cur.entry_mm_s != cur.maxEntry_mm_s) {
                cur.entry_mm_s = std::min(
                    cur.maxEntry_mm_s,
                    std::sqrt(sq(next.entry_mm_s) + 2.0 * cur.accel_mm_s2 * cur.length_mm));
            }
        }
    }

    // Forward pass: from the planned block on, each exit no more than the
    // block can speed up to from its entry. A block that accelerates all the
    // way, or enters at its junction's limit, is optimal with all before it.
    for (std::size_t i = planned_; i < last; ++i) {
        const Block& cur = slot(i);
        Block& next = slot(i + 1);
        if (cur.entry_mm_s < next.entry_mm_s) {
            const double reach =
                std::sqrt(sq(cur.entry_mm_s) + 2.0 * cur.accel_mm_s2 * cur.length_mm);
            if (reach < next.entry_mm_s) {
                next.entry_mm_s = reach;
                planned_ = i + 1;
            }
        }
        if (next.entry_mm_s == next.maxEntry_mm_s) planned_ = i + 1;
    }

    for (std::size_t i = from; i < count_; ++i) reshape(i);
}

const Block* Planner::take() {
    if (frozen_ >= count_) return nullptr;
    Block& b = slot(frozen_);
    b.frozen = true;
    ++frozen_;
    if (planned_ < frozen_) planned_ = frozen_;
    return &b;
}

bool Planner::finish() {
    if (frozen_ == 0) return false;
    tail_ = (tail_ + 1) % ring_.size();
    --count_;
    --frozen_;
    if (planned_ > 0) --planned_;
    return true;
}

HoldPlan Planner::planHold(double done_mm, double speed_mm_s) {
    HoldPlan plan;
    plan.stop = count_ > 0 ? at(0).start : end_;
    if (frozen_ == 0) return plan;

    double speed = std::max(0.0, speed_mm_s);
    double s = std::max(0.0, done_mm);
    std::size_t consumed = 0;  // blocks wholly behind the stop
    bool split = false;        // the block at index consumed goes on from s
    while (consumed < count_) {
        const Block& b = slot(consumed);
        const double left = b.length_mm - s;
        if (!(left > EmptyLength_mm)) {
            plan.stop = b.end;
            ++consumed;
            s = 0.0;
            continue;
        }
        const PointMm from = along(b.start, b.unit, s);
        plan.stop = from;
        if (!(speed > 0.0)) {
            split = true;
            break;
        }
        const double a = b.accel_mm_s2;
        const double stopping = speed * speed / (2.0 * a);
        // The last block ends at rest, so the deceleration never outruns the
        // queue; the last block is cut at its end should rounding say so.
        const bool stopsHere = stopping < left || consumed + 1 == count_;
        const double length = stopsHere ? std::min(stopping, left) : left;
        const double exit =
            stopsHere ? 0.0 : std::sqrt(std::max(0.0, speed * speed - 2.0 * a * left));
        Block piece = b;
        piece.start = from;
        piece.end = along(b.start, b.unit, s + length);
        piece.length_mm = length;
        piece.from_mm = b.from_mm + s;
        piece.entry_mm_s = speed;
        piece.cruise_mm_s = speed;
        piece.exit_mm_s = exit;
        piece.accel_s = 0.0;
        piece.cruise_s = 0.0;
        piece.decel_s = (speed - exit) / a;
        piece.frozen = true;
        plan.pieces.push_back(piece);
        plan.stop = piece.end;
        speed = exit;
        if (stopsHere) {
            s += length;
            split = b.length_mm - s > EmptyLength_mm;
            if (!split) ++consumed;
            break;
        }
        ++consumed;
        s = 0.0;
    }

    // What is left: the rest of the segment where it stopped, then the
    // blocks after it, all planned again from rest.
    tail_ = (tail_ + consumed) % ring_.size();
    count_ -= consumed;
    frozen_ = 0;
    planned_ = 0;
    if (split && count_ > 0) {
        Block& rest = slot(0);
        const PointMm start = along(rest.start, rest.unit, s);
        rest.from_mm += s;
        rest.length_mm -= s;
        rest.start = start;
        rest.frozen = false;
    }
    for (std::size_t i = 0; i < count_; ++i) {
        slot(i).frozen = false;
        slot(i).entry_mm_s = 0.0;
    }
    if (count_ > 0) slot(0).maxEntry_mm_s = 0.0;
    if (count_ == 0) restNext_ = true;
    recalculate();
    return plan;
}

void Planner::clear(const PointMm& p) {
    tail_ = 0;
    count_ = 0;
    frozen_ = 0;
    planned_ = 0;
    end_ = finite(p) ? p : end_;
    restNext_ = true;
}
