// The steps of the motion queue's blocks (planner.h), pure: a block's
// trapezoid in millimetres becomes, per winch and servo, the times of its
// steps through the cable kinematics, as a schedule (actuators/schedule.h)
// the one loop plays on the phase clock of a run.
//
// A winch's cable, stepped, stands at the whole part of its length (in
// steps) from the effector's point on the path to its anchor, as a move's
// targets are the whole parts of the cable lengths (cableLength): so a
// cable steps up when its length reaches the next whole step, and down when
// it falls below its own. Along a straight line a cable's length is convex
// (it falls, then rises, at most once each), so each crossing has one
// closed-form position on the line; its time is the trapezoid's time at that
// distance (blockTime_s). At the end of every block each cable stands at the
// whole part of its length at the block's end: exactly what a move to that
// point would step it to.
//
// A servo moves in whole degrees in step with its segment: degree k of K at
// k/K of the segment's length, so it reaches its angle where the segment
// ends.
//
// Every time is on the run's phase clock: ns since the run began from rest
// (a block's time is where the block before it ended). The lanes count their
// first interval from their last step (Schedule::from), so windows of one
// run played one after the other keep every step's time, however the run is
// cut into them.
#pragma once

#include <cstdint>
#include <vector>

#include "actuators/schedule.h"
#include "motion/planner.h"

// The servos of a segment: their angles (deg) where the segment starts and
// where it ends (servos 3, 4, 5).
struct ServoSpan {
    int from_deg[3];
    int to_deg[3];
};

class QueueSteps {
  public:
    QueueSteps() = default;

    // A run from rest: the cables as stepped (steps) and the servos' angles
    // (deg); the phase clock at 0, no lane has stepped.
    void begin(const std::int64_t (&lengths_steps)[3], const int (&servos_deg)[3]);

    // The steps of block b from s0_mm to s1_mm along it (0 <= s0 < s1 <=
    // length), the block starting at phase time blockStart_ns, into out
    // (cleared, its room kept; Pace::Clock). servos: its segment's span, or
    // nullptr (the servos stay). The steps with a time at or before s1 are
    // all there, so the cables stand where s1 puts them.
    void plan(Schedule& out, const PlannerLimits& limits, const Block& b, double blockStart_ns,
              double s0_mm, double s1_mm, const ServoSpan* servos);

    // Where the cables and servos stand once out has played (steps, deg).
    std::int64_t length(int winch) const { return lengths_[winch]; }
    int servo(int i) const { return servos_[i]; }

  private:
    std::int64_t lengths_[3] = {};
    int servos_[3] = {};
    Nanos last_[AxisCount];      // each lane's last step (phase time)
    std::vector<double> times_;  // scratch: one run of a lane's step times (ns)
};

// The whole part of a cable's length (steps) from anchor a (steps) to p
// (steps), the form the queue's steps keep: within a millionth of a step
// below a whole number it counts as that number, so a point whose cables
// were computed from whole lengths (forwardKinematics) is read back as
// those lengths.
std::int64_t steppedLength(const Point& anchor, const Point& p);
