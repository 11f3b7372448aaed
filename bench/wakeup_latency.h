// The machine's own limit, measured as cyclictest measures it: a thread
// sleeps with clock_nanosleep to absolute CLOCK_MONOTONIC deadlines 500 us
// apart, and each wake-up's lateness against its deadline is one sample.
// Under SCHED_FIFO (at the controller's priority) this is the best any
// sleeping step loop can do on this machine; under the normal scheduler it is
// what a sleep of the idle poll's priority gets.
#pragma once

#include "figures.h"

namespace bench {

enum class Policy { Fifo, Normal };

struct WakeUpResult {
    bool ok = false;  // false: the policy was not permitted
    Summary latency_us;
};

// samples wake-ups of the calling thread, which returns to its own policy.
WakeUpResult measureWakeUps(Policy policy, int samples);

// The machine's limit: wake-up latency under SCHED_FIFO and the normal
// scheduler, idle ([0]) and loaded ([1]).
struct MachineLimit {
    WakeUpResult fifo[2], normal[2];
};
void measureLimit(MachineLimit& m, int loaded, int samples);

}  // namespace bench
