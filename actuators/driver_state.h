// What the drivers (drivers.cpp) and the player (player.cpp) share: the
// level last written to each winch's direction pin, and the pin rules of one
// step, written into any sink with put(pin, level), pause(us) and
// servo(line, width): the drivers' own pending writes, or a player's window.
// One copy of each rule. Internal to the actuators layer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/numeric.h"
#include "common/rig.h"
#include "hardware/hardware.h"

namespace driverstate {

// Low or High, -1 before the first write (a first write counts as a change).
int& lastDirection(std::size_t winch);

// A winch's direction level for a step in direction dir (< 0 shortens the
// cable): HIGH shortens, LOW on an inverted winch.
inline int directionLevel(const AxisRow& a, int dir) {
    return (dir < 0) != a.invert ? hw::High : hw::Low;
}

// The direction pin written; a changed direction needs the driver's set-up
// time before the next step pulse (0 in the default rig: no pause at all,
// none is traced).
template <class Sink>
void directionPins(Sink& s, const AxisRow& a, int level, bool reversed) {
    s.put(a.pins[0], level);
    if (reversed && rig().directionSetup_us > 0) s.pause(rig().directionSetup_us);
}

// One step pulse: HIGH, the pulse, LOW, then the driver's pause if any (a
// timed step has none: its LOW stays pending for the next axis's writes).
template <class Sink>
void pulsePins(Sink& s, const AxisRow& a, std::uint32_t pauseAfter_us) {
    s.put(a.pins[1], hw::High);
    s.pause(rig().stepPulse_us);
    s.put(a.pins[1], hw::Low);
    if (pauseAfter_us > 0) s.pause(pauseAfter_us);
}

// A tilt step to phase (the phase after the step, 0..3): its four coils in
// their order, one of them on, then the driver's pause if any. An inverted
// motor energises the coil of the opposite phase, so its sequence runs
// backwards while the phase counts on as usual.
template <class Sink>
void coilPins(Sink& s, const AxisRow& a, std::int32_t phase, std::uint32_t pauseAfter_us) {
    const int energised = CoilOfPhase[a.invert ? (4 - phase) % 4 : phase];
    for (int coil = 0; coil < 4; ++coil)
        s.put(a.pins[coil], coil == energised ? hw::High : hw::Low);
    if (pauseAfter_us > 0) s.pause(pauseAfter_us);
}

// The servo guard: a step of delta_deg from angle goes through only up from
// at most max - 1 or down from at least min + 1; the angle it leaves, or
// angle itself when it does not go through.
inline bool servoStepGoes(std::int32_t angle_deg, std::int32_t delta_deg) {
    const bool up = delta_deg > 0 && angle_deg <= rig().servoMax_deg - 1;
    const bool down = delta_deg < 0 && angle_deg >= rig().servoMin_deg + 1;
    return up || down;
}

}  // namespace driverstate
