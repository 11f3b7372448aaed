// In-process test fixture: the simulator backend on its virtual clock, the
// machine state as start-up leaves it, and every hardware call recorded
// together with the axis variables as they stood when the call was made.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "actuators/drivers.h"
#include "commands/positions.h"
#include "hardware/sim.h"
#include "motion/kinematics.h"
#include "motion/move.h"
#include "motion/position.h"

namespace rigtest {

// The machine state after start-up: values at load, anchors placed, cables at
// their home lengths. The self-test leaves the tilt motors where they began.
inline void resetMachine() {
    Servo3 = Servo4 = Servo5 = 90;
    currentX = currentY = currentZ = 0;
    MotorP1Step = MotorP2Step = 0;
    AngleP1 = AngleP2 = 0.0;
    startReplayMemory();
    initGeometry();
    computeHomeLengths();
}

// Every axis's position as it stands, in axis order.
inline void currentPositions(double (&current)[AxisCount]) {
    for (int a = 0; a < AxisCount; ++a) current[a] = axisPosition(static_cast<Axis>(a));
}

// The plan of a move to pose from the machine state as it stands.
inline MoveTargets plan(const Pose& pose) {
    double current[AxisCount];
    currentPositions(current);
    return planMove(pose, Anchors, current);
}

// The step delta of every axis as the plan kept it.
inline void deltas(const MoveTargets& t, std::int64_t (&out)[AxisCount]) {
    for (int a = 0; a < AxisCount; ++a) out[a] = t.delta[a];
}

// One hardware call with a snapshot of the state the driver had written by then.
struct Recorded {
    sim::Event event;
    double length[3];
    double angle[2];
    std::int32_t servo[3];
    std::int32_t current[3];
};

// "digitalWrite 24 0", the trace spelling of a call.
inline std::string describe(const sim::Event& e) {
    std::string text = sim::callName(e.call);
    switch (e.call) {
        case sim::Call::pinMode:
        case sim::Call::digitalWrite:
        case sim::Call::gpioServo:
            return text + " " + std::to_string(e.a) + " " + std::to_string(e.b);
        case sim::Call::gpioSetSignalFunc:
        case sim::Call::usleep:
        case sim::Call::sleep:
            return text + " " + std::to_string(e.a);
        default:
            return text;
    }
}

constexpr int PinSlots = 64;  // wiringPi and BCM numbers used here are all below this

class RigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::useVirtualClock(true);
        sim::setClockReadCost_us(1);
        resetMachine();
        clearRecord();
        sim::setObserver(&RigTest::observe, this);
    }
    void TearDown() override {
        sim::setObserver(nullptr, nullptr);
        sim::setClockReadCost_us(1);
    }

    // Forget what was recorded so far (e.g. the calls that set up a test).
    void clearRecord() {
        calls.clear();
        for (auto& n : highWrites) n = 0;
        for (auto& w : lastWidth) w = -1;
    }

    // The recorded calls in trace spelling.
    std::vector<std::string> described() const {
        std::vector<std::string> out;
        for (const auto& r : calls) out.push_back(describe(r.event));
        return out;
    }

    template <typename F>
    static std::string captureOutput(F&& body) {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        body();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    // false for very long moves: keep only the counters below.
    bool keepCalls = true;
    std::vector<Recorded> calls;
    std::int64_t highWrites[PinSlots] = {};  // digitalWrite(pin, 1) per wiringPi pin
    std::int64_t lastWidth[PinSlots] = {};   // last gpioServo width per BCM line, -1 for none

  private:
    static void observe(const sim::Event& e, void* context) {
        auto* self = static_cast<RigTest*>(context);
        if (e.call == sim::Call::digitalWrite && e.b == 1 && e.a >= 0 && e.a < PinSlots) {
            ++self->highWrites[e.a];
        }
        if (e.call == sim::Call::gpioServo && e.a >= 0 && e.a < PinSlots) {
            self->lastWidth[e.a] = e.b;
        }
        if (!self->keepCalls) return;
        self->calls.push_back(Recorded{e,
                                       {length1, length2, length3},
                                       {AngleP1, AngleP2},
                                       {Servo3, Servo4, Servo5},
                                       {currentX, currentY, currentZ}});
    }
};

}  // namespace rigtest
