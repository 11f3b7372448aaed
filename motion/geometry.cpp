#include "motion/geometry.h"

#include <cmath>

#include "common/config.h"

std::array<Point, 3> anchorPositions() {
    std::array<Point, 3> a{};
    a[0].x = -AnchorHalfSide_mm;
    a[0].y = AnchorOuterY_mm;
    a[1].x = 0.0;
    a[1].y = a[0].y - AnchorRowSpacing_mm;  // still in millimetres here
    a[2].x = AnchorHalfSide_mm;
    a[2].y = AnchorOuterY_mm;
    a[1].z = std::sqrt(CalibrationCableSquared_mm2 - std::pow(a[1].y + CalibrationOffset_mm, 2));
    a[0].z = a[1].z;
    a[2].z = a[1].z;
    // Millimetres to steps, each coordinate once.
    for (Point& p : a) {
        p.x *= StepsPermm;
        p.y *= StepsPermm;
        p.z *= StepsPermm;
    }
    return a;
}

double cableLength(const Point& anchor, double x, double y, double z) {
    const double dx = anchor.x - x;
    const double dy = anchor.y - y;
    const double dz = anchor.z - z;
    return std::trunc(std::sqrt((std::pow(dx, 2) + std::pow(dy, 2)) + std::pow(dz, 2)));
}
