// The seam's pauses, move clock and real-time priority for the Pi backend's
// test build, in place of hardware/kernel_sys.cpp's on the host's clock: on
// the fake machine's virtual clock (fake_pi_machine.h), each pause traced as
// the simulator traces it (usleep US, sleep S), so the library build's trace
// is the simulator's under CABLERIG_SIM_CLOCK=virtual, to the microsecond.
#include "hardware/hardware.h"
#include "hardware/play.h"
#include "pi/fake_pi_machine.h"

namespace hw {

namespace {
constexpr std::uint64_t MicrosPerSecond = 1000000;
}  // namespace

// A pause of 0 is no pause, and not traced.
void pause_us(std::uint32_t pause) {
    if (pause == 0) return;
    fakepi::record(sim::Call::usleep, pause);
    fakepi::advance_us(pause);
}

void pause_s(std::uint32_t pause) {
    if (pause == 0) return;
    fakepi::record(sim::Call::sleep, pause);
    fakepi::advance_us(std::uint64_t{pause} * MicrosPerSecond);
}

std::uint64_t moveClock_us() {
    return fakepi::readMoveClock_us();
}

// A reading that costs no virtual time, as the simulator's.
std::uint64_t passClock_us() {
    return fakepi::now_us();
}

// As under the simulator's virtual clock: no probe, so no priority is taken
// (entering and leaving it change nothing), and nothing is reported.
int setUpRealTime() {
    return 0;
}

void waitForSlot(std::uint64_t deadline_us) {
    fakepi::waitForSlot(deadline_us);
}

// The shared loop, as kernel_sys.cpp plays it, on the calls above.
PlayResult playWindow(const Window& window, PlayControl& control) {
    return host::playWindow(window, control);
}

}  // namespace hw
