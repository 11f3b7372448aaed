#include <httplib.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "commands/rig_file.h"
#include "common/config.h"
#include "common/rig.h"
#include "marks.h"
#include "send_client.h"
#include "web/commands.h"
#include "web/controller_stop.h"
#include "web/dryrun.h"
#include "web/http.h"
#include "web/pendant.h"
#include "web/positions_file.h"
#include "web/watcher.h"

namespace pendant {

namespace {

// How far the controller's steps per mm may be from the pendant's and still
// count as the same build (relative).
constexpr double RelativeTolerance = 1e-12;

}  // namespace

// Why no command can be sent now, or "" (and the status read).
std::string Pendant::notReady(sender::Status& status, bool& running) {
    std::string why;
    running = false;
    switch (sender::readStatus(options_.directory, status, why)) {
        case sender::StatusRead::Ok:
            break;
        case sender::StatusRead::Missing:
            return "no controller runs in " + options_.directory +
                   " (no status file): start it first";
        case sender::StatusRead::Malformed:
        case sender::StatusRead::Unreadable:
            return sender::unreadableStatus(StatusFileName, why);
    }
    running = sender::controllerRunning(status);
    if (!running) {
        return status.stopped
                   ? "the controller has stopped (" + status.stopReason + "): start it again first"
                   : "the controller is not running: start it first";
    }
    if (std::fabs(status.stepsPerMm - rig().stepsPerMm) > RelativeTolerance * rig().stepsPerMm) {
        return "the controller was built with " + std::to_string(status.stepsPerMm) +
               " steps per mm, the pendant with " + std::to_string(rig().stepsPerMm) +
               ": build both from the same source";
    }
    // Jogs in mm, the views and the workspace check follow the file on disk:
    // with another rig in the controller they would move by a guess.
    const std::string otherRig = sender::rigFileDiffers(options_.directory, status, running);
    if (!otherRig.empty()) return otherRig;
    // Held, it waits for the person, whoever sent the command.
    if (status.state == "held") {
        return "the controller is held" + (status.doing.empty() ? "" : " (" + status.doing + ")") +
               ": Resume goes on with the command, Abort ends it";
    }
    if (sending_.busy() && !(status.state == "idle" && sending_.settle())) {
        return "the last command from the pendant (" + sending_.line() +
               ") is still running: wait for it, or STOP";
    }
    if (status.state != "idle") {
        return "the controller is " + status.state +
               (status.doing.empty() ? "" : " (" + status.doing + ")") + ": wait for it, or STOP";
    }
    return "";
}

void Pendant::command(const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    const Composed composed = composeCommand(body);
    if (!composed.ok) {
        fail(res, 400, composed.error);
        return;
    }
    const std::string& line = composed.line;
    // The sender's own checks, as for any command typed at a terminal.
    const std::string judged = sender::judgeCommand(line);
    if (!judged.empty()) {
        fail(res, 422, "refused " + line + ": " + judged, true);
        return;
    }
    sender::Status status;
    bool running = false;
    std::string busy = notReady(status, running);
    if (!busy.empty()) {
        fail(res, 409, busy);
        return;
    }
    // The check and the send are one step, in our turn among the senders:
    // with the lock held and no command file waiting, the status says where
    // this command starts, and no other sender's command comes between.
    sender::SenderLock turn;
    bool controllerSeen = false;
    const sender::LockReport got =
        sender::takeSenderLock(options_.directory, TurnWait_s, nullptr, turn, controllerSeen);
    switch (got.outcome) {
        case sender::LockOutcome::Held:
            break;
        case sender::LockOutcome::OtherSender:
        case sender::LockOutcome::Interrupted:
            fail(res, 409,
                 "another sender" +
                     (got.holder > 0 ? " (process " + std::to_string(got.holder) + ")"
                                     : std::string()) +
                     " is sending to the controller: wait for it, or STOP");
            return;
        case sender::LockOutcome::CommandWaits:
            fail(res, 409,
                 std::string("a command of another writer waits in ") + CommandFileName + " (" +
                     got.detail + "): wait for it, or STOP");
            return;
        case sender::LockOutcome::FileError:
            fail(res, 500, got.detail);
            return;
        case sender::LockOutcome::ControllerGone:
            fail(res, 409, "the controller is stopping or has stopped: it takes no command");
            return;
        case sender::LockOutcome::ControllerHeld:
        case sender::LockOutcome::NameRefused:
            fail(res, 409, got.detail);
            return;
    }
    busy = notReady(status, running);
    if (!busy.empty()) {
        fail(res, 409, busy);
        return;
    }
    // While the controller only assumes the effector at home, a move or
    // REPLAY runs only after the person confirmed it on the page.
    const auto unconfirmed = sender::unconfirmedRefusals({line}, &status, running);
    if (!unconfirmed.empty() && !composed.unconfirmedOk) {
        reply(res, 409,
              Json{{"ok", false},
                   {"error", "refused " + line + ": " + unconfirmed.front().why},
                   {"refused", true},
                   {"unconfirmed", true}});
        return;
    }
    const auto refusals = sender::workspaceRefusalsIn(options_.directory, {line}, &status, running);
    if (!refusals.empty()) {
        fail(res, 422, "refused " + line + ": " + refusals.front().why, true);
        return;
    }
    bool taken = false;
    bool finished = false;
    std::string message;
    if (!sending_.send(line, std::move(turn), taken, finished, message)) {
        fail(res, 409,
             "the last command from the pendant (" + sending_.line() +
                 ") is still running: wait for it, or STOP");
        return;
    }
    if (!taken) {
        fail(res, 409, message);
        return;
    }
    reply(res, finished ? 200 : 202,
          Json{{"ok", true},
               {"line", line},
               {"result", finished ? "done" : "running"},
               {"message", message}});
}

void Pendant::control(const httplib::Request& req, httplib::Response& res,
                      const ControllerSignal& what) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    // A hold acts only on a running command (the controller drops one at
    // idle): Pause while nothing runs is refused rather than answered as done.
    if (what.signal == HoldSignal) {
        sender::Status status;
        std::string why;
        if (sender::readStatus(options_.directory, status, why) == sender::StatusRead::Ok &&
            sender::controllerRunning(status) &&
            (status.state == "idle" || status.state == "starting")) {
            reply(res, 409,
                  Json{{"ok", false},
                       {"error", "the controller is " + status.state +
                                     ": no command is under way to hold (Pause acts only on a "
                                     "running command)"},
                       {"pid", status.pid}});
            return;
        }
    }
    const StopResult r = signalController(options_.directory, options_.controllerExes, what);
    reply(
        res, r.status,
        Json{{"ok", r.signalled}, {r.signalled ? "message" : "error", r.message}, {"pid", r.pid}});
    watcher_.lookNow();
}

void Pendant::immediateStop(const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    const StopResult r = stopController(options_.directory, options_.controllerExes);
    reply(
        res, r.status,
        Json{{"ok", r.signalled}, {r.signalled ? "message" : "error", r.message}, {"pid", r.pid}});
    watcher_.lookNow();
}

void Pendant::dwell(const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    for (const auto& item : body.items()) {
        if (item.key() != "record" && item.key() != "seconds" && item.key() != "version") {
            fail(res, 400, "unexpected field \"" + item.key() + "\"");
            return;
        }
    }
    const auto record = body.find("record");
    const auto seconds = body.find("seconds");
    const auto version = body.find("version");
    long long recordNumber = 0;
    long long dwellSeconds = 0;
    // A record takes at least its seven separators: no file the pendant
    // reads holds more records than it has bytes.
    if (record == body.end() ||
        !integerWithin(*record, 1, static_cast<long long>(PositionsFileMax), recordNumber)) {
        fail(res, 400, "\"record\" must be a record's number, from 1");
        return;
    }
    if (seconds == body.end() || !integerWithin(*seconds, 0, DwellMax_s, dwellSeconds)) {
        fail(res, 400, "\"seconds\" must be whole seconds from 0 to " + std::to_string(DwellMax_s));
        return;
    }
    if (version == body.end() || !version->is_string()) {
        fail(res, 400, "\"version\" must be the positions file's version from its list");
        return;
    }
    const auto blocker = [this]() -> std::string {
        if (sending_.busy() && !sending_.settle()) {
            return "a command from the pendant is still running";
        }
        sender::Status status;
        std::string why;
        const sender::StatusRead read = sender::readStatus(options_.directory, status, why);
        if (read == sender::StatusRead::Malformed || read == sender::StatusRead::Unreadable) {
            return sender::unreadableStatus(StatusFileName, why);
        }
        if (read == sender::StatusRead::Ok && sender::controllerRunning(status) &&
            status.state != "idle") {
            return "the controller is " + status.state +
                   ": a dwell is changed only while it is idle";
        }
        if (identityOf(options_.directory + "/" + CommandFileName).has_value()) {
            return std::string("a command waits in ") + CommandFileName +
                   ": a dwell is changed only while nothing waits";
        }
        return "";
    };
    const DwellEdit edit =
        setDwell(options_.directory, static_cast<std::size_t>(recordNumber - 1),
                 static_cast<std::int32_t>(dwellSeconds), version->get<std::string>(), blocker);
    watcher_.lookNow();
    if (!edit.ok) {
        fail(res, edit.status, edit.error);
        return;
    }
    reply(res, 200, Json{{"ok", true}});
}

void Pendant::dryRun(const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    std::unique_lock<std::mutex> running(dryRunRunning_, std::try_to_lock);
    if (!running.owns_lock()) {
        fail(res, 409, "a dry run is under way: its picture comes when it ends");
        return;
    }
    const PositionsRead read = readPositionsFile(options_.directory);
    if (!read.error.empty()) {
        fail(res, 409, read.error);
        return;
    }
    if (!read.exists || scanPositions(read.bytes).records.empty()) {
        fail(
            res, 409,
            std::string("nothing is stored: ") + PositionsFileName + " holds no record to dry-run");
        return;
    }
    hub_.publish(DryRunChannel, dumped(Json{{"state", "running"}, {"version", read.version}}));
    const DryRunResult r =
        runDryRun(options_.dryrun, read.bytes, options_.directory + "/" + RigFileName);
    unsigned long serial = 0;
    {
        std::lock_guard<std::mutex> lock(dryRunMutex_);
        if (r.ran) dryRunPng_ = r.png;
        serial = ++dryRunSerial_;
    }
    const Json j{{"state", r.ran ? "done" : "failed"},
                 {"version", read.version},
                 {"serial", serial},
                 {"outside", r.outside},
                 {"summary", r.summary},
                 {"picture", r.ran ? "/api/dryrun.png?serial=" + std::to_string(serial) : ""}};
    hub_.publish(DryRunChannel, dumped(j));
    Json answer = j;
    answer["ok"] = r.ran;
    if (!r.ran) answer["error"] = "the dry run failed";
    reply(res, r.ran ? 200 : 500, answer);
}

void Pendant::commission(const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    const Json action = body.value("action", Json());
    std::string why;
    if (action == "start") {
        if (options_.commission.empty()) {
            fail(res, 409,
                 "no cablerig-commission was found beside the pendant: start it with "
                 "--commission=PATH");
            return;
        }
        if (!commissioning_.start(options_.commission, options_.directory, why)) {
            fail(res, 409, why);
            return;
        }
    } else if (action == "answer") {
        const Json answer = body.value("answer", Json());
        if (!answer.is_string()) {
            fail(res, 400, "an answer is a string");
            return;
        }
        if (!commissioning_.answer(answer.get<std::string>(), why)) {
            fail(res, 409, why);
            return;
        }
    } else if (action == "stop") {
        if (!commissioning_.stop()) {
            fail(res, 409, "no commissioning walk is under way");
            return;
        }
    } else {
        fail(res, 400, "give action \"start\", \"answer\" (with answer) or \"stop\"");
        return;
    }
    Json answer = commissioning_.state();
    answer["ok"] = true;
    reply(res, 200, answer);
}

void Pendant::mark(const httplib::Request& req, httplib::Response& res) {
    Json body;
    if (!jsonBody(req, res, body)) return;
    const Json point = body.value("point", Json());
    const Json at = body.value("at_mm", Json());
    if (!point.is_number_integer() || !at.is_array() || at.size() != 3 ||
        !std::all_of(at.begin(), at.end(), [](const Json& c) { return c.is_number(); })) {
        fail(res, 400, "give point (a whole number) and at_mm ([x, y, z] in mm on the mat)");
        return;
    }
    const std::int64_t k = point.get<std::int64_t>();
    const double at_mm[3] = {at[0].get<double>(), at[1].get<double>(), at[2].get<double>()};
    marks::MarkOptions options;
    options.directory = options_.directory;
    // The number as typed, within int; the recorder judges its range.
    const int n = k < 0 ? 0 : k > MarkPointMax ? MarkPointMax + 1 : static_cast<int>(k);
    const marks::MarkReport r = marks::recordMark(n, at_mm, options);
    switch (r.outcome) {
        case marks::MarkOutcome::Recorded:
        case marks::MarkOutcome::Replaced:
            break;
        case marks::MarkOutcome::Refused:
            fail(res, 422, r.detail, true);
            return;
        case marks::MarkOutcome::NoController:
        case marks::MarkOutcome::Busy:
        case marks::MarkOutcome::Interrupted:
            fail(res, 409, r.detail);
            return;
        case marks::MarkOutcome::Removed:
        case marks::MarkOutcome::FileError:
            fail(res, 500, r.detail);
            return;
    }
    const bool replaced = r.outcome == marks::MarkOutcome::Replaced;
    char cables[96];
    std::snprintf(cables, sizeof cables, "cables %.0f, %.0f, %.0f steps", r.mark.lengths_steps[0],
                  r.mark.lengths_steps[1], r.mark.lengths_steps[2]);
    std::string message =
        "point " + std::to_string(n) + (replaced ? " replaced: " : " recorded: ") + cables + "; " +
        std::to_string(r.marksOfHoming) + " mark(s) of this homing (a fit takes " +
        std::to_string(CalibrationMinPoints) + " or more)";
    if (r.movedAside > 0) {
        message += "; " + std::to_string(r.movedAside) + " mark(s) of an earlier homing moved to " +
                   MarksOldFileName;
    }
    Json answer{{"ok", true},
                {"message", message},
                {"point", n},
                {"replaced", replaced},
                {"lengths_steps",
                 {r.mark.lengths_steps[0], r.mark.lengths_steps[1], r.mark.lengths_steps[2]}},
                {"marks_of_homing", r.marksOfHoming},
                {"moved_aside", r.movedAside}};
    reply(res, 200, answer);
}

}  // namespace pendant
