// The pins and servo lines of the axis table as lists, for the set-up of the
// outputs (the controller's start-up) and for making them safe after a
// controller has gone (cablerig-safe-outputs).
#pragma once

#include <cstddef>

#include "actuators/axes.h"

// Every pin the controller drives: direction and step of each winch, the
// run-state pin, the coils of each tilt motor, in the order start-up makes
// them outputs.
constexpr std::size_t OutputPinCount = CableCount * 2 + 1 + 2 * 4;
struct PinList {
    int pins[OutputPinCount];
    std::size_t count;
};
PinList outputPins();

// The servo lines (BCM), in axis order.
struct LineList {
    int lines[AxisCount];
    std::size_t count;
};
LineList servoLines();
