// The player: a schedule (schedule.h) turned into pin-level events and
// played through the seam's one loop (hw::playWindow). It expands the
// schedule lazily into a bounded window (WindowEvents events, filled between
// windows as grbl fills its segment buffer: cheap work only, the heavy work
// was planning), with the drivers' pin rules (drivers.h: the direction on
// every winch step and the driver's set-up time after a reversal, the step
// pulse, the four coils of the next phase, the servo guard and width), and
// keeps the axis position variables exact: each changes in the loop just
// before its event's writes (and is noted for the status writer), so a play
// cut short leaves every position where its steps left it.
//
// At most one playback plays at a time (the stepping thread's), and no
// stepping loop runs inside another: the window is the actuators' own.
#pragma once

#include <cstdint>

#include "actuators/axes.h"
#include "actuators/schedule.h"
#include "hardware/hardware.h"

// Events of one window (and the largest play between two refills).
constexpr std::size_t WindowEvents = 64;

enum class Played : std::uint8_t {
    Done,     // every step of the schedule was made
    Resumed,  // held and resumed (a playback that ends at a resume): plan the rest, replace
    Stopped,  // the immediate stop or an abort came first
};

class Playback {
  public:
    // A play of s from its start. Late events of a timed schedule are noted
    // in timing (nullptr: nowhere); endAtResume: a hold's resume ends the
    // play (Played::Resumed) for the caller to plan the rest afresh.
    Playback(const Schedule& s, hw::PlayTiming* timing, bool endAtResume);
    // A play whose holds are the caller's, between plays
    // (hw::PlayControl::holdsBetweenWindows): the motion queue's, each
    // schedule a slice of its run, replaced after each Played::Done.
    struct HoldsBetweenPlays {};
    Playback(const Schedule& s, hw::PlayTiming* timing, HoldsBetweenPlays);
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // Plays on from where it stands: to the end, to a resume, or to a stop.
    Played play();
    // After Played::Resumed (or Done): goes on with s instead (the rest
    // planned afresh, or the next slice; its times on the same phase clock;
    // its steps counted from 0).
    void replace(const Schedule& s);

    // Steps made of each axis since the schedule in play began.
    std::uint64_t made(Axis axis) const { return made_[axis]; }
    // After Played::Resumed from a timed schedule: its phase time (us) when
    // held, where the phase goes on from.
    std::uint64_t heldPhase_us() const { return control_.heldPhase_us; }
    // The phase clock's reading (us) of the move-clock reading now_us.
    std::uint64_t phaseOf(std::uint64_t now_us) const { return control_.clock.elapsed(now_us); }

  private:
    const Schedule* schedule_;
    hw::PlayControl control_;
    LaneWalk walks_[AxisCount];
    std::uint64_t made_[AxisCount] = {};
    std::size_t filled_ = 0;  // events in the window
    std::size_t next_ = 0;    // the first not yet made
    // The machine as the events expanded so far leave it.
    std::int32_t phase_[AxisCount] = {};
    std::int32_t angle_[AxisCount] = {};
    int direction_[AxisCount] = {};

    void start(const Schedule& s);
    void fill();
    void fillTimed();
    void fillPaced();
    static void beforeEvent(std::size_t index, void* context);
};
