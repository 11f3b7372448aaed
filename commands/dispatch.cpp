#include "commands/dispatch.h"

#include <cstdio>

#include "actuators/drivers.h"
#include "commands/positions.h"
#include "common/config.h"
#include "common/numeric.h"
#include "hardware/hardware.h"
#include "motion/move.h"
#include "motion/position.h"

namespace {

enum class Action : std::uint8_t {
    Store,
    DeleteAll,
    Init,
    Replay,
    TiltJog,
    WinchJog,
    ServoTurn,
    RelativeMove,
};

enum class Coordinate : std::uint8_t { X, Y, Z };

struct Command {
    Keyword keyword;
    Action action;
    Axis axis;              // the axis a jog or servo turn drives
    Coordinate coordinate;  // the coordinate a relative move changes
};

// What each keyword does, in dispatch order (the order of Keyword).
constexpr Command Commands[KeywordCount] = {
    {Keyword::Store, Action::Store, Cable1, Coordinate::X},
    {Keyword::DeleteAll, Action::DeleteAll, Cable1, Coordinate::X},
    {Keyword::Init, Action::Init, Cable1, Coordinate::X},
    {Keyword::Replay, Action::Replay, Cable1, Coordinate::X},
    {Keyword::P1, Action::TiltJog, TiltP1, Coordinate::X},
    {Keyword::P2, Action::TiltJog, TiltP2, Coordinate::X},
    {Keyword::M1, Action::WinchJog, Cable1, Coordinate::X},
    {Keyword::M2, Action::WinchJog, Cable2, Coordinate::X},
    {Keyword::M3, Action::WinchJog, Cable3, Coordinate::X},
    {Keyword::Servo3, Action::ServoTurn, ServoS3, Coordinate::X},
    {Keyword::Servo4, Action::ServoTurn, ServoS4, Coordinate::X},
    {Keyword::Servo5, Action::ServoTurn, ServoS5, Coordinate::X},
    {Keyword::X, Action::RelativeMove, Cable1, Coordinate::X},
    {Keyword::Y, Action::RelativeMove, Cable1, Coordinate::Y},
    {Keyword::Z, Action::RelativeMove, Cable1, Coordinate::Z},
};

constexpr bool inKeywordOrder() {
    for (int k = 0; k < KeywordCount; ++k) {
        if (static_cast<int>(Commands[k].keyword) != k) return false;
    }
    return true;
}
static_assert(inKeywordOrder(), "one row per keyword, in the order of Keyword");

// n single steps of a motor in the direction of n's sign, with the axis's jog
// pause after each (and its extra pause, for P2).
void jogSteps(Axis axis, std::int32_t n) {
    const hw::RealTimeScope realTime;
    const AxisSpec& spec = Axes[axis];
    const int dir = n > 0 ? +1 : -1;
    for (std::int64_t i = magnitude(n); i > 0; --i) {
        motor(axis, dir, spec.jogPause_us);
        if (spec.jogExtraPause_us > 0)
            hw::pause_us(static_cast<std::uint32_t>(spec.jogExtraPause_us));
    }
}

void tiltJog(Axis axis, std::int32_t n) {
    std::printf("motor%s(%ld)\n", Axes[axis].name, long{n});
    jogSteps(axis, n);
    std::printf("%s moved!\n", Axes[axis].name);
    // The reached pose is the new zero of both tilt axes.
    for (int a = 0; a < AxisCount; ++a) {
        if (Axes[a].kind == AxisKind::Tilt) setAxisPosition(static_cast<Axis>(a), 0.0);
    }
}

void winchJog(Axis axis, std::int32_t n) {
    jogSteps(axis, n);
    std::printf("%s moved!\n", Axes[axis].name);
    rehomeAtOrigin();
}

std::int32_t& coordinateOf(Pose& pose, Coordinate c) {
    switch (c) {
        case Coordinate::X:
            return pose.x;
        case Coordinate::Y:
            return pose.y;
        case Coordinate::Z:
            break;
    }
    return pose.z;
}

void runCommand(Keyword keyword, std::int32_t n) {
    const Command& command = Commands[static_cast<int>(keyword)];
    switch (command.action) {
        case Action::Store:
            storePosition();
            break;
        case Action::DeleteAll:
            deleteAllPositions();
            break;
        case Action::Init:
            MoveToCoordinates(Pose{0, 0, 0, {StartAngle_deg, StartAngle_deg, StartAngle_deg}});
            break;
        case Action::Replay:
            replayPositions();
            break;
        case Action::TiltJog:
            tiltJog(command.axis, n);
            break;
        case Action::WinchJog:
            winchJog(command.axis, n);
            break;
        // A servo command turns its servo and moves nothing else: x stays at
        // currentX.
        case Action::ServoTurn: {
            Pose target = currentPose();
            std::int32_t& angle = target.servo[Axes[command.axis].index];
            angle = addSaturated(angle, n);
            MoveToCoordinates(target);
            break;
        }
        case Action::RelativeMove: {
            Pose target = currentPose();
            std::int32_t& coordinate = coordinateOf(target, command.coordinate);
            coordinate = addSaturated(coordinate, n);
            MoveToCoordinates(target);
            break;
        }
    }
}

}  // namespace

void dispatchCommands(const ParsedLine& line) {
    for (int i = 0; i < line.count; ++i) runCommand(line.keywords[i], line.numbers[i]);
}
