// Step-timing benchmark of the coordinated move (docs/step-timing.md).
//
// Runs coordinated moves in this process on the simulator backend with the
// real clock, records every step edge through the simulator observer, and
// compares the product's move with a plain first implementation
// (baseline_move.cpp) and with its own fallback without real-time priority,
// each on the idle machine and with a busy process on every CPU. Beside them
// it measures the machine's own limit (wake-up latency of a sleeping thread),
// the command latency and idle CPU of the controller binaries, and audits
// the timed path for allocations and system calls.
//
//   step_timing_bench [--smoke] [--reps N] [--json FILE] [--no-audit] [--no-latency]
//                     [--no-sweep] [--sweep-only]
//
// --smoke runs every part briefly (seconds) and asserts nothing about
// timing; the full run takes about six minutes. Exit status 0 whatever the
// figures, 3 when a part did not run (a controller that did not start or
// answer, an audit without its windows, step records that do not match the
// plan, an allocation counter that does not count, a load that did not
// start). Nothing is written on the timed path: the controller's own output
// goes to an in-memory file, the report to the original standard output once
// the measurements are done.
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "audit.h"
#include "command_latency.h"
#include "common/config.h"
#include "figures.h"
#include "hardware/hardware.h"
#include "hardware/sim.h"
#include "load.h"
#include "motion/position.h"
#include "moves.h"
#include "probe.h"
#include "profiles.h"
#include "rate_sweep.h"
#include "report.h"
#include "results.h"
#include "targets.h"
#include "wakeup_latency.h"

namespace {

using namespace bench;

constexpr unsigned long DefaultSlack = 0;  // PR_SET_TIMERSLACK 0 restores the default
constexpr int ExitBroken = 3;              // a part of the benchmark did not run
// Full run first, smoke run second.
constexpr int Reps[2] = {10, 1};
constexpr int WakeUpSamples[2] = {10000, 200};  // 5 s, 0.1 s at 500 us
constexpr int LatencyCommands[2] = {200, 20};
constexpr int BackToBackCommands[2] = {50, 10};
constexpr double IdleSeconds[2] = {5.0, 0.2};
constexpr int SweepReps[2] = {3, 1};

struct Options {
    bool smoke = false, audit = true, latency = true, auditChild = false, sweep = true;
    bool sweepOnly = false;
    int reps = 0;
    std::string json;
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            o.smoke = true;
        } else if (a == "--no-audit") {
            o.audit = false;
        } else if (a == "--no-latency") {
            o.latency = false;
        } else if (a == "--no-sweep") {
            o.sweep = false;
        } else if (a == "--sweep-only") {
            o.sweepOnly = true;
        } else if (a == "--audit-child") {
            o.auditChild = true;
        } else if (a == "--reps" && i + 1 < argc) {
            o.reps = std::atoi(argv[++i]);
        } else if (a == "--json" && i + 1 < argc) {
            o.json = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: step_timing_bench [--smoke] [--reps N] [--json FILE] "
                         "[--no-audit] [--no-latency] [--no-sweep] [--sweep-only]\n");
            return false;
        }
    }
    if (o.reps <= 0) o.reps = Reps[o.smoke ? 1 : 0];
    return true;
}

// The product runs at the slack its own set-up leaves (1 ns); the baseline at
// the kernel's default, as a program that never touches it.
void applyConfig(const Config& c) {
    if (c.impl == Impl::Baseline) {
        prctl(PR_SET_TIMERSLACK, DefaultSlack, 0, 0, 0);
    } else {
        hw::setUpPins(nullptr, 0);
    }
    realTimeAllowed = c.realTime;
}

void runConfig(const Config& c, int size, Accum (&acc)[MoveKindCount]) {
    applyConfig(c);
    for (int kind = 0; kind < MoveKindCount; ++kind) {
        for (int i = 0; i < movesOf(static_cast<MoveKind>(kind), size); ++i) {
            runMove(c.impl, prepare(static_cast<MoveKind>(kind), i, size), false, &acc[kind],
                    nullptr);
        }
    }
    realTimeAllowed = true;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Steal time: CPU time the host gave to others while this guest's CPUs
// wanted it, summed over the segments between begin and end (the "cpu" line
// of /proc/stat).
class Steal {
  public:
    void begin() { read(steal0_, total0_); }
    void end() {
        double steal = 0, total = 0;
        read(steal, total);
        steal_ += steal - steal0_;
        total_ += total - total0_;
    }
    double percent() const { return total_ > 0 ? 100.0 * steal_ / total_ : 0; }

  private:
    static void read(double& steal, double& total) {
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
    double steal0_ = 0, total0_ = 0, steal_ = 0, total_ = 0;
};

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

std::string selfPath() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return "";
    buffer[n] = '\0';
    return buffer;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    const int size = o.smoke ? 1 : 0;

    FILE* report = captureControllerOutput();
    if (report == nullptr) {
        std::fprintf(stderr, "step_timing_bench: cannot set up its output\n");
        return 1;
    }
    setReport(report);

    Results r;
    r.smoke = o.smoke;
    r.reps = o.reps;
    sim::useVirtualClock(false);
    hw::setUpPins(nullptr, 0);
    hw::setUpServos(nullptr, 0);
    r.realTimeRefusal = hw::setUpRealTime();
    initGeometry();
    computeHomeLengths();
    installRecorder();

    if (o.auditChild) return runAuditChild(size);
    r.allocCounting = allocCounterWorks();
    if (o.sweepOnly) {
        runRateSweep(r.sweep, size, SweepReps[size]);
        printRateSweep(r.sweep);
        std::fflush(report);
        return 0;
    }

    r.startLoad = loadAverage();
    // Warm-up: code and data paged in, caches and branch predictors primed.
    for (int c : {Baseline, Product}) {
        applyConfig(Configs[c]);
        for (int kind = 0; kind < MoveKindCount; ++kind) {
            runMove(Configs[c].impl, prepare(static_cast<MoveKind>(kind), 0, 1), false, nullptr,
                    nullptr);
        }
    }

    // Idle and loaded alternate in every repetition, so both meet the same
    // drift of the machine; the machine's limit is taken once each.
    r.wakeUpSamples = WakeUpSamples[size];
    measureLimit(r.limit, 0, r.wakeUpSamples);
    Accum acc[ConfigCount][MoveKindCount];
    BusyLoad load;
    const std::uint64_t t0 = now_ns();
    Steal idle, loaded;
    for (int rep = 0; rep < o.reps; ++rep) {
        idle.begin();
        for (int c : {Baseline, Fallback, Product}) runConfig(Configs[c], size, acc[c]);
        applyConfig(Configs[Product]);
        runProfiles(r.profiles[0], size);
        idle.end();
        if (!load.start()) {
            r.loadStarted = false;
            break;
        }
        loaded.begin();
        if (rep == 0) measureLimit(r.limit, 1, r.wakeUpSamples);
        for (int c : {BaselineLoaded, FallbackLoaded, ProductLoaded}) {
            runConfig(Configs[c], size, acc[c]);
        }
        applyConfig(Configs[ProductLoaded]);
        runProfiles(r.profiles[1], size);
        loaded.end();
        load.stop();
    }
    hw::setUpPins(nullptr, 0);
    r.movesSeconds = static_cast<double>(now_ns() - t0) / 1e9;
    if (o.sweep) runRateSweep(r.sweep, size, SweepReps[size]);
    r.stealIdle_pct = idle.percent();
    r.stealLoaded_pct = loaded.percent();
    for (int k = 0; k < MoveKindCount; ++k) {
        for (int c = 0; c < ConfigCount; ++c) r.fig[k][c] = figuresOf(acc[c][k]);
    }

    r.latencyRun = o.latency;
    if (o.latency) {
        LatencyOptions options;
        options.realClock = !o.smoke;
        options.commands = LatencyCommands[size];
        options.backToBackCommands = BackToBackCommands[size];
        options.idleSeconds = IdleSeconds[size];
        r.lat = measureCommandLatency(
            {CABLERIG_SIM_BASELINE_PATH, CABLERIG_SIM_BUSY_POLL_PATH, CABLERIG_SIM_PATH}, options);
    }

    r.auditRun = o.audit;
    if (o.audit) r.audited = runAudit(selfPath(), o.smoke, r.audit, r.auditError);
    r.endLoad = loadAverage();

    bool allMet = true;
    const std::string broken = printResults(r, allMet);
    std::fflush(report);
    if (!o.json.empty() && !writeJson(r, allMet, broken, o.json)) {
        std::fprintf(stderr, "step_timing_bench: cannot write %s\n", o.json.c_str());
        return 1;
    }
    return broken.empty() ? 0 : ExitBroken;
}
