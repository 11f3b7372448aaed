// The shared implementation of hw::playWindow (hardware.h): the loop that
// every backend plays a window through on the host's CPU. Not part of the
// hardware layer's interface; only the backends include this.
#pragma once

#include "hardware/hardware.h"

namespace host {

hw::PlayResult playWindow(const hw::Window& window, hw::PlayControl& control);

}  // namespace host
