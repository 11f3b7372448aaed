#include "results.h"

#include <sys/utsname.h>

#include <cstring>
#include <fstream>

#include "common/config.h"
#include "load.h"
#include "report.h"

namespace bench {

namespace {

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
    return cpu + ", " + std::to_string(cpuCount()) + " CPUs, " + u.sysname + " " + u.release;
}

void printLimit(const MachineLimit& m, const Figures& productLoadedDensest, int samples) {
    say("machine limit: wake-up latency of a thread sleeping to absolute 500 us deadlines "
        "(as cyclictest -i 500), %d wake-ups each\n",
        samples);
    std::vector<Row> rows{{"scheduler", "p50 us", "p99 us", "max us"}};
    const char* names[2] = {"idle", "loaded"};
    for (int l = 0; l < 2; ++l) {
        const std::string prio = std::to_string(RealTimePriority);
        for (const auto& [label, r] : {std::pair<std::string, const WakeUpResult&>{
                                           "SCHED_FIFO " + prio + ", " + names[l], m.fifo[l]},
                                       {std::string("SCHED_OTHER, ") + names[l], m.normal[l]}}) {
            if (!r.ok) {
                rows.push_back({label, "not permitted", "", ""});
            } else {
                rows.push_back(
                    {label, fmt(r.latency_us.p50), fmt(r.latency_us.p99), fmt(r.latency_us.max)});
            }
        }
    }
    printTable(rows);
    if (m.fifo[1].ok) {
        const Summary& s = productLoadedDensest.slot;
        say("  densest move loaded, slot error / SCHED_FIFO wake-up latency: p99 %s, max %s "
            "(below 1: the spin after the wake-up absorbs the latency)\n",
            ratio(s.p99, m.fifo[1].latency_us.p99).c_str(),
            ratio(s.max, m.fifo[1].latency_us.max).c_str());
    }
    say("\n");
}

void printProfiles(const Results& r) {
    say("ramps and straight lines (the product; idle / loaded, %d moves each)\n", r.reps);
    std::vector<std::vector<std::string>> rows = {
        {"profile", "step vs plan p99 us", "max us", "interval vs plan p99 us", "max us",
         "length / profile", "path deviation max mm", "late passes", "timed CPU %"}};
    for (int p = 0; p < ProfileCount; ++p) {
        for (int l = 0; l < 2; ++l) {
            const ProfileAccum& a = r.profiles[l][p];
            if (a.moves == 0) continue;
            const bool ramp = p == RampDensest || p == RampDiagonal;
            const Summary slot = summarize(a.slotError_us);
            const Summary interval = summarize(a.intervalError_us);
            rows.push_back({std::string(ProfileLabels[p]) + (l == 0 ? ", idle" : ", loaded"),
                            ramp ? fmt(slot.p99) : "", ramp ? fmt(slot.max) : "",
                            ramp ? fmt(interval.p99) : "", ramp ? fmt(interval.max) : "",
                            ramp ? fmt(a.durationRatioSum / static_cast<double>(a.moves), 3) : "",
                            ramp ? "" : fmt(a.deviationMax_mm, 3), std::to_string(a.late),
                            fmt(a.wall_ns > 0 ? 100.0 * a.cpu_ns / a.wall_ns : 0.0)});
        }
    }
    printTable(rows);
    say("  straight-line tolerance %s mm; a path deviation includes the grain of whole steps "
        "(0.012 mm)\n\n",
        fmt(StraightLineTolerance_mm, 2).c_str());
}

void jsonLimit(Json& j, const MachineLimit& m) {
    j.open("machine_limit");
    const char* names[2] = {"idle", "loaded"};
    for (int l = 0; l < 2; ++l) {
        jsonSummary(j, std::string("fifo_") + names[l], m.fifo[l].latency_us);
        jsonSummary(j, std::string("normal_") + names[l], m.normal[l].latency_us);
    }
    j.flag("fifo_permitted", m.fifo[0].ok);
    j.close();
}

}  // namespace

std::string printResults(const Results& r, bool& allMet) {
    say("step timing benchmark%s: simulator backend, real clock, %d repetition%s\n",
        r.smoke ? " (smoke run: short moves, figures not meaningful)" : "", r.reps,
        r.reps == 1 ? "" : "s");
    say("machine: %s; load average %s at start, %s at end\n", machineLine().c_str(),
        r.startLoad.c_str(), r.endLoad.c_str());
    say("steal time while moving: %.2f%% idle, %.2f%% loaded, of all CPU time (the host ran "
        "other guests)\n",
        r.stealIdle_pct, r.stealLoaded_pct);
    say("moves took %.1f s; allocation counter %s\n", r.movesSeconds,
        r.allocCounting ? "verified" : "NOT WORKING (allocation figures mean nothing)");
    if (r.realTimeRefusal != 0) {
        say("real-time priority NOT PERMITTED here (%s): prod and prod+L ran as the fallback\n",
            std::strerror(r.realTimeRefusal));
    } else {
        say("real-time priority: SCHED_FIFO %d for the product's stepping loops\n",
            RealTimePriority);
    }
    say("\ncolumns: base = baseline, noRT = the product without real-time priority (its "
        "fallback), prod = the product as built; +L: with %d busy processes, one per CPU. "
        "b/p: baseline / product. Targets are judged on prod, \"L\" on prod+L; \"x3\": at "
        "least 3 times better than the baseline, or on time at the move clock's 1 us "
        "resolution.\n\n",
        cpuCount());
    if (!r.allocCounting) allMet = false;
    for (int k = 0; k < MoveKindCount; ++k) {
        say("move: %s (%s)\n", MoveLabels[k], MoveKeys[k]);
        printTable(moveRows(static_cast<MoveKind>(k), r.fig[k], allMet));
        say("\n");
    }

    printLimit(r.limit, r.fig[Densest][ProductLoaded], r.wakeUpSamples);
    printProfiles(r);
    if (r.sweep.ran) {
        printRateSweep(r.sweep);
        for (const RateRow& row : r.sweep.rows) {
            if (row.period_us != SweepTargetPeriod_us) continue;
            const bool met = row.sustained && !row.shiftsLost && row.slot_us.p99 <= SweepSlotP99_us;
            if (!met) allMet = false;
            say("  target at %s steps/s per winch: sustained, slot error p99 <= %s us: %s\n",
                fmt(row.commanded_hz, 0).c_str(), fmt(SweepSlotP99_us, 0).c_str(),
                yes(met).c_str());
        }
        say("\n");
    }

    if (r.latencyRun && r.lat.size() == LatencyControllers) {
        say("command latency (rename of the command file -> echo line) and idle CPU, %s "
            "clock; busy = the product with the busy poll (IdleWait::BusyPoll), product = "
            "the idle wait as built; ratio busy / product\n",
            r.smoke ? "virtual" : "real");
        bool allOk = true;
        for (const LatencyResult& l : r.lat) allOk = allOk && l.ok;
        if (!allOk) {
            say("  not measured: baseline %s, busy %s, product %s\n",
                r.lat[0].ok ? "ok" : r.lat[0].error.c_str(),
                r.lat[1].ok ? "ok" : r.lat[1].error.c_str(),
                r.lat[2].ok ? "ok" : r.lat[2].error.c_str());
        }
        const Summary b = summarize(r.lat[0].latency_us);
        const Summary p = summarize(r.lat[1].latency_us);
        const Summary t = summarize(r.lat[2].latency_us);
        const Summary bb = summarize(r.lat[0].backToBack_us);
        const Summary pb = summarize(r.lat[1].backToBack_us);
        const Summary tb = summarize(r.lat[2].backToBack_us);
        const bool latOk = t.n > 0 && t.p99 <= LatencyP99_us;
        const double idle = r.lat[2].idleCpu_percent;
        const bool idleOk = t.n > 0 && idle <= IdleCpu_pct;
        if (!latOk || !idleOk) allMet = false;
        printTable(
            {{"figure", "baseline", "busy", "product", "ratio", "target", "met"},
             {"commands", std::to_string(b.n), std::to_string(p.n), std::to_string(t.n), "", "",
              ""},
             {"latency p50 us", fmt(b.p50), fmt(p.p50), fmt(t.p50), ratio(p.p50, t.p50), "", ""},
             {"latency p99 us", fmt(b.p99), fmt(p.p99), fmt(t.p99), ratio(p.p99, t.p99),
              "<=" + fmt(LatencyP99_us, 0), yes(latOk)},
             {"latency max us", fmt(b.max), fmt(p.max), fmt(t.max), ratio(p.max, t.max), "", ""},
             {"back-to-back p50 us", fmt(bb.p50), fmt(pb.p50), fmt(tb.p50), ratio(pb.p50, tb.p50),
              "", ""},
             {"back-to-back p99 us", fmt(bb.p99), fmt(pb.p99), fmt(tb.p99), ratio(pb.p99, tb.p99),
              "", ""},
             {"idle CPU, % of one core", fmt(r.lat[0].idleCpu_percent, 2),
              fmt(r.lat[1].idleCpu_percent, 2), fmt(idle, 2), "", "<=" + fmt(IdleCpu_pct, 0),
              yes(idleOk)}});
        say("\n");
    }

    say("timed-path audit: system calls inside the timed phases (strace, one run per move); "
        "product: sleeps only, at most one per step slot; fallback: none\n");
    if (!r.auditRun) {
        say("  skipped (--no-audit)\n");
    } else if (!r.audited) {
        say("  not done: %s\n", r.auditError.c_str());
    } else {
        for (const auto& [key, w] : r.audit) {
            std::string calls;
            std::uint64_t total = 0;
            for (const auto& [name, n] : w.syscalls) {
                calls += " " + name + "=" + std::to_string(n);
                total += n;
            }
            bool met = true;
            const std::string verdict = auditVerdict(key, w, met);
            if (!met) allMet = false;
            say("  %-18s system calls %6llu:%s (winch pulses %llu, tilt steps %llu, servo "
                "degrees %llu)%s%s\n",
                key.c_str(), static_cast<unsigned long long>(total),
                calls.empty() ? " none" : calls.c_str(),
                static_cast<unsigned long long>(w.counts.pulses),
                static_cast<unsigned long long>(w.counts.tilts),
                static_cast<unsigned long long>(w.counts.servos), verdict.empty() ? "" : ": ",
                verdict.c_str());
            if (key.rfind("baseline", 0) != 0) {
                say("  %-18s pin writes %6llu in %llu seam calls: the kernel backend's set-values "
                    "system calls, %.2f per write (1 each before the writes were batched)\n",
                    "", static_cast<unsigned long long>(w.counts.pinWrites),
                    static_cast<unsigned long long>(w.counts.pinCalls),
                    w.counts.pinWrites == 0 ? 0.0
                                            : static_cast<double>(w.counts.pinCalls) /
                                                  static_cast<double>(w.counts.pinWrites));
            }
        }
    }
    if (r.smoke) {
        // Short moves on the virtual clock: the figures say nothing of the
        // machine, so no target is judged from them.
        say("\nsmoke run: every part ran; no targets judged (run tools/bench.sh for them)\n");
    } else {
        say("\nall targets met: %s\n", allMet ? "yes" : "no");
    }

    // A part that did not run is a fault of the benchmark (or of the
    // controller), whatever the machine: that fails even a smoke run.
    std::string broken;
    if (!r.allocCounting) broken += " allocation counter;";
    if (!r.loadStarted) broken += " busy load;";
    for (int k = 0; k < MoveKindCount; ++k) {
        for (int c = 0; c < ConfigCount; ++c) {
            if (r.fig[k][c].mismatches > 0 || r.fig[k][c].overflows > 0) {
                broken +=
                    std::string(" step records of ") + Configs[c].key + "/" + MoveKeys[k] + ";";
            }
        }
    }
    bool latencyOk = r.lat.size() == LatencyControllers;
    for (const LatencyResult& l : r.lat) latencyOk = latencyOk && l.ok;
    if (r.latencyRun && !latencyOk) broken += " command latency;";
    if (r.auditRun && !r.audited && r.auditError != StraceMissing) {
        broken += " audit (" + r.auditError + ");";
    }
    for (const auto& [key, w] : r.audit) {
        if (w.windows == 0) broken += " audit window " + key + ";";
    }
    for (const RateRow& row : r.sweep.rows) {
        if (row.mismatches > 0 || row.overflows > 0) {
            broken +=
                " step records of the rate sweep at " + std::to_string(row.period_us) + " us;";
        }
    }
    if (!broken.empty()) say("BROKEN, did not run properly:%s\n", broken.c_str());
    return broken;
}

bool writeJson(const Results& r, bool allMet, const std::string& broken, const std::string& path) {
    Json j;
    j.openTop();
    j.str("benchmark", "step_timing");
    j.flag("smoke", r.smoke);
    j.num("repetitions", r.reps);
    j.str("machine", machineLine());
    j.str("load_start", r.startLoad);
    j.str("load_end", r.endLoad);
    j.num("busy_processes", cpuCount());
    j.flag("realtime_permitted", r.realTimeRefusal == 0);
    j.flag("allocation_counter_verified", r.allocCounting);
    j.num("steal_percent_idle", r.stealIdle_pct);
    j.num("steal_percent_loaded", r.stealLoaded_pct);
    j.open("configurations");
    for (int c = 0; c < ConfigCount; ++c) {
        j.open(Configs[c].key);
        for (int k = 0; k < MoveKindCount; ++k) jsonFigures(j, MoveKeys[k], r.fig[k][c]);
        j.close();
    }
    j.close();
    jsonLimit(j, r.limit);
    if (r.latencyRun && r.lat.size() == LatencyControllers) {
        j.open("command_latency");
        const char* names[LatencyControllers] = {"baseline", "busy_poll", "product"};
        for (std::size_t i = 0; i < LatencyControllers; ++i) {
            j.open(names[i]);
            j.flag("ok", r.lat[i].ok);
            j.str("error", r.lat[i].error);
            jsonSummary(j, "latency", summarize(r.lat[i].latency_us));
            jsonSummary(j, "back_to_back", summarize(r.lat[i].backToBack_us));
            j.num("idle_cpu_percent", r.lat[i].idleCpu_percent);
            j.close();
        }
        j.close();
    }
    if (r.sweep.ran) {
        j.open("rate_sweep");
        j.num("move_seconds", r.sweep.moveSeconds);
        j.num("highest_sustained_hz", r.sweep.highestSustained_hz);
        for (const RateRow& row : r.sweep.rows) {
            j.open("period_" + std::to_string(row.period_us) + "_us");
            j.num("commanded_hz", row.commanded_hz);
            j.num("achieved_hz", row.achieved_hz);
            jsonSummary(j, "gap_us", row.gap_us);
            jsonSummary(j, "slot_error_us", row.slot_us);
            j.num("moves", static_cast<double>(row.moves));
            j.num("steps", static_cast<double>(row.steps));
            j.num("shifts", static_cast<double>(row.shifts));
            j.num("shift_delay_ms", row.shiftDelay_ms);
            j.num("cpu_percent", row.cpu_pct);
            j.num("plan_ms", row.plan_ms);
            j.flag("sustained", row.sustained);
            j.close();
        }
        j.close();
    }
    j.open("audit");
    j.flag("done", r.audited);
    j.str("error", r.auditError);
    for (const auto& [key, w] : r.audit) {
        j.open(key);
        j.num("windows", static_cast<double>(w.windows));
        j.num("winch_pulses", static_cast<double>(w.counts.pulses));
        j.num("tilt_steps", static_cast<double>(w.counts.tilts));
        j.num("servo_degrees", static_cast<double>(w.counts.servos));
        j.num("pin_writes", static_cast<double>(w.counts.pinWrites));
        j.num("pin_write_calls", static_cast<double>(w.counts.pinCalls));
        j.open("syscalls");
        for (const auto& [name, n] : w.syscalls) j.num(name, static_cast<double>(n));
        j.close();
        j.close();
    }
    j.close();
    j.flag("all_targets_met", allMet);
    j.str("broken", broken);
    j.close();
    std::ofstream out(path);
    out << j.s << "\n";
    return static_cast<bool>(out);
}

}  // namespace bench
