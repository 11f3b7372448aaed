#include "motion/stretch.h"

#include <cmath>
#include <cstddef>

#include "motion/kinematics.h"
#include "motion/tension.h"

namespace {

Point toMm(const Point& p, double stepsPerMm) {
    return Point{p.x / stepsPerMm, p.y / stepsPerMm, p.z / stepsPerMm};
}

std::array<Point, CableCount> toMm(const std::array<Point, CableCount>& anchors,
                                   double stepsPerMm) {
    return {toMm(anchors[0], stepsPerMm), toMm(anchors[1], stepsPerMm),
            toMm(anchors[2], stepsPerMm)};
}

}  // namespace

bool stretchCompensated(const Rig& r) {
    return r.stretch && rigLoad_N(r) > 0.0 && r.cableStiffness_N > 0.0;
}

void cableStretchCompensation_steps(const std::array<Point, CableCount>& anchors, const Point& at,
                                    double (&compensation_steps)[CableCount], const Rig& r) {
    for (double& c : compensation_steps) c = 0.0;
    if (!stretchCompensated(r)) return;
    const std::array<Point, CableCount> anchors_mm = toMm(anchors, r.stepsPerMm);
    const double load_N = rigLoad_N(r);
    const std::array<CableStiffness, CableCount> stiffness = rigStiffness(r);
    const UnstretchedLengths home =
        unstretchedLengths(anchors_mm, Point{0.0, 0.0, 0.0}, load_N, stiffness);
    const UnstretchedLengths there =
        unstretchedLengths(anchors_mm, toMm(at, r.stepsPerMm), load_N, stiffness);
    for (std::size_t i = 0; i < CableCount; ++i) {
        compensation_steps[i] = (there.stretch_mm[i] - home.stretch_mm[i]) * r.stepsPerMm;
    }
}

void targetCableLengths(const std::array<Point, CableCount>& anchors, const Point& at,
                        double (&lengths_steps)[CableCount], const Rig& r) {
    double compensation[CableCount];
    cableStretchCompensation_steps(anchors, at, compensation, r);
    for (std::size_t i = 0; i < CableCount; ++i) {
        // With no compensation the subtraction of 0 leaves the distance as
        // it is: cableLength to the last bit.
        lengths_steps[i] =
            std::trunc(cableDistance(anchors[i], at.x, at.y, at.z) - compensation[i]);
    }
}

Point effectorAtCableLengths(const std::array<Point, CableCount>& anchors,
                             const double (&lengths_steps)[CableCount], const Rig& r) {
    if (!stretchCompensated(r)) return forwardKinematics(anchors, lengths_steps);
    // A count is cable paid out from the loaded home length: the cable's
    // unstretched length is its count less the home's stretch.
    const std::array<Point, CableCount> anchors_mm = toMm(anchors, r.stepsPerMm);
    const double load_N = rigLoad_N(r);
    const std::array<CableStiffness, CableCount> stiffness = rigStiffness(r);
    const UnstretchedLengths home =
        unstretchedLengths(anchors_mm, Point{0.0, 0.0, 0.0}, load_N, stiffness);
    double unstretched_mm[CableCount];
    for (std::size_t i = 0; i < CableCount; ++i) {
        unstretched_mm[i] = lengths_steps[i] / r.stepsPerMm - home.stretch_mm[i];
    }
    const Point at_mm = stretchedForwardKinematics(anchors_mm, unstretched_mm, load_N, stiffness);
    return Point{at_mm.x * r.stepsPerMm, at_mm.y * r.stepsPerMm, at_mm.z * r.stepsPerMm};
}
