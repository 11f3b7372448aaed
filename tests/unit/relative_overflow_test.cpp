// Relative moves at the ends of the 32-bit range, in process: reaching such a
// position through the simulator would take weeks of machine time, so the rig
// is placed there directly (position, cable lengths and tilt as a finished
// move would leave them) and the command then asks to go past the end. The
// target must saturate at the end, never wrap to the far side of the range
// (which would be a move of billions of steps the other way).
#include <cstdint>
#include <limits>
#include <string>

#include "commands/dispatch.h"
#include "motion/move.h"
#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

constexpr std::int32_t Max32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t Min32 = std::numeric_limits<std::int32_t>::min();

class RelativeOverflow : public RigTest {
  protected:
    // Puts the effector at (x, y, z) as if a move had just ended there.
    void standAt(std::int32_t x, std::int32_t y, std::int32_t z) {
        const MoveTargets at = rigtest::plan(Pose{x, y, z, {Servo3, Servo4, Servo5}});
        length1 = at.target[Cable1];
        length2 = at.target[Cable2];
        length3 = at.target[Cable3];
        AngleP1 = at.target[TiltP1];
        AngleP2 = at.target[TiltP2];
        currentX = x;
        currentY = y;
        currentZ = z;
    }
};

TEST_F(RelativeOverflow, TargetsSaturateAtTheEndsInsteadOfWrapping) {
    struct Case {
        const char* line;
        std::int32_t from[3];
        std::int32_t to[3];
    };
    const Case cases[] = {
        {"X,1000\r", {Max32 - 2, 0, 0}, {Max32, 0, 0}},
        {"X,-1000\r", {Min32 + 2, 0, 0}, {Min32, 0, 0}},
        {"Y,2147483647\r", {0, Max32 - 1, 0}, {0, Max32, 0}},
        {"Y,-2147483648\r", {0, Min32 + 1, 0}, {0, Min32, 0}},
        {"Z,99999999999\r", {0, 0, Max32}, {0, 0, Max32}},
        {"Z,-5\r", {5, -5, Min32 + 3}, {5, -5, Min32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        rigtest::resetMachine();
        standAt(c.from[0], c.from[1], c.from[2]);
        clearRecord();
        const std::string out = captureOutput([&] { dispatchCommands(parseCommandLine(c.line)); });
        EXPECT_EQ(currentX, c.to[0]);
        EXPECT_EQ(currentY, c.to[1]);
        EXPECT_EQ(currentZ, c.to[2]);
        const std::string announce = "Moving to X=" + std::to_string(c.to[0]) +
                                     ", Y=" + std::to_string(c.to[1]) +
                                     ", Z=" + std::to_string(c.to[2]) + ",";
        EXPECT_EQ(out.rfind(announce, 0), 0u) << out;
        // A few steps at most: the move stayed at the end it started near.
        EXPECT_LT(calls.size(), 200u);
    }
}

}  // namespace
