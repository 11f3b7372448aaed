// The requests a path of stored positions makes (programs/path_replay.h),
// without a queue: the edges the tests against the fake queue do not reach
// in their time: a dwell longer than the channel's longest, servo angles
// beyond the servos' range, the walk's pause of another rig.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "commands/queue_protocol.h"
#include "common/rig.h"
#include "path_replay.h"

namespace {

using pathreplay::PathStep;
using pathreplay::StepKind;

std::vector<PathStep> all(const std::vector<PositionRecord>& records, int servo5_deg,
                          const Rig& r = Rig{}) {
    pathreplay::PathSettings settings;
    settings.feed_mm_min = 600;
    pathreplay::Requests requests(records, settings, servo5_deg, r);
    std::vector<PathStep> out;
    PathStep s;
    while (requests.next(s)) out.push_back(s);
    return out;
}

TEST(PathRequests, ADwellLongerThanADayIsWaitedInFullInPiecesOfADay) {
    // The longest dwell a record holds, 2147483647 s, after a segment.
    const std::vector<PathStep> steps = all({{823, 0, 0, 90, 90, 90, 2147483647}}, 90);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ(steps[0].kind, StepKind::Segment);
    EXPECT_FALSE(steps[0].endsRecord);
    std::int64_t total_ms = 0;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].kind, StepKind::Dwell);
        EXPECT_GT(steps[i].request.dwell_ms, 0);
        EXPECT_LE(steps[i].request.dwell_ms, queue::MaxDwell_ms);
        EXPECT_EQ(steps[i].endsRecord, i + 1 == steps.size());
        total_ms += steps[i].request.dwell_ms;
    }
    EXPECT_EQ(total_ms, std::int64_t{2147483647} * 1000);
}

TEST(PathRequests, ServoAnglesAndTheWalkStayWithinTheServosRange) {
    struct Case {
        const char* name;
        PositionRecord record;
        int servo5From_deg;
        std::vector<int> walk_deg;  // servo 5's angles on its walk
        std::array<int, 3> servos_deg;
    };
    const Case cases[] = {
        {"beyond 180: to 180", {0, 0, 0, 200, -5, 183, 0}, 178, {179, 180}, {180, 0, 180}},
        {"below 0: to 0", {0, 0, 0, 90, 90, -40, 0}, 2, {1, 0}, {90, 90, 0}},
        {"from where servo 5 stands, itself beyond the range",
         {0, 0, 0, 90, 90, 178, 0},
         400,
         {179, 178},
         {90, 90, 178}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<PathStep> steps = all({c.record}, c.servo5From_deg);
        std::vector<int> walk;
        for (const PathStep& s : steps) {
            if (s.kind == StepKind::Walk) {
                EXPECT_EQ(s.request.servo, 5);
                walk.push_back(s.request.angle_deg);
            }
        }
        EXPECT_EQ(walk, c.walk_deg);
        ASSERT_EQ(steps.back().kind, StepKind::Segment);
        EXPECT_EQ(steps.back().request.servos_deg, c.servos_deg);
    }
}

TEST(PathRequests, TheWalksPauseIsTheRigsInWholeMillisecondsNeverShorter) {
    struct Case {
        std::uint32_t pause_us;
        std::vector<std::int64_t> pauses_ms;  // after each of two degrees
    };
    const Case cases[] = {
        {200000, {200, 200}}, {250, {1, 1}}, {0, {}}, {4294967295u, {4294968, 4294968}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pause_us);
        Rig r;
        r.preMoveDegreePause_us = c.pause_us;
        std::vector<std::int64_t> pauses;
        std::vector<StepKind> kinds;
        for (const PathStep& s : all({{0, 0, 0, 90, 90, 92, 0}}, 90, r)) {
            kinds.push_back(s.kind);
            if (s.kind == StepKind::WalkPause) pauses.push_back(s.request.dwell_ms);
        }
        EXPECT_EQ(pauses, c.pauses_ms);
        // Each degree, then its pause, and the segment last.
        EXPECT_EQ(kinds.size(), 3 + c.pauses_ms.size());
        EXPECT_EQ(kinds.front(), StepKind::Walk);
        EXPECT_EQ(kinds.back(), StepKind::Segment);
    }
}

}  // namespace
