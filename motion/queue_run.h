// The motion queue on the machine: a run of its blocks (planner.h), from rest
// to rest, played slice by slice through the one loop (player.h) on one
// phase clock. Each slice is planned (queue_steps.h) between two plays, so
// the controller reads its channel and plans later blocks while the machine
// moves, and the loop only plays. The axis position variables change as the
// steps are made, so a run cut short leaves the cables exactly as stepped.
#pragma once

#include <cstdint>

#include "common/outcome.h"
#include "motion/planner.h"
#include "motion/queue_steps.h"

class QueueRun {
  public:
    QueueRun();
    ~QueueRun();
    QueueRun(const QueueRun&) = delete;
    QueueRun& operator=(const QueueRun&) = delete;

    // A run is under way: the phase clock runs, at real-time priority.
    bool active() const { return active_; }
    // Begins a run at rest, where the cables and servos stand.
    void begin();
    // Plays block b from s0_mm to s1_mm along it, the block starting at
    // phase time blockStart_ns of the run (a run under way: begin first).
    // servos: its segment's span, or nullptr. Stopped: the immediate stop
    // or an abort came first; the positions are those of the steps made.
    Outcome play(const PlannerLimits& limits, const Block& b, double blockStart_ns, double s0_mm,
                 double s1_mm, const ServoSpan* servos);
    // Ends the run, at rest (or cut short): real-time priority left; the
    // late passes of the run, if any, said on standard error.
    void end();

    // Where the cables as stepped put the effector (mm), and the servos.
    static PointMm where();
    static int servo(int i);

  private:
    bool active_ = false;
    QueueSteps steps_;
    struct Impl;
    Impl* impl_;
};

// A servo (3..5) to angle_deg at rest, a degree at the move's pace.
Outcome queueServoMove(int servo, int angle_deg);

// The effector said to stand at p (mm): the cables set to the whole steps
// of their lengths there and the commanded position to p in whole steps.
void placeEffectorAt(const PointMm& p);
