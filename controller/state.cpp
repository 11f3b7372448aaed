#include <cmath>

#include "controller/machine.h"

volatile std::sig_atomic_t run = 1;

std::int32_t Servo3 = 90, Servo4 = 90, Servo5 = 90;
std::int32_t currentX = 0, currentY = 0, currentZ = 0;
std::int32_t MotorP1Step = 0, MotorP2Step = 0;
double AngleP1 = 0.0, AngleP2 = 0.0;
double M1X = 0.0, M1Y = 0.0, M1Z = 0.0;
double M2X = 0.0, M2Y = 0.0, M2Z = 0.0;
double M3X = 0.0, M3Y = 0.0, M3Z = 0.0;
double length1 = 0.0, length2 = 0.0, length3 = 0.0;
std::int32_t previousS5 = 90;

namespace {

// Anchor layout in millimetres. Anchors 1 and 3 sit at +-447.5 mm in X (half
// the 895 mm side); their Y is the triangle's circumradius offset.
constexpr double AnchorHalfSide_mm = 447.5;
constexpr double AnchorOuterY_mm = 258.36425007759476;
// Anchor 2 lies this far in Y from anchors 1 and 3 (the triangle's height).
constexpr double AnchorRowSpacing_mm = 775.0927329256447;
// Anchor height: anchor 2 is exactly CalibrationCable_mm from the calibration
// point (0, -CalibrationOffset_mm, 0), so Z = sqrt(600^2 - (M2Y + 23)^2).
constexpr double CalibrationCableSquared_mm2 = 360000.0;  // 600 mm squared
constexpr double CalibrationOffset_mm = 23.0;

double cableDistance(double ax, double ay, double az) {
    return std::sqrt((std::pow(ax, 2) + std::pow(ay, 2)) + std::pow(az, 2));
}

}  // namespace

void initGeometry() {
    M1X = -AnchorHalfSide_mm;
    M1Y = AnchorOuterY_mm;
    M2X = 0.0;
    M2Y = M1Y - AnchorRowSpacing_mm;  // still in millimetres here
    M3X = AnchorHalfSide_mm;
    M3Y = AnchorOuterY_mm;
    M2Z = std::sqrt(CalibrationCableSquared_mm2 - std::pow(M2Y + CalibrationOffset_mm, 2));
    M1Z = M2Z;
    M3Z = M2Z;
    // Millimetres to steps, each coordinate once, in this order.
    M1X *= StepsPermm;
    M1Y *= StepsPermm;
    M1Z *= StepsPermm;
    M2X *= StepsPermm;
    M2Y *= StepsPermm;
    M2Z *= StepsPermm;
    M3X *= StepsPermm;
    M3Y *= StepsPermm;
    M3Z *= StepsPermm;
}

void computeHomeLengths() {
    // Truncation toward zero to a 32-bit integer: the fraction is dropped,
    // never rounded up. The distances are about 50951.66 steps.
    length1 = static_cast<double>(static_cast<std::int32_t>(cableDistance(M1X, M1Y, M1Z)));
    length2 = static_cast<double>(static_cast<std::int32_t>(cableDistance(M2X, M2Y, M2Z)));
    length3 = static_cast<double>(static_cast<std::int32_t>(cableDistance(M3X, M3Y, M3Z)));
}
