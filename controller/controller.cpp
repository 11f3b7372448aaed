#include "controller/controller.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "actuators/drivers.h"
#include "actuators/pin_lists.h"
#include "commands/command_file.h"
#include "commands/outputs_record.h"
#include "commands/positions.h"
#include "commands/previous_run.h"
#include "commands/queue_server.h"
#include "commands/status.h"
#include "common/config.h"
#include "common/outcome.h"
#include "common/progress.h"
#include "common/rig.h"
#include "controller/watchdog.h"
#include "controller/working_directory.h"
#include "hardware/hardware.h"
#include "motion/position.h"

volatile std::sig_atomic_t run = 1;
IdleSettings idleSettings = {IdleWaitSetting, IdleRescan_us};
bool serveQueue = false;

namespace {

// The run-state pin's level while the controller runs (enabled) and before
// and after (not enabled).
int runStateLevel(bool enabled) {
    return enabled == rig().runStateActiveHigh ? hw::High : hw::Low;
}

// Shell convention for the exit status of a process ended by a signal.
constexpr int ExitSignalBase = 128;
constexpr int ExitLibraryFailed = 1;

// Why the controller stops, set where the main loop (or start-up) ends.
struct StopCause {
    int signal = 0;  // the immediate stop's signal, or SIGINT, or 0
    bool immediate = false;
    // An orderly stop cut the command under way short: a SIGINT while it
    // was held (the immediate stop's own cut is told from what was doing).
    bool cutShort = false;
    const char* reason = "";
};
StopCause cause;

// How each signal that ends the controller is named in the stop report on
// standard error and given as the reason in the status. The immediate stop
// (hw::immediateStopSignal) only ever holds SIGTERM, SIGHUP or SIGQUIT; SIGINT is
// the orderly stop.
struct StopSignal {
    int signal;
    const char* name;
    const char* reason;
};
constexpr StopSignal StopSignals[] = {
    {SIGTERM, "SIGTERM", "SIGTERM: the immediate stop"},
    {SIGHUP, "SIGHUP", "SIGHUP: the immediate stop"},
    {SIGQUIT, "SIGQUIT", "SIGQUIT: the immediate stop"},
    {SIGINT, "SIGINT", "SIGINT: the orderly stop"},
};
// Any other signal number (none is expected).
constexpr StopSignal OtherSignal = {0, "a signal", "the immediate stop"};

const StopSignal& stopSignal(int signum) {
    for (const StopSignal& s : StopSignals) {
        if (s.signal == signum) return s;
    }
    return OtherSignal;
}

void stopAtOnce() {
    cause.signal = hw::immediateStopSignal();
    cause.immediate = true;
    cause.reason = stopSignal(cause.signal).reason;
}

Outcome selfTestPhase(const char* heading, Axis axis, int dir, std::uint32_t rest_s) {
    std::printf("%s\n", heading);
    statusDoing("the start-up self-test (%s)", heading);
    std::int64_t done = 0;
    if (stepRepeatedly(axis, dir, SelfTestSteps, rig().selfTestStepPause_us,
                       rig().selfTestStepPause_us, done) == Outcome::Stopped) {
        return Outcome::Stopped;
    }
    std::printf("...done!\n");
    hw::pause_s(rest_s);
    return hw::immediateStopSignal() != 0 ? Outcome::Stopped : Outcome::Done;
}

// Said once, at start-up; the controller runs on without it.
void reportRealTime(int refusal) {
    if (refusal == 0) return;
    std::fprintf(stderr,
                 "cablerig: real-time priority not permitted (SCHED_FIFO %d: %s): stepping runs "
                 "at normal priority, and its timing suffers when the machine is busy "
                 "(docs/step-timing.md)\n",
                 RealTimePriority, std::strerror(refusal));
}

// The path the controller was started in, looked at once per rescan
// between commands: a file system mounted over it sends no event, and
// command files written there then go to another directory. Said once on
// standard error and in the status, and again once it leads here again.
// The controller stays in its own directory: its lock, status, state file
// and outputs record are there, and another controller may serve the other
// one.
struct PathWatch {
    std::uint64_t lastLook_us = 0;  // host clock
    bool elsewhere = false;         // the path leads to another directory (said)
    bool gone = false;              // the directory was removed: nothing more to say
};
PathWatch pathWatch;

void lookAtPath() {
    if (pathWatch.gone) return;
    const std::uint64_t now_us = hw::hostClock_us();
    if (now_us - pathWatch.lastLook_us < idleSettings.rescan_us) return;
    pathWatch.lastLook_us = now_us;
    const bool elsewhere = workingDirectoryPath() == PathNames::AnotherDirectory;
    if (elsewhere == pathWatch.elsewhere) return;
    pathWatch.elsewhere = elsewhere;
    const char* path = workingDirectoryPathText();
    if (elsewhere) {
        std::fprintf(stderr,
                     "cablerig: %s is no longer the directory this controller works in (a file "
                     "system mounted over it, or the directory replaced): command files written "
                     "there do not reach it; it serves on its own directory, which that path no "
                     "longer names, and stops on a signal as always (restart it to serve the "
                     "new one)\n",
                     path);
        char problem[256];
        std::snprintf(problem, sizeof problem,
                      "%s names another directory now (mounted over?): command files written "
                      "there do not reach this controller",
                      path);
        statusDirectoryProblem(problem);
    } else {
        std::fprintf(stderr,
                     "cablerig: %s leads to this controller's directory again: command files "
                     "written there reach it\n",
                     path);
        statusDirectoryProblem("");
    }
}

// Between passes with nothing taken: the busy poll goes on at once; the
// watch sleeps until the command file may have changed, a signal arrives or
// the rescan (or, for a file not yet taken, the retry) interval has passed.
// What the watch cannot do any more is said once on standard error.
// The channel's descriptors join the idle wait, so a request wakes it;
// answers not yet written bring it back soon.
void watchChannel() {
    int fds[hw::IdleDescriptorsMax];
    hw::watchWhileIdle(fds, queueserver::channelDescriptors(fds, hw::IdleDescriptorsMax));
}

// Held at rest with the queue's requests waiting (the command file waits
// too): the channel, the signals and the resume, looked at every timeout_us.
void waitForQueue(std::uint64_t timeout_us) {
    hw::flushOnIdle();
    watchChannel();
    static_cast<void>(hw::waitIdle(CommandFileName, timeout_us));
}

void waitForNextPass(ServiceResult result) {
    hw::flushOnIdle();
    watchChannel();
    lookAtPath();
    // A command that cannot be recorded is looked at again after a while,
    // also by the busy poll: every look tries a write that fails.
    if (idleSettings.wait == IdleWait::BusyPoll && result != ServiceResult::NotRecorded) return;
    std::uint64_t timeout_us = result == ServiceResult::NotRecorded ? TakeRetry_us
                               : result == ServiceResult::Waiting   ? IdleRetry_us
                                                                    : idleSettings.rescan_us;
    if (queueserver::answersPending() && timeout_us > QueueSlice_us) timeout_us = QueueSlice_us;
    switch (hw::waitIdle(CommandFileName, timeout_us)) {
        case hw::IdleWake::CannotWatch:
            std::fprintf(stderr,
                         "cablerig: cannot watch the working directory (inotify: %s): the "
                         "command file is looked for every %llu ms\n",
                         std::strerror(errno),
                         static_cast<unsigned long long>(idleSettings.rescan_us / 1000));
            break;
        case hw::IdleWake::DirectoryGone:
            pathWatch.gone = true;
            std::fprintf(stderr,
                         "cablerig: the working directory was removed: no command file can "
                         "reach this controller any more (SIGINT or SIGTERM stops it)\n");
            break;
        case hw::IdleWake::Changed:
        case hw::IdleWake::TimedOut:
        case hw::IdleWake::Signal:
            break;
    }
}

// A hold that came while no command ran has nothing to hold: it is dropped
// (hw::droppedHolds) and said here, once for those of one pass, so a
// Ctrl-Z at the console or a hold sent at idle is not taken for one that
// waits for the next command.
void reportDroppedHolds() {
    if (hw::droppedHolds() == 0) return;
    std::fprintf(stderr,
                 "cablerig: SIGTSTP: no command is under way, nothing to hold: ignored (a hold "
                 "acts only on a running command)\n");
}

}  // namespace

void stop(int /*signum*/) {
    run = 0;
    statusNoticeStop();
}

StartUpResult startUp() {
    // From the first step on: the self-test is under systemd's watchdog too.
    watchdog::start();
    rememberWorkingDirectory();
    startReplayMemory();
    PreviousRun previous{};
    if (takeOverCommandFile(previous) == SetAside::Failed) {
        cause.reason = "a command file the last run did not finish cannot be set aside";
        return StartUpResult::LibraryFailed;
    }
    statusStarting();
    // Before the first pin: what this run drives, for the safe-output
    // program after a crash, which must not take it from a rig file that
    // may have been edited since it was read.
    if (!writeOutputsRecord(outputsOfThisRig(hw::backendName()))) {
        std::fprintf(stderr,
                     "cablerig: cannot record the outputs it is to drive in %s (%s): no pin is "
                     "touched without it, exit status 1\n",
                     OutputsRecordFileName, std::strerror(errno));
        cause.reason = "the outputs record cannot be written";
        return StartUpResult::LibraryFailed;
    }
    const PinList outputs = outputPins();
    if (!hw::setUpPins(outputs.pins, outputs.count)) {
        const hw::SetUpFailure words = hw::pinSetUpFailure();
        std::fputs(words.output, stdout);
        cause.reason = words.reason;
        return StartUpResult::LibraryFailed;
    }
    const LineList servos = servoLines();
    if (!hw::setUpServos(servos.lines, servos.count)) {
        const hw::SetUpFailure words = hw::servoSetUpFailure();
        std::fputs(words.output, stdout);
        cause.reason = words.reason;
        return StartUpResult::LibraryFailed;
    }
    hw::hookStop(stop);
    hw::hookImmediateStop();
    reportRealTime(hw::setUpRealTime());

    // Winch pins and the run-state pin, which goes HIGH at once, then the coils.
    for (std::size_t i = 0; i < outputs.count; ++i) {
        hw::makeOutput(outputs.pins[i]);
        if (outputs.pins[i] == rig().runStatePin)
            hw::writePin(rig().runStatePin, runStateLevel(true));
    }
    for (int a = 0; a < AxisCount; ++a) {
        if (Axes[a].kind == AxisKind::Servo) holdServo(static_cast<Axis>(a));
    }

    initGeometry();
    std::printf("\n\nKoordinates in steps:\n");
    for (std::size_t i = 0; i < Anchors.size(); ++i) {
        std::printf("M%zuX = %lf, M%zuY = %lf, M%zuZ = %lf\n", i + 1, Anchors[i].x, i + 1,
                    Anchors[i].y, i + 1, Anchors[i].z);
    }
    computeHomeLengths();
    for (std::size_t c = 0; c < CableCount; ++c) {
        std::printf("%slength%zu = %lf", c == 0 ? "" : ", ", c + 1, cableLengths[c]);
    }
    std::printf("\n");
    takeOverPosition(previous);
    statusPositionKnown();

    struct Phase {
        const char* heading;
        Axis axis;
        int dir;
        std::uint32_t rest_s;
    };
    const Phase SelfTest[] = {
        {"Moving P1 20", TiltP1, +1, rig().selfTestRest_s},
        {"Moving P1 -20", TiltP1, -1, 0},
        {"Moving P2 20", TiltP2, +1, rig().selfTestRest_s},
        {"Moving P2 -20", TiltP2, -1, 0},
    };
    {
        // The self-test is a stepping loop; its rests sleep.
        const hw::RealTimeScope realTime;
        for (const Phase& p : SelfTest) {
            if (selfTestPhase(p.heading, p.axis, p.dir, p.rest_s) == Outcome::Stopped) {
                stopAtOnce();
                return StartUpResult::Stopped;
            }
        }
    }
    statusIdle();
    if (serveQueue) queueserver::open();
    hw::flushOnIdle();
    watchdog::ready();
    return StartUpResult::Ready;
}

void mainLoop() {
    while (run != 0 || queueserver::busy()) {
        progress::bump();  // the watchdog's sign of life: no system call
        if (hw::immediateStopSignal() != 0) {
            stopAtOnce();
            return;
        }
        reportDroppedHolds();
        // The motion queue first: while it has work, a command file's
        // command waits its turn; after SIGINT it runs to its end.
        if (run == 0) queueserver::stopping();
        queueserver::serviceChannel();
        switch (queueserver::runQueue()) {
            case queueserver::Step::Ran:
                queueserver::serviceChannel();
                continue;
            case queueserver::Step::Stopped:
                stopAtOnce();
                return;
            case queueserver::Step::Waiting:
                waitForQueue(QueueSlice_us);
                continue;
            case queueserver::Step::Idle:
                break;
        }
        if (run == 0) break;
        const ServiceResult result = serviceCommandFile();
        switch (result) {
            case ServiceResult::StoppedWhileHeld:
                cause.signal = SIGINT;
                cause.cutShort = true;
                cause.reason = stopSignal(SIGINT).reason;
                return;
            case ServiceResult::CannotOpen:
                run = 0;
                cause.reason = "the command file could not be opened";
                return;
            case ServiceResult::Stopped:
                stopAtOnce();
                return;
            case ServiceResult::Idle:
            case ServiceResult::Waiting:
            case ServiceResult::NotRecorded:
                waitForNextPass(result);
                break;
            case ServiceResult::Handled:
                break;
        }
    }
    // An immediate-stop signal that came with the SIGINT (both within one
    // pass) outranks it: the stop is reported as what it was.
    if (hw::immediateStopSignal() != 0) {
        stopAtOnce();
        return;
    }
    cause.signal = SIGINT;
    cause.reason = stopSignal(SIGINT).reason;
}

int shutDown() {
    watchdog::stopping();
    queueserver::close();
    hw::writePin(rig().runStatePin, runStateLevel(false));
    for (const AxisRow& a : Axes) {
        if (a.kind != AxisKind::Tilt) continue;
        for (int coil : a.pins) hw::writePin(coil, hw::Low);
    }
    hw::release();

    if (!cause.immediate) {
        statusStopped(StopReport{cause.signal, cause.reason, cause.cutShort, 0});
        return 0;
    }
    const int exitStatus = ExitSignalBase + cause.signal;
    const char* doing = statusDoingText();
    if (*doing != '\0') {
        std::fprintf(stderr,
                     "immediate stop (%s): cut short %s; run-state pin and tilt coils are off, "
                     "exit status %d\n",
                     stopSignal(cause.signal).name, doing, exitStatus);
    } else {
        std::fprintf(stderr,
                     "immediate stop (%s): nothing was under way; run-state pin and tilt coils "
                     "are off, exit status %d\n",
                     stopSignal(cause.signal).name, exitStatus);
    }
    statusStopped(StopReport{cause.signal, cause.reason, *doing != '\0', exitStatus});
    return exitStatus;
}

int libraryFailed() {
    statusStopped(StopReport{0, cause.reason, false, ExitLibraryFailed});
    return ExitLibraryFailed;
}
