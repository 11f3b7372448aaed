#include "commands/commanded_move.h"

#include <cstdio>

#include "commands/status.h"
#include "common/config.h"
#include "common/rig.h"
#include "motion/move.h"
#include "motion/position.h"
#include "motion/workspace.h"

namespace {

constexpr std::size_t VerdictBytes = 512;

// The warning before a move whose target, or a point of whose path (with a
// weight stated: the cables' tensions along it), lies outside the workspace.
void warnOutsideWorkspace(const Pose& t) {
    const double spm = rig().stepsPerMm;
    const Point from{static_cast<double>(currentX), static_cast<double>(currentY),
                     static_cast<double>(currentZ)};
    const Point to{static_cast<double>(t.x), static_cast<double>(t.y), static_cast<double>(t.z)};
    const PathVerdict path = pathVerdict(from, to, movePathShape(), Anchors);
    if (path.verdict.limit == WorkspaceLimit::Inside) return;
    char why[VerdictBytes];
    describePathVerdict(path, why, sizeof why);
    if (path.fraction >= 1.0) {
        std::fprintf(stderr,
                     "warning: the target X=%ld, Y=%ld, Z=%ld (%.1f, %.1f, %.1f mm) is outside the "
                     "workspace: %s; moving there all the same\n",
                     long{t.x}, long{t.y}, long{t.z}, t.x / spm, t.y / spm, t.z / spm, why);
        return;
    }
    std::fprintf(stderr,
                 "warning: the move from X=%ld, Y=%ld, Z=%ld to X=%ld, Y=%ld, Z=%ld %s; moving "
                 "there all the same\n",
                 long{currentX}, long{currentY}, long{currentZ}, long{t.x}, long{t.y}, long{t.z},
                 why);
}

}  // namespace

Outcome commandedMove(const Pose& target, const char* context) {
    warnOutsideWorkspace(target);
    statusDoing("%sthe move to X=%ld, Y=%ld, Z=%ld, Servo3=%d, Servo4=%d, Servo5=%d", context,
                long{target.x}, long{target.y}, long{target.z}, target.servo[0], target.servo[1],
                target.servo[2]);
    if (statusMoveStarted(target) == Outcome::Stopped) return Outcome::Stopped;
    const Outcome outcome = MoveToCoordinates(target);
    statusLatePasses(lastMoveTiming().late);
    if (outcome == Outcome::Done) statusMoveEnded();
    return outcome;
}
