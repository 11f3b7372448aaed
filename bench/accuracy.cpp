// Accuracy benchmark of the rig's fitting (docs/calibration.md, "Accuracy,
// measured"): a simulated true rig, off the configured one as a rig
// measured by tape is, calibrated through the anchor calibration, then
// sent to five poses of a cube thirty times each, ISO 9283 style.
//
//   accuracy_bench [--smoke] [--json FILE]
//
// The true rig lives here only: its anchors 30 to 44 mm off the configured
// ones, its homing 2.7 mm off the mark, 2 kg on stretching cables whose
// pulleys hold back 1 % of the tension on the drum side, marks set by eye
// with 0.5 mm of noise. The controller's side is the product's: the
// calibration (motion/calibration.h), the plan of a move to whole steps
// (motion/kinematics.h) and the cables' commanded lengths, less the stretch
// with compensation (motion/stretch.h). Each pose attained is where
// the true rig's cables of the commanded whole steps meet, stretched.
//
// --smoke runs every part briefly (a second) and judges nothing. Exit status
// 0, 3 when a calibration the figures rest on was refused.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "actuators/axes.h"
#include "common/rig.h"
#include "motion/calibration.h"
#include "motion/geometry.h"
#include "motion/kinematics.h"
#include "motion/stretch.h"
#include "motion/tension.h"

namespace {

constexpr int ExitBroken = 3;

// ---- The true rig ----------------------------------------------------------------
// Offsets of the true anchors from the configured ones (mm): a tape
// measure's 20 to 50 mm.
const Point AnchorError_mm[3] = {{25, -15, 10}, {-30, 20, -25}, {10, 35, 15}};
// Where the homing put the effector, off the mat's origin (mm): by eye.
const Point HomeError_mm{1.0, -1.5, 2.0};
// Effector and payload (kg), weighed.
constexpr double Load_kg = 2.0;
// Two cables, each with 400 mm of it between the drum and its pulley under
// the same tension: a stiff one (about 1 mm of UHMWPE braid) and a stretchy
// one (about 1 mm of braided polyester). The stiffness the user states for
// the compensation is measured 10 % high.
struct Cable {
    const char* what;
    double ea_N;        // true, N per unit of strain
    double statedEA_N;  // as stated
    // The calibration without the stretch in its model is expected to be
    // refused: its residuals show the stretch.
    bool plainRefused;
};
const Cable Cables[] = {
    {"stiff cable", 30000.0, 33000.0, false},
    {"stretchy cable", 3000.0, 3300.0, true},
};
constexpr double DrumSide_mm = 400.0;
// A pulley's friction: the drum side carries this share more tension while
// the cable reels in, less while it pays out (a ball-bearing pulley), and
// keeps it when the cable stops.
constexpr double PulleyFriction = 0.01;
// How far the effector stands from a mark when the user says it is there
// (mm, each axis).
constexpr double MarkNoise_mm = 0.5;

// ---- The test ------------------------------------------------------------------
// The cube (mat frame, mm) inside the marks' hull, and the five poses: its
// centre and the points a tenth of the diagonal in from the corners of the
// diagonal plane through its lower front and upper back edges.
constexpr double CubeHalf_mm = 100.0;
constexpr double CubeLow_mm = 0.0;
constexpr double CubeHigh_mm = 200.0;
constexpr int Cycles[2] = {30, 3};  // full, smoke
constexpr int Draws[2] = {20, 2};   // noise draws of the marks

Point plus(const Point& a, const Point& b) {
    return Point{a.x + b.x, a.y + b.y, a.z + b.z};
}
Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}
Point scaled(double k, const Point& a) {
    return Point{k * a.x, k * a.y, k * a.z};
}
double norm(const Point& a) {
    return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
}

std::vector<Point> isoPoses() {
    const Point c1{-CubeHalf_mm, -CubeHalf_mm, CubeLow_mm};
    const Point c2{CubeHalf_mm, -CubeHalf_mm, CubeLow_mm};
    const Point c7{CubeHalf_mm, CubeHalf_mm, CubeHigh_mm};
    const Point c8{-CubeHalf_mm, CubeHalf_mm, CubeHigh_mm};
    const Point centre{0.0, 0.0, 0.5 * (CubeLow_mm + CubeHigh_mm)};
    const auto in = [](const Point& from, const Point& to) {
        return plus(from, scaled(0.1, minus(to, from)));
    };
    return {centre, in(c1, c7), in(c2, c8), in(c7, c1), in(c8, c2)};
}

// The marks: a 3 x 3 grid on the mat at +-150 mm and the same grid on a
// 200 mm stand (docs/calibration.md's set).
std::vector<Point> marks() {
    std::vector<Point> m;
    for (int ix = -1; ix <= 1; ++ix) {
        for (int iy = -1; iy <= 1; ++iy) m.push_back(Point{150.0 * ix, 150.0 * iy, 0.0});
    }
    for (int ix = -1; ix <= 1; ++ix) {
        for (int iy = -1; iy <= 1; ++iy) m.push_back(Point{150.0 * ix, 150.0 * iy, 200.0});
    }
    return m;
}

// Normal deviates from the Mersenne twister's fixed output.
struct Noise {
    std::mt19937 engine;
    double next() {
        const double u1 = (static_cast<double>(engine()) + 0.5) / 4294967296.0;
        const double u2 = (static_cast<double>(engine()) + 0.5) / 4294967296.0;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
};

struct TrueRig {
    std::array<Point, CableCount> anchors;  // mat frame
    Point home;
    double stepsPerMm;
    double ea_N;
    // Per cable, +1 when it last paid out, -1 when it last reeled in.
    int lastWay[3] = {1, 1, 1};

    std::array<CableStiffness, CableCount> stiffness() const {
        std::array<CableStiffness, CableCount> k{};
        for (std::size_t i = 0; i < 3; ++i) {
            // The drum side's tension off by the friction, as that side's
            // stretch.
            k[i] = CableStiffness{ea_N, DrumSide_mm * (1.0 - PulleyFriction * lastWay[i])};
        }
        return k;
    }
    double load() const { return loadWeight_N(Load_kg, 0.0); }
    // Unstretched length of each cable with the effector at x.
    UnstretchedLengths at(const Point& x) const {
        return unstretchedLengths(anchors, x, load(), stiffness());
    }
};

// The controller: its rig (home frame, steps), where it takes the home to be
// on the mat, its cable counts, and whether it compensates the stretch.
struct Controller {
    std::array<Point, CableCount> anchors_mm;
    Point home_mm;  // mat frame
    double stepsPerMm;
    bool compensate;
    double homeCount[3];
    double count[3];
    std::array<CableStiffness, CableCount> stiffness;

    // The controller's rig: its anchors, steps per mm, weight and cables.
    Rig rig() const {
        Rig r;
        for (std::size_t i = 0; i < 3; ++i) {
            r.anchors_mm[i] = {anchors_mm[i].x, anchors_mm[i].y, anchors_mm[i].z};
            r.drumToAnchor_mm[i] = stiffness[i].drumToAnchor_mm;
        }
        r.stepsPerMm = stepsPerMm;
        r.effectorMass_kg = Load_kg;
        r.cableStiffness_N = stiffness[0].ea_N;
        r.stretch = compensate;
        return r;
    }
    // The home lengths it sets at homing: the whole part of each anchor's
    // distance, the cables loaded there as they are.
    void home() {
        const auto a = anchorPositions(rig());
        for (std::size_t i = 0; i < 3; ++i) homeCount[i] = cableLength(a[i], 0.0, 0.0, 0.0);
    }
    // A move to a mat point: the pose in whole steps of the home frame, the
    // cables' whole-step targets as the plan commands them (less the stretch
    // when compensating).
    void moveTo(const Point& mat_mm) {
        const Rig r = rig();
        const Point h = scaled(stepsPerMm, minus(mat_mm, home_mm));
        const Point at{static_cast<double>(std::lround(h.x)), static_cast<double>(std::lround(h.y)),
                       static_cast<double>(std::lround(h.z))};
        double target[3];
        targetCableLengths(anchorPositions(r), at, target, r);
        for (int i = 0; i < 3; ++i) count[i] += static_cast<double>(stepDelta(target[i], count[i]));
    }
};

// Where the true rig's effector stands for the controller's counts since the
// homing: each cable paid out by its count over the true steps per mm from
// its unstretched home length, stretched under the tensions there. The
// direction each cable last moved is noted for its pulley.
Point attained(TrueRig& truth, const Controller& c, const double (&before)[3],
               const double (&homeUnstretched)[3]) {
    double u[3];
    for (int i = 0; i < 3; ++i) {
        if (c.count[i] > before[i]) truth.lastWay[i] = 1;
        if (c.count[i] < before[i]) truth.lastWay[i] = -1;
        u[i] = homeUnstretched[i] + (c.count[i] - c.homeCount[i]) / truth.stepsPerMm;
    }
    return stretchedForwardKinematics(truth.anchors, u, truth.load(), truth.stiffness());
}

// The marks as the controller counts them, the user setting the effector on
// each in turn within the noise.
std::vector<CalibrationPoint> takeMarks(TrueRig truth, const Controller& c, Noise& noise,
                                        const double (&homeUnstretched)[3]) {
    std::vector<CalibrationPoint> points;
    double previous[3] = {c.homeCount[0], c.homeCount[1], c.homeCount[2]};
    for (const Point& m : marks()) {
        const Point stood{m.x + MarkNoise_mm * noise.next(), m.y + MarkNoise_mm * noise.next(),
                          m.z + MarkNoise_mm * noise.next()};
        CalibrationPoint p{m, {}};
        // The counts that put the effector there, each cable's pulley as
        // the way it moved leaves it (found again if the way changed).
        for (int pass = 0; pass < 2; ++pass) {
            const UnstretchedLengths u = truth.at(stood);
            for (std::size_t i = 0; i < 3; ++i) {
                p.lengths_steps[i] =
                    c.homeCount[i] +
                    std::round((u.length_mm[i] - homeUnstretched[i]) * truth.stepsPerMm);
                truth.lastWay[i] = p.lengths_steps[i] >= previous[i] ? 1 : -1;
            }
        }
        for (int i = 0; i < 3; ++i) previous[i] = p.lengths_steps[i];
        points.push_back(p);
    }
    return points;
}

struct PoseFigures {
    double ap_mm;  // distance of the mean attained pose from the commanded
    double rp_mm;  // mean distance to that mean + 3 standard deviations
};

// ISO 9283 cycles: each visits the five poses in an order of its own, so
// that each is approached from different directions.
std::vector<PoseFigures> measurePoses(TrueRig truth, Controller c, int cycles,
                                      const double (&homeUnstretched)[3], std::uint32_t seed) {
    const std::vector<Point> poses = isoPoses();
    std::vector<std::vector<Point>> reached(poses.size());
    std::mt19937 order(seed);
    std::vector<std::size_t> visit = {0, 1, 2, 3, 4};
    for (int cycle = 0; cycle < cycles; ++cycle) {
        for (std::size_t k = visit.size() - 1; k > 0; --k) {
            std::swap(visit[k], visit[order() % (k + 1)]);
        }
        for (std::size_t j : visit) {
            const double before[3] = {c.count[0], c.count[1], c.count[2]};
            c.moveTo(poses[j]);
            reached[j].push_back(attained(truth, c, before, homeUnstretched));
        }
    }
    std::vector<PoseFigures> out;
    for (std::size_t j = 0; j < poses.size(); ++j) {
        Point mean{0, 0, 0};
        for (const Point& p : reached[j]) mean = plus(mean, p);
        mean = scaled(1.0 / static_cast<double>(reached[j].size()), mean);
        double l = 0.0;
        for (const Point& p : reached[j]) l += norm(minus(p, mean));
        l /= static_cast<double>(reached[j].size());
        double s2 = 0.0;
        for (const Point& p : reached[j]) s2 += std::pow(norm(minus(p, mean)) - l, 2);
        const double s = reached[j].size() > 1
                             ? std::sqrt(s2 / static_cast<double>(reached[j].size() - 1))
                             : 0.0;
        out.push_back(PoseFigures{norm(minus(mean, poses[j])), l + 3.0 * s});
    }
    return out;
}

struct Row {
    const char* what;
    std::vector<PoseFigures> poses;  // of the first draw
    double apMax = 0.0, rpMax = 0.0;
    // Over the draws of the marks' noise: AP max of each accepted fit, and
    // the refusals.
    std::vector<double> apMaxes;
    int refused = 0;
    std::string firstVerdict;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}
double largest(const std::vector<double>& v) {
    double m = 0.0;
    for (double x : v) m = std::fmax(m, x);
    return m;
}

void summarise(Row& row) {
    row.apMax = 0.0;
    row.rpMax = 0.0;
    for (const PoseFigures& p : row.poses) {
        row.apMax = std::fmax(row.apMax, p.ap_mm);
        row.rpMax = std::fmax(row.rpMax, p.rp_mm);
    }
}

// One cable: the configured rig's figures, then per draw of the marks' noise
// the calibration without and with the stretch in its model, each followed
// by the poses. false when a calibration was refused that should not be.
bool runCable(const Cable& cable, int cycles, int draws, Row (&rows)[3]) {
    const Rig configured;
    TrueRig truth{};
    for (std::size_t i = 0; i < 3; ++i) {
        const Point a{configured.anchors_mm[i][0], configured.anchors_mm[i][1],
                      configured.anchors_mm[i][2]};
        truth.anchors[i] = plus(plus(a, AnchorError_mm[i]), HomeError_mm);
    }
    truth.home = HomeError_mm;
    truth.stepsPerMm = configured.stepsPerMm;
    truth.ea_N = cable.ea_N;
    const UnstretchedLengths atHome = truth.at(truth.home);
    const double homeUnstretched[3] = {atHome.length_mm[0], atHome.length_mm[1],
                                       atHome.length_mm[2]};

    Controller asConfigured{};
    for (std::size_t i = 0; i < 3; ++i) {
        asConfigured.anchors_mm[i] = Point{configured.anchors_mm[i][0], configured.anchors_mm[i][1],
                                           configured.anchors_mm[i][2]};
        asConfigured.stiffness[i] = CableStiffness{cable.statedEA_N, DrumSide_mm};
    }
    asConfigured.home_mm = Point{0, 0, 0};
    asConfigured.stepsPerMm = configured.stepsPerMm;
    asConfigured.compensate = false;
    asConfigured.home();
    for (int i = 0; i < 3; ++i) asConfigured.count[i] = asConfigured.homeCount[i];

    rows[0] = Row{"configured rig", {}, 0.0, 0.0, {}, 0, ""};
    rows[1] = Row{"calibrated", {}, 0.0, 0.0, {}, 0, ""};
    rows[2] = Row{"calibrated + stretch", {}, 0.0, 0.0, {}, 0, ""};
    rows[0].poses = measurePoses(truth, asConfigured, cycles, homeUnstretched, 1);
    summarise(rows[0]);
    rows[0].apMaxes.push_back(rows[0].apMax);

    bool ok = true;
    for (int draw = 0; draw < draws; ++draw) {
        Noise noise{std::mt19937(static_cast<std::uint32_t>(draw + 1))};
        const std::vector<CalibrationPoint> points =
            takeMarks(truth, asConfigured, noise, homeUnstretched);
        for (int withStretch = 0; withStretch < 2; ++withStretch) {
            Row& row = rows[1 + withStretch];
            CalibrationSetup setup;
            setup.anchors_mm = asConfigured.anchors_mm;
            setup.stepsPerMm = asConfigured.stepsPerMm;
            for (int i = 0; i < 3; ++i) setup.homeLengths_steps[i] = asConfigured.homeCount[i];
            setup.fitHome = true;
            setup.pointNoise_mm = MarkNoise_mm;
            if (withStretch) {
                setup.load_N = loadWeight_N(Load_kg, 0.0);
                setup.stiffness = asConfigured.stiffness;
            }
            const CalibrationResult fit = calibrateRig(setup, points);
            if (draw == 0) {
                char text[512];
                describeCalibrationVerdict(fit, text, sizeof text);
                row.firstVerdict = fit.verdict == CalibrationVerdict::Accepted
                                       ? std::string(text)
                                       : std::string("refused (") +
                                             calibrationVerdictName(fit.verdict) + "): " + text;
            }
            if (fit.verdict != CalibrationVerdict::Accepted) {
                ++row.refused;
                if (withStretch || !cable.plainRefused) ok = false;
                continue;
            }
            // The controller goes on from the same homing with the fitted
            // rig: its counts rebased on the new home lengths.
            Controller calibrated = asConfigured;
            calibrated.anchors_mm = fit.anchors_mm;
            calibrated.home_mm = fit.home_mm;
            calibrated.compensate = withStretch != 0;
            calibrated.home();
            for (int i = 0; i < 3; ++i) calibrated.count[i] = calibrated.homeCount[i];
            Row one{row.what,
                    measurePoses(truth, calibrated, cycles, homeUnstretched,
                                 static_cast<std::uint32_t>(draw + 1)),
                    0.0,
                    0.0,
                    {},
                    0,
                    ""};
            summarise(one);
            row.apMaxes.push_back(one.apMax);
            if (row.poses.empty()) {
                row.poses = one.poses;
                summarise(row);
            }
        }
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string json;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {
            smoke = true;
        } else if (a == "--json" && i + 1 < argc) {
            json = argv[++i];
        } else {
            std::fprintf(stderr, "usage: accuracy_bench [--smoke] [--json FILE]\n");
            return 2;
        }
    }
    const int cycles = Cycles[smoke ? 1 : 0];
    const int draws = Draws[smoke ? 1 : 0];

    std::printf(
        "Accuracy, ISO 9283 style: 5 poses in a %.0f mm cube (z %.0f to %.0f mm), %d "
        "cycles each, %s.\n",
        2 * CubeHalf_mm, CubeLow_mm, CubeHigh_mm, cycles,
        smoke ? "smoke run: the figures mean nothing" : "the default rig");
    std::printf(
        "True rig: anchors %.1f, %.1f, %.1f mm off the configured, homed %.1f mm off "
        "the mark, %.1f kg, %.0f mm of cable on each drum side, pulley friction %.0f "
        "%%; %zu marks set with %.1f mm noise, %d draws of it; the fit with the home.\n",
        norm(AnchorError_mm[0]), norm(AnchorError_mm[1]), norm(AnchorError_mm[2]),
        norm(HomeError_mm), Load_kg, DrumSide_mm, 100 * PulleyFriction, marks().size(),
        MarkNoise_mm, draws);
    bool ok = true;
    std::string figures;
    for (const Cable& cable : Cables) {
        Row rows[3];
        ok = runCable(cable, cycles, draws, rows) && ok;
        std::printf("\n%s: EA %.0f N, stated %.0f N\n", cable.what, cable.ea_N, cable.statedEA_N);
        std::printf("  calibration, draw 1: %s\n", rows[1].firstVerdict.c_str());
        std::printf("  with stretch, draw 1: %s\n\n", rows[2].firstVerdict.c_str());
        std::printf(
            "| rig | AP P1 | AP P2 | AP P3 | AP P4 | AP P5 | AP max | RP max | AP max "
            "over the draws: median, worst |\n|---|---|---|---|---|---|---|---|---|\n");
        for (const Row& r : rows) {
            std::printf("| %s", r.what);
            if (r.poses.empty()) {
                std::printf(" | refused in %d of %d draws | | | | | | | |\n", r.refused, draws);
                continue;
            }
            for (const PoseFigures& p : r.poses) std::printf(" | %.2f", p.ap_mm);
            std::printf(" | %.2f | %.3f | %.2f, %.2f", r.apMax, r.rpMax, median(r.apMaxes),
                        largest(r.apMaxes));
            if (r.refused > 0) std::printf(" (refused in %d of %d draws)", r.refused, draws);
            std::printf(" |\n");
        }
        char buffer[256];
        for (std::size_t k = 0; k < 3; ++k) {
            const Row& r = rows[k];
            std::snprintf(buffer, sizeof buffer,
                          "%s{\"cable\": \"%s\", \"rig\": \"%s\", \"refused\": %d, "
                          "\"ap_max_mm\": %.4f, \"rp_max_mm\": %.4f, \"ap_max_median_mm\": "
                          "%.4f, \"ap_max_worst_mm\": %.4f}",
                          figures.empty() ? "" : ", ", cable.what, r.what, r.refused, r.apMax,
                          r.rpMax, median(r.apMaxes), largest(r.apMaxes));
            figures += buffer;
        }
    }
    std::printf(
        "\nAP, RP in mm. Goal: AP within 1 mm after calibration with stretch "
        "compensation, RP within 0.1 mm.\n");
    if (!ok) std::printf("a calibration was refused that the figures rest on\n");

    if (!json.empty()) {
        std::FILE* f = std::fopen(json.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "accuracy_bench: cannot write %s\n", json.c_str());
            return ExitBroken;
        }
        std::fprintf(f, "{\"smoke\": %s, \"cycles\": %d, \"draws\": %d, \"rows\": [%s]}\n",
                     smoke ? "true" : "false", cycles, draws, figures.c_str());
        std::fclose(f);
    }
    return ok ? 0 : ExitBroken;
}
