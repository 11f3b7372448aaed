// The controller's status file CablerigStatus.json (docs/protocol.md, "The
// status file", is its normative schema): what the controller is doing,
// where the machine stands, and which command files it took and how each
// ended. Written whole to a temporary name and renamed over the status, so a
// reader sees one complete version. Rewritten at the moments listed below,
// never by the stepping thread inside the timed phase of a move: every call
// here that publishes is made between moves, before the first or after the
// last step of one. The moments a sender's answer rests on (a command taken,
// a command ended, start-up, the stop) are written by the calling thread
// before it returns; the others (a move's or jog's start and end, a replay's
// record) by a thread of its own, so that the machine does not stand still
// for a file write between two moves. That thread also rewrites it while a
// move or jog runs, with the positions its steps have made (every
// LiveStatusPeriod_ms, from live_position.h's memory), and at once when a
// SIGINT makes the controller "stopping"; and it saves the state file
// (saved_state.h) once the machine has stood still for StandStillSave_us,
// and flushes the state file's writes to the disk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "commands/identity.h"
#include "common/outcome.h"
#include "motion/kinematics.h"
#include "motion/move_clock.h"

enum class RunState : std::uint8_t { Starting, Idle, Moving, Replaying, Stopped };

// How a command file taken ended.
enum class CommandResult : std::uint8_t {
    Running,
    Done,        // every command of its line ran; the file was dealt with
    Stopped,     // the immediate stop cut it short; the file was deleted
    NotStarted,  // the immediate stop came before its first command; the file stays
    // A previous controller took it and ended without finishing it (killed,
    // crashed, lost power): this run set it aside and never runs it.
    Interrupted,
    // An abort ended it at its next step or pause; the file was deleted and
    // the controller went on.
    Aborted,
};

// ---- Publishing moments -------------------------------------------------------------

// Start-up begins (state starting, the process id).
void statusStarting();
// Start-up has ended: waiting for a command (state idle).
void statusIdle();
// A command file is to be taken: its identity and line become the newest
// entry of the command history (line: its lineBytes bytes as read, NULs
// included), result running; state moving; written to the state file (which
// then says it may step) and then to the status before this returns. false
// when either could not be written: the command must not run (a sender
// could not tell that it was taken, or a kill could run it twice), status
// and state file are as they were, and why says which file failed (at least
// 128 bytes).
bool statusTaken(const FileIdentity& file, const char* line, std::size_t lineBytes, char* why,
                 std::size_t whyBytes);
// Why the command file that waits is not taken (its taking cannot be
// recorded), for the status's not_taken; null once it is taken or gone.
void statusNotTaken(const char* why);
// The commands of the newest command file have returned (its file is dealt
// with next): a SIGINT from now on needs no word on standard error. The
// status shows what they left before this returns.
void statusCommandRan();
// The newest command file ended (state idle again; a Done one counts).
void statusCommandEnded(CommandResult result);
// A coordinated move begins toward target, or has ended. Before its first
// step the state file must say that the machine steps: while that cannot be
// written the machine stands still and this waits (said on standard error);
// Stopped when an abort or the immediate stop ended that wait.
Outcome statusMoveStarted(const Pose& target);
void statusMoveEnded();
// The late passes of the move that just ended or was stopped (motion's
// lastMoveTiming): the last move's figures and the run's sums. Published with
// the next write.
void statusLatePasses(const LatePasses& move);
// A jog begins (as statusMoveStarted); the jog has ended (the commanded
// position may have moved).
Outcome statusJogStarted();
void statusJogEnded();
// REPLAY: record k (from 1) of the n complete records of the file; the
// replay has ended.
void statusReplayRecord(int k, int n);
// The motion queue: its request under way (0: none, the queue at rest), that
// request's source line (0: none given) and how many wait after it; the
// status's queue and the state file's, so a restart says which request was
// under way. Published at the next moment.
// ahead_mm: the ends of the queued segments from the one under way on (mm),
// at most QueueAheadShown of them.
void statusQueue(std::uint64_t request, std::uint64_t line, std::size_t waiting,
                 const double (*ahead_mm)[3] = nullptr, std::size_t aheadCount = 0);
void statusReplayEnded();

// What is under way, in words, for the status and for the stop report
// ("the move to X=100, Y=0, Z=0"). Not published by itself.
void statusDoing(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text last given to statusDoing, or "" when nothing is under way.
const char* statusDoingText();

// At start-up, before statusStarting: a command file a previous controller
// took and did not finish was set aside; it goes into the history
// (result interrupted) without a publication of its own.
void statusInterrupted(const FileIdentity& file, const char* line, std::size_t lineBytes);

// Whether the position is known or only assumed: unconfirmed (why: in
// words, for the status) after a previous run that ended away from home or
// in the middle of a command; confirmed again by a winch jog. Published at
// the next moment; saved with the position in the state file once start-up
// has ended (saved_state.h).
void statusPositionUnconfirmed(const char* why);
bool statusPositionIsConfirmed();

// A winch jog has homed the machine: the position is confirmed, and a new
// homing begins. Every cable count is measured from the last homing, so the
// status names each one (its homing: a number within the run and an
// identity unique across runs and boots) for whoever keeps counts across
// commands, such as the calibration's marks. The start-up is homing 1
// (statusPositionKnown). Published at the next moment.
void statusHomed();

// Start-up has computed the cable lengths (the home lengths, or the last
// run's): from this publication on the status shows them and the point they
// give; before it, null. The position is this run's own and the self-test
// is about to step: from now on the state file is saved, and this first
// version, which says the machine steps, is flushed to the disk before the
// self-test's first step. It is the run's first homing (statusHomed): its
// cable counts begin here, also where they were taken over from the last
// run, whose homings are not this run's.
void statusPositionKnown();

// What stands under the command file's name and is left there unrun (why:
// in words, "CablerigCommands.txt is a symbolic link: ..."), or nullptr once
// the name is free again: the status's command_file_refused. Published when
// it changes.
void statusCommandFileRefused(const char* why);

// What keeps command files written to the controller's directory by its
// path from reaching it (the path names another directory now), in words;
// "" once nothing does. Published at once (main thread, between commands).
void statusDirectoryProblem(const char* problem);

// SIGINT was seen (async-signal-safe; call from its handler): the status
// says "stopping" at once, and standard error that the controller stops after
// the command under way.
void statusNoticeStop();

// ---- The end ------------------------------------------------------------------------

struct StopReport {
    int signal;          // the signal that stopped the controller, or 0
    const char* reason;  // in words: "SIGTERM, the immediate stop", ...
    bool cutShort;       // the activity under way (statusDoingText) was cut short
    int exitStatus;
};
// The controller has stopped with its outputs off (state stopped).
void statusStopped(const StopReport& report);
