// Step-timing benchmark of the coordinated move (README, "Step timing").
//
// Runs coordinated moves in this process on the simulator backend with the
// real clock, records every step edge through the simulator observer, and
// compares the product's move with a plain first implementation
// (baseline_move.cpp) and with variants of the product that switch one
// timing lever off or on. It also measures the command latency and idle CPU
// of the controller binaries, the sleep primitives the drivers rest on, and
// audits the timed path for allocations and system calls.
//
//   step_timing_bench [--smoke] [--reps N] [--json FILE] [--no-audit] [--no-latency]
//
// --smoke runs every part briefly (seconds) and asserts nothing about
// timing; the full run takes about two minutes. Exit status 0 whatever the
// figures, 3 when a part did not run (a controller that did not start or
// answer, an audit without its windows, step records that do not match the
// plan, an allocation counter that does not count). Nothing is written on
// the timed path: the controller's own output goes to an in-memory file,
// the report to the original standard output once the measurements are done.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "actuators/actuators.h"
#include "actuators/hardware.h"
#include "actuators/sim.h"
#include "baseline_move.h"
#include "command_latency.h"
#include "controller/machine.h"
#include "motion/motion.h"
#include "probe.h"

namespace {

// ---- Constants ----------------------------------------------------------------

constexpr std::uint64_t NanosPerMicro = 1000;
constexpr double NsPerUs = 1000.0;
constexpr int HomeAngle_deg = 90;
constexpr unsigned long DefaultSlack = 0;  // PR_SET_TIMERSLACK 0 restores the default
constexpr unsigned long MinimumSlack_ns = 1;
constexpr int RealtimePriority = 10;  // any SCHED_FIFO priority outranks all normal tasks
constexpr std::size_t OutputBuffer = std::size_t{1} << 16;
constexpr std::size_t StepReserve = 4096;
constexpr int ExitBroken = 3;  // a part of the benchmark did not run

// The moves. Full run first, smoke run second.
constexpr std::int32_t SingleCableSteps[2] = {2000, 200};
// A move straight up from the origin: the three cables shorten by the same
// count (2000 steps for 3820, 209 for 382), all three due in every pass.
constexpr std::int32_t DensestRise_steps[2] = {3820, 382};
struct MoveArgs {
    std::int32_t x, y, z, s3, s4, s5;
};
// From the origin: cables +1798, -2076, -1667, tilts -18, +26, servos
// +30, -45, +60 (full); about a tenth of that (smoke).
constexpr MoveArgs Diagonal[2] = {{2400, -1700, 1300, 120, 45, 150}, {240, -170, 130, 96, 86, 99}};
constexpr int ShortMoveCount[2] = {200, 20};
constexpr int ShortMoveMaxSteps = 10;
constexpr int ShortMoveStride = 3;  // walks the counts 1, 4, 7, 10, 3, ... over the moves
constexpr int FullReps = 3;
constexpr int SleepSamples[2] = {5000, 200};
constexpr int LatencyCommands[2] = {200, 20};
constexpr int BackToBackCommands[2] = {50, 10};
constexpr double IdleSeconds[2] = {2.0, 0.2};
constexpr int AuditShortMoves = 20;

// ---- Targets ------------------------------------------------------------------

constexpr double SlotP99Single_us = 50;
constexpr double SlotP99Dense_us = 100;
constexpr double SlotMax_us = 200;
constexpr double JitterP99_us = 30;
constexpr double PulseMin_us = 5;
constexpr double PulseP99_us = 30;
constexpr double BetterFactor = 3;
// The move clock counts whole microseconds: a tuned figure at or below this
// is on time, and no implementation can be three times better than that.
constexpr double ClockResolution_us = 1.0;
constexpr double LatencyP99_us = 1000;

// ---- Configurations -----------------------------------------------------------

enum class Impl { Baseline, Product };
enum class Slack { Default, Minimum, Product };

struct Config {
    const char* key;
    const char* label;
    Impl impl;
    Slack slack;
    bool realtime;
    bool sleepPulse;  // the 5 us pulse slept instead of busy-waited
};

// The first two are the comparison the report is about; the others switch
// one lever each.
constexpr Config Configs[] = {
    {"baseline", "baseline: plain reading, default slack", Impl::Baseline, Slack::Default, false,
     false},
    {"tuned", "tuned: the product as built", Impl::Product, Slack::Product, false, false},
    {"tuned_default_slack", "tuned, timer slack back to default", Impl::Product, Slack::Default,
     false, false},
    {"baseline_min_slack", "baseline at minimum slack", Impl::Baseline, Slack::Minimum, false,
     false},
    {"tuned_realtime", "tuned + SCHED_FIFO + mlockall", Impl::Product, Slack::Product, true, false},
    {"tuned_sleep_pulse", "tuned, 5 us pulse slept (clock_nanosleep)", Impl::Product,
     Slack::Product, false, true},
};
constexpr int ConfigCount = sizeof Configs / sizeof Configs[0];
constexpr int BaselineConfig = 0;
constexpr int TunedConfig = 1;
constexpr int SleepPulseConfig = ConfigCount - 1;
constexpr int ConfigLabelWidth = 42;

enum MoveKind { Single, Densest, DiagonalMove, Short, MoveKindCount };
constexpr const char* MoveKeys[MoveKindCount] = {"single", "densest", "diagonal", "short"};
constexpr const char* MoveLabels[MoveKindCount] = {
    "one cable alone", "three cables, equal counts (densest)", "diagonal, all eight axes",
    "short moves of 1..10 steps"};

// ---- Output ---------------------------------------------------------------------

FILE* report = nullptr;  // the original standard output
int outputFd = -1;       // the controller's standard output (an in-memory file)
off_t outputRead = 0;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(report, format, args);
    va_end(args);
}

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

// ---- Statistics -----------------------------------------------------------------

struct Summary {
    std::size_t n = 0;
    double p50 = 0, p99 = 0, max = 0, min = 0;
};

Summary summarize(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    auto rank = [&](double q) {
        const auto i = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
        return v[i == 0 ? 0 : i - 1];
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = v.back();
    s.min = v.front();
    return s;
}

struct Accum {
    std::vector<double> slot_us, jitter_us, width_us;
    std::uint64_t steps = 0, settle = 0, moves = 0, allocs = 0, mismatches = 0, overflows = 0;
    double timed_ns = 0, nominal_ns = 0;
    // Per move: the time from the start of the timed phase to its first
    // hardware call (the step-free first slot, 500 us or more) divided by
    // the passes run in it.
    std::vector<double> pass_ns;
    // The noise the moves met: times another task took the CPU, and the
    // time this thread was runnable but waiting for a CPU.
    std::uint64_t preemptions = 0;
    double runDelay_ns = 0;
};

struct Figures {
    Summary slot, jitter, width;
    std::uint64_t steps = 0, settle = 0, moves = 0, allocs = 0, mismatches = 0, overflows = 0;
    double timedShare_pct = 0, lengthRatio = 0, pass_ns = 0;
    std::uint64_t preemptions = 0;
    double runDelay_ms = 0;
    bool present = false;
};

Figures figuresOf(const Accum& a) {
    Figures f;
    f.present = a.moves > 0;
    f.slot = summarize(a.slot_us);
    f.jitter = summarize(a.jitter_us);
    f.width = summarize(a.width_us);
    f.steps = a.steps;
    f.settle = a.settle;
    f.moves = a.moves;
    f.allocs = a.allocs;
    f.mismatches = a.mismatches;
    f.overflows = a.overflows;
    f.timedShare_pct = a.steps == 0 ? 100.0
                                    : 100.0 * static_cast<double>(a.steps - a.settle) /
                                          static_cast<double>(a.steps);
    f.lengthRatio = a.nominal_ns > 0 ? a.timed_ns / a.nominal_ns : 0;
    // The median: a window that a preemption fell into says nothing about
    // the loop.
    f.pass_ns = summarize(a.pass_ns).p50;
    f.preemptions = a.preemptions;
    f.runDelay_ms = a.runDelay_ns / 1e6;
    return f;
}

// ---- The rig ----------------------------------------------------------------------

void resetRig() {
    computeHomeLengths();
    AngleP1 = 0.0;
    AngleP2 = 0.0;
    Servo3 = HomeAngle_deg;
    Servo4 = HomeAngle_deg;
    Servo5 = HomeAngle_deg;
    currentX = 0;
    currentY = 0;
    currentZ = 0;
}

constexpr MoveArgs Home = {0, 0, 0, HomeAngle_deg, HomeAngle_deg, HomeAngle_deg};

// Puts the rig where move `index` of `kind` starts and returns its target.
MoveArgs prepare(MoveKind kind, int index, int size) {
    resetRig();
    switch (kind) {
        case Single:
            length1 -= SingleCableSteps[size];  // a move home takes cable 1 alone
            return Home;
        case Densest:
            return MoveArgs{
                0, 0, DensestRise_steps[size], HomeAngle_deg, HomeAngle_deg, HomeAngle_deg};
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

// Axis of a hardware call that starts a step, or -1.
int stepAxisOf(const bench::EdgeEvent& e) {
    const auto call = static_cast<sim::Call>(e.call);
    if (call == sim::Call::digitalWrite) {
        if (e.a == Winch1StepPin) return 0;
        if (e.a == Winch2StepPin) return 1;
        if (e.a == Winch3StepPin) return 2;
        if (e.a == P1CoilPins[0]) return 3;  // first of the four writes of a tilt step
        if (e.a == P2CoilPins[0]) return 4;
    } else if (call == sim::Call::gpioServo) {
        if (e.a == Servo3Gpio) return 5;
        if (e.a == Servo4Gpio) return 6;
        if (e.a == Servo5Gpio) return 7;
    }
    return -1;
}

bool isWinch(int axis) {
    return axis >= 0 && axis < 3;
}

struct SchedSample {
    std::uint64_t runDelay_ns = 0;  // second field of the thread's schedstat
    long involuntary = 0;           // involuntary context switches so far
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
    if (getrusage(RUSAGE_THREAD, &usage) == 0) s.involuntary = usage.ru_nivcsw;
    return s;
}

struct AuditCounts {
    std::uint64_t pulses = 0;  // winch step pulses before the end of the phase
    std::uint64_t tilts = 0;   // tilt steps likewise
};

// Runs one move and adds what it measured to acc (when given).
void runMove(Impl impl, const MoveArgs& m, bool audit, Accum* acc, AuditCounts* counts) {
    const MoveTargets plan = planMove(m.x, m.y, m.z, m.s3, m.s4, m.s5);
    std::int64_t deltas[AxisCount];
    stepDeltas(plan, deltas);
    const auto maxSteps = static_cast<std::uint64_t>(plan.maxSteps);
    const std::uint64_t duration_us = MoveStepPeriod_us * maxSteps;
    std::uint64_t interval_us[AxisCount];
    std::uint64_t count[AxisCount];
    for (int a = 0; a < AxisCount; ++a) {
        count[a] = static_cast<std::uint64_t>(deltas[a] < 0 ? -deltas[a] : deltas[a]);
        interval_us[a] = count[a] == 0 ? duration_us + IdleAxisExtra_us : duration_us / count[a];
    }

    takeSettleLines();
    const SchedSample before = schedNow();
    benchAllocCount = 0;
    bench::armMove(duration_us, impl == Impl::Baseline ? baseline::MoveClockPeriod_us : 0, audit);
    if (impl == Impl::Baseline) {
        baseline::MoveToCoordinates(m.x, m.y, m.z, m.s3, m.s4, m.s5);
    } else {
        MoveToCoordinates(m.x, m.y, m.z, m.s3, m.s4, m.s5);
    }
    const std::uint64_t returned_ns = bench::now_ns();
    const unsigned long allocs = benchAllocCount;
    bench::disarm();
    const SchedSample after = schedNow();
    const std::uint64_t settle = takeSettleLines();
    const bench::MoveProbe p = bench::probe;

    if (counts != nullptr) {
        const std::size_t end = p.ended ? p.eventsAtEnd : p.eventCount;
        for (std::size_t i = 0; i < end; ++i) {
            const bench::EdgeEvent& e = bench::events[i];
            const int axis = stepAxisOf(e);
            if (isWinch(axis) && e.b == PinHigh) ++counts->pulses;
            if (axis == 3 || axis == 4) ++counts->tilts;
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
    std::uint64_t highAt[3] = {0, 0, 0};
    bool high[3] = {false, false, false};
    for (std::size_t i = 0; i < p.eventCount; ++i) {
        const bench::EdgeEvent& e = bench::events[i];
        const int axis = stepAxisOf(e);
        if (axis < 0) continue;
        if (isWinch(axis)) {
            if (e.b == PinHigh) {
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
    for (int a = 0; a < AxisCount; ++a) {
        if (times[a].size() != count[a]) ++acc->mismatches;
        const double interval_ns = static_cast<double>(interval_us[a] * NanosPerMicro);
        for (std::size_t k = 0; k < times[a].size(); ++k) {
            const double ideal = start + static_cast<double>(k + 1) * interval_ns;
            acc->slot_us.push_back((static_cast<double>(times[a][k]) - ideal) / NsPerUs);
            if (k > 0) {
                const double gap = static_cast<double>(times[a][k] - times[a][k - 1]);
                acc->jitter_us.push_back(std::fabs(gap - interval_ns) / NsPerUs);
            }
        }
    }
    const std::uint64_t made = order.size();
    acc->steps += made;
    acc->settle += settle;
    acc->moves += 1;
    acc->allocs += allocs;
    acc->preemptions += static_cast<std::uint64_t>(after.involuntary - before.involuntary);
    acc->runDelay_ns += static_cast<double>(after.runDelay_ns - before.runDelay_ns);
    if (p.overflow) ++acc->overflows;
    const std::uint64_t end_ns = settle > 0 && settle <= made ? order[made - settle] : returned_ns;
    if (maxSteps > 0) {
        acc->timed_ns += static_cast<double>(end_ns - p.start_ns);
        acc->nominal_ns += static_cast<double>(duration_us * NanosPerMicro);
    }
    if (p.eventCount > 0 && p.passesAtFirstEvent > 0) {
        acc->pass_ns.push_back(static_cast<double>(p.firstEvent_ns - p.start_ns) /
                               static_cast<double>(p.passesAtFirstEvent));
    }
}

// ---- Levers applied per configuration ---------------------------------------------------

unsigned long currentSlack() {
    return static_cast<unsigned long>(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}

void applySlack(Slack slack) {
    switch (slack) {
        case Slack::Default:
            prctl(PR_SET_TIMERSLACK, DefaultSlack, 0, 0, 0);
            break;
        case Slack::Minimum:
            prctl(PR_SET_TIMERSLACK, MinimumSlack_ns, 0, 0, 0);
            break;
        case Slack::Product:
            hw::wiringPiSetup();  // the product's own set-up lowers the slack
            break;
    }
}

bool enterRealtime() {
    if (mlockall(MCL_CURRENT | MCL_FUTURE) != 0) return false;
    sched_param param{};
    param.sched_priority = RealtimePriority;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) {
        munlockall();
        return false;
    }
    return true;
}

void leaveRealtime() {
    sched_param param{};
    sched_setscheduler(0, SCHED_OTHER, &param);
    munlockall();
}

// ---- Sleep primitives -----------------------------------------------------------------

struct SleepRow {
    std::string key, label;
    Summary s;
};

template <typename Sleep>
Summary timeSleeps(int samples, Sleep sleep) {
    std::vector<double> v;
    v.reserve(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const std::uint64_t t0 = bench::now_ns();
        sleep();
        v.push_back(static_cast<double>(bench::now_ns() - t0) / NsPerUs);
    }
    return summarize(v);
}

std::vector<SleepRow> measureSleeps(int samples) {
    std::vector<SleepRow> rows;
    auto add = [&](const char* key, const char* label, Summary s) {
        rows.push_back(SleepRow{key, label, s});
    };
    auto libc5 = [] { ::usleep(WinchStepPulse_us); };
    auto libc0 = [] { ::usleep(0); };
    // What the product did for the pulse before it busy-waited it, and what
    // tuned_sleep_pulse does.
    auto abs5 = [] { bench::absoluteSleep_ns(std::uint64_t{WinchStepPulse_us} * NanosPerMicro); };
    auto hw5 = [] { hw::usleep(WinchStepPulse_us); };
    auto hw0 = [] { hw::usleep(0); };
    prctl(PR_SET_TIMERSLACK, DefaultSlack, 0, 0, 0);
    add("usleep5_default", "usleep(5), default slack", timeSleeps(samples, libc5));
    add("usleep0_default", "usleep(0), default slack", timeSleeps(samples, libc0));
    add("abs_nanosleep5_default", "clock_nanosleep abs 5 us, default slack",
        timeSleeps(samples, abs5));
    prctl(PR_SET_TIMERSLACK, MinimumSlack_ns, 0, 0, 0);
    add("usleep5_min", "usleep(5), minimum slack", timeSleeps(samples, libc5));
    add("usleep0_min", "usleep(0), minimum slack", timeSleeps(samples, libc0));
    add("abs_nanosleep5_min", "clock_nanosleep abs 5 us, minimum slack", timeSleeps(samples, abs5));
    if (enterRealtime()) {
        add("abs_nanosleep5_fifo", "clock_nanosleep abs 5 us, minimum slack, SCHED_FIFO",
            timeSleeps(samples, abs5));
        leaveRealtime();
    }
    add("hw5_spin", "hw::usleep(5): busy wait on the clock, no syscall", timeSleeps(samples, hw5));
    add("hw0", "hw::usleep(0) (returns at once)", timeSleeps(samples, hw0));
    hw::wiringPiSetup();
    return rows;
}

// ---- Noise floor ------------------------------------------------------------------------

// A bare busy loop reading the clock, as the timed loop does, with nothing
// else in it: every gap between two readings beyond a few hundred
// nanoseconds is time the machine took away (interrupts, other tasks, the
// hypervisor). What the moves suffer from the machine, this shows alone.
struct NoiseFloor {
    double seconds = 0;
    std::uint64_t over20us = 0, over100us = 0, over1ms = 0;
    double max_us = 0;
};

constexpr double NoiseSeconds[2] = {1.0, 0.1};  // once before the moves, once after
constexpr std::uint64_t Gap20_ns = 20000, Gap100_ns = 100000, Gap1ms_ns = 1000000;

NoiseFloor measureNoiseFloor(double seconds) {
    NoiseFloor n;
    const std::uint64_t start = bench::now_ns();
    const auto length = static_cast<std::uint64_t>(seconds * 1e9);
    std::uint64_t last = start, maxGap = 0;
    while (last - start < length) {
        const std::uint64_t now = bench::now_ns();
        const std::uint64_t gap = now - last;
        last = now;
        if (gap < Gap20_ns) continue;
        ++n.over20us;
        if (gap >= Gap100_ns) ++n.over100us;
        if (gap >= Gap1ms_ns) ++n.over1ms;
        if (gap > maxGap) maxGap = gap;
    }
    n.seconds = static_cast<double>(last - start) / 1e9;
    n.max_us = static_cast<double>(maxGap) / NsPerUs;
    return n;
}

// ---- Syscall audit ---------------------------------------------------------------------

struct AuditWindow {
    std::map<std::string, std::uint64_t> syscalls;  // by name, inside timed phases
    AuditCounts counts;
    std::uint64_t windows = 0;
};

void auditNote(const std::string& text) {
    if (::write(-1, text.data(), text.size()) < 0) return;
}

constexpr const char* StraceMissing = "strace not available";

// The audit child: each move kind once per main configuration and once for
// the slept pulse (which proves that lever really sleeps), bracketed by
// markers for strace.
int runAuditChild(int size) {
    for (int c : {BaselineConfig, TunedConfig, SleepPulseConfig}) {
        const Config& config = Configs[c];
        applySlack(config.slack);
        bench::sleepShortPauses = config.sleepPulse;
        for (int kind = 0; kind < MoveKindCount; ++kind) {
            const int moves = kind == Short ? std::min(AuditShortMoves, ShortMoveCount[size]) : 1;
            for (int i = 0; i < moves; ++i) {
                const MoveArgs m = prepare(static_cast<MoveKind>(kind), i, size);
                auditNote(std::string("bench-audit-move ") + config.key + " " + MoveKeys[kind]);
                AuditCounts counts;
                runMove(config.impl, m, true, nullptr, &counts);
                auditNote("bench-audit-counts " + std::to_string(counts.pulses) + " " +
                          std::to_string(counts.tilts));
            }
        }
        bench::sleepShortPauses = false;
    }
    return 0;
}

// Runs this program under strace in audit mode and reads the trace.
bool runAudit(const std::string& self, bool smoke, std::map<std::string, AuditWindow>& out,
              std::string& error) {
    char path[] = "/tmp/cablerig-bench-strace-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        error = "mkstemp failed";
        return false;
    }
    close(fd);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<const char*> argv = {"strace", "-qq", "-s",         "128",
                                         "-o",     path,  self.c_str(), "--audit-child"};
        if (smoke) argv.push_back("--smoke");
        argv.push_back(nullptr);
        execvp("strace", const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error =
            WIFEXITED(status) && WEXITSTATUS(status) == 127 ? StraceMissing : "audit run failed";
        unlink(path);
        return false;
    }
    std::ifstream in(path);
    std::string line, key;
    bool inside = false;
    while (std::getline(in, line)) {
        const std::size_t marker = line.find("write(-1, \"bench-");
        if (marker == 0) {
            if (line.find("bench-audit-move ") != std::string::npos) {
                const std::size_t a = line.find("move ") + 5;
                const std::size_t b = line.find('"', a);
                key = line.substr(a, b - a);
                std::replace(key.begin(), key.end(), ' ', '/');
                out[key];
            } else if (line.find("bench-timed-start") != std::string::npos) {
                inside = true;
                ++out[key].windows;
            } else if (line.find("bench-timed-end") != std::string::npos) {
                inside = false;
            } else if (line.find("bench-audit-counts ") != std::string::npos) {
                unsigned long long pulses = 0, tilts = 0;
                std::sscanf(line.c_str() + line.find("counts ") + 7, "%llu %llu", &pulses, &tilts);
                out[key].counts.pulses += pulses;
                out[key].counts.tilts += tilts;
                inside = false;
            }
            continue;
        }
        if (!inside) continue;
        const std::size_t paren = line.find('(');
        if (paren == std::string::npos || paren == 0 || line[0] == '-' || line[0] == '+') {
            continue;
        }
        ++out[key].syscalls[line.substr(0, paren)];
    }
    unlink(path);
    return true;
}

// ---- Report ---------------------------------------------------------------------------

struct Json {
    std::string s;
    std::vector<bool> first{true};
    void comma() {
        if (!first.back()) s += ",";
        first.back() = false;
    }
    void key(const std::string& k) {
        comma();
        s += "\"" + k + "\":";
    }
    void open(const std::string& k) {
        key(k);
        s += "{";
        first.push_back(true);
    }
    void openTop() { s += "{"; }
    void close() {
        s += "}";
        first.pop_back();
    }
    void num(const std::string& k, double v) {
        key(k);
        char b[64];
        if (std::isfinite(v)) {
            std::snprintf(b, sizeof b, "%.6g", v);
        } else {
            std::snprintf(b, sizeof b, "null");
        }
        s += b;
    }
    void str(const std::string& k, const std::string& v) {
        key(k);
        s += "\"";
        for (char c : v) {
            if (c == '"' || c == '\\') s += '\\';
            if (static_cast<unsigned char>(c) >= 0x20) s += c;
        }
        s += "\"";
    }
    void flag(const std::string& k, bool v) {
        key(k);
        s += v ? "true" : "false";
    }
};

void jsonSummary(Json& j, const std::string& k, const Summary& s) {
    j.open(k);
    j.num("n", static_cast<double>(s.n));
    j.num("p50_us", s.p50);
    j.num("p99_us", s.p99);
    j.num("max_us", s.max);
    j.num("min_us", s.min);
    j.close();
}

void jsonFigures(Json& j, const std::string& k, const Figures& f) {
    j.open(k);
    j.num("moves", static_cast<double>(f.moves));
    j.num("steps", static_cast<double>(f.steps));
    j.num("settle_steps", static_cast<double>(f.settle));
    j.num("timed_share_percent", f.timedShare_pct);
    jsonSummary(j, "slot_error", f.slot);
    jsonSummary(j, "interval_jitter", f.jitter);
    jsonSummary(j, "winch_pulse_high", f.width);
    j.num("timed_length_ratio", f.lengthRatio);
    j.num("pass_ns", f.pass_ns);
    j.num("timed_path_allocations", static_cast<double>(f.allocs));
    j.num("step_count_mismatches", static_cast<double>(f.mismatches));
    j.num("event_overflows", static_cast<double>(f.overflows));
    j.num("preemptions", static_cast<double>(f.preemptions));
    j.num("run_queue_wait_ms", f.runDelay_ms);
    j.close();
}

std::string fmt(double v, int decimals = 1) {
    char b[64];
    if (!std::isfinite(v)) return "-";
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

std::string ratio(double baseline, double tuned) {
    if (tuned <= 0) return baseline > 0 ? "inf" : "-";
    return fmt(baseline / tuned, 1) + "x";
}

struct Row {
    std::string figure, base, tuned, ratio, target, met;
};

void printRows(const std::vector<Row>& rows) {
    say("  %-30s %11s %11s %8s %14s %5s\n", "figure", "baseline", "tuned", "ratio", "target",
        "met");
    for (const Row& r : rows) {
        say("  %-30s %11s %11s %8s %14s %5s\n", r.figure.c_str(), r.base.c_str(), r.tuned.c_str(),
            r.ratio.c_str(), r.target.c_str(), r.met.c_str());
    }
}

std::string yes(bool ok) {
    return ok ? "yes" : "NO";
}

// Rows for one move. A target is judged on the tuned figure; "x3" targets
// on the ratio to the baseline.
std::vector<Row> moveRows(MoveKind kind, const Figures& b, const Figures& t, bool& allMet) {
    std::vector<Row> rows;
    auto check = [&](bool ok) {
        if (!ok) allMet = false;
        return yes(ok);
    };
    const double slotTarget = kind == Single ? SlotP99Single_us : SlotP99Dense_us;
    auto better = [](double baseline, double tuned) {
        return tuned <= ClockResolution_us || baseline >= BetterFactor * tuned;
    };
    rows.push_back(
        {"steps (all moves)", std::to_string(b.steps), std::to_string(t.steps), "", "", ""});
    rows.push_back({"settle steps", std::to_string(b.settle), std::to_string(t.settle),
                    ratio(static_cast<double>(b.settle), static_cast<double>(t.settle)), "0",
                    check(t.settle == 0)});
    rows.push_back({"timed-phase share %", fmt(b.timedShare_pct), fmt(t.timedShare_pct), "", "100",
                    check(t.settle == 0)});
    rows.push_back({"slot error p50 us", fmt(b.slot.p50), fmt(t.slot.p50),
                    ratio(b.slot.p50, t.slot.p50), "", ""});
    rows.push_back({"slot error p99 us", fmt(b.slot.p99), fmt(t.slot.p99),
                    ratio(b.slot.p99, t.slot.p99), "<=" + fmt(slotTarget, 0) + ", x3",
                    check(t.slot.p99 <= slotTarget && better(b.slot.p99, t.slot.p99))});
    rows.push_back({"slot error max us", fmt(b.slot.max), fmt(t.slot.max),
                    ratio(b.slot.max, t.slot.max), "<=" + fmt(SlotMax_us, 0) + ", x3",
                    check(t.slot.max <= SlotMax_us && better(b.slot.max, t.slot.max))});
    rows.push_back({"interval jitter p50 us", fmt(b.jitter.p50), fmt(t.jitter.p50),
                    ratio(b.jitter.p50, t.jitter.p50), "", ""});
    rows.push_back({"interval jitter p99 us", fmt(b.jitter.p99), fmt(t.jitter.p99),
                    ratio(b.jitter.p99, t.jitter.p99), "<=" + fmt(JitterP99_us, 0) + ", x3",
                    check(t.jitter.p99 <= JitterP99_us && better(b.jitter.p99, t.jitter.p99))});
    rows.push_back({"interval jitter max us", fmt(b.jitter.max), fmt(t.jitter.max),
                    ratio(b.jitter.max, t.jitter.max), "", ""});
    if (t.width.n > 0) {
        rows.push_back({"winch pulse HIGH p50 us", fmt(b.width.p50), fmt(t.width.p50),
                        ratio(b.width.p50, t.width.p50), "", ""});
        rows.push_back({"winch pulse HIGH p99 us", fmt(b.width.p99), fmt(t.width.p99),
                        ratio(b.width.p99, t.width.p99), "<=" + fmt(PulseP99_us, 0),
                        check(t.width.p99 <= PulseP99_us)});
        rows.push_back({"winch pulse HIGH max us", fmt(b.width.max), fmt(t.width.max),
                        ratio(b.width.max, t.width.max), "", ""});
        rows.push_back({"winch pulse HIGH min us", fmt(b.width.min), fmt(t.width.min), "",
                        ">=" + fmt(PulseMin_us, 0), check(t.width.min >= PulseMin_us)});
    }
    rows.push_back({"timed length / (500 x maxSteps)", fmt(b.lengthRatio, 3), fmt(t.lengthRatio, 3),
                    "", "", ""});
    rows.push_back({"timed-loop pass ns", fmt(b.pass_ns), fmt(t.pass_ns),
                    ratio(b.pass_ns, t.pass_ns), "", ""});
    rows.push_back({"allocations on timed path", std::to_string(b.allocs), std::to_string(t.allocs),
                    "", "0", check(t.allocs == 0)});
    rows.push_back({"noise: preemptions in moves", std::to_string(b.preemptions),
                    std::to_string(t.preemptions), "", "", ""});
    rows.push_back(
        {"noise: run-queue wait ms", fmt(b.runDelay_ms, 2), fmt(t.runDelay_ms, 2), "", "", ""});
    return rows;
}

std::string machineLine() {
    utsname u{};
    uname(&u);
    std::string cpu = "?";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        if (line.rfind("model name", 0) == 0 || line.rfind("Model", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    return cpu + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs, " + u.sysname +
           " " + u.release;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Proves that the counting allocator is in place: one allocation made while
// armed must be counted.
bool allocCounterWorks() {
    benchAllocCount = 0;
    benchAllocArmed = 1;
    void* volatile block = std::malloc(1);
    benchAllocArmed = 0;
    std::free(block);
    const bool counted = benchAllocCount == 1;
    benchAllocCount = 0;
    return counted;
}

// Steal and total jiffies of all CPUs (the "cpu" line of /proc/stat).
void cpuJiffies(double& steal, double& total) {
    std::ifstream in("/proc/stat");
    std::string name;
    in >> name;
    steal = 0;
    total = 0;
    for (int field = 0; field < 10; ++field) {
        double v = 0;
        if (!(in >> v)) break;
        if (field < 8) total += v;  // guest time is already in user time
        if (field == 7) steal = v;
    }
}

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false, audit = true, latency = true, auditChild = false;
    int reps = 0;
    std::string jsonPath;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "--no-audit") {
            audit = false;
        } else if (a == "--no-latency") {
            latency = false;
        } else if (a == "--audit-child") {
            auditChild = true;
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (a == "--json" && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: step_timing_bench [--smoke] [--reps N] [--json FILE] "
                         "[--no-audit] [--no-latency]\n");
            return 2;
        }
    }
    const int size = smoke ? 1 : 0;
    if (reps <= 0) reps = smoke ? 1 : FullReps;

    // The controller prints while it moves; that goes to memory, the report
    // to the real standard output.
    std::setvbuf(stdout, nullptr, _IOFBF, OutputBuffer);
    report = fdopen(fcntl(1, F_DUPFD_CLOEXEC, 3), "w");
    outputFd = memfd_create("cablerig-output", MFD_CLOEXEC);
    if (report == nullptr || outputFd < 0 || dup2(outputFd, 1) < 0) {
        std::fprintf(stderr, "step_timing_bench: cannot set up its output\n");
        return 1;
    }

    sim::useVirtualClock(false);
    hw::wiringPiSetup();
    hw::gpioInitialise();
    initGeometry();
    computeHomeLengths();
    bench::installRecorder();

    if (auditChild) return runAuditChild(size);
    const bool allocCounting = allocCounterWorks();

    const std::string startLoad = loadAverage();
    // Warm-up: code and data paged in, caches and branch predictors primed.
    for (Impl impl : {Impl::Baseline, Impl::Product}) {
        for (int kind = 0; kind < MoveKindCount; ++kind) {
            runMove(impl, prepare(static_cast<MoveKind>(kind), 0, 1), false, nullptr, nullptr);
        }
    }

    Accum acc[ConfigCount][MoveKindCount];
    bool available[ConfigCount];
    unsigned long slackSeen[ConfigCount];
    for (int c = 0; c < ConfigCount; ++c) {
        available[c] = true;
        slackSeen[c] = 0;
    }
    const NoiseFloor noiseBefore = measureNoiseFloor(NoiseSeconds[size]);
    const std::uint64_t t0 = bench::now_ns();
    double steal0 = 0, total0 = 0;
    cpuJiffies(steal0, total0);
    for (int rep = 0; rep < reps; ++rep) {
        for (int c = 0; c < ConfigCount; ++c) {
            const Config& config = Configs[c];
            if (!available[c]) continue;
            applySlack(config.slack);
            if (config.realtime && !enterRealtime()) {
                available[c] = false;
                continue;
            }
            slackSeen[c] = currentSlack();
            bench::sleepShortPauses = config.sleepPulse;
            for (int kind = 0; kind < MoveKindCount; ++kind) {
                const int moves = kind == Short ? ShortMoveCount[size] : 1;
                for (int i = 0; i < moves; ++i) {
                    const MoveArgs m = prepare(static_cast<MoveKind>(kind), i, size);
                    runMove(config.impl, m, false, &acc[c][kind], nullptr);
                }
            }
            if (config.realtime) leaveRealtime();
            bench::sleepShortPauses = false;
        }
    }
    hw::wiringPiSetup();
    const double movesSeconds = static_cast<double>(bench::now_ns() - t0) / 1e9;
    double steal1 = 0, total1 = 0;
    cpuJiffies(steal1, total1);
    const double steal_pct = total1 > total0 ? 100.0 * (steal1 - steal0) / (total1 - total0) : 0;

    const NoiseFloor noiseAfter = measureNoiseFloor(NoiseSeconds[size]);
    const std::vector<SleepRow> sleeps = measureSleeps(SleepSamples[size]);

    std::vector<bench::LatencyResult> lat;
    if (latency) {
        bench::LatencyOptions options;
        options.realClock = !smoke;
        options.commands = LatencyCommands[size];
        options.backToBackCommands = BackToBackCommands[size];
        options.idleSeconds = IdleSeconds[size];
        lat =
            bench::measureCommandLatency({CABLERIG_SIM_BASELINE_PATH, CABLERIG_SIM_PATH}, options);
    }

    std::map<std::string, AuditWindow> auditResult;
    std::string auditError;
    bool audited = false;
    if (audit) audited = runAudit(selfPath(), smoke, auditResult, auditError);
    const std::string endLoad = loadAverage();

    // ---- Report ----
    Figures fig[ConfigCount][MoveKindCount];
    for (int c = 0; c < ConfigCount; ++c) {
        for (int k = 0; k < MoveKindCount; ++k) fig[c][k] = figuresOf(acc[c][k]);
    }
    bool allMet = true;
    say("step timing benchmark%s: simulator backend, real clock, %d repetition%s\n",
        smoke ? " (smoke run: short moves, figures not meaningful)" : "", reps,
        reps == 1 ? "" : "s");
    say("machine: %s; load average %s at start, %s at end\n", machineLine().c_str(),
        startLoad.c_str(), endLoad.c_str());
    say("steal time while moving: %.1f%% of all CPU time (the host ran other guests)\n", steal_pct);
    say("moves took %.1f s; timer slack seen: baseline %lu ns, tuned %lu ns; allocation "
        "counter %s\n\n",
        movesSeconds, slackSeen[BaselineConfig], slackSeen[TunedConfig],
        allocCounting ? "verified" : "NOT WORKING (allocation figures mean nothing)");
    if (!allocCounting) allMet = false;
    say("ratio: baseline / tuned. Targets are judged on the tuned figure; \"x3\": also at least "
        "3 times better than the baseline, or on time at the move clock's 1 us resolution.\n\n");
    for (int k = 0; k < MoveKindCount; ++k) {
        say("move: %s (%s)\n", MoveLabels[k], MoveKeys[k]);
        printRows(moveRows(static_cast<MoveKind>(k), fig[BaselineConfig][k], fig[TunedConfig][k],
                           allMet));
        if (fig[BaselineConfig][k].mismatches + fig[TunedConfig][k].mismatches > 0) {
            say("  WARNING: step counts differ from the plan in some moves\n");
        }
        say("\n");
    }

    if (latency && lat.size() == 2) {
        say("command latency (rename of the command file -> echo line), %s clock\n",
            smoke ? "virtual" : "real");
        const Summary b = summarize(lat[0].latency_us);
        const Summary t = summarize(lat[1].latency_us);
        std::vector<Row> rows;
        if (!lat[0].ok || !lat[1].ok) {
            say("  not measured: baseline %s, tuned %s\n", lat[0].ok ? "ok" : lat[0].error.c_str(),
                lat[1].ok ? "ok" : lat[1].error.c_str());
        }
        rows.push_back({"commands", std::to_string(b.n), std::to_string(t.n), "", "", ""});
        rows.push_back({"latency p50 us", fmt(b.p50), fmt(t.p50), ratio(b.p50, t.p50), "", ""});
        const bool latOk = t.n > 0 && t.p99 <= LatencyP99_us;
        if (!latOk) allMet = false;
        rows.push_back({"latency p99 us", fmt(b.p99), fmt(t.p99), ratio(b.p99, t.p99),
                        "<=" + fmt(LatencyP99_us, 0), yes(latOk)});
        rows.push_back({"latency max us", fmt(b.max), fmt(t.max), ratio(b.max, t.max), "", ""});
        const Summary bb = summarize(lat[0].backToBack_us);
        const Summary tb = summarize(lat[1].backToBack_us);
        rows.push_back(
            {"back-to-back p50 us", fmt(bb.p50), fmt(tb.p50), ratio(bb.p50, tb.p50), "", ""});
        rows.push_back(
            {"back-to-back p99 us", fmt(bb.p99), fmt(tb.p99), ratio(bb.p99, tb.p99), "", ""});
        rows.push_back({"idle CPU, % of one core", fmt(lat[0].idleCpu_percent),
                        fmt(lat[1].idleCpu_percent), "", "", ""});
        printRows(rows);
        say("\n");
    }

    say("levers: each configuration on every move (settle steps / slot p99 / slot max / "
        "jitter p99 / pulse p99, us)\n");
    say("  %-*s", ConfigLabelWidth, "configuration");
    for (int k = 0; k < MoveKindCount; ++k) say(" %-28s", MoveKeys[k]);
    say(" %8s\n", "pass ns");
    for (int c = 0; c < ConfigCount; ++c) {
        say("  %-*s", ConfigLabelWidth, Configs[c].label);
        if (!available[c]) {
            say(" not permitted here\n");
            continue;
        }
        for (int k = 0; k < MoveKindCount; ++k) {
            const Figures& f = fig[c][k];
            const std::string cell = std::to_string(f.settle) + " / " + fmt(f.slot.p99, 0) + " / " +
                                     fmt(f.slot.max, 0) + " / " + fmt(f.jitter.p99, 0) + " / " +
                                     (f.width.n > 0 ? fmt(f.width.p99, 0) : std::string("-"));
            say(" %-28s", cell.c_str());
        }
        std::vector<double> passes;
        for (int k = 0; k < MoveKindCount; ++k) {
            passes.insert(passes.end(), acc[c][k].pass_ns.begin(), acc[c][k].pass_ns.end());
        }
        say(" %8s\n", fmt(summarize(passes).p50).c_str());
    }
    say("\n");

    say("sleep primitives (%d samples each)\n", SleepSamples[size]);
    say("  %-52s %8s %8s %8s\n", "call", "p50 us", "p99 us", "max us");
    for (const SleepRow& r : sleeps) {
        say("  %-52s %8s %8s %8s\n", r.label.c_str(), fmt(r.s.p50).c_str(), fmt(r.s.p99).c_str(),
            fmt(r.s.max).c_str());
    }
    say("\n");

    for (const NoiseFloor* n : {&noiseBefore, &noiseAfter}) {
        say("noise floor %s the moves: a bare clock-reading loop for %.1f s saw %llu gaps >= 20 "
            "us, %llu >= 100 us, %llu >= 1 ms, the longest %.0f us\n",
            n == &noiseBefore ? "before" : "after", n->seconds,
            static_cast<unsigned long long>(n->over20us),
            static_cast<unsigned long long>(n->over100us),
            static_cast<unsigned long long>(n->over1ms), n->max_us);
    }
    say("\n");

    // The product busy-waits its pulse, so its timed phases must make no
    // system call at all; the slept-pulse lever must make exactly one sleep
    // per winch pulse, or its figures are not what its label says.
    std::string leverNotApplied;
    say("timed-path audit: system calls inside the timed phases (strace, one run per move); "
        "tuned must make none, the slept pulse one sleep per winch pulse\n");
    if (!audit) {
        say("  skipped (--no-audit)\n");
    } else if (!audited) {
        say("  not done: %s\n", auditError.c_str());
    } else {
        for (const auto& [key, w] : auditResult) {
            std::uint64_t sleepsSeen = 0, other = 0;
            std::string others;
            for (const auto& [name, n] : w.syscalls) {
                if (name == "clock_nanosleep" || name == "nanosleep") {
                    sleepsSeen += n;
                } else {
                    other += n;
                    others += " " + name + "=" + std::to_string(n);
                }
            }
            const std::string config = key.substr(0, key.find('/'));
            std::string verdict;
            if (config == Configs[TunedConfig].key) {
                const bool none = sleepsSeen + other == 0;
                if (!none) allMet = false;
                verdict = none ? "ok, none (pulses busy-waited)" : "NO: expected none";
            } else if (config == Configs[SleepPulseConfig].key) {
                const bool applied = other == 0 && sleepsSeen == w.counts.pulses;
                if (!applied) leverNotApplied += " " + key;
                verdict = applied ? "ok, one per pulse"
                                  : "LEVER NOT APPLIED: expected one sleep per pulse";
            }
            say("  %-26s system calls %6llu: sleeps %6llu, other %llu%s (winch pulses %6llu, tilt "
                "steps %4llu)%s%s\n",
                key.c_str(), static_cast<unsigned long long>(sleepsSeen + other),
                static_cast<unsigned long long>(sleepsSeen), static_cast<unsigned long long>(other),
                others.c_str(), static_cast<unsigned long long>(w.counts.pulses),
                static_cast<unsigned long long>(w.counts.tilts), verdict.empty() ? "" : ": ",
                verdict.c_str());
        }
    }
    say("\nall targets met: %s\n", allMet ? "yes" : "no");

    // A part that did not run is a fault of the benchmark (or of the
    // controller), whatever the machine: that fails even a smoke run.
    std::string broken;
    if (!allocCounting) broken += " allocation counter;";
    for (int c = 0; c < ConfigCount; ++c) {
        for (int k = 0; k < MoveKindCount; ++k) {
            if (fig[c][k].mismatches > 0 || fig[c][k].overflows > 0) {
                broken +=
                    std::string(" step records of ") + Configs[c].key + "/" + MoveKeys[k] + ";";
            }
        }
    }
    if (latency && (lat.size() != 2 || !lat[0].ok || !lat[1].ok)) broken += " command latency;";
    if (audit && !audited && auditError != StraceMissing) broken += " audit (" + auditError + ");";
    if (audited) {
        for (const auto& [key, w] : auditResult) {
            if (w.windows == 0) broken += " audit window " + key + ";";
        }
        if (!leverNotApplied.empty()) broken += " slept-pulse lever:" + leverNotApplied + ";";
    }
    if (!broken.empty()) say("BROKEN, did not run properly:%s\n", broken.c_str());
    std::fflush(report);

    if (!jsonPath.empty()) {
        Json j;
        j.openTop();
        j.str("benchmark", "step_timing");
        j.flag("smoke", smoke);
        j.num("repetitions", reps);
        j.str("machine", machineLine());
        j.str("load_start", startLoad);
        j.str("load_end", endLoad);
        j.flag("allocation_counter_verified", allocCounting);
        j.num("steal_percent_while_moving", steal_pct);
        j.open("configurations");
        for (int c = 0; c < ConfigCount; ++c) {
            j.open(Configs[c].key);
            j.str("label", Configs[c].label);
            j.flag("available", available[c]);
            j.num("timer_slack_ns", static_cast<double>(slackSeen[c]));
            for (int k = 0; k < MoveKindCount; ++k) jsonFigures(j, MoveKeys[k], fig[c][k]);
            j.close();
        }
        j.close();
        if (latency && lat.size() == 2) {
            j.open("command_latency");
            const char* names[2] = {"baseline", "tuned"};
            for (int i = 0; i < 2; ++i) {
                j.open(names[i]);
                j.flag("ok", lat[static_cast<std::size_t>(i)].ok);
                j.str("error", lat[static_cast<std::size_t>(i)].error);
                jsonSummary(j, "latency", summarize(lat[static_cast<std::size_t>(i)].latency_us));
                jsonSummary(j, "back_to_back",
                            summarize(lat[static_cast<std::size_t>(i)].backToBack_us));
                j.num("idle_cpu_percent", lat[static_cast<std::size_t>(i)].idleCpu_percent);
                j.close();
            }
            j.close();
        }
        j.open("sleeps");
        for (const SleepRow& r : sleeps) jsonSummary(j, r.key, r.s);
        j.close();
        for (const NoiseFloor* n : {&noiseBefore, &noiseAfter}) {
            j.open(n == &noiseBefore ? "noise_floor_before" : "noise_floor_after");
            j.num("seconds", n->seconds);
            j.num("gaps_over_20us", static_cast<double>(n->over20us));
            j.num("gaps_over_100us", static_cast<double>(n->over100us));
            j.num("gaps_over_1ms", static_cast<double>(n->over1ms));
            j.num("max_gap_us", n->max_us);
            j.close();
        }
        j.open("audit");
        j.flag("done", audited);
        j.str("error", auditError);
        for (const auto& [key, w] : auditResult) {
            j.open(key);
            j.num("windows", static_cast<double>(w.windows));
            j.num("winch_pulses", static_cast<double>(w.counts.pulses));
            j.num("tilt_steps", static_cast<double>(w.counts.tilts));
            j.open("syscalls");
            for (const auto& [name, n] : w.syscalls) j.num(name, static_cast<double>(n));
            j.close();
            j.close();
        }
        j.close();
        j.flag("all_targets_met", allMet);
        j.str("broken", broken);
        j.close();
        std::ofstream out(jsonPath);
        out << j.s << "\n";
        if (!out) {
            std::fprintf(stderr, "step_timing_bench: cannot write %s\n", jsonPath.c_str());
            return 1;
        }
    }
    return broken.empty() ? 0 : ExitBroken;
}
