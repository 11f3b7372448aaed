// Linked into cablerig-sim-events-only, for the tests: the idle wait without
// its rescan (one a day), so that a command taken while idle can only have
// been seen through an inotify event, a signal's wake-up or the retry of a
// file that is there but not yet to be taken. Set during static
// initialisation, before main, like busy_poll.cpp.
#include "controller/controller.h"

namespace {
constexpr std::uint64_t OneDay_us = 24ull * 3600 * 1000000;
const bool chosen = (idleSettings.rescan_us = OneDay_us, true);
}  // namespace
