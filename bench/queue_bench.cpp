// The motion queue's benchmark (docs/step-timing.md, "The motion queue's
// benchmark"), in one run, on the controller's own planning code (the
// planner, the steps of a block in 20 ms slices; the loop that plays them
// is the step-timing benchmark's): a 2,000-segment circle through the queue
// against the same path as stop-and-go moves (each chord from rest to rest
// at the same limits): the time each takes and the largest distance from
// the circle of the path the cables as stepped give, which must stay within
// 0.1 mm; the planning time per segment and per slice; and a sender that
// streams 200 segments per second, which must never let the queue run dry.
//
//   queue_bench [--smoke] [--json FILE]
//
// Exit status 0, 1 when a target is missed, 2 for a usage error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/rig.h"
#include "motion/geometry.h"
#include "motion/kinematics.h"
#include "motion/planner.h"
#include "motion/queue_steps.h"

namespace {

constexpr double Pi = 3.14159265358979323846;
constexpr double CircleRadius_mm = 50.0;
constexpr double CircleZ_mm = -120.0;
constexpr double TopFeed_mm_s = 250.0;      // the path's feed: the winches set the pace
constexpr double DistanceTarget_mm = 0.1;   // from the circle, at most
constexpr double SenderRate_per_s = 200.0;  // the streaming sender's segments
constexpr double Slice_s = QueueSlice_us / 1e6;

using Clock = std::chrono::steady_clock;

double since_us(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

PointMm onCircle(int k, int n) {
    const double a = 2 * Pi * k / n;
    return PointMm{CircleRadius_mm * std::cos(a), CircleRadius_mm * std::sin(a), CircleZ_mm};
}

struct Timing {
    std::vector<double> us;
    void note(double v) { us.push_back(v); }
    double mean() const {
        double s = 0;
        for (double v : us) s += v;
        return us.empty() ? 0 : s / static_cast<double>(us.size());
    }
    double quantile(double q) {
        if (us.empty()) return 0;
        std::sort(us.begin(), us.end());
        return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))];
    }
};

struct StepEvent {
    double t_ns;
    int winch;
    int dir;
};

// One run of a path through the planner and the slices, as the controller
// runs it: segments added while the queue has room (all at once, or as a
// sender streaming at rate_per_s sends them), each block played in slices.
struct PathRun {
    double motion_s = 0;         // the run's time from rest to rest
    double largest_mm = 0;       // from the circle, of the cables' path
    int stopsMidPath = 0;        // blocks that ended at rest before the last
    int ranDry = 0;              // a block ended and none was there to take
    std::size_t leastAhead = 0;  // fewest blocks queued ahead at a take
    Timing add, slice;
};

PathRun runPath(int n, bool stopAndGo, double rate_per_s) {
    const Rig r{};
    Planner planner(r, QueueSlots);
    const PointMm start = onCircle(0, n);
    planner.setPosition(start);
    const PlannerLimits& limits = planner.limits();
    const std::array<Point, CableCount> anchors = anchorPositions(r);
    QueueSteps steps;
    std::int64_t lengths[3];
    const Point s0{start.x * r.stepsPerMm, start.y * r.stepsPerMm, start.z * r.stepsPerMm};
    for (int w = 0; w < 3; ++w)
        lengths[w] = steppedLength(anchors[static_cast<std::size_t>(w)], s0);
    const int servos[3] = {90, 90, 90};
    steps.begin(lengths, servos);

    PathRun out;
    out.leastAhead = SIZE_MAX;
    std::vector<StepEvent> events;
    Schedule schedule;
    int added = 0;
    double t_s = 0;  // phase time of the run
    const auto feed = [&](double now_s) {
        while (added < n && !planner.full() &&
               (rate_per_s <= 0 || added < static_cast<int>(now_s * rate_per_s) + 1)) {
            const auto t0 = Clock::now();
            planner.add(onCircle(added + 1, n), TopFeed_mm_s, static_cast<std::uint64_t>(added + 1),
                        added + 1);
            if (stopAndGo) planner.stopAfterLast();
            out.add.note(since_us(t0));
            ++added;
        }
    };
    // A streaming sender's first segments gather for the start's wait, as
    // the controller waits for them.
    if (rate_per_s > 0) t_s = QueueStartWait_us / 1e6;
    feed(t_s);
    const double runStart_s = t_s;
    const Block* b = planner.take();
    while (b != nullptr) {
        const Block cur = *b;
        const double start_ns = (t_s - runStart_s) * 1e9;
        const double d = blockDuration_s(cur);
        for (double t = 0; t < d; t += Slice_s) {
            feed(t_s + t);
            const double sa = blockDistance_mm(cur, t);
            const double sb = t + Slice_s >= d ? cur.length_mm : blockDistance_mm(cur, t + Slice_s);
            const auto t0 = Clock::now();
            steps.plan(schedule, limits, cur, start_ns, sa, sb, nullptr);
            out.slice.note(since_us(t0));
            for (int w = 0; w < 3; ++w) {
                LaneWalk walk(schedule.lanes[w], schedule.from[w]);
                while (!walk.done()) {
                    const int dir = walk.dir();
                    walk.step();
                    events.push_back(StepEvent{walk.last().value(), w, dir});
                }
            }
        }
        t_s += d;
        feed(t_s);
        const bool last = cur.id == static_cast<std::uint64_t>(n);
        if (!last && !(cur.exit_mm_s > 0)) ++out.stopsMidPath;
        const Block* next = cur.exit_mm_s > 0 ? planner.take() : nullptr;
        planner.finish();
        if (next == nullptr && !last) {
            if (planner.size() == 0) {
                // Dry: the machine waits at rest for the sender's next.
                ++out.ranDry;
                t_s = std::max(t_s, static_cast<double>(added) / rate_per_s);
                feed(t_s);
            }
            next = planner.take();
        }
        // Blocks queued behind the one taken, while the sender still sends.
        if (next != nullptr && added < n)
            out.leastAhead = std::min(out.leastAhead, planner.size() - 1);
        b = next;
    }
    out.motion_s = t_s - runStart_s;
    // The path the cables as stepped give, after every step.
    std::stable_sort(events.begin(), events.end(),
                     [](const StepEvent& a, const StepEvent& c) { return a.t_ns < c.t_ns; });
    double len[3] = {static_cast<double>(lengths[0]), static_cast<double>(lengths[1]),
                     static_cast<double>(lengths[2])};
    for (const StepEvent& e : events) {
        len[e.winch] += e.dir;
        const Point p = forwardKinematics(anchors, len);
        const double x = p.x / r.stepsPerMm, y = p.y / r.stepsPerMm, z = p.z / r.stepsPerMm;
        const double radial = std::sqrt(x * x + y * y) - CircleRadius_mm;
        out.largest_mm = std::max(out.largest_mm,
                                  std::sqrt(radial * radial + (z - CircleZ_mm) * (z - CircleZ_mm)));
    }
    if (out.leastAhead == SIZE_MAX) out.leastAhead = 0;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    const char* json = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) {
            smoke = true;
        } else if (std::strcmp(argv[i], "--json") == 0 && i + 1 < argc) {
            json = argv[++i];
        } else {
            std::fprintf(stderr, "usage: queue_bench [--smoke] [--json FILE]\n");
            return 2;
        }
    }
    const int n = smoke ? 200 : 2000;
    PathRun queued = runPath(n, false, 0);
    PathRun stopGo = runPath(n, true, 0);
    PathRun streamed = runPath(n, false, SenderRate_per_s);

    std::printf(
        "The motion queue: a %d-segment circle of %.0f mm radius at Z=%.0f mm, the "
        "winches' pace\n\n",
        n, CircleRadius_mm, CircleZ_mm);
    std::printf("| path | time (s) | largest distance from the circle (mm) | stops mid-path |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| through the queue | %.2f | %.4f | %d |\n", queued.motion_s, queued.largest_mm,
                queued.stopsMidPath);
    std::printf("| stop-and-go | %.2f | %.4f | %d |\n", stopGo.motion_s, stopGo.largest_mm,
                stopGo.stopsMidPath);
    std::printf("| streamed at %.0f segments/s | %.2f | %.4f | %d |\n\n", SenderRate_per_s,
                streamed.motion_s, streamed.largest_mm, streamed.stopsMidPath);
    const double addMean = queued.add.mean(), addP99 = queued.add.quantile(0.99),
                 addMax = queued.add.quantile(1.0);
    const double sliceMean = queued.slice.mean(), sliceP99 = queued.slice.quantile(0.99),
                 sliceMax = queued.slice.quantile(1.0);
    std::printf("| planning | mean (us) | p99 (us) | max (us) |\n|---|---|---|---|\n");
    std::printf("| a segment into the plan (look-ahead passes) | %.2f | %.2f | %.2f |\n", addMean,
                addP99, addMax);
    std::printf("| a 20 ms slice's steps | %.2f | %.2f | %.2f |\n\n", sliceMean, sliceP99,
                sliceMax);
    std::printf(
        "streamed at %.0f segments/s: ran dry %d times, at least %zu blocks ahead at "
        "every take\n",
        SenderRate_per_s, streamed.ranDry, streamed.leastAhead);
    const bool distanceOk = queued.largest_mm <= DistanceTarget_mm;
    const bool neverDry = streamed.ranDry == 0 && streamed.stopsMidPath == 0;
    std::printf("targets: distance within %.1f mm: %s; the streamed queue never ran dry: %s\n",
                DistanceTarget_mm, distanceOk ? "met" : "MISSED", neverDry ? "met" : "MISSED");
    if (json != nullptr) {
        FILE* f = std::fopen(json, "w");
        if (f == nullptr) {
            std::perror(json);
            return 1;
        }
        std::fprintf(
            f,
            "{\n  \"segments\": %d,\n  \"queued\": {\"time_s\": %.4f, \"largest_mm\": %.5f, "
            "\"stops\": %d},\n  \"stop_and_go\": {\"time_s\": %.4f, \"largest_mm\": %.5f, "
            "\"stops\": %d},\n  \"streamed\": {\"rate_per_s\": %.0f, \"time_s\": %.4f, "
            "\"ran_dry\": %d, \"least_ahead\": %zu, \"stops\": %d},\n  \"plan_segment_us\": "
            "{\"mean\": %.3f, \"p99\": %.3f, \"max\": %.3f},\n  \"plan_slice_us\": "
            "{\"mean\": %.3f, \"p99\": %.3f, \"max\": %.3f},\n  \"smoke\": %s\n}\n",
            n, queued.motion_s, queued.largest_mm, queued.stopsMidPath, stopGo.motion_s,
            stopGo.largest_mm, stopGo.stopsMidPath, SenderRate_per_s, streamed.motion_s,
            streamed.ranDry, streamed.leastAhead, streamed.stopsMidPath, addMean, addP99, addMax,
            sliceMean, sliceP99, sliceMax, smoke ? "true" : "false");
        std::fclose(f);
    }
    return distanceOk && neverDry ? 0 : 1;
}
