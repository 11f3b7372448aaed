// The distance of a point from the straight line through two others, as the
// straight-line tests and the bench's path measure take it: written apart
// from the controller's own check (motion/kinematics.cpp), so that a fault
// there does not hide in its measure.
#pragma once

#include <cmath>

#include "motion/geometry.h"

namespace linetest {

// Distance of p from the line through a and b, in the unit of the points;
// a and b must differ.
inline double distanceFromLine(const Point& p, const Point& a, const Point& b) {
    const double ab[3] = {b.x - a.x, b.y - a.y, b.z - a.z};
    const double ap[3] = {p.x - a.x, p.y - a.y, p.z - a.z};
    const double l2 = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
    const double k = (ap[0] * ab[0] + ap[1] * ab[1] + ap[2] * ab[2]) / l2;
    double d2 = 0;
    for (int i = 0; i < 3; ++i) d2 += (ap[i] - k * ab[i]) * (ap[i] - k * ab[i]);
    return std::sqrt(d2);
}

}  // namespace linetest
