#include "motion/queue_steps.h"

#include <algorithm>
#include <cmath>

namespace {

// A length within this much (steps) below a whole number counts as that
// number: forward kinematics of whole lengths reads back within rounding.
constexpr double LengthSlack_steps = 1e-6;
constexpr double NanosPerSecond = 1e9;

double tauOf(std::uint64_t k, const void* context) {
    return (*static_cast<const std::vector<double>*>(context))[static_cast<std::size_t>(k - 1)];
}

// The times collected for one run of a lane, in order, as its steps.
void emitRun(LaneBuilder& lane, std::vector<double>& times, int dir) {
    if (times.empty()) return;
    // Strictly after the lane's last step and after one another: a crossing
    // computed at the very start of a slice may round onto the last one.
    double floor_ns = lane.last().value();
    for (double& t : times) {
        if (!(t > floor_ns)) t = floor_ns + 1.0;
        floor_ns = t;
    }
    lane.fit(times.size(), dir, &tauOf, &times);
    times.clear();
}

}  // namespace

std::int64_t steppedLength(const Point& anchor, const Point& p) {
    const double dx = p.x - anchor.x;
    const double dy = p.y - anchor.y;
    const double dz = p.z - anchor.z;
    return static_cast<std::int64_t>(
        std::floor(std::sqrt(dx * dx + dy * dy + dz * dz) + LengthSlack_steps));
}

void QueueSteps::begin(const std::int64_t (&lengths_steps)[3], const int (&servos_deg)[3]) {
    for (int i = 0; i < 3; ++i) {
        lengths_[i] = lengths_steps[i];
        servos_[i] = servos_deg[i];
    }
    for (Nanos& t : last_) t = Nanos{};
}

void QueueSteps::plan(Schedule& out, const PlannerLimits& limits, const Block& b,
                      double blockStart_ns, double s0_mm, double s1_mm, const ServoSpan* servos) {
    out.clear();
    out.pace = Pace::Clock;
    const double spm = limits.stepsPerMm;
    s0_mm = std::clamp(s0_mm, 0.0, b.length_mm);
    s1_mm = std::clamp(s1_mm, s0_mm, b.length_mm);
    const auto timeAt = [&](double s_mm) {
        return blockStart_ns + blockTime_s(b, std::clamp(s_mm, s0_mm, s1_mm)) * NanosPerSecond;
    };
    const Point p0{b.start.x * spm, b.start.y * spm, b.start.z * spm};
    const double sa = s0_mm * spm;  // in steps along the line
    const double sb = s1_mm * spm;

    for (int w = 0; w < 3; ++w) {
        const Point& anchor = limits.anchors_steps[static_cast<std::size_t>(w)];
        const Point d0{p0.x - anchor.x, p0.y - anchor.y, p0.z - anchor.z};
        // |d0 + u s|^2 = s^2 + 2 q s + c0
        const double q = b.unit.x * d0.x + b.unit.y * d0.y + b.unit.z * d0.z;
        const double c0 = d0.x * d0.x + d0.y * d0.y + d0.z * d0.z;
        const auto steppedAt = [&](double s) {
            return static_cast<std::int64_t>(
                std::floor(std::sqrt(std::max(0.0, s * s + 2.0 * q * s + c0)) + LengthSlack_steps));
        };
        // Where along the line the cable reaches length c (steps): the
        // falling root before the nearest point, the rising one after it.
        const auto crossing = [&](double c, bool rising) {
            const double root = std::sqrt(std::max(0.0, q * q - c0 + c * c));
            return rising ? -q + root : -q - root;
        };
        const double nearest = std::clamp(-q, sa, sb);
        const int lane = Cable1 + w;
        out.from[lane] = last_[lane];
        LaneBuilder builder(out.lanes[lane], last_[lane]);
        std::int64_t& n = lengths_[w];
        if (sa < nearest) {
            const std::int64_t bottom = steppedAt(nearest);
            while (n > bottom) {
                const double s = std::clamp(
                    crossing(static_cast<double>(n) - LengthSlack_steps, false), sa, nearest);
                times_.push_back(timeAt(s / spm));
                --n;
            }
            emitRun(builder, times_, -1);
        }
        const std::int64_t top = steppedAt(sb);
        while (n < top) {
            const double s = std::clamp(
                crossing(static_cast<double>(n + 1) - LengthSlack_steps, true), nearest, sb);
            times_.push_back(timeAt(s / spm));
            ++n;
        }
        emitRun(builder, times_, +1);
        // A cable left above where s1 puts it (a start it did not stand at):
        // down at s1, so the block's end is exact all the same.
        while (n > top) {
            times_.push_back(timeAt(s1_mm));
            --n;
        }
        emitRun(builder, times_, -1);
        last_[lane] = builder.last();
    }

    if (servos == nullptr || !(b.segmentLength_mm > 0.0)) return;
    for (int i = 0; i < 3; ++i) {
        const int lane = ServoS3 + i;
        const int a0 = servos->from_deg[i];
        const int a1 = servos->to_deg[i];
        const int span = a1 > a0 ? a1 - a0 : a0 - a1;
        if (span == 0 && servos_[i] == a1) continue;
        const int dir = a1 >= a0 ? +1 : -1;
        // The degrees reached at s1: k of span at k / span of the segment.
        const double f1 = (b.from_mm + s1_mm) / b.segmentLength_mm;
        const auto reached = static_cast<int>(std::floor(span * std::min(1.0, f1) + 1e-9));
        const int target = f1 >= 1.0 - 1e-12 ? a1 : a0 + dir * reached;
        out.from[lane] = last_[lane];
        LaneBuilder builder(out.lanes[lane], last_[lane]);
        int& angle = servos_[i];
        const int toward = target >= angle ? +1 : -1;
        while (angle != target) {
            const int next = angle + toward;
            const int k = next > a0 ? next - a0 : a0 - next;
            const double s =
                span > 0 ? static_cast<double>(k) / span * b.segmentLength_mm - b.from_mm : s1_mm;
            times_.push_back(timeAt(s));
            angle = next;
        }
        emitRun(builder, times_, toward);
        last_[lane] = builder.last();
    }
}
