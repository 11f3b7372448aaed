#include "commands/commanded_move.h"

#include <cstdio>

#include "commands/status.h"
#include "common/config.h"
#include "common/rig.h"
#include "motion/move.h"
#include "motion/position.h"
#include "motion/workspace.h"

namespace {

constexpr std::size_t VerdictBytes = 256;

void warnOutsideWorkspace(const Pose& t) {
    const WorkspaceVerdict verdict = workspaceVerdict(t.x, t.y, t.z, Anchors);
    if (verdict.limit == WorkspaceLimit::Inside) return;
    char why[VerdictBytes];
    describeWorkspaceVerdict(verdict, why, sizeof why);
    std::fprintf(stderr,
                 "warning: the target X=%ld, Y=%ld, Z=%ld (%.1f, %.1f, %.1f mm) is outside the "
                 "workspace: %s; moving there all the same\n",
                 long{t.x}, long{t.y}, long{t.z}, t.x / rig().stepsPerMm, t.y / rig().stepsPerMm,
                 t.z / rig().stepsPerMm, why);
}

}  // namespace

Outcome moveTo(const Pose& target, const char* context) {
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
