#include "send_path.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command_line.h"
#include "commands/rig_file.h"
#include "common/config.h"
#include "common/rig.h"
#include "path_replay.h"
#include "send_client.h"
#include "send_exit.h"

using namespace sendexit;

namespace {

constexpr const char* Program = "cablerig-send";

volatile sig_atomic_t stopSignal = 0;

extern "C" void onPathStopSignal(int signum) {
    stopSignal = signum;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = onPathStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the poll's wait ends at once
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) sigaction(signum, &action, nullptr);
}

// A decimal number as typed on the command line, whole or with a fraction.
bool readNumber(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// "records 1 to 4 ran", "record 1 ran", "no record ran".
std::string ran(std::size_t done) {
    if (done == 0) return "no record ran";
    if (done == 1) return "record 1 ran";
    return "records 1 to " + std::to_string(done) + " ran";
}

// One line on the terminal, rewritten in place while the path waits or runs.
struct ProgressLine {
    bool terminal = isatty(STDERR_FILENO) == 1;
    bool visible = false;
    std::string shownText;

    void show(const std::string& what, const pathreplay::Progress& p) {
        if (!terminal) return;
        std::string text = what + ": ";
        if (!p.started) {
            text += p.statusKnown && p.queueState != "Idle"
                        ? "waiting for the queue (state " + p.queueState + ", " +
                              std::to_string(p.status.depth) + " queued)"
                        : "filling the queue";
        } else if (p.record == 0) {
            text += "running";
        } else {
            text += "running, path record " + std::to_string(p.record) + " of " +
                    std::to_string(p.records) + (p.doing.empty() ? "" : ": " + p.doing) +
                    (p.queueState == "Hold" ? " (held)" : "");
        }
        if (visible && text == shownText) return;
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        visible = true;
        shownText = text;
    }
    void clear() {
        if (visible) std::fputs("\r\033[K", stderr);
        visible = false;
    }
};

// Ends by the signal itself, as cablerig-send does, so a calling shell or
// script sees an interrupted command and stops too.
int endBySignal() {
    const int signum = stopSignal;
    signal(signum, SIG_DFL);
    raise(signum);
    return ExitSignalBase + signum;
}

// What the queue took of the path, for the messages of a path that runs on
// without this sender.
std::string taken(const pathreplay::RunReport& r) {
    std::string text = r.recordsTaken == 0   ? "no whole record"
                       : r.recordsTaken == 1 ? "record 1"
                                             : "records 1 to " + std::to_string(r.recordsTaken);
    if (r.nextPartlyTaken) text += " and part of record " + std::to_string(r.recordsTaken + 1);
    return text;
}

int report(const PathCommand& c, const std::string& what, const pathreplay::RunReport& r) {
    using pathreplay::RunOutcome;
    const std::string of = " of " + std::to_string(r.records);
    const std::string under = " in record " + std::to_string(r.recordsDone + 1) + of;
    switch (r.outcome) {
        case RunOutcome::Done:
            return ExitDone;
        case RunOutcome::Unreachable: {
            // Nothing listening, and nothing else says a controller runs
            // there: none does (a forgotten -C, one ended).
            const std::string none = r.noServer ? sender::noControllerWhy(c.directory) : "";
            if (!none.empty()) {
                std::fprintf(stderr, "%s: %s was not sent: %s\n", Program, what.c_str(),
                             none.c_str());
                return ExitNoController;
            }
            std::fprintf(stderr,
                         "%s: %s was not sent: the controller's motion queue cannot be reached: "
                         "%s\n",
                         Program, what.c_str(), r.detail.c_str());
            return ExitQueueUnreachable;
        }
        case RunOutcome::Busy:
            std::fprintf(stderr,
                         "%s: %s was not sent: the motion queue was busy (state %s, %llu "
                         "requests queued) for all of %g s\n",
                         Program, what.c_str(), r.last.state.c_str(),
                         static_cast<unsigned long long>(r.last.depth), c.timeout_s);
            return ExitNotTaken;
        case RunOutcome::Held:
            std::fprintf(stderr,
                         "%s: %s was not sent: the motion queue is held (%llu requests queued): "
                         "what it holds waits for a resume or an abort on the queue, and the "
                         "path would wait behind it\n",
                         Program, what.c_str(), static_cast<unsigned long long>(r.last.depth));
            return ExitControllerHeld;
        case RunOutcome::Unconfirmed:
            std::fprintf(stderr,
                         "%s: refused %s: the controller's position is unconfirmed (the queue "
                         "takes no motion): nothing was sent; with the effector at home, "
                         "'%s --at-home' confirms it\n",
                         Program, what.c_str(), Program);
            return ExitRefused;
        case RunOutcome::Stopping:
            std::fprintf(stderr,
                         "%s: %s was not sent: the controller is stopping (its queue is in Alarm) "
                         "and takes no further motion\n",
                         Program, what.c_str());
            return ExitNotTaken;
        case RunOutcome::Refused: {
            const std::string which = r.refusedRecord == 0
                                          ? "a request around the path (its status, hold or resume)"
                                          : "record " + std::to_string(r.refusedRecord) + of;
            if (!r.started) {
                std::fprintf(stderr,
                             "%s: %s: the controller refused %s (%s: %s): nothing of the path "
                             "ran (what the held queue had taken of it was taken back)\n",
                             Program, what.c_str(), which.c_str(), queue::reasonWord(r.reason),
                             r.detail.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: %s: the controller refused %s (%s: %s); the path stopped at "
                             "rest at the end of what the queue had taken: %s; later records "
                             "were not sent\n",
                             Program, what.c_str(), which.c_str(), queue::reasonWord(r.reason),
                             r.detail.c_str(), ran(r.recordsDone).c_str());
            }
            return ExitPathRefused;
        }
        case RunOutcome::Aborted:
            if (!r.started) {
                std::fprintf(stderr,
                             "%s: %s: an abort came before the path started: nothing of it ran\n",
                             Program, what.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: %s: an abort ended the path%s (%s); the controller goes on from "
                             "where the effector stands (--status shows where), later records "
                             "were not sent\n",
                             Program, what.c_str(), under.c_str(), ran(r.recordsDone).c_str());
            }
            return ExitAborted;
        case RunOutcome::ConnectionLost:
            if (!r.started) {
                std::fprintf(stderr,
                             "%s: %s: the controller's motion queue broke off before the path "
                             "started (%s): nothing of it ran\n",
                             Program, what.c_str(), r.detail.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: %s: the controller's motion queue broke off%s (%s; %s): what "
                             "it had taken of the rest may not all have run; see %s/%s for "
                             "where the effector stands\n",
                             Program, what.c_str(), under.c_str(), r.detail.c_str(),
                             ran(r.recordsDone).c_str(), c.directory.c_str(), StatusFileName);
            }
            return ExitControllerStopped;
        case RunOutcome::Interrupted:
            if (!r.started) {
                std::fprintf(stderr,
                             "%s: stopped; %s had not started, and nothing of it was left in "
                             "the queue\n",
                             Program, what.c_str());
            } else {
                std::fprintf(stderr,
                             "%s: stopped sending %s%s; the queue took %s and runs it to its end, "
                             "where it stops at rest; later records were not sent (to stop it "
                             "sooner: %s --abort, or an abort on the queue's channel)\n",
                             Program, what.c_str(), under.c_str(), taken(r).c_str(), Program);
            }
            return endBySignal();
    }
    return ExitFileError;
}

}  // namespace

int sendPath(const PathCommand& c) {
    if (c.file.empty()) {
        return commandline::usageError(Program, "--feed and --tolerance go with --path FILE");
    }
    pathreplay::PathSettings settings;
    if (!c.feed.empty()) {
        if (!readNumber(c.feed, settings.feed_mm_min) ||
            !pathreplay::feedProblem(settings.feed_mm_min).empty()) {
            return commandline::usageError(
                Program, "invalid --feed '" + c.feed + "': " + pathreplay::feedProblem(-1.0));
        }
    }
    if (!c.tolerance.empty()) {
        settings.toleranceGiven = true;
        if (!readNumber(c.tolerance, settings.tolerance_mm) ||
            !pathreplay::toleranceProblem(settings.tolerance_mm).empty()) {
            return commandline::usageError(Program, "invalid --tolerance '" + c.tolerance +
                                                        "': " + pathreplay::toleranceProblem(-1.0));
        }
    }
    // The rig that converts the file's steps to millimetres and judges the
    // workspace: the controller's directory's.
    if (!loadRig(Program, (c.directory + "/" + RigFileName).c_str())) return ExitFileError;
    if (c.feed.empty()) settings.feed_mm_min = pathreplay::plainPace_mm_min();

    const std::string what = "--path " + c.file;
    const pathreplay::PathCheck check =
        pathreplay::checkPath(c.directory, c.file, [&](const positionscheck::Finding& f) {
            std::fprintf(stderr, "%s:%zu:%zu: %s\n", c.file.c_str(), f.line, f.column,
                         f.message.c_str());
        });
    if (!check.readable) {
        std::fprintf(stderr, "%s: cannot read %s: %s; nothing was sent\n", Program, c.file.c_str(),
                     check.why.c_str());
        return ExitFileError;
    }

    // Every check before anything is sent; --force passes the two that say
    // the file or the rig may not be what was meant, never the workspace
    // (the queue would refuse the record there, and stop the path half-way).
    bool refused = false;
    bool forcible = false;
    if (check.findings > 0) {
        std::fprintf(stderr,
                     "%s: %s %s: REPLAY would not read it as typed (%zu finding%s above, as "
                     "cablerig-info --check gives them)%s\n",
                     Program, c.force ? "warning:" : "refused", what.c_str(), check.findings,
                     check.findings == 1 ? "" : "s",
                     c.force ? "; --force takes it as REPLAY reads it" : "");
        refused = refused || !c.force;
        forcible = true;
    }
    if (!check.otherRig.empty()) {
        std::fprintf(stderr, "%s: %s %s: %s; its steps would become other millimetres%s\n", Program,
                     c.force ? "warning:" : "refused", what.c_str(), check.otherRig.c_str(),
                     c.force ? " (--force)" : "");
        refused = refused || !c.force;
        forcible = true;
    }
    for (const sender::Refusal& r : check.outside) {
        std::fprintf(stderr, "%s: refused record %zu of %s: %s\n", Program, r.index + 1,
                     c.file.c_str(), r.why.c_str());
        refused = true;
    }
    if (check.records.empty()) {
        std::fprintf(stderr, "%s: refused %s: it holds no complete record, nothing to run\n",
                     Program, what.c_str());
        refused = true;
    }
    if (refused) {
        const bool onlyForcible = check.outside.empty() && !check.records.empty();
        std::fprintf(stderr, "%s: nothing was sent%s\n", Program,
                     forcible && onlyForcible ? " (--force runs it all the same)" : "");
        return ExitRefused;
    }

    installStopHandlers();
    ProgressLine line;
    pathreplay::RunOptions options;
    options.directory = c.directory;
    options.idleTimeout_s = c.timeout_s;
    options.onProgress = [&](const pathreplay::Progress& p) { line.show(what, p); };
    options.onControllerLine = [&](const std::string& text) {
        line.clear();
        std::fprintf(stderr, "%s: the controller: %s\n", Program, text.c_str());
    };
    options.interrupted = [] { return stopSignal != 0; };
    const pathreplay::RunReport result = pathreplay::runPath(check.records, settings, options);
    line.clear();
    return report(c, what, result);
}
