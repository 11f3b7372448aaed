// Linked into cablerig-sim-busy-poll (and the benchmark's baseline): the
// controller with the busy poll chosen instead of the idle wait, as a build
// with IdleWaitSetting = IdleWait::BusyPoll would be. Set during static
// initialisation, before main; `idleWait` itself is constant-initialised, so
// it holds its default before this runs.
#include "controller/controller.h"

namespace {
const bool busyPollChosen = (idleWait = IdleWait::BusyPoll, true);
}  // namespace
