// What a move's timed phase records when the machine holds it up: its late
// events and the first shifts of its phase clock (hardware.h, "Playing a
// schedule", has the clock and the rule), under the move's names.
#pragma once

#include "hardware/hardware.h"

using LatePasses = hw::LatePasses;
using LateShift = hw::LateShift;
constexpr int LateShiftsKept = hw::LateShiftsKept;
using MoveTiming = hw::PlayTiming;
