#include "web/watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <chrono>

#include "common/config.h"
#include "motion/geometry.h"
#include "motion/workspace.h"
#include "rig_json.h"
#include "web/positions_file.h"

namespace pendant {

Named identityOf(const std::string& path) {
    FileIdentity id{};
    if (!identityOfName(path.c_str(), id)) return std::nullopt;
    return id;
}

namespace {

bool changed(const Named& before, const Named& now) {
    if (before.has_value() != now.has_value()) return true;
    return before.has_value() && !sameVersion(*before, *now);
}

Json positionsJson(const std::string& directory) {
    const PositionsRead read = readPositionsFile(directory);
    Json j;
    j["exists"] = read.exists;
    j["version"] = read.version;
    j["error"] = read.error;
    Json records = Json::array();
    const PositionsScan scan = scanPositions(read.bytes);
    const std::array<Point, CableCount> anchors = anchorPositions();
    for (const StoredRecord& r : scan.records) {
        const PositionRecord& f = r.fields;
        const Json verdict = rigjson::workspace(f.x, f.y, f.z, anchors);
        records.push_back(
            Json{{"x", f.x},
                 {"y", f.y},
                 {"z", f.z},
                 {"s3", f.s3},
                 {"s4", f.s4},
                 {"s5", f.s5},
                 {"dwell", f.sleep_s},
                 {"inside", verdict["limit"] == workspaceLimitName(WorkspaceLimit::Inside)},
                 {"why", verdict["why"]}});
    }
    j["records"] = records;
    j["incomplete_fields"] = scan.incompleteFields;
    return j;
}

}  // namespace

Watcher::Watcher(std::string directory, const std::string& log, Hub& hub, ConsoleBuffer& console)
    : directory_(std::move(directory)), hub_(hub), console_(console) {
    if (!log.empty()) tail_ = std::make_unique<LogTail>(log);
}

void Watcher::start() {
    lookNow(true);
    thread_ = std::thread([this] { loop(); });
}

void Watcher::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

void Watcher::lookNow(bool first) {
    std::lock_guard<std::mutex> lock(lookMutex_);
    const std::string statusPath = directory_ + "/" + StatusFileName;
    const Named status = identityOf(statusPath);
    sender::Status s;
    std::string why;
    const bool statusChanged = first || changed(statusId_, status);
    if (statusChanged) {
        statusId_ = status;
        lastRead_ = sender::readStatus(directory_, s, why);
        lastStatus_ = s;
        lastWhy_ = why;
        // Parsed once per version of the file, not on every look.
        const Json file = lastRead_ == sender::StatusRead::Ok
                              ? Json::parse(lastStatus_.json, nullptr, false)
                              : Json();
        lastFile_ = file.is_discarded() ? Json() : file;
    }
    const bool running =
        lastRead_ == sender::StatusRead::Ok && sender::controllerRunning(lastStatus_);
    Json j;
    j["running"] = running;
    switch (lastRead_) {
        case sender::StatusRead::Ok: {
            j["status"] = lastFile_;
            j["problem"] = running ? "" : describeStopped(lastStatus_);
            break;
        }
        case sender::StatusRead::Missing:
            j["status"] = nullptr;
            j["problem"] = std::string("no controller has run in ") + directory_ + " yet (no " +
                           StatusFileName + ")";
            break;
        case sender::StatusRead::Malformed:
        case sender::StatusRead::Unreadable:
            j["status"] = nullptr;
            j["problem"] = sender::unreadableStatus(StatusFileName, lastWhy_);
            break;
    }
    j["command_waiting"] = identityOf(directory_ + "/" + CommandFileName).has_value();
    hub_.publish(StatusChannel, dumped(j));

    const Named positions = identityOf(directory_ + "/" + PositionsFileName);
    if (first || changed(positionsId_, positions)) {
        positionsId_ = positions;
        hub_.publish(PositionsChannel, dumped(positionsJson(directory_)));
    }
    if (tail_) tail_->poll(console_);
}

void Watcher::loop() {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) {
        inotify_add_watch(fd, directory_.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                              IN_MODIFY | IN_ATTRIB);
    }
    while (!stopping_) {
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0) {
            ::poll(&p, 1, WatchPeriod_ms);
            alignas(inotify_event) char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(WatchPeriod_ms));
        }
        lookNow();
        std::this_thread::sleep_for(std::chrono::milliseconds(WatchMinimum_ms));
    }
    if (fd >= 0) close(fd);
}

std::string Watcher::describeStopped(const sender::Status& s) {
    if (s.stopped) {
        return "the controller (process " + std::to_string(s.pid) +
               ") has stopped: " + s.stopReason + ", exit status " + std::to_string(s.exitStatus);
    }
    return "the controller (process " + std::to_string(s.pid) +
           ") is gone without a word: this is its last status";
}

}  // namespace pendant
