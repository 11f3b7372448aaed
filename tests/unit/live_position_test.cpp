// The live positions the status writer thread reads while a move or a jog
// steps: exact for every cable length the rig file accepts.
#include "actuators/live_position.h"

#include <cstdint>

#include "actuators/drivers.h"
#include "rig_fixture.h"

namespace {

using rigtest::RigTest;

class LivePosition : public RigTest {};

// A rig of anchors 100 m out at 10000 steps per mm, its cables up to 400 m,
// has cables of 4e9 steps: past 2^31 the steps a jog makes still show
// exactly, not clamped at 2^31 - 1.
TEST_F(LivePosition, CarriesCableLengthsPast32Bits) {
    struct Case {
        double before;  // cable 1's length (steps)
        int steps;      // a jog of cable 1 from there
    };
    const Case cases[] = {
        {2147483646.0, 3},   // across 2^31
        {4000000000.0, 2},   // 400 m at 10000 steps per mm
        {4000000000.0, -2},  // and back in
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before);
        setAxisPosition(Cable1, c.before);
        std::int64_t done = 0;
        ASSERT_EQ(stepRepeatedly(Cable1, c.steps > 0 ? 1 : -1, c.steps > 0 ? c.steps : -c.steps, 0,
                                 0, done),
                  Outcome::Done);
        LivePositions live{};
        ASSERT_TRUE(readLivePositions(live));
        EXPECT_EQ(live.position[Cable1], c.before + c.steps);
        EXPECT_EQ(live.position[Cable1], length1);
    }
}

}  // namespace
