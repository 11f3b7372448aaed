#include "moves.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "actuators/drivers.h"
#include "baseline_move.h"
#include "common/config.h"
#include "common/numeric.h"
#include "hardware/hardware.h"
#include "motion/move.h"
#include "motion/position.h"
#include "probe.h"

namespace bench {

const char* const MoveKeys[MoveKindCount] = {"single", "densest", "diagonal", "short"};
const char* const MoveLabels[MoveKindCount] = {
    "one cable alone", "three cables, equal counts (densest)", "diagonal, all eight axes",
    "short moves of 1..10 steps"};

namespace {

constexpr std::uint64_t NanosPerMicro = 1000;
constexpr double NsPerUs = 1000.0;
constexpr std::size_t OutputBuffer = std::size_t{1} << 16;
constexpr std::size_t StepReserve = 4096;

// Full run first, smoke run second.
constexpr std::int32_t SingleCableSteps[2] = {2000, 200};
constexpr std::int32_t DensestRise_steps[2] = {3820, 382};
constexpr Pose Diagonal[2] = {{2400, -1700, 1300, {120, 45, 150}}, {240, -170, 130, {96, 86, 99}}};
constexpr int ShortMoveCount[2] = {200, 20};
constexpr int ShortMoveMaxSteps = 10;
constexpr int ShortMoveStride = 3;  // walks the counts 1, 4, 7, 10, 3, ... over the moves
constexpr Pose Home = {0, 0, 0, {StartAngle_deg, StartAngle_deg, StartAngle_deg}};

int outputFd = -1;  // the controller's standard output (an in-memory file)
off_t outputRead = 0;

// Settle lines written by the controller since the last call.
std::uint64_t takeSettleLines() {
    std::fflush(stdout);
    struct stat st {};
    if (fstat(outputFd, &st) != 0) return 0;
    std::string text(static_cast<std::size_t>(st.st_size - outputRead), '\0');
    const ssize_t n = pread(outputFd, text.data(), text.size(), outputRead);
    if (n <= 0) return 0;
    outputRead += n;
    std::uint64_t lines = 0;
    for (std::size_t at = text.find("New="); at != std::string::npos;
         at = text.find("New=", at + 1)) {
        ++lines;
    }
    return lines;
}

void resetRig() {
    rehomeAtOrigin();
    for (int a = 0; a < AxisCount; ++a) {
        const Axis axis = static_cast<Axis>(a);
        if (Axes[a].kind == AxisKind::Tilt) setAxisPosition(axis, 0.0);
        if (Axes[a].kind == AxisKind::Servo) *Axes[a].angle = StartAngle_deg;
    }
}

// Axis of a hardware call that starts a step, or -1.
int stepAxisOf(const EdgeEvent& e) {
    const auto call = static_cast<sim::Call>(e.call);
    for (int a = 0; a < AxisCount; ++a) {
        const AxisRow& row = Axes[a];
        switch (row.kind) {
            case AxisKind::Winch:  // the step pin, HIGH and LOW
                if (call == sim::Call::digitalWrite && e.a == row.pins[1]) return a;
                break;
            case AxisKind::Tilt:  // the first of the four coil writes of a step
                if (call == sim::Call::digitalWrite && e.a == row.pins[0]) return a;
                break;
            case AxisKind::Servo:
                if (call == sim::Call::gpioServo && e.a == row.servoLine) return a;
                break;
        }
    }
    return -1;
}

struct SchedSample {
    std::uint64_t runDelay_ns = 0;  // second field of the thread's schedstat
    long involuntary = 0;           // involuntary context switches so far
    long faults = 0;                // minor and major page faults so far
};

SchedSample schedNow() {
    SchedSample s;
    const int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char text[128] = {};
        if (read(fd, text, sizeof text - 1) > 0) {
            unsigned long long onCpu = 0, waiting = 0;
            if (std::sscanf(text, "%llu %llu", &onCpu, &waiting) == 2) s.runDelay_ns = waiting;
        }
        close(fd);
    }
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) == 0) {
        s.involuntary = usage.ru_nivcsw;
        s.faults = usage.ru_minflt + usage.ru_majflt;
    }
    return s;
}

}  // namespace

int movesOf(MoveKind kind, int size) {
    return kind == Short ? ShortMoveCount[size] : 1;
}

Pose prepare(MoveKind kind, int index, int size) {
    resetRig();
    switch (kind) {
        case Single:
            length1 -= SingleCableSteps[size];  // a move home takes cable 1 alone
            return Home;
        case Densest:
            return Pose{
                0, 0, DensestRise_steps[size], {StartAngle_deg, StartAngle_deg, StartAngle_deg}};
        case DiagonalMove:
            return Diagonal[size];
        case Short:
        default: {
            const int k = 1 + (index * ShortMoveStride) % ShortMoveMaxSteps;
            length1 -= k;
            length2 += (k + 1) / 2;
            length3 -= k / 3;
            return Home;
        }
    }
}

FILE* captureControllerOutput() {
    std::setvbuf(stdout, nullptr, _IOFBF, OutputBuffer);
    FILE* report = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
    outputFd = memfd_create("cablerig-output", MFD_CLOEXEC);
    if (report == nullptr || outputFd < 0 || dup2(outputFd, 1) < 0) return nullptr;
    return report;
}

void runMove(Impl impl, const Pose& m, bool audit, Accum* acc, AuditCounts* counts) {
    double current[AxisCount];
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
    const MoveTargets plan = planMove(m, Anchors, current);
    const auto maxSteps = static_cast<std::uint64_t>(plan.maxSteps);
    const std::uint64_t duration_us = MoveStepPeriod_us * maxSteps;
    std::uint64_t interval_us[AxisCount];
    std::uint64_t count[AxisCount];
    for (int a = 0; a < AxisCount; ++a) {
        count[a] = static_cast<std::uint64_t>(magnitude(plan.delta[a]));
        interval_us[a] = count[a] == 0 ? 0 : duration_us / count[a];  // an idle axis has no step
    }

    takeSettleLines();
    const SchedSample before = schedNow();
    benchAllocCount = 0;
    armMove(duration_us, impl == Impl::Baseline ? baseline::MoveClockPeriod_us : 0, audit);
    probe.product = impl == Impl::Product;
    if (impl == Impl::Baseline) {
        baseline::MoveToCoordinates(m.x, m.y, m.z, m.servo[0], m.servo[1], m.servo[2]);
    } else {
        MoveToCoordinates(m);
    }
    const std::uint64_t returned_ns = now_ns();
    const unsigned long allocs = benchAllocCount;
    disarm();
    const SchedSample after = schedNow();
    const std::uint64_t settle = takeSettleLines();
    const MoveProbe p = probe;

    if (counts != nullptr) {
        const std::size_t end = p.ended ? p.eventsAtEnd : p.eventCount;
        counts->pinCalls += (p.ended ? p.pinCallsEnd : sim::pinWriteCalls()) - p.pinCallsStart;
        for (std::size_t i = 0; i < end; ++i) {
            const EdgeEvent& e = events[i];
            if (e.call == static_cast<std::uint8_t>(sim::Call::digitalWrite)) ++counts->pinWrites;
            const int axis = stepAxisOf(e);
            if (axis < 0) continue;
            switch (Axes[axis].kind) {
                case AxisKind::Winch:
                    if (e.b == hw::High) ++counts->pulses;
                    break;
                case AxisKind::Tilt:
                    ++counts->tilts;
                    break;
                case AxisKind::Servo:
                    ++counts->servos;
                    break;
            }
        }
    }
    if (acc == nullptr) return;

    static std::vector<std::uint64_t> times[AxisCount];
    static std::vector<std::uint64_t> order;  // start of every step, in time order
    for (auto& t : times) {
        t.clear();
        t.reserve(StepReserve);
    }
    order.clear();
    std::uint64_t highAt[AxisCount] = {};
    bool high[AxisCount] = {};
    for (std::size_t i = 0; i < p.eventCount; ++i) {
        const EdgeEvent& e = events[i];
        const int axis = stepAxisOf(e);
        if (axis < 0) continue;
        if (Axes[axis].kind == AxisKind::Winch) {
            if (e.b == hw::High) {
                high[axis] = true;
                highAt[axis] = e.t_ns;
            } else {
                if (high[axis]) {
                    acc->width_us.push_back(static_cast<double>(e.t_ns - highAt[axis]) / NsPerUs);
                }
                high[axis] = false;
                continue;
            }
        }
        times[axis].push_back(e.t_ns);
        order.push_back(e.t_ns);
    }

    const double start = static_cast<double>(p.start_ns);
    // The product's schedule moves on by each late pass's delay from that
    // pass's slot on: the ideal slot of a step is measured against it.
    LateShift shifts[LateShiftsKept];
    std::size_t shiftCount = 0;
    if (impl == Impl::Product) {
        const MoveTiming& mt = lastMoveTiming();
        shiftCount = mt.late.count < LateShiftsKept ? mt.late.count : LateShiftsKept;
        for (std::size_t i = 0; i < shiftCount; ++i) shifts[i] = mt.shifts[i];
        acc->latePasses += mt.late.count;
        acc->lateDelay_us += static_cast<double>(mt.late.total_us);
    }
    auto shiftBefore_ns = [&](std::uint64_t slot_us) {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < shiftCount; ++i) {
            if (shifts[i].slot_us <= slot_us) sum += shifts[i].by_us;
        }
        return static_cast<double>(sum * NanosPerMicro);
    };
    double minGap_ns = INFINITY;
    for (int a = 0; a < AxisCount; ++a) {
        if (times[a].size() != count[a]) ++acc->mismatches;
        const double interval_ns = static_cast<double>(interval_us[a] * NanosPerMicro);
        for (std::size_t k = 0; k < times[a].size(); ++k) {
            const double ideal = start + static_cast<double>(k + 1) * interval_ns +
                                 shiftBefore_ns((k + 1) * interval_us[a]);
            acc->slot_us.push_back((static_cast<double>(times[a][k]) - ideal) / NsPerUs);
            if (k > 0) {
                const double gap = static_cast<double>(times[a][k] - times[a][k - 1]);
                acc->jitter_us.push_back(std::fabs(gap - interval_ns) / NsPerUs);
                if (gap < minGap_ns) minGap_ns = gap;
            }
        }
    }
    if (std::isfinite(minGap_ns)) acc->minGap_us.push_back(minGap_ns / NsPerUs);
    const std::uint64_t made = order.size();
    acc->steps += made;
    acc->settle += settle;
    acc->moves += 1;
    acc->allocs += allocs;
    acc->preemptions += static_cast<std::uint64_t>(after.involuntary - before.involuntary);
    acc->pageFaults += static_cast<std::uint64_t>(after.faults - before.faults);
    acc->runDelay_ns += static_cast<double>(after.runDelay_ns - before.runDelay_ns);
    if (p.overflow) ++acc->overflows;
    const std::uint64_t end_ns = settle > 0 && settle <= made ? order[made - settle] : returned_ns;
    if (maxSteps > 0) {
        acc->timed_ns += static_cast<double>(end_ns - p.start_ns);
        acc->nominal_ns += static_cast<double>(duration_us * NanosPerMicro);
    }
    if (p.ended && p.end_ns > p.start_ns) {
        acc->cpu_ns += static_cast<double>(p.cpuEnd_ns - p.cpuStart_ns);
        acc->cpuWall_ns += static_cast<double>(p.end_ns - p.start_ns);
    }
}

}  // namespace bench
