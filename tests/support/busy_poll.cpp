// Linked into cablerig-sim-busy-poll and the benchmark's baseline: the
// controller with the busy poll instead of the idle wait, as a build with
// IdleWaitSetting = IdleWait::BusyPoll would be. Set during static
// initialisation, before main (idleSettings itself is constant-initialised,
// so it holds its defaults before this runs).
#include "controller/controller.h"

namespace {
const bool chosen = (idleSettings.wait = IdleWait::BusyPoll, true);
}  // namespace
