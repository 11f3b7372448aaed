// A schedule: the steps of one motion as plain data, planned before it
// plays. Per axis of the table (a lane), the steps in time order as segments
// of (count, first interval, change of interval per step, direction): each
// step comes its interval after the one before (the first after the start of
// the schedule), and after each step the interval changes by `add`. A plain
// move is one segment per axis; a ramp is a few segments per axis, fitted
// to the ramp's times within ScheduleError_ns (fitSteps). This is the form
// of Klipper's queue_step (interval, count, add), kept in finer units: whole
// nanoseconds and 1/65536 ns, so that axes at proportional, non-integer
// intervals of a fast move arrive together.
//
// How the times are reached is the schedule's pace: on the phase clock (a
// move's steps at their times, hw::EventTime::Slot) or by the pauses after
// each step (a jog's, the self-test's, a servo walk's, a settle step's:
// hw::EventTime::Paced; the lane's times then say how long each pause after
// the driver's own is). The actuators' player (player.h) turns a schedule
// into pin-level windows and plays them through the seam.
//
// Pure: no hardware, no state; the controller, the tests and the tools link
// it alike.
#pragma once

#include <cstdint>
#include <vector>

#include "actuators/axes.h"
#include "common/ramp.h"

// Fractions of a nanosecond in the schedule's intervals and times.
constexpr std::uint32_t SubNanos = 65536;

// A time or an interval: whole nanoseconds and a fraction of one, in
// 1/SubNanos ns.
struct Nanos {
    std::uint64_t ns = 0;
    std::uint32_t frac = 0;  // < SubNanos

    double value() const { return static_cast<double>(ns) + static_cast<double>(frac) / SubNanos; }
};

struct StepSegment {
    std::uint64_t count = 0;  // steps
    Nanos interval;           // before the segment's first step
    std::int64_t add = 0;     // added to the interval after each step (1/SubNanos ns)
    std::int8_t dir = 1;      // +1 or -1
};

enum class Pace : std::uint8_t {
    Clock,   // each step at its time on the phase clock
    Pauses,  // one lane; each step followed by the driver's pause and the rest
};

struct Schedule {
    Pace pace = Pace::Clock;
    // Clock: the winches that step in one event share one step pulse (a
    // fast pace); otherwise each has its own, one after the other.
    bool sharedPulse = false;
    // Pauses: after each step the driver's pause, then the rest, each
    // longer where the lane's interval to the next step is (a ramp's slow
    // steps); the last step has both, as every other.
    std::int32_t stepPause_us = 0;
    std::int32_t restPause_us = 0;
    std::vector<StepSegment> lanes[AxisCount];
    // Per lane, the time its first interval counts from: 0, the start of the
    // schedule, or for the rest of a move planned afresh after a hold, the
    // phase time of the lane's last step before it.
    Nanos from[AxisCount];

    // Empty again, keeping the room its lanes had: a controller that plans
    // into the same schedule move after move allocates only for the largest.
    void clear();
};

// The steps of one lane in time order.
class LaneWalk {
  public:
    LaneWalk() = default;  // no steps
    explicit LaneWalk(const std::vector<StepSegment>& lane, const Nanos& from = Nanos{});
    bool done() const { return left_ == 0; }
    // Of the next step (not done()).
    Nanos nextTime() const;
    int dir() const { return seg_->dir; }
    // Its interval after the one before (or after the start).
    const Nanos& interval() const { return interval_; }
    // Makes the next step; afterwards last() is its time.
    void step();
    const Nanos& last() const { return last_; }

  private:
    const StepSegment* seg_ = nullptr;
    const StepSegment* end_ = nullptr;
    std::uint64_t left_ = 0;  // steps left in *seg_
    Nanos last_;
    Nanos interval_;
    void enter();  // the first non-empty segment from seg_ on
};

// Signed sum of a lane's steps: where it ends, relative to where it starts.
std::int64_t laneTravel(const std::vector<StepSegment>& lane);
// Steps of a lane.
std::uint64_t laneSteps(const std::vector<StepSegment>& lane);

// Appends a lane's steps in time order, keeping the time of its last step
// exactly as LaneWalk will play it.
class LaneBuilder {
  public:
    explicit LaneBuilder(std::vector<StepSegment>& lane, const Nanos& from = Nanos{})
        : lane_(lane), last_(from) {}
    // count steps in direction dir, every interval apart, the first one
    // interval after the last step.
    void every(std::uint64_t count, int dir, const Nanos& interval);
    // One step at time at (after the last step).
    void at(int dir, const Nanos& at);
    // count steps in direction dir at the times tau(k, context) ns for k = 1
    // .. count (increasing, after the last step), each played within
    // ScheduleError_ns of its time: as few segments as the greedy fit finds.
    void fit(std::uint64_t count, int dir, double (*tau)(std::uint64_t k, const void* context),
             const void* context);
    const Nanos& last() const { return last_; }

  private:
    std::vector<StepSegment>& lane_;
    Nanos last_;
};

// Nanos arithmetic, as LaneWalk does it: a + b, k * a, and a - b (0 where
// b comes after a), each exact.
Nanos plus(const Nanos& a, const Nanos& b);
Nanos times(std::uint64_t k, const Nanos& a);
Nanos minus(const Nanos& a, const Nanos& b);
// The nearest Nanos to t_ns >= 0.
Nanos nanosOf(double t_ns);

// ---- Builders ----------------------------------------------------------------------

// count steps at the times of a ramp: step k (1 .. count) at position
// s0 + k * ds on ramp r (steps of its fastest axis), at t0_ns + (rampTime_s(r,
// s0 + k * ds) - offset_s) * 1e9 ns. The ramp's cruise is one plain segment,
// its speeding up and slowing down fitted (LaneBuilder::fit). r must be on.
void rampedSteps(LaneBuilder& lane, std::uint64_t count, int dir, double s0, double ds,
                 const Ramp& r, double t0_ns, double offset_s);

// The pause of a driver's step: a negative one is none.
std::uint32_t stepPauseOf(std::int32_t pause_us);

// The time from one step of a paced run to the next at its plain pace (us):
// a winch's pulse, the driver's pause and the rest; a servo's rest alone (it
// takes no driver pause).
std::uint32_t pacedStep_us(Axis axis, std::int32_t stepPause_us, std::int32_t restPause_us);

// count single steps of one axis in direction dir, each followed by the
// driver's pause and the rest (a jog, the self-test, a servo walk, a settle
// step): at the plain pace, or with ramp r on, whose top rate is the plain
// pace, along it (each pause after the driver's then longer by what the
// ramp's interval to the next step adds).
Schedule pacedSteps(Axis axis, int dir, std::uint64_t count, std::int32_t stepPause_us,
                    std::int32_t restPause_us, const Ramp& r);
// The same into out (cleared first).
void pacedSteps(Schedule& out, Axis axis, int dir, std::uint64_t count, std::int32_t stepPause_us,
                std::int32_t restPause_us, const Ramp& r);
