// Anchor calibration: the three anchors, and when asked the home position and
// each winch's steps per mm, fitted to the cable lengths counted at marked
// points of known coordinates, with the verdict on the fit: accepted, or why
// not and what to do (docs/calibration.md is the normative description of
// the model, the points, the figures and the limits). Pure: the controller,
// the sender, the pendant and the dry run link it without a machine.
//
// Frames: the points' coordinates are in the points' frame (a mat's, say:
// X, Y level, Z up, mm). The home frame is the controller's: the same axes,
// its origin the effector's home. The anchors go into the rig file in the
// home frame; the home is where the effector stood at the homing, in the
// points' frame.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/config.h"
#include "motion/geometry.h"
#include "motion/tension.h"

struct CalibrationPoint {
    // The mark's coordinates in the points' frame (mm).
    Point at_mm;
    // Each cable's length as the controller counted it with the effector at
    // the mark (steps): its home length plus every step made since the
    // homing (length1, length2, length3).
    double lengths_steps[CableCount];
};

struct CalibrationSetup {
    // Where the fit starts: the rig file's anchors (mm, home frame) and
    // steps per mm.
    std::array<Point, CableCount> anchors_mm{};
    double stepsPerMm = StepsPermm;
    // The cable lengths the controller set at the homing that every point
    // was counted from (steps).
    double homeLengths_steps[CableCount] = {};
    // Where the effector stood at that homing, in the points' frame (mm):
    // the origin when the marks are measured from the home. Taken as true,
    // or where the fit starts when fitHome.
    Point home_mm{0.0, 0.0, 0.0};
    bool fitHome = false;
    // One steps per mm per winch instead of the rig's one.
    bool fitStepsPerMm = false;
    // How far the effector stood from each mark (mm, standard deviation
    // along each axis).
    double pointNoise_mm = CalibrationPointNoise_mm;
    // The cables' stretch in the model: the load they carry (N, 0: no
    // stretch) and each cable's stiffness.
    double load_N = 0.0;
    std::array<CableStiffness, CableCount> stiffness{};
};

enum class CalibrationVerdict : unsigned char {
    Accepted,
    BadInput,        // a number not finite or out of its range
    TooFewPoints,    // fewer than requiredPoints
    PointsOnALine,   // a line never fixes the anchors: they turn about it freely
    PointsInAPlane,  // one plane, and with what is fitted that leaves a parameter undetermined
    NotDetermined,   // the points' spread leaves a parameter too uncertain
    Ambiguous,       // two different rigs fit the points as well
    NoFit,           // no rig with its anchors above every point fits them
    PointOff,        // one point disagrees with the others: measure it again
    PointsDisagree,  // the points disagree more than their noise, no one point to blame
};

// One fitted parameter, to name the worst-determined one.
struct CalibrationParameter {
    enum Kind : unsigned char { Anchor, Home, StepsPerMm } kind;
    int anchor;  // Anchor, StepsPerMm: 0..2 (cable anchor+1)
    int axis;    // Anchor, Home: 0..2 for X, Y, Z
};

struct CalibrationResult {
    CalibrationVerdict verdict;
    // Points given and the least number for what is fitted.
    int points;
    int requiredPoints;
    // What the fit found (for BadInput, TooFewPoints, PointsOnALine and
    // NoFit: the start). Anchors in the home frame, as the rig file takes
    // them; the home in the points' frame.
    std::array<Point, CableCount> anchors_mm;
    Point home_mm;
    double stepsPerMm[CableCount];
    // One standard deviation of each, from the fit's covariance with the
    // larger of the stated noise and the residuals' (infinite where
    // undetermined, 0 for what was not fitted).
    std::array<Point, CableCount> anchorSigma_mm;
    Point homeSigma_mm;
    double stepsPerMmSigma[CableCount];
    // Per point: how far (mm) the point its counted lengths give through
    // the fitted rig lies from its stated coordinates.
    std::vector<double> residual_mm;
    // The residuals' standard deviation along each axis (mm), and the one
    // the uncertainties were computed with.
    double residualSigma_mm;
    double sigma_mm;
    // The worst-determined anchor or home coordinate (or steps per mm) and
    // its uncertainty (mm; for steps per mm: mm of cable over the points'
    // longest travel of that cable).
    CalibrationParameter worst;
    double worstSigma_mm;
    // The largest uncertainty (mm, one standard deviation in the worst
    // direction) of where a target lands, commanded with the fitted rig,
    // over the marks and their bounding box inside the workspace, and the
    // target where it is largest (points' frame). What the verdict judges
    // the spread by.
    double targetSigma_mm;
    Point worstTarget_mm;
    // The same over the fitted rig's workspace between the lowest and the
    // highest mark, beyond the marks too: how far the fit carries.
    double workspaceSigma_mm;
    Point workspaceWorst_mm;
    // NotDetermined, PointsInAPlane: where a point would shrink that most
    // (points' frame, inside the workspace, not below the lowest point).
    // Ambiguous: where the other root puts the anchor named by worst.
    Point addPointAt_mm;
    // PointOff: the point (0-based) to measure again; -1 otherwise.
    int pointToMeasure;
};

// The fit and its verdict.
CalibrationResult calibrateRig(const CalibrationSetup& setup,
                               const std::vector<CalibrationPoint>& points);

// The least number of points for what the setup fits.
int calibrationRequiredPoints(const CalibrationSetup& setup);

// The verdict's name for scripts: "accepted", "bad_input", "too_few_points",
// "points_on_a_line", "points_in_a_plane", "not_determined", "ambiguous",
// "no_fit", "point_off", "points_disagree".
const char* calibrationVerdictName(CalibrationVerdict verdict);

// The verdict in words, with what to do: e.g. "point 4 lies 3.1 mm from
// where its cable lengths put it, the others within 0.9 mm: measure point 4
// again". Points are named by pointNumbers[k] for the k-th point given (the
// user's numbers of the marks), or 1, 2, ... when it is null. Returns the
// length written (snprintf rules).
std::size_t describeCalibrationVerdict(const CalibrationResult& result, char* buffer,
                                       std::size_t size, const int* pointNumbers = nullptr);
