// Planning of a move: tilt and cable targets, servo clamping, maxSteps, the
// two opening log lines.
#include <cstdint>
#include <limits>
#include <string>

#include "motion/move.h"
#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

// Most minus Least is 4294967295, more than a signed 32-bit integer holds, so poses built from
// these two fail if a distance is worked out in that width.
constexpr std::int32_t Most = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t Least = std::numeric_limits<std::int32_t>::min();

// Tests on this fixture count on starting at home: cables at 50951, tilts at 0 and servos at 90.
class Kinematics : public RigTest {};

// One row holds a requested pose and the plan expected from home. Cable and tilt targets are
// doubles that hold whole numbers.
struct PlanCase {
    std::int32_t x, y, z, s3, s4, s5;
    double length1New, length2New, length3New;
    double AngleP1New, AngleP2New;
    std::int32_t ServoNew3, ServoNew4, ServoNew5;
    // The largest absolute difference between target and current state over the axes. For (-5000,
    // 0, 0), cable 3 gives 54675 - 50951 = 3724 and beats cable 1, which shortens by 3488.
    std::int64_t maxSteps;
};

TEST_F(Kinematics, PlanFromHome) {
    const PlanCase cases[] = {
        // At the origin: home lengths (50951.66 truncated), nothing to do.
        {0, 0, 0, 90, 90, 90, 50951, 50951, 50951, 0, 0, 90, 90, 90, 0},
        // Servo requests outside 0..180 are clamped.
        {0, 0, 0, 200, -5, 90, 50951, 50951, 50951, 0, 0, 180, 0, 90, 90},
        // Only servo 3 moves: 90 degrees is the longest axis.
        {0, 0, 0, 180, 90, 90, 50951, 50951, 50951, 0, 0, 180, 90, 90, 90},
        // The last axis alone decides.
        {0, 0, 0, 90, 90, 0, 50951, 50951, 50951, 0, 0, 90, 90, 0, 90},
        // Tilt P1 follows y, P2 follows x.
        {0, 1000, 0, 90, 90, 90, 50542, 51789, 50542, 10, 0, 90, 90, 90, 838},
        {-5000, 0, 0, 90, 90, 90, 47463, 51196, 54675, 0, -51, 90, 90, 90, 3724},
        // Above the reference height the single-argument arctangent flips the sign.
        {0, 10000, 40000, 90, 90, 90, 40323, 53868, 40323, -262, 0, 90, 90, 90, 10628},
        // The longest axis is a cable that gets shorter.
        {-5000, 1000, 0, 90, 90, 90, 47023, 52030, 54294, 10, -51, 90, 90, 90, 3928},
    };
    // Rows need no reset between them, because planning leaves the state alone;
    // PlanningChangesNoState checks that.
    for (const auto& c : cases) {
        SCOPED_TRACE("(" + std::to_string(c.x) + ", " + std::to_string(c.y) + ", " +
                     std::to_string(c.z) + ") servos " + std::to_string(c.s3) + " " +
                     std::to_string(c.s4) + " " + std::to_string(c.s5));
        const MoveTargets t = rigtest::plan(Pose{c.x, c.y, c.z, {c.s3, c.s4, c.s5}});
        // Exact comparison of doubles works here because targets are already cut or rounded to
        // whole numbers.
        EXPECT_EQ(t.target[Cable1], c.length1New);
        EXPECT_EQ(t.target[Cable2], c.length2New);
        EXPECT_EQ(t.target[Cable3], c.length3New);
        EXPECT_EQ(t.target[TiltP1], c.AngleP1New);
        EXPECT_EQ(t.target[TiltP2], c.AngleP2New);
        EXPECT_EQ(t.target[ServoS3], c.ServoNew3);
        EXPECT_EQ(t.target[ServoS4], c.ServoNew4);
        EXPECT_EQ(t.target[ServoS5], c.ServoNew5);
        EXPECT_EQ(t.maxSteps, c.maxSteps);
    }
}

TEST_F(Kinematics, NoTiltOverTheOriginAtAnyHeight) {
    // A zero divided by zero at some height would give NaN, which equals nothing and so fails the
    // checks. A negative zero still passes.
    const std::int32_t heights[] = {0, 30699, 30700, -1000000, Most, Least};
    for (std::int32_t z : heights) {
        SCOPED_TRACE(z);
        const MoveTargets t = rigtest::plan(Pose{0, 0, z, {90, 90, 90}});
        EXPECT_EQ(t.target[TiltP1], 0.0);
        EXPECT_EQ(t.target[TiltP2], 0.0);
    }
}

TEST(TiltTarget, RoundsToNearestSymmetricInSign) {
    // Truncation would give 10 here.
    EXPECT_EQ(tiltTarget(1050, 0), 11.0);  // 10.88
    EXPECT_EQ(tiltTarget(-1050, 0), -11.0);
    EXPECT_EQ(tiltTarget(1500, 0), 16.0);  // 15.54
    EXPECT_EQ(tiltTarget(5000, 0), 51.0);  // 51.39
    // Rounding down would give -52 here, so this row and the first together pin rounding to
    // nearest.
    EXPECT_EQ(tiltTarget(-5000, 0), -51.0);
}

TEST(CableTarget, TruncatesTowardZero) {
    // Rounding to nearest would give 12346.
    EXPECT_EQ(cableLength(Point{12345.9, 0.0, 0.0}, 0, 0, 0), 12345.0);
    EXPECT_EQ(cableLength(Point{0.0, 0.0, 0.0}, 3, 4, 0), 5.0);
    EXPECT_EQ(cableLength(Point{0.0, 0.0, 0.0}, 0, 0, -12346), 12346.0);
    EXPECT_EQ(cableLength(Point{0.5, 0.0, 0.0}, 0, 0, 0), 0.0);
}

TEST(ClampServo, BothEnds) {
    // Entry i of in pairs with entry i of out, and the loop's 8 must match both lengths.
    const std::int32_t in[] = {Least, -1, 0, 1, 179, 180, 181, Most};
    const std::int32_t out[] = {0, 0, 0, 1, 179, 180, 180, 180};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(clampServo(in[i]), out[i]) << in[i];
}

TEST_F(Kinematics, ExtremeTargetsGiveDistancesBeyondInt32) {
    const MoveTargets t = rigtest::plan(Pose{Most, Least, Most, {Most, Least, 0}});
    EXPECT_EQ(t.target[Cable1], 3719568127.0);
    EXPECT_EQ(t.target[Cable2], 3719510031.0);
    EXPECT_EQ(t.target[Cable3], 3719525598.0);
    EXPECT_EQ(t.target[ServoS3], 180);
    EXPECT_EQ(t.target[ServoS4], 0);
    EXPECT_EQ(t.target[ServoS5], 0);
    // The braces make the subtraction 64-bit. Cable 1 is the longest in this corner, cable 2 in
    // the opposite one below.
    EXPECT_EQ(t.maxSteps, std::int64_t{3719568127} - 50951);

    // Differences are signed and in axis order: cables at 0 to 2, tilts at 3 and 4, servos at 5 to
    // 7. Servo 3 goes from 90 to the clamped 180, hence +90.
    std::int64_t deltas[AxisCount];
    rigtest::deltas(t, deltas);
    EXPECT_EQ(deltas[0], std::int64_t{3719568127} - 50951);
    EXPECT_EQ(deltas[1], std::int64_t{3719510031} - 50951);
    EXPECT_EQ(deltas[2], std::int64_t{3719525598} - 50951);
    EXPECT_EQ(deltas[5], 90);
    EXPECT_EQ(deltas[6], -90);
    EXPECT_EQ(deltas[7], -90);

    // Far below the effector too, in the other corner.
    const MoveTargets low = rigtest::plan(Pose{Least, Most, Least, {0, 0, 0}});
    EXPECT_EQ(low.target[Cable1], 3719533445.0);
    EXPECT_EQ(low.target[Cable2], 3719591540.0);
    EXPECT_EQ(low.target[Cable3], 3719575974.0);
    EXPECT_EQ(low.maxSteps, std::int64_t{3719591540} - 50951);
}

TEST_F(Kinematics, OpeningLinesShowTheRequestAndTheCableDifferences) {
    const std::string out = captureOutput([] { computeMoveTargets(Pose{0, 0, 0, {200, -5, 90}}); });
    // The log shows the servo values as requested, 200 and -5, not the clamped 180 and 0.
    EXPECT_EQ(out,
              "Moving to X=0, Y=0, Z=0, Servo3=200, Servo4=-5, Servo5=90\n"
              "length1New - length1 = 0.000000, length2New - length2 = 0.000000, "
              "length3New - length3 = 0.000000\n");

    const std::string moved = captureOutput([] {
        computeMoveTargets(Pose{100, 0, 0, {90, 90, 90}});
    });
    // Cable 2 really grows by about 0.1, which truncation drops, so its difference prints as zero.
    EXPECT_EQ(moved,
              "Moving to X=100, Y=0, Z=0, Servo3=90, Servo4=90, Servo5=90\n"
              "length1New - length1 = 72.000000, length2New - length2 = 0.000000, "
              "length3New - length3 = -72.000000\n");

    const std::string extreme = captureOutput([] {
        computeMoveTargets(Pose{Most, Least, Most, {Most, Least, 0}});
    });
    // Only the first line is compared. Without a newline, find gives npos, adding 1 wraps to 0,
    // and the empty string fails the check.
    EXPECT_EQ(extreme.substr(0, extreme.find('\n') + 1),
              "Moving to X=2147483647, Y=-2147483648, Z=2147483647, Servo3=2147483647, "
              "Servo4=-2147483648, Servo5=0\n");
}

TEST_F(Kinematics, PlanningChangesNoState) {
    // These values differ from both home and the planned targets, so a reset or a stored target
    // would show.
    length1 = 50000;
    AngleP2 = 7;
    Servo4 = 12;
    captureOutput([] { computeMoveTargets(Pose{-5000, 1000, 300, {0, 180, 45}}); });
    EXPECT_EQ(length1, 50000.0);
    EXPECT_EQ(length2, 50951.0);
    EXPECT_EQ(length3, 50951.0);
    EXPECT_EQ(AngleP1, 0.0);
    EXPECT_EQ(AngleP2, 7.0);
    EXPECT_EQ(Servo3, 90);
    EXPECT_EQ(Servo4, 12);
    EXPECT_EQ(Servo5, 90);
    EXPECT_EQ(currentX, 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Kinematics, MaxStepsMeasuresFromTheCurrentState) {
    // A cable that is already part way there counts only what is left.
    length1 = 47000;
    const MoveTargets t = rigtest::plan(Pose{-5000, 1000, 0, {90, 90, 90}});
    EXPECT_EQ(t.maxSteps, 3343);  // cable 3 now, 54294 - 50951
    std::int64_t deltas[AxisCount];
    rigtest::deltas(t, deltas);
    EXPECT_EQ(deltas[0], 23);
    EXPECT_EQ(deltas[3], 10);
    EXPECT_EQ(deltas[4], -51);
}

}  // namespace
