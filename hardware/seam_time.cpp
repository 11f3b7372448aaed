// The seam's pauses, move clock and real-time priority (hardware.h) for the
// backends whose time is the host's own, kernel.cpp and pi.cpp: one copy for
// both, through the system-call layer (kernel_sys.h). kernel_sys.cpp passes
// these calls on to host_time.cpp; the kernel backend's tests link a fake
// kernel instead, whose clock then sets the pace.
#include "hardware/hardware.h"
#include "hardware/kernel_sys.h"

namespace hw {

namespace {
constexpr std::uint64_t NanosPerMicro = 1000;
constexpr std::uint64_t NanosPerSecond = 1000000000;
}  // namespace

// A pause of 0 makes no system call.
void pause_us(std::uint32_t pause) {
    if (pause == 0) return;
    ksys::sleep_ns(std::uint64_t{pause} * NanosPerMicro);
}

void pause_s(std::uint32_t pause) {
    if (pause == 0) return;
    ksys::sleep_ns(std::uint64_t{pause} * NanosPerSecond);
}

std::uint64_t moveClock_us() {
    return ksys::monotonic_us();
}

int setUpRealTime() {
    return ksys::probeRealTime();
}

void enterRealTime() {
    ksys::enterRealTime();
}

void leaveRealTime() {
    ksys::leaveRealTime();
}

// The move clock is ksys::monotonic_us, the clock the slot wait sleeps on.
void waitForSlot(std::uint64_t deadline_us) {
    ksys::waitForSlot_us(deadline_us);
}

}  // namespace hw
