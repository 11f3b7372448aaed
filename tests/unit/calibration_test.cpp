// The anchor calibration against synthetic rigs: a true rig the test knows
// (anchors off the configured ones, the homing off the mark, winches and
// cables of their own), the counted cable lengths it gives at marked points
// set by eye, and what the fit makes of them.
#include "motion/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "motion/tension.h"

namespace {

Point plus(const Point& a, const Point& b) {
    return Point{a.x + b.x, a.y + b.y, a.z + b.z};
}
Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}
double distance(const Point& a, const Point& b) {
    const Point d = minus(a, b);
    return std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
}
double coordinate(const Point& p, int axis) {
    return axis == 0 ? p.x : axis == 1 ? p.y : p.z;
}

// Normal deviates from the standard's Mersenne twister (its output is fixed
// by the standard, std::normal_distribution's is not): the same marks on
// every library.
struct Noise {
    std::mt19937 engine;
    double sigma_mm;
    double next() {
        const double u1 = (static_cast<double>(engine()) + 0.5) / 4294967296.0;
        const double u2 = (static_cast<double>(engine()) + 0.5) / 4294967296.0;
        return sigma_mm * std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }
    Point offset() {
        // Three draws in order: the order of a brace list's evaluation is
        // fixed, that of a function's arguments is not.
        Point p{next(), next(), next()};
        return p;
    }
};

// The rig as it is: anchors in its home frame, where its homing put the
// effector in the marks' frame, its winches and its cables.
struct TrueRig {
    std::array<Point, CableCount> anchors_mm;
    Point home_mm;
    double stepsPerMm[3];
    double load_N;
    std::array<CableStiffness, CableCount> stiffness;

    std::array<Point, CableCount> anchorsInMarksFrame() const {
        return {plus(anchors_mm[0], home_mm), plus(anchors_mm[1], home_mm),
                plus(anchors_mm[2], home_mm)};
    }
    // The unstretched length of each cable with the effector at x (marks'
    // frame): what the winch has paid out.
    UnstretchedLengths lengthsAt(const Point& x) const {
        return unstretchedLengths(anchorsInMarksFrame(), x, load_N, stiffness);
    }
};

// What the controller counts at a mark the user set the effector on, off it
// by error: its home lengths plus the whole steps that took the effector to
// where it stands.
CalibrationPoint measure(const TrueRig& truth, const CalibrationSetup& setup, const Point& mark,
                         const Point& error) {
    const UnstretchedLengths at = truth.lengthsAt(plus(mark, error));
    const UnstretchedLengths home = truth.lengthsAt(truth.home_mm);
    CalibrationPoint p{mark, {}};
    for (std::size_t i = 0; i < 3; ++i) {
        p.lengths_steps[i] =
            setup.homeLengths_steps[i] +
            std::round(truth.stepsPerMm[i] * (at.length_mm[i] - home.length_mm[i]));
    }
    return p;
}

// The controller's home lengths for the configured anchors.
void homeLengths(CalibrationSetup& setup) {
    for (std::size_t i = 0; i < 3; ++i) {
        setup.homeLengths_steps[i] =
            std::trunc(distance(setup.anchors_mm[i], Point{0, 0, 0}) * setup.stepsPerMm);
    }
}

// Marks: a 3 x 3 grid on the mat (z = 0) of half-width w, the four corners
// of the grid at height h (or the whole grid, upper) and its centre 25 %
// higher (mm).
std::vector<Point> matAndHeights(double w, double h, bool upper = false) {
    std::vector<Point> marks;
    for (int ix = -1; ix <= 1; ++ix) {
        for (int iy = -1; iy <= 1; ++iy) marks.push_back(Point{w * ix, w * iy, 0.0});
    }
    for (int ix = -1; ix <= 1; ++ix) {
        for (int iy = -1; iy <= 1; ++iy) {
            if ((ix != 0 && iy != 0) || (upper && (ix != 0 || iy != 0))) {
                marks.push_back(Point{w * ix, w * iy, h});
            }
        }
    }
    marks.push_back(Point{0.0, 0.0, 1.25 * h});
    return marks;
}

std::vector<CalibrationPoint> measureAll(const TrueRig& truth, const CalibrationSetup& setup,
                                         const std::vector<Point>& marks, Noise& noise) {
    std::vector<CalibrationPoint> points;
    for (const Point& m : marks) points.push_back(measure(truth, setup, m, noise.offset()));
    return points;
}

std::string describe(const CalibrationResult& r) {
    char text[512];
    describeCalibrationVerdict(r, text, sizeof text);
    return std::string(calibrationVerdictName(r.verdict)) + ": " + text;
}

// The default rig's anchors (mm, as common/rig.h computes them).
constexpr double DefaultZ = 340.92795;
const std::array<Point, CableCount> DefaultAnchors = {Point{-447.5, 258.36425, DefaultZ},
                                                      Point{0.0, -516.72849, DefaultZ},
                                                      Point{447.5, 258.36425, DefaultZ}};

struct SyntheticRig {
    const char* what;
    std::array<Point, CableCount> configured_mm;
    // True anchor = configured + offset (20 to 50 mm, the tape measure's).
    std::array<Point, CableCount> offset_mm;
    Point home_mm;        // the homing's error, marks' frame
    double stepsPerMm;    // configured
    double trueScale[3];  // true steps per mm over configured
    double effector_kg;   // 0: no stretch
    double ea_N;
    bool fitHome;
    bool fitStepsPerMm;
    double noise_mm;
    double span_mm, height_mm;
    bool upperGrid;
};

const SyntheticRig Rigs[] = {
    {"symmetric, exact marks",
     DefaultAnchors,
     {Point{25, -15, 10}, Point{-30, 20, -25}, Point{10, 35, 15}},
     Point{0, 0, 0},
     82.30432098765432,
     {1, 1, 1},
     0.0,
     0.0,
     false,
     false,
     0.0,
     150,
     200,
     false},
    {"symmetric, marks by eye, homed off the mark",
     DefaultAnchors,
     {Point{25, -15, 10}, Point{-30, 20, -25}, Point{10, 35, 15}},
     Point{1.0, -1.5, 2.0},
     82.30432098765432,
     {1, 1, 1},
     0.0,
     0.0,
     true,
     false,
     0.5,
     150,
     200,
     false},
    {"asymmetric, three heights",
     {Point{-600, 300, 500}, Point{100, -450, 520.5}, Point{500, 400, 480}},
     {Point{-20, 30, 25}, Point{35, -10, -30}, Point{0, -40, 20}},
     Point{-2.0, 1.0, 0.5},
     80.0,
     {1, 1, 1},
     0.0,
     0.0,
     true,
     false,
     0.5,
     200,
     250,
     false},
    {"large, each winch its own steps per mm",
     {Point{-1400, 900, 1800}, Point{200, -1500, 1750}, Point{1300, 700, 1850}},
     {Point{40, -25, 15}, Point{-20, 45, 10}, Point{-30, -30, -35}},
     Point{3.0, 2.0, -1.0},
     25.464790894703256,
     {1.004, 0.997, 1.002},
     0.0,
     0.0,
     true,
     true,
     0.5,
     600,
     900,
     true},
    {"symmetric, stretching cables in the model",
     DefaultAnchors,
     {Point{25, -15, 10}, Point{-30, 20, -25}, Point{10, 35, 15}},
     Point{1.0, -1.5, 2.0},
     82.30432098765432,
     {1, 1, 1},
     2.0,
     3000.0,
     true,
     false,
     0.5,
     150,
     200,
     false},
};

TEST(Calibration, RecoversTheAnchorsOfEveryRigWithinTheAccuracyItReports) {
    for (const SyntheticRig& rig : Rigs) {
        SCOPED_TRACE(rig.what);
        TrueRig truth{};
        CalibrationSetup setup;
        for (std::size_t i = 0; i < 3; ++i) {
            truth.anchors_mm[i] = plus(rig.configured_mm[i], rig.offset_mm[i]);
            truth.stepsPerMm[i] = rig.stepsPerMm * rig.trueScale[i];
            truth.stiffness[i].ea_N = rig.ea_N;
            truth.stiffness[i].drumToAnchor_mm = rig.ea_N > 0.0 ? 400.0 : 0.0;
        }
        truth.home_mm = rig.home_mm;
        truth.load_N = loadWeight_N(rig.effector_kg, 0.0);
        setup.anchors_mm = rig.configured_mm;
        setup.stepsPerMm = rig.stepsPerMm;
        setup.fitHome = rig.fitHome;
        setup.fitStepsPerMm = rig.fitStepsPerMm;
        setup.load_N = truth.load_N;
        setup.stiffness = truth.stiffness;
        homeLengths(setup);
        Noise noise{std::mt19937(7), rig.noise_mm};
        const auto points = measureAll(
            truth, setup, matAndHeights(rig.span_mm, rig.height_mm, rig.upperGrid), noise);

        const CalibrationResult r = calibrateRig(setup, points);
        ASSERT_EQ(r.verdict, CalibrationVerdict::Accepted) << describe(r);
        for (std::size_t i = 0; i < 3; ++i) {
            for (int axis = 0; axis < 3; ++axis) {
                SCOPED_TRACE("anchor " + std::to_string(i + 1) + " axis " + std::to_string(axis));
                const double error =
                    coordinate(r.anchors_mm[i], axis) - coordinate(truth.anchors_mm[i], axis);
                const double sigma = coordinate(r.anchorSigma_mm[i], axis);
                // Four standard deviations: a chance of 6 in 100000 per
                // coordinate were the figure honest.
                EXPECT_LE(std::fabs(error), 4.0 * sigma);
                // Marks set exactly: only the whole steps are left, a
                // hundredth of a mm of cable.
                if (rig.noise_mm == 0.0) {
                    EXPECT_LT(std::fabs(error), 0.1);
                }
            }
            if (rig.fitStepsPerMm) {
                EXPECT_LE(std::fabs(r.stepsPerMm[i] - truth.stepsPerMm[i]),
                          4.0 * r.stepsPerMmSigma[i]);
                EXPECT_GT(r.stepsPerMmSigma[i], 0.0);
            }
        }
        if (rig.fitHome) {
            EXPECT_LE(distance(r.home_mm, truth.home_mm),
                      4.0 * distance(r.homeSigma_mm, Point{0, 0, 0}));
        }
        // The residuals follow the marks' noise; the target figure is at
        // most the limit it was judged by (with the stated noise, or the
        // residuals' where larger).
        ASSERT_EQ(r.residual_mm.size(), points.size());
        EXPECT_LT(r.residualSigma_mm, rig.noise_mm * 1.5 + 0.02);
        EXPECT_LE(r.targetSigma_mm,
                  CalibrationTargetSigmaMax_mm * r.sigma_mm / setup.pointNoise_mm + 1e-9);
    }
}

// The default rig, true anchors off the configured by the tape measure's
// error, homed off the mark; every case below changes one thing.
struct Scene {
    TrueRig truth{};
    CalibrationSetup setup;

    Scene() {
        const Point offsets[3] = {Point{25, -15, 10}, Point{-30, 20, -25}, Point{10, 35, 15}};
        for (std::size_t i = 0; i < 3; ++i) {
            truth.anchors_mm[i] = plus(DefaultAnchors[i], offsets[i]);
            truth.stepsPerMm[i] = 82.30432098765432;
        }
        truth.home_mm = Point{1.0, -1.5, 2.0};
        setup.anchors_mm = DefaultAnchors;
        setup.stepsPerMm = 82.30432098765432;
        setup.fitHome = true;
        homeLengths(setup);
    }
    std::vector<CalibrationPoint> measured(const std::vector<Point>& marks, double noise_mm = 0.5,
                                           std::uint32_t seed = 3) const {
        Noise noise{std::mt19937(seed), noise_mm};
        return measureAll(truth, setup, marks, noise);
    }
};

TEST(Calibration, RefusesPointsThatCannotFixTheAnchorsAndSaysWhy) {
    const std::vector<Point> good = matAndHeights(150, 200);
    std::vector<Point> line;
    for (int k = 0; k < 10; ++k) line.push_back(Point{-150.0 + 30 * k, -100.0 + 20 * k, 10.0 * k});
    std::vector<Point> mat;
    for (int ix = -2; ix <= 2; ++ix) {
        for (int iy = -1; iy <= 1; ++iy) mat.push_back(Point{75.0 * ix, 120.0 * iy, 0.0});
    }
    // On a wall (the plane x = 0, the home in it): each side anchor and its
    // mirror image across the wall give the same lengths, both above the
    // marks.
    std::vector<Point> wall;
    for (int iy = -1; iy <= 1; ++iy) {
        for (int iz = 0; iz <= 2; ++iz) wall.push_back(Point{0.0, 150.0 * iy, 100.0 * iz});
    }
    // Spread over 30 mm only: every anchor seen under a tiny angle.
    std::vector<Point> huddle;
    for (const Point& p : good) huddle.push_back(Point{p.x / 10, p.y / 10, p.z / 10});

    struct Case {
        const char* what;
        std::vector<Point> marks;
        bool fitHome;
        CalibrationVerdict verdict;
        const char* says;
    };
    const Case cases[] = {
        {"five points", std::vector<Point>(good.begin(), good.begin() + 5), false,
         CalibrationVerdict::TooFewPoints, "needs at least 6"},
        {"six points, home fitted", std::vector<Point>(good.begin(), good.begin() + 6), true,
         CalibrationVerdict::TooFewPoints, "needs at least 7"},
        {"on one line", line, true, CalibrationVerdict::PointsOnALine, "one line"},
        {"all on the mat, home fitted", mat, true, CalibrationVerdict::PointsInAPlane,
         "add a point near"},
        {"huddled together", huddle, true, CalibrationVerdict::NotDetermined, "add a point near"},
        {"on a wall", wall, false, CalibrationVerdict::Ambiguous, "two rigs fit the points"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        scene.setup.fitHome = c.fitHome;
        if (!c.fitHome) scene.truth.home_mm = Point{0, 0, 0};
        const CalibrationResult r = calibrateRig(scene.setup, scene.measured(c.marks));
        EXPECT_EQ(r.verdict, c.verdict) << describe(r);
        EXPECT_NE(describe(r).find(c.says), std::string::npos) << describe(r);
        if (c.verdict == CalibrationVerdict::PointsInAPlane) {
            // The height the mat cannot give.
            EXPECT_GT(r.addPointAt_mm.z, 50.0) << describe(r);
        }
    }
}

TEST(Calibration, TheMatAloneServesWhenTheHomeIsKnown) {
    // Marks in one plane fix the anchors when the home and the winches are
    // taken as true: the mirror images below the mat are no rig.
    Scene scene;
    scene.truth.home_mm = Point{0, 0, 0};
    scene.setup.fitHome = false;
    std::vector<Point> mat;
    for (int ix = -2; ix <= 2; ++ix) {
        for (int iy = -1; iy <= 1; ++iy) mat.push_back(Point{75.0 * ix, 120.0 * iy, 0.0});
    }
    const CalibrationResult r = calibrateRig(scene.setup, scene.measured(mat, 0.1));
    ASSERT_EQ(r.verdict, CalibrationVerdict::Accepted) << describe(r);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_GT(r.anchors_mm[i].z, 300.0);
        EXPECT_LE(distance(r.anchors_mm[i], scene.truth.anchors_mm[i]),
                  4.0 * distance(r.anchorSigma_mm[i], Point{0, 0, 0}));
    }
}

TEST(Calibration, ThePointsItAsksForSettleTheFit) {
    // Marks on one side of the workspace only (X from 0 to 150 mm): the
    // other side is left to extrapolation.
    Scene scene;
    std::vector<Point> marks;
    for (const Point& p : matAndHeights(150, 200)) {
        if (p.x >= 0.0) marks.push_back(p);
    }
    marks.push_back(Point{0, -75, 100});
    CalibrationResult r = calibrateRig(scene.setup, scene.measured(marks));
    ASSERT_EQ(r.verdict, CalibrationVerdict::NotDetermined) << describe(r);
    const double before = std::fmax(r.targetSigma_mm, r.workspaceSigma_mm);
    // Each point where it asks: the fit is accepted within three.
    for (int added = 0; added < 3 && r.verdict != CalibrationVerdict::Accepted; ++added) {
        ASSERT_EQ(r.verdict, CalibrationVerdict::NotDetermined) << describe(r);
        EXPECT_LT(r.addPointAt_mm.x, 0.0) << describe(r);
        marks.push_back(r.addPointAt_mm);
        r = calibrateRig(scene.setup, scene.measured(marks));
    }
    EXPECT_EQ(r.verdict, CalibrationVerdict::Accepted) << describe(r);
    EXPECT_LT(std::fmax(r.targetSigma_mm, r.workspaceSigma_mm), before / 2.0) << describe(r);
}

TEST(Calibration, NamesThePointToMeasureAgainOrSaysThePointsDisagree) {
    struct Case {
        const char* what;
        int wrongPoint;   // its stated coordinates 4 mm off in X, -1 for none
        double noise_mm;  // as the marks were set (0.5 stated)
        bool homeOff;     // the homing 3 mm off the mark, the home not fitted
        CalibrationVerdict verdict;
    };
    const Case cases[] = {
        {"point 4 written down wrong", 3, 0.5, false, CalibrationVerdict::PointOff},
        {"point 11 written down wrong", 10, 0.5, false, CalibrationVerdict::PointOff},
        {"marks set four times worse than stated", -1, 2.0, false,
         CalibrationVerdict::PointsDisagree},
        {"the homing off, the home taken as true", -1, 0.2, true,
         CalibrationVerdict::PointsDisagree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene scene;
        if (c.homeOff) {
            scene.setup.fitHome = false;
            scene.truth.home_mm = Point{3.0, 0.0, -2.0};
        }
        std::vector<CalibrationPoint> points = scene.measured(matAndHeights(150, 200), c.noise_mm);
        if (c.wrongPoint >= 0) points[static_cast<std::size_t>(c.wrongPoint)].at_mm.x += 4.0;
        const CalibrationResult r = calibrateRig(scene.setup, points);
        EXPECT_EQ(r.verdict, c.verdict) << describe(r);
        EXPECT_EQ(r.pointToMeasure, c.wrongPoint) << describe(r);
        if (c.verdict == CalibrationVerdict::PointOff) {
            // The fit without it stands, and says how far off it is.
            EXPECT_GT(r.residual_mm[static_cast<std::size_t>(c.wrongPoint)], 2.0);
            EXPECT_LE(distance(r.anchors_mm[0], scene.truth.anchors_mm[0]),
                      4.0 * distance(r.anchorSigma_mm[0], Point{0, 0, 0}));
        }
    }
}

TEST(Calibration, FindsTheAnchorsFromAFarStart) {
    // The rig file's anchors 300 mm and more off (a pulley entered in the
    // wrong place, anchors 1 and 3 swapped): the closed-form start per
    // cable still finds the rig.
    Scene scene;
    const auto points = scene.measured(matAndHeights(150, 200), 0.2);
    scene.setup.anchors_mm = {DefaultAnchors[2], Point{0, -200, 600}, DefaultAnchors[0]};
    const CalibrationResult r = calibrateRig(scene.setup, points);
    ASSERT_EQ(r.verdict, CalibrationVerdict::Accepted) << describe(r);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_LT(distance(r.anchors_mm[i], scene.truth.anchors_mm[i]), 10.0) << i + 1;
    }
}

TEST(Calibration, RefusesInputThatIsNotANumber) {
    Scene scene;
    auto points = scene.measured(matAndHeights(150, 200));
    points[2].lengths_steps[1] = NAN;
    CalibrationResult r = calibrateRig(scene.setup, points);
    EXPECT_EQ(r.verdict, CalibrationVerdict::BadInput);
    EXPECT_EQ(r.pointToMeasure, 2);
    points[2].lengths_steps[1] = 50000.0;
    scene.setup.pointNoise_mm = 0.0;
    r = calibrateRig(scene.setup, points);
    EXPECT_EQ(r.verdict, CalibrationVerdict::BadInput);
    EXPECT_EQ(r.pointToMeasure, -1);
}

}  // namespace
