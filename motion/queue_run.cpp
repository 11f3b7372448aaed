#include "motion/queue_run.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "actuators/axes.h"
#include "actuators/player.h"
#include "common/config.h"
#include "common/rig.h"
#include "hardware/hardware.h"
#include "motion/kinematics.h"
#include "motion/position.h"
#include "motion/stretch.h"

struct QueueRun::Impl {
    Schedule schedule;
    hw::PlayTiming timing;
    std::optional<Playback> playback;
};

QueueRun::QueueRun() : impl_(new Impl) {}

QueueRun::~QueueRun() {
    if (active_) end();
    delete impl_;
}

void QueueRun::begin() {
    const std::int64_t lengths[3] = {std::llround(length1), std::llround(length2),
                                     std::llround(length3)};
    const int servos[3] = {Servo3, Servo4, Servo5};
    steps_.begin(lengths, servos);
    impl_->timing.late = hw::LatePasses{};
    impl_->playback.reset();
    hw::enterRealTime();
    active_ = true;
}

Outcome QueueRun::play(const PlannerLimits& limits, const Block& b, double blockStart_ns,
                       double s0_mm, double s1_mm, const ServoSpan* servos) {
    steps_.plan(impl_->schedule, limits, b, blockStart_ns, s0_mm, s1_mm, servos);
    // The winches of one event share one pulse at a fast pace, as a move's.
    impl_->schedule.sharedPulse = rig().moveStepPeriod_us < FastPaceBelow_us;
    if (impl_->playback) {
        impl_->playback->replace(impl_->schedule);
    } else {
        impl_->playback.emplace(impl_->schedule, &impl_->timing, Playback::HoldsBetweenPlays{});
    }
    return impl_->playback->play() == Played::Done ? Outcome::Done : Outcome::Stopped;
}

void QueueRun::end() {
    if (!active_) return;
    active_ = false;
    impl_->playback.reset();
    hw::leaveRealTime();
    // A command file's move after the queue starts where the cables stand.
    adoptCablePosition();
    const hw::LatePasses& late = impl_->timing.late;
    if (late.count == 0) return;
    std::fprintf(stderr,
                 "cablerig: timer too late in the motion queue: %llu step%s later than their "
                 "bound, %llu us in all (the longest %llu us); every axis waited together and "
                 "the path ran that much later\n",
                 static_cast<unsigned long long>(late.count), late.count == 1 ? "" : "s",
                 static_cast<unsigned long long>(late.total_us),
                 static_cast<unsigned long long>(late.longest_us));
}

PointMm QueueRun::where() {
    const double lengths[3] = {length1, length2, length3};
    // Through the stretch where the rig compensates it, as the status's
    // cable position.
    const Point p = effectorAtCableLengths(Anchors, lengths);
    const double spm = rig().stepsPerMm;
    return PointMm{p.x / spm, p.y / spm, p.z / spm};
}

int QueueRun::servo(int i) {
    return i == 0 ? Servo3 : i == 1 ? Servo4 : Servo5;
}

Outcome queueServoMove(int servo, int angle_deg) {
    const int lane = ServoS3 + (servo - 3);
    const int from = QueueRun::servo(servo - 3);
    if (from == angle_deg) return Outcome::Done;
    Schedule s;
    s.pace = Pace::Clock;
    LaneBuilder lane_(s.lanes[lane]);
    const int dir = angle_deg > from ? +1 : -1;
    const auto count = static_cast<std::uint64_t>(dir > 0 ? angle_deg - from : from - angle_deg);
    lane_.every(count, dir, Nanos{rig().moveStepPeriod_us * 1000, 0});
    const hw::RealTimeScope realTime;
    Playback playback(s, nullptr, Playback::HoldsBetweenPlays{});
    return playback.play() == Played::Done ? Outcome::Done : Outcome::Stopped;
}

void placeEffectorAt(const PointMm& p) {
    const double spm = rig().stepsPerMm;
    const Point at{p.x * spm, p.y * spm, p.z * spm};
    double* lengths[3] = {&length1, &length2, &length3};
    for (int w = 0; w < 3; ++w)
        *lengths[w] = static_cast<double>(steppedLength(Anchors[static_cast<std::size_t>(w)], at));
    currentX = static_cast<std::int32_t>(std::lround(at.x));
    currentY = static_cast<std::int32_t>(std::lround(at.y));
    currentZ = static_cast<std::int32_t>(std::lround(at.z));
}
