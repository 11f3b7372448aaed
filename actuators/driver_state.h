// What the drivers (drivers.cpp) and the player (player.cpp) share: the
// level last written to each winch's direction pin. Internal to the
// actuators layer.
#pragma once

#include <cstddef>

namespace driverstate {

// Low or High, -1 before the first write (a first write counts as a change).
int& lastDirection(std::size_t winch);

}  // namespace driverstate
