// The watcher of the controller's working directory: publishes the status
// (with whether a command file waits) and the positions file's records to
// the hub whenever they change, and feeds a followed log file to the
// console.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/identity.h"
#include "send_client.h"
#include "web/console.h"
#include "web/hub.h"
#include "web/json_text.h"

namespace pendant {

// The directory is looked at on every change inotify reports, at most this
// often, and at least this often (ms) for what inotify does not report (a
// controller killed without a word).
constexpr int WatchMinimum_ms = 50;
constexpr int WatchPeriod_ms = 250;

// What a name of the working directory holds: nothing, or a file in one
// version (commands/identity.h).
using Named = std::optional<FileIdentity>;
Named identityOf(const std::string& path);

class Watcher {
  public:
    // log: the log file to follow into console, "" for none.
    Watcher(std::string directory, const std::string& log, Hub& hub, ConsoleBuffer& console);
    ~Watcher() { stop(); }

    void start();
    void stop();
    // Looks now (after the pendant changed something itself); the first
    // look publishes every channel whatever it finds.
    void lookNow(bool first = false);

  private:
    void loop();
    static std::string describeStopped(const sender::Status& s);

    std::string directory_;
    Hub& hub_;
    ConsoleBuffer& console_;
    std::unique_ptr<LogTail> tail_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::mutex lookMutex_;
    Named statusId_;
    Named positionsId_;
    sender::StatusRead lastRead_ = sender::StatusRead::Missing;
    sender::Status lastStatus_;
    Json lastFile_;  // lastStatus_.json parsed (null when it does not parse)
    std::string lastWhy_;
};

}  // namespace pendant
