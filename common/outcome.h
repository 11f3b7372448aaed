// How an activity that steps or pauses ended: done, or cut short by the
// immediate stop (hardware/hardware.h), which every stepping loop looks at
// before each step and every pause ends on. Each layer hands it upward by
// return value: the move, the jogs and the replay to the command service, the
// service and the start-up to the controller.
#pragma once

#include <cstdint>

enum class Outcome : std::uint8_t { Done, Stopped };
