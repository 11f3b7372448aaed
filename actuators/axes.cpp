#include "actuators/axes.h"

#include "common/config.h"
#include "common/rig.h"

double cableLengths[CableCount] = {};
double& length1 = cableLengths[0];
double& length2 = cableLengths[1];
double& length3 = cableLengths[2];
double AngleP1 = 0.0, AngleP2 = 0.0;
std::int32_t MotorP1Step = 0, MotorP2Step = 0;
std::int32_t Servo3 = StartAngle_deg, Servo4 = StartAngle_deg, Servo5 = StartAngle_deg;

namespace {

AxisRow winch(const char* name, std::size_t anchor, double* length, const Rig& r,
              const char* settleFormat) {
    return AxisRow{name,
                   AxisKind::Winch,
                   {r.winchDirPins[anchor], r.winchStepPins[anchor], 0, 0},
                   r.winchInvert[anchor],
                   0,
                   0,
                   anchor,
                   TiltFollows::None,
                   length,
                   nullptr,
                   nullptr,
                   r.winchSettlePause_us,
                   r.winchJogPause_us,
                   0,
                   settleFormat};
}

AxisRow tilt(const char* name, std::size_t motor, TiltFollows follows, double* position,
             std::int32_t* phase, std::int32_t jogExtraPause_us, const Rig& r,
             const char* settleFormat) {
    const std::array<int, 4>& coils = r.coilPins[motor];
    return AxisRow{name,
                   AxisKind::Tilt,
                   {coils[0], coils[1], coils[2], coils[3]},
                   r.tiltInvert[motor],
                   0,
                   0,
                   0,
                   follows,
                   position,
                   phase,
                   nullptr,
                   r.tiltSettlePause_us,
                   r.tiltJogPause_us,
                   jogExtraPause_us,
                   settleFormat};
}

AxisRow servo(const char* name, std::size_t index, std::int32_t* angle, const Rig& r,
              const char* settleFormat) {
    return AxisRow{name,
                   AxisKind::Servo,
                   {0, 0, 0, 0},
                   false,
                   r.servoLines[index],
                   r.servoOffsets_deg[index],
                   index,
                   TiltFollows::None,
                   nullptr,
                   nullptr,
                   angle,
                   0,
                   0,
                   0,
                   settleFormat};
}

// Each winch's jog keyword and settle log line, cable i+1 at [i].
constexpr const char* WinchNames[CableCount] = {"M1", "M2", "M3"};
constexpr const char* WinchSettleFormats[CableCount] = {
    "length1New=%lf, length1=%lf\n",
    "length2New=%lf, length2=%lf\n",
    "length3New=%lf, length3=%lf\n",
};

void buildAxes(const Rig& r, AxisRow (&rows)[AxisCount]) {
    for (std::size_t c = 0; c < CableCount; ++c) {
        rows[cableAxis(c)] = winch(WinchNames[c], c, &cableLengths[c], r, WinchSettleFormats[c]);
    }
    const AxisRow others[AxisCount - TiltP1] = {
        tilt("P1", 0, TiltFollows::Y, &AngleP1, &MotorP1Step, 0, r,
             "AngleP1New=%lf, AngleP1=%lf\n"),
        tilt("P2", 1, TiltFollows::X, &AngleP2, &MotorP2Step, r.tiltP2JogExtraPause_us, r,
             "AngleP2New=%lf, AngleP2=%lf\n"),
        servo("Servo3", 0, &Servo3, r, "ServoNew3=%d, Servo3=%d\n"),
        servo("Servo4", 1, &Servo4, r, "ServoNew4=%d, Servo4=%d\n"),
        servo("Servo5", 2, &Servo5, r, "ServoNew5=%d, Servo5=%d\n"),
    };
    for (int a = TiltP1; a < AxisCount; ++a) rows[a] = others[a - TiltP1];
}

AxisRow AxisTable[AxisCount];

// The default rig's table, before main: built here, from the default rig, so
// that no reader ever sees an empty row.
[[maybe_unused]] const bool AxisTableBuilt = (buildAxes(rig(), AxisTable), true);

}  // namespace

const AxisRow (&Axes)[AxisCount] = AxisTable;

void installRig(const Rig& r) {
    setRigInEffect(r);
    buildAxes(rig(), AxisTable);
}
