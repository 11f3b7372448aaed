#include "motion/position.h"

#include "actuators/axes.h"
#include "actuators/drivers.h"

std::array<Point, 3> Anchors{};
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
