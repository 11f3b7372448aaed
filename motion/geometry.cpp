#include "motion/geometry.h"

#include <cmath>

#include "common/rig.h"

std::array<Point, CableCount> anchorPositions(const Rig& r) {
    std::array<Point, CableCount> a{};
    // Millimetres to steps, each coordinate once.
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i].x = r.anchors_mm[i][0] * r.stepsPerMm;
        a[i].y = r.anchors_mm[i][1] * r.stepsPerMm;
        a[i].z = r.anchors_mm[i][2] * r.stepsPerMm;
    }
    return a;
}

double cableDistance(const Point& anchor, double x, double y, double z) {
    const double dx = anchor.x - x;
    const double dy = anchor.y - y;
    const double dz = anchor.z - z;
    return std::sqrt((std::pow(dx, 2) + std::pow(dy, 2)) + std::pow(dz, 2));
}

double cableLength(const Point& anchor, double x, double y, double z) {
    return std::trunc(cableDistance(anchor, x, y, z));
}
