#include "actuators/axes.h"

#include "common/config.h"

double length1 = 0.0, length2 = 0.0, length3 = 0.0;
double AngleP1 = 0.0, AngleP2 = 0.0;
std::int32_t MotorP1Step = 0, MotorP2Step = 0;
std::int32_t Servo3 = StartAngle_deg, Servo4 = StartAngle_deg, Servo5 = StartAngle_deg;

namespace {

constexpr AxisRow winch(const char* name, int dirPin, int stepPin, std::size_t anchor,
                        double* length, const char* settleFormat) {
    return AxisRow{name,    AxisKind::Winch, {dirPin, stepPin, 0, 0}, 0,
                   0,       anchor,          TiltFollows::None,       length,
                   nullptr, nullptr,         WinchSettlePause_us,     WinchJogPause_us,
                   0,       settleFormat};
}

constexpr AxisRow tilt(const char* name, const int (&coils)[4], TiltFollows follows,
                       double* position, std::int32_t* phase, std::int32_t jogExtraPause_us,
                       const char* settleFormat) {
    return AxisRow{name,
                   AxisKind::Tilt,
                   {coils[0], coils[1], coils[2], coils[3]},
                   0,
                   0,
                   0,
                   follows,
                   position,
                   phase,
                   nullptr,
                   TiltSettlePause_us,
                   TiltJogPause_us,
                   jogExtraPause_us,
                   settleFormat};
}

constexpr AxisRow servo(const char* name, int line, int offset_deg, std::size_t index,
                        std::int32_t* angle, const char* settleFormat) {
    return AxisRow{
        name,    AxisKind::Servo, {0, 0, 0, 0}, line, offset_deg, index, TiltFollows::None,
        nullptr, nullptr,         angle,        0,    0,          0,     settleFormat};
}

}  // namespace

const AxisRow Axes[AxisCount] = {
    winch("M1", Winch1DirPin, Winch1StepPin, 0, &length1, "length1New=%lf, length1=%lf\n"),
    winch("M2", Winch2DirPin, Winch2StepPin, 1, &length2, "length2New=%lf, length2=%lf\n"),
    winch("M3", Winch3DirPin, Winch3StepPin, 2, &length3, "length3New=%lf, length3=%lf\n"),
    tilt("P1", P1CoilPins, TiltFollows::Y, &AngleP1, &MotorP1Step, 0,
         "AngleP1New=%lf, AngleP1=%lf\n"),
    tilt("P2", P2CoilPins, TiltFollows::X, &AngleP2, &MotorP2Step, TiltP2JogExtraPause_us,
         "AngleP2New=%lf, AngleP2=%lf\n"),
    servo("Servo3", Servo3Gpio, Servo3Offset_deg, 0, &Servo3, "ServoNew3=%d, Servo3=%d\n"),
    servo("Servo4", Servo4Gpio, Servo4Offset_deg, 1, &Servo4, "ServoNew4=%d, Servo4=%d\n"),
    servo("Servo5", Servo5Gpio, Servo5Offset_deg, 2, &Servo5, "ServoNew5=%d, Servo5=%d\n"),
};
