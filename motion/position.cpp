#include "motion/position.h"

#include <cmath>
#include <cstdint>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "motion/kinematics.h"
#include "motion/stretch.h"

std::array<Point, CableCount> Anchors{};
std::int32_t currentX = 0, currentY = 0, currentZ = 0;

void initGeometry() {
    Anchors = anchorPositions();
}

void computeHomeLengths() {
    for (int a = 0; a < AxisCount; ++a) {
        const AxisRow& row = Axes[a];
        if (row.kind != AxisKind::Winch) continue;
        setAxisPosition(static_cast<Axis>(a), cableLength(Anchors[row.index], 0.0, 0.0, 0.0));
    }
}

void rehomeAtOrigin() {
    currentX = 0;
    currentY = 0;
    currentZ = 0;
    computeHomeLengths();
}

namespace {

// A coordinate in steps, rounded and kept within 32 bits.
std::int32_t wholeSteps(double v) {
    constexpr double Limit = 2147483647.0;
    if (!(v < Limit)) return INT32_MAX;
    if (!(v > -Limit)) return -INT32_MAX;
    return static_cast<std::int32_t>(std::lround(v));
}

}  // namespace

void adoptCablePosition() {
    const Point at = effectorAtCableLengths(Anchors, cableLengths);
    currentX = wholeSteps(at.x);
    currentY = wholeSteps(at.y);
    currentZ = wholeSteps(at.z);
}
