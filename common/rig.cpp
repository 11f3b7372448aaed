#include "common/rig.h"

#include <cmath>

std::array<std::array<double, 3>, CableCount> defaultAnchors_mm() {
    std::array<std::array<double, 3>, CableCount> a{};
    a[0][0] = -AnchorHalfSide_mm;
    a[0][1] = AnchorOuterY_mm;
    a[1][0] = 0.0;
    a[1][1] = a[0][1] - AnchorRowSpacing_mm;
    a[2][0] = AnchorHalfSide_mm;
    a[2][1] = AnchorOuterY_mm;
    a[1][2] = std::sqrt(CalibrationCableSquared_mm2 - std::pow(a[1][1] + CalibrationOffset_mm, 2));
    a[0][2] = a[1][2];
    a[2][2] = a[1][2];
    return a;
}

Rig::Rig() : anchors_mm(defaultAnchors_mm()) {}

namespace {

Rig& inEffect() {
    static Rig r;
    return r;
}

}  // namespace

const Rig& rig() {
    return inEffect();
}

void setRigInEffect(const Rig& r) {
    inEffect() = r;
}
