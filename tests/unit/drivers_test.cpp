// Winch, tilt and servo drivers: state updates, pin writes in order, pauses.
#include "actuators/drivers.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "rig_fixture.h"

namespace {

using rigtest::RigTest;
using Calls = std::vector<std::string>;

class Drivers : public RigTest {};

// ---- Winches ----------------------------------------------------------------

struct Winch {
    const char* name;
    Axis axis;
    double* length;
    int index;  // into Recorded::length
    int dirPin;
    int stepPin;
};

const Winch Winches[] = {
    {"motor1", Cable1, &length1, 0, 24, 25},
    {"motor2", Cable2, &length2, 1, 30, 21},
    {"motor3", Cable3, &length3, 2, 22, 23},
};

TEST_F(Drivers, WinchCountZeroWritesTheDirectionPinOnly) {
    for (const auto& w : Winches) {
        SCOPED_TRACE(w.name);
        clearRecord();
        const double before = *w.length;
        stepMotor(w.axis, 0, 500);
        EXPECT_EQ(*w.length, before);
        EXPECT_EQ(described(), Calls{"digitalWrite " + std::to_string(w.dirPin) + " 0"});
    }
}

TEST_F(Drivers, WinchNegativeCountShortensFirstThenPulsesWithPauses) {
    for (const auto& w : Winches) {
        SCOPED_TRACE(w.name);
        clearRecord();
        const double before = *w.length;
        stepMotor(w.axis, -3, 500);
        const std::string step = std::to_string(w.stepPin);
        Calls expected{"digitalWrite " + std::to_string(w.dirPin) + " 1"};
        for (int i = 0; i < 3; ++i) {
            expected.insert(expected.end(), {"digitalWrite " + step + " 1", "usleep 5",
                                             "digitalWrite " + step + " 0", "usleep 500"});
        }
        EXPECT_EQ(described(), expected);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front().length[w.index], before - 3) << "length changes before any pin";
        EXPECT_EQ(*w.length, before - 3);
    }
}

TEST_F(Drivers, WinchPositiveCountDrivesDirectionLowBeforeTheFirstPulse) {
    stepMotor(Cable3, -2, 0);
    clearRecord();
    stepMotor(Cable3, 2, 0);
    // A pause of 0 makes no sleep at all.
    EXPECT_EQ(described(),
              (Calls{"digitalWrite 22 0", "digitalWrite 23 1", "usleep 5", "digitalWrite 23 0",
                     "digitalWrite 23 1", "usleep 5", "digitalWrite 23 0"}));
    EXPECT_EQ(length3, 50951.0);
}

// ---- Tilt motors ----------------------------------------------------------------

struct Tilt {
    const char* name;
    Axis axis;
    double* angle;
    std::int32_t* phase;
    int index;         // into Recorded::angle
    int coilPins[4];   // write order
    int phaseCoil[4];  // the coil that is HIGH at phase index 0..3
};

const Tilt Tilts[] = {
    {"motorP1", TiltP1, &AngleP1, &MotorP1Step, 0, {15, 16, 1, 4}, {15, 1, 16, 4}},
    {"motorP2", TiltP2, &AngleP2, &MotorP2Step, 1, {13, 14, 12, 3}, {13, 12, 14, 3}},
};

// The four coil writes of one step to phase, in write order.
Calls coilWrites(const Tilt& t, int phase) {
    Calls out;
    for (int pin : t.coilPins) {
        out.push_back("digitalWrite " + std::to_string(pin) +
                      (pin == t.phaseCoil[phase] ? " 1" : " 0"));
    }
    return out;
}

// The coil energised by each step, from the recorded writes.
std::vector<int> energisedCoils(const std::vector<rigtest::Recorded>& calls) {
    std::vector<int> coils;
    for (const auto& r : calls) {
        if (r.event.call == sim::Call::digitalWrite && r.event.b == 1) {
            coils.push_back(static_cast<int>(r.event.a));
        }
    }
    return coils;
}

TEST_F(Drivers, TiltCountZeroDoesNothing) {
    for (const auto& t : Tilts) {
        SCOPED_TRACE(t.name);
        *t.phase = 2;
        *t.angle = 7.0;
        clearRecord();
        stepMotor(t.axis, 0, 20000);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(*t.angle, 7.0);
        EXPECT_EQ(*t.phase, 2);
    }
}

TEST_F(Drivers, TiltPhaseWrapsBothWaysAndWritesAllFourCoilsInOrder) {
    struct Case {
        int from;
        int steps;
        int to;
    };
    const Case cases[] = {{3, +1, 0}, {0, -1, 3}, {1, +1, 2}, {2, -1, 1}};
    for (const auto& t : Tilts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(t.name) + " from phase " + std::to_string(c.from) + " by " +
                         std::to_string(c.steps));
            *t.phase = c.from;
            *t.angle = 0.0;
            clearRecord();
            stepMotor(t.axis, c.steps, 20000);
            Calls expected = coilWrites(t, c.to);
            expected.push_back("usleep 20000");
            EXPECT_EQ(described(), expected);
            EXPECT_EQ(*t.phase, c.to);
            EXPECT_EQ(calls.front().angle[t.index], c.steps) << "angle changes before any pin";
        }
    }
}

TEST_F(Drivers, TiltFourStepsForwardAndBackRunTheWaveSequence) {
    for (const auto& t : Tilts) {
        SCOPED_TRACE(t.name);
        clearRecord();
        stepMotor(t.axis, +4, 0);
        const std::vector<int> forward = energisedCoils(calls);
        EXPECT_EQ(forward, (std::vector<int>{t.phaseCoil[1], t.phaseCoil[2], t.phaseCoil[3],
                                             t.phaseCoil[0]}));
        EXPECT_EQ(calls.size(), 16u) << "four writes per step, no sleep for a pause of 0";
        EXPECT_EQ(*t.angle, 4.0);
        clearRecord();
        stepMotor(t.axis, -4, 0);
        EXPECT_EQ(energisedCoils(calls), (std::vector<int>{t.phaseCoil[3], t.phaseCoil[2],
                                                           t.phaseCoil[1], t.phaseCoil[0]}));
        EXPECT_EQ(*t.angle, 0.0);
        EXPECT_EQ(*t.phase, 0);
    }
    // The documented sequences, spelled out for P1: 1, 16, 4, 15 then 4, 16, 1, 15.
    clearRecord();
    stepMotor(TiltP1, 4, 0);
    stepMotor(TiltP1, -4, 0);
    EXPECT_EQ(energisedCoils(calls), (std::vector<int>{1, 16, 4, 15, 4, 16, 1, 15}));
}

TEST_F(Drivers, TiltPhaseCarriesOverBetweenCalls) {
    stepMotor(TiltP2, 1, 0);
    stepMotor(TiltP2, 1, 0);
    clearRecord();
    stepMotor(TiltP2, 1, 0);  // phase 2 -> 3, coil 3
    EXPECT_EQ(energisedCoils(calls), std::vector<int>{3});
    EXPECT_EQ(MotorP2Step, 3);
}

// ---- Servos -------------------------------------------------------------------

struct Servo {
    const char* name;
    Axis axis;
    std::int32_t* angle;
    int gpio;
    int offset_deg;
};

const Servo Servos[] = {
    {"servo 3", ServoS3, &Servo3, 16, -30},
    {"servo 4", ServoS4, &Servo4, 17, 30},
    {"servo 5", ServoS5, &Servo5, 27, 0},
};

TEST(PulseWidth, RuleForEveryServo) {
    struct Row {
        std::int32_t angle;
        std::int32_t width[3];  // servo 3, 4, 5
    };
    const Row rows[] = {
        {0, {167, 833, 500}},      {1, {178, 844, 511}},      {30, {500, 1166, 833}},
        {89, {1155, 1822, 1488}},  {90, {1166, 1833, 1500}},  {150, {1833, 2500, 2166}},
        {151, {1844, 2511, 2177}}, {180, {2166, 2833, 2500}}, {29, {489, 1155, 822}},
        {184, {2211, 2877, 2544}},
    };
    for (const auto& row : rows) {
        for (int s = 0; s < 3; ++s) {
            SCOPED_TRACE(std::string(Servos[s].name) + " at " + std::to_string(row.angle));
            EXPECT_EQ(servoPulseWidth_us(row.angle, Servos[s].offset_deg), row.width[s]);
        }
    }
}

TEST(PulseWidth, ExtremeAnglesDoNotOverflow) {
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    const std::int32_t least = std::numeric_limits<std::int32_t>::min();
    EXPECT_EQ(servoPulseWidth_us(most, 30), most);
    EXPECT_EQ(servoPulseWidth_us(least, -30), least);
}

TEST_F(Drivers, ServoGuardAndWidthSent) {
    struct Case {
        int servo;  // index into Servos
        std::int32_t from;
        std::int32_t delta;
        std::int32_t to;
        std::int32_t width;  // -1: nothing sent
    };
    const Case cases[] = {
        {0, 180, +1, 180, -1}, {1, 180, +1, 180, -1},   {2, 180, +1, 180, -1},
        {0, 0, -1, 0, -1},     {1, 0, -1, 0, -1},       {2, 0, -1, 0, -1},
        {2, 90, 0, 90, -1},    {2, 90, -1, 89, 1488},   {0, 31, -1, 30, 500},
        {0, 30, -1, 29, 489},  {1, 179, +5, 184, 2877}, {2, 179, +1, 180, 2500},
        {2, 1, -1, 0, 500},    {0, 1, -10, -9, 67},
    };
    for (const auto& c : cases) {
        const Servo& s = Servos[c.servo];
        SCOPED_TRACE(std::string(s.name) + " from " + std::to_string(c.from) + " by " +
                     std::to_string(c.delta));
        *s.angle = c.from;
        clearRecord();
        moveServo(s.axis, c.delta);
        EXPECT_EQ(*s.angle, c.to);
        if (c.width < 0) {
            EXPECT_TRUE(calls.empty());
        } else {
            EXPECT_EQ(described(),
                      Calls{"gpioServo " + std::to_string(s.gpio) + " " + std::to_string(c.width)});
        }
    }
}

TEST_F(Drivers, ServoHugeDeltaSaturatesInsteadOfOverflowing) {
    const std::int32_t most = std::numeric_limits<std::int32_t>::max();
    Servo4 = 179;
    moveServo(ServoS4, most);
    EXPECT_EQ(Servo4, most);
    Servo3 = 1;
    moveServo(ServoS3, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(Servo3, std::numeric_limits<std::int32_t>::min() + 1);
}

}  // namespace
