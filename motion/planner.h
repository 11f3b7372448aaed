// The motion queue's look-ahead planner, pure: straight segments in the rig's
// millimetres, each with a feed rate, kept in a bounded ring of blocks and
// planned so that they blend without a stop where the corner between them
// allows speed. Nothing here touches the machine or the clock; the stepping
// side takes blocks one by one (take), plays each block's trapezoid, and
// gives it back when its last step is made (finish).
//
// Units: millimetres, seconds, mm/s and mm/s^2 along the path; steps, steps/s
// and steps/s^2 of cable for the winches.
//
// The plan, after grbl's planner (planner.c: planner_recalculate):
//   - every block has a nominal speed: the least of its feed, the effector's
//     top speed and what each winch allows along it (blockLimits); and an
//     acceleration: the least of the effector's and the winches';
//   - every junction has a top speed (junctionSpeed): grbl's junction
//     deviation, capped as Klipper's look-ahead caps it (the circle of the
//     corner touches neither segment beyond its middle, so a fine polygon of
//     a circle runs at the circle's own centripetal limit, not faster) and
//     by what each winch takes as an instant change of its rate;
//   - after each new block, a reverse pass from the last block, which always
//     ends at rest (a sender that stops streaming stops the machine), and a
//     forward pass, both from the first block that can still change: grbl's
//     "planned" block, before which the plan is optimal;
//   - blocks taken by the stepping side are frozen: their entry, exit and
//     trapezoid never change again (grbl's block_buffer_planned never lies
//     before the executing block); the block after the last frozen one
//     enters at exactly the speed the frozen one leaves at.
//
// A hold (planHold) decelerates from where the executing block stands at the
// acceleration each block allows, over as many blocks as it takes, to rest;
// what is left of the queue is planned again from rest, and a resume simply
// takes the next block. An abort (clear) empties the queue.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/rig.h"
#include "motion/geometry.h"
#include "motion/workspace.h"

// A point in the home frame, in millimetres.
struct PointMm {
    double x, y, z;
};

// The limits a plan keeps (from the rig: plannerLimits).
struct PlannerLimits {
    double maxSpeed_mm_s;
    double maxAccel_mm_s2;
    double winchMaxRate_steps_per_s;
    double winchMaxAccel_steps_per_s2;
    // The largest change of a winch's rate taken at once, at a junction
    // (steps/s): the ramp's start rate, the rate a winch starts at from rest.
    double winchMaxJump_steps_per_s;
    double junctionDeviation_mm;
    double stepsPerMm;
    std::array<PointMm, CableCount> anchors_mm;
    std::array<Point, CableCount> anchors_steps;  // the same anchors in steps (anchorPositions)
};

// The rig's limits; a winch rate or acceleration of 0 becomes the move's pace
// (1e6 / moveStepPeriod_us) and the ramp's acceleration.
PlannerLimits plannerLimits(const Rig& r = rig());

// One block: a straight piece of a segment, and its trapezoid of speed.
struct Block {
    std::uint64_t id = 0;   // the segment's request number
    std::int64_t line = 0;  // its source line (0: none)
    PointMm start{};        // mm
    PointMm end{};          // mm
    PointMm unit{};         // direction of travel, a unit vector
    double length_mm = 0;
    // Where this piece lies in its segment: a hold cuts a segment in two,
    // so a block may be part of one. The segment is done when a block with
    // from_mm + length_mm == segmentLength_mm ends.
    double from_mm = 0;
    double segmentLength_mm = 0;
    double nominal_mm_s = 0;   // its top speed (feed and limits)
    double accel_mm_s2 = 0;    // its acceleration
    double maxEntry_mm_s = 0;  // the junction's top speed into it
    // The trapezoid: entry, cruise and exit speed, and the time spent
    // speeding up, cruising and slowing down. cruise_mm_s >= entry, exit.
    double entry_mm_s = 0;
    double cruise_mm_s = 0;
    double exit_mm_s = 0;
    double accel_s = 0;
    double cruise_s = 0;
    double decel_s = 0;
    bool frozen = false;  // taken by the stepping side: never changes again
};

// What a block from a to b allows (mm/s, mm/s^2): the effector's limits, the
// speed cap given (its feed), and what the winches allow along it. A
// cable's rate is the projection of the effector's velocity on
// the cable's direction times steps per mm, and that projection changes
// monotonically along a straight line, so its largest magnitude over the
// block lies at one of its ends and is bounded exactly. The cable's
// acceleration also has a part from the path's curvature in cable space
// (speed^2 times d^2 length / ds^2, largest where the line passes nearest the
// anchor); half of each winch's acceleration is kept for it, which caps the
// speed, and what the speed leaves of it for the path's own acceleration.
struct BlockAllowance {
    double speed_mm_s;
    double accel_mm_s2;
};
BlockAllowance blockLimits(const PlannerLimits& limits, const PointMm& a, const PointMm& b,
                           double speedCap_mm_s);

// The top speed at the junction of two blocks (mm/s) from direction u1 into
// direction u2 at point p, the two blocks' lengths and accelerations:
// unlimited (a very large number) straight on, 0 for a reversal.
double junctionSpeed(const PlannerLimits& limits, const PointMm& p, const PointMm& u1,
                     double length1_mm, double accel1_mm_s2, const PointMm& u2, double length2_mm,
                     double accel2_mm_s2);

// The trapezoid of a block of its length, nominal speed and acceleration
// between entry and exit (both feasible: |exit^2 - entry^2| <= 2 a L, within
// rounding, which is absorbed).
void shapeTrapezoid(Block& b, double entry_mm_s, double exit_mm_s);

// ---- A block on the clock (t in seconds from the block's start) ------------------
double blockDuration_s(const Block& b);
// Distance covered (mm, 0..length_mm), clamped outside 0..duration.
double blockDistance_mm(const Block& b, double t_s);
// Speed (mm/s).
double blockSpeed_mm_s(const Block& b, double t_s);
// The effector's position (mm).
PointMm blockPosition_mm(const Block& b, double t_s);
// The time at which the block has covered s_mm (the inverse of
// blockDistance_mm, clamped to 0..length_mm).
double blockTime_s(const Block& b, double s_mm);

// ---- Cable space --------------------------------------------------------------------
// The step generator steps the cables in proportion between points of a
// block, and the effector then strays from the straight line (the path in
// cable space is not straight). The largest distance (mm) from the line of
// the effector between the points of the block at s0 and s1 (mm from its
// start) with the cables stepped in proportion.
double chordError_mm(const PlannerLimits& limits, const Block& b, double s0_mm, double s1_mm);
// The fewest equal sub-segments of a block whose chord errors each stay
// within tolerance_mm, at most maxSubSegments (at least 1); the grain of
// whole steps is the caller's to subtract from the tolerance (as a move does
// with StraightLineGrain_steps).
int subSegments(const PlannerLimits& limits, const Block& b, double tolerance_mm,
                int maxSubSegments);

// ---- The planner --------------------------------------------------------------------

enum class AddStatus : std::uint8_t {
    Added,
    BadPoint,  // a coordinate is not a finite number
    Empty,     // no length: nothing to move (answered done at once)
    Full,      // every slot taken: nothing changed, try again once one is free
    BadFeed,   // the feed is not a positive number
    Outside,   // the end lies outside the workspace (verdict says how)
};

struct AddResult {
    AddStatus status;
    WorkspaceVerdict verdict;  // Outside: the end's verdict
};

// The deceleration of a hold: the pieces from where the executing block
// stood to rest, in order, each a frozen block (a piece of a segment, see
// from_mm); the stepping side plays them instead of what it had taken.
struct HoldPlan {
    std::vector<Block> pieces;
    PointMm stop{};  // where it comes to rest (mm)
};

class Planner {
  public:
    // capacity: the blocks it holds, frozen ones included (at least 1).
    Planner(const Rig& r, std::size_t capacity);

    const PlannerLimits& limits() const { return limits_; }

    // Where the next segment starts while the queue is empty (mm): the
    // machine's position. Ignored (false) while blocks are queued.
    bool setPosition(const PointMm& p);
    // Where the next segment starts: the end of the last block, or the
    // position set.
    PointMm endPosition() const { return end_; }

    // A straight segment from endPosition() to end at feed (mm/s), checked
    // against the workspace first. The workspace is convex (below a plane,
    // inside a triangle's prism, within three balls), so a segment lies
    // inside wherever both its ends do; its start is the last end, checked
    // when it was added, or where the machine stands. junctionDeviation_mm,
    // when given, replaces the limits' junction deviation for the corner
    // into this segment alone (a client's per-path tolerance, mm, >= 0).
    AddResult add(const PointMm& end, double feed_mm_s, std::uint64_t id, std::int64_t line,
                  std::optional<double> junctionDeviation_mm = std::nullopt);

    // The next block ends at rest, and the one after starts from rest: a
    // dwell or a servo move between two segments.
    void stopAfterLast();

    // The oldest block not yet taken, now frozen; nullptr when every block is
    // taken. Its trapezoid and its exit speed never change again. The
    // pointer holds until the block is finished or the queue is held or
    // cleared.
    const Block* take();
    // The oldest block, taken, has made its last step: it leaves the ring.
    // false when there is none taken.
    bool finish();

    // A hold while the oldest taken block has covered done_mm of its length
    // at speed_mm_s (at or below its plan there). The taken blocks, and the
    // blocks the deceleration reaches into, leave the ring and come back as
    // the hold's pieces; the rest of the segment where it comes to rest stays
    // in the ring, with everything after it, planned again from rest. With
    // nothing taken the queue already starts from rest: no pieces.
    HoldPlan planHold(double done_mm, double speed_mm_s);

    // An abort: the ring empties; the next segment starts at p.
    void clear(const PointMm& p);

    std::size_t size() const { return count_; }
    std::size_t capacity() const { return ring_.size(); }
    std::size_t taken() const { return frozen_; }
    bool full() const { return count_ == ring_.size(); }
    // The i-th block from the oldest (i < size()).
    const Block& at(std::size_t i) const { return ring_[(tail_ + i) % ring_.size()]; }

  private:
    Block& slot(std::size_t i) { return ring_[(tail_ + i) % ring_.size()]; }
    void recalculate();
    void reshape(std::size_t i);

    Rig rig_;
    PlannerLimits limits_;
    std::array<Point, CableCount> anchorsSteps_;
    std::vector<Block> ring_;
    std::size_t tail_ = 0;    // the oldest block
    std::size_t count_ = 0;   // blocks in the ring
    std::size_t frozen_ = 0;  // the oldest this many are taken
    // Blocks before this index (from the oldest) are planned optimally and
    // never change: grbl's block_buffer_planned. Never below frozen_.
    std::size_t planned_ = 0;
    PointMm end_{};         // where the next segment starts
    bool restNext_ = true;  // the next block starts from rest
};
