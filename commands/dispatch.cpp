#include "commands/dispatch.h"

#include <cstdio>

#include "actuators/drivers.h"
#include "commands/commanded_move.h"
#include "commands/positions.h"
#include "commands/status.h"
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
// pause after each (and its extra pause, for P2). The immediate stop ends it
// before its next step; the steps made are counted in done.
Outcome jogSteps(Axis axis, std::int32_t n, std::int64_t& done) {
    const hw::RealTimeScope realTime;
    const AxisRow& row = Axes[axis];
    return stepRepeatedly(axis, n > 0 ? +1 : -1, magnitude(n), row.jogPause_us,
                          row.jogExtraPause_us, done);
}

// A jog with its status around it. The reference is redefined (by the
// caller) only after a jog made to its end: one cut short leaves every
// position exact where it stopped.
Outcome jog(Axis axis, std::int32_t n) {
    statusDoing("the jog %s,%ld", Axes[axis].name, long{n});
    std::int64_t done = 0;
    const Outcome outcome =
        statusJogStarted() == Outcome::Stopped ? Outcome::Stopped : jogSteps(axis, n, done);
    if (outcome == Outcome::Stopped) {
        statusDoing("the jog %s,%ld after %lld of %lld steps", Axes[axis].name, long{n},
                    static_cast<long long>(done), static_cast<long long>(magnitude(n)));
    }
    return outcome;
}

Outcome tiltJog(Axis axis, std::int32_t n) {
    std::printf("motor%s(%ld)\n", Axes[axis].name, long{n});
    if (jog(axis, n) == Outcome::Stopped) return Outcome::Stopped;
    std::printf("%s moved!\n", Axes[axis].name);
    // The reached pose is the new zero of both tilt axes.
    for (int a = 0; a < AxisCount; ++a) {
        if (Axes[a].kind == AxisKind::Tilt) setAxisPosition(static_cast<Axis>(a), 0.0);
    }
    statusJogEnded();
    return Outcome::Done;
}

Outcome winchJog(Axis axis, std::int32_t n) {
    if (jog(axis, n) == Outcome::Stopped) return Outcome::Stopped;
    std::printf("%s moved!\n", Axes[axis].name);
    rehomeAtOrigin();
    // The homing procedure: whoever jogs a winch has put the effector at home.
    statusHomed();
    statusJogEnded();
    return Outcome::Done;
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

Outcome runCommand(Keyword keyword, std::int32_t n) {
    const Command& command = Commands[static_cast<int>(keyword)];
    switch (command.action) {
        case Action::Store:
            return storePosition();
        case Action::DeleteAll:
            deleteAllPositions();
            return Outcome::Done;
        case Action::Init:
            return commandedMove(Pose{0, 0, 0, {StartAngle_deg, StartAngle_deg, StartAngle_deg}},
                                 "");
        case Action::Replay:
            return replayPositions();
        case Action::TiltJog:
            return tiltJog(command.axis, n);
        case Action::WinchJog:
            return winchJog(command.axis, n);
        // A servo command turns its servo and moves nothing else: x stays at
        // currentX.
        case Action::ServoTurn: {
            Pose target = currentPose();
            std::int32_t& angle = target.servo[Axes[command.axis].index];
            angle = addSaturated(angle, n);
            return commandedMove(target, "");
        }
        case Action::RelativeMove: {
            Pose target = currentPose();
            std::int32_t& coordinate = coordinateOf(target, command.coordinate);
            coordinate = addSaturated(coordinate, n);
            return commandedMove(target, "");
        }
    }
    return Outcome::Done;
}

}  // namespace

Dispatched dispatchCommands(const ParsedLine& line) {
    for (int i = 0; i < line.count; ++i) {
        // A stop between two commands of the line: the rest do not run.
        if (hw::commandCutShort()) return Dispatched{Outcome::Stopped, i > 0};
        if (runCommand(line.keywords[i], line.numbers[i]) == Outcome::Stopped) {
            return Dispatched{Outcome::Stopped, true};
        }
    }
    return Dispatched{Outcome::Done, line.count > 0};
}
