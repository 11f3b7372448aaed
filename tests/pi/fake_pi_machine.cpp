#include "pi/fake_pi_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hardware/sim_trace.h"

namespace fakepi {

namespace {

struct Machine {
    std::FILE* trace = nullptr;
    const char* failing = "";  // CABLERIG_FAKE_FAIL, "" for none
    std::uint64_t now_us = 0;
};

Machine& machine() {
    static Machine m = [] {
        Machine init;
        if (const char* fail = std::getenv("CABLERIG_FAKE_FAIL")) init.failing = fail;
        const char* path = std::getenv("CABLERIG_FAKE_TRACE");
        if (path != nullptr && *path != '\0') {
            init.trace = sim::openTrace(path, sim::TraceBuffering::Line);
            if (init.trace == nullptr) {
                std::fprintf(stderr, "fake Pi libraries: cannot write trace file %s\n", path);
            }
        }
        return init;
    }();
    return m;
}

}  // namespace

void record(sim::Call call, std::int64_t a, std::int64_t b) {
    Machine& m = machine();
    if (m.trace != nullptr) sim::writeTraceLine(m.trace, sim::Event{m.now_us, call, a, b});
}

bool setUpFails(sim::Call call) {
    return std::strcmp(machine().failing, sim::callName(call)) == 0;
}

std::uint64_t now_us() {
    return machine().now_us;
}

void advance_us(std::uint64_t delay_us) {
    machine().now_us += delay_us;
}

std::uint64_t readMoveClock_us() {
    Machine& m = machine();
    const std::uint64_t reading = m.now_us;
    m.now_us += sim::DefaultClockReadCost_us;
    return reading;
}

void waitForSlot(std::uint64_t deadline_us) {
    Machine& m = machine();
    m.now_us = sim::slotReading_us(m.now_us, deadline_us, sim::DefaultClockReadCost_us);
}

void misuse(const char* library, const char* call, long long argument, const char* what) {
    std::fprintf(stderr, "fake %s: %s %lld: %s; on a Pi the program would not work\n", library,
                 call, argument, what);
    std::abort();
}

}  // namespace fakepi
