#include "web/sending.h"

#include <chrono>
#include <utility>

#include "web/json_text.h"

namespace pendant {

Sending::Sending(std::string directory, Hub& hub) : directory_(std::move(directory)), hub_(hub) {
    publish();
}

bool Sending::busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return busyLocked();
}

std::string Sending::line() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_;
}

bool Sending::settle() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(SettleWait_s),
                             [&] { return !busyLocked(); });
}

bool Sending::send(const std::string& line, sender::SenderLock turn, bool& taken, bool& finished,
                   std::string& message) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (busyLocked()) return false;
    // The last send has ended, all but its last publish(), which takes
    // this lock: it is joined with the lock released.
    std::thread previous = std::move(worker_);
    taken_ = false;
    line_ = line;
    state_ = "sending";
    message_ = "waiting to be taken";
    ++serial_;
    worker_ = std::thread([this, line, held = std::move(turn)]() mutable { run(line, held); });
    lock.unlock();
    if (previous.joinable()) previous.join();
    lock.lock();
    changed_.wait_for(lock, std::chrono::duration<double>(TakeTimeout_s + 2.0),
                      [&] { return taken_ || !busyLocked(); });
    taken = taken_;
    finished = !busyLocked();
    message = message_;
    lock.unlock();
    publish();
    return true;
}

void Sending::shutDown() {
    interrupted_ = true;
    if (worker_.joinable()) worker_.join();
}

void Sending::run(const std::string& line, sender::SenderLock& turn) {
    sender::SendOptions options;
    options.directory = directory_;
    options.takeTimeout_s = TakeTimeout_s;
    options.maxWait_s = 0.0;
    options.interrupted = [this] { return interrupted_.load(); };
    options.onProgress = [this](const sender::Progress& p) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (p.taken && !taken_) {
                taken_ = true;
                state_ = "running";
                message_ = "taken: running";
            }
            if (p.taken && p.replayRecords > 0) {
                message_ = "running: replay record " + std::to_string(p.replayRecord) + " of " +
                           std::to_string(p.replayRecords);
            }
        }
        changed_.notify_all();
        publish();
    };
    const sender::SendReport report = sender::sendCommand(line, options);
    // The turn goes before the send shows as ended: a request that sees it
    // ended finds the lock free.
    turn.release();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = report.taken;
        state_ = report.outcome == sender::Outcome::Done ? "done" : "failed";
        message_ = describe(line, report);
    }
    changed_.notify_all();
    publish();
}

std::string Sending::describe(const std::string& line, const sender::SendReport& r) {
    switch (r.outcome) {
        case sender::Outcome::Done:
            return line + ": done";
        case sender::Outcome::NotTaken:
            return line + " was not taken within " + std::to_string(int(TakeTimeout_s)) +
                   " s (the controller is busy or not running); it was taken back and will "
                   "not run";
        case sender::Outcome::ControllerGone:
            return "the controller is stopping or has stopped: " + line +
                   " was not taken and will not run";
        case sender::Outcome::Busy:
            return "another command file waited the whole time (" + r.detail + "): " + line +
                   " was not sent";
        case sender::Outcome::Replaced:
            return "another writer replaced or removed the command file before it was "
                   "taken: " +
                   line + " did not run";
        case sender::Outcome::StillRunning:
            return line + " is still running";
        case sender::Outcome::ControllerStopped:
            return r.detail == "not started"
                       ? "the controller stopped before " + line +
                             " began; its file stays and runs at the next start"
                       : "the controller stopped before " + line + " ended";
        case sender::Outcome::LostTrack:
            return line + ": its file is gone and the status no longer tells whether it ran";
        case sender::Outcome::FileError:
            return line + " could not be sent: " + r.detail;
        case sender::Outcome::Interrupted:
            return r.taken ? "the pendant stopped; " + line + " keeps running"
                           : "the pendant stopped; " + line + " was taken back";
        case sender::Outcome::Aborted:
            return line +
                   " was aborted before its end; the controller goes on from where the "
                   "effector stands";
        case sender::Outcome::ControllerHeld:
            return r.detail + ": " + line + " was not taken and will not run";
        case sender::Outcome::NameRefused:
            return r.detail + ": " + line + " was not sent";
    }
    return line;
}

void Sending::publish() {
    std::lock_guard<std::mutex> lock(mutex_);
    Json j;
    j["busy"] = busyLocked();
    j["line"] = line_;
    j["state"] = state_;
    j["message"] = message_;
    j["serial"] = serial_;
    hub_.publish(PendantChannel, dumped(j));
}

}  // namespace pendant
