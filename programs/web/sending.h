// The pendant's own command: one at a time, so the page's buttons never
// queue moves behind a move. The send runs on a thread of its own through
// the sender library; the request that started it answers once the command
// is taken (or refused, or not taken), and the rest is pushed to the page
// on the pendant channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "send_client.h"
#include "web/hub.h"

namespace pendant {

// How long a command may wait to be taken (s): the controller takes a file
// within milliseconds once idle, and the pendant sends only to an idle one.
constexpr double TakeTimeout_s = 5.0;
// How long a request waits for the pendant's last send to see that its
// command, which the status already shows ended, is done (s).
constexpr double SettleWait_s = 1.0;
// How long a request waits for its turn among the senders (s): for the
// senders' lock, which the pendant's own last send lets go of as it ends,
// and for a command file of another writer to be run. Anything longer is a
// command that runs, and a button is refused rather than queued behind it.
constexpr double TurnWait_s = 1.0;

class Sending {
  public:
    Sending(std::string directory, Hub& hub);
    ~Sending() { shutDown(); }

    bool busy() const;
    // The line of the last send.
    std::string line() const;
    // Waits a little for a send to notice that its command has ended (the
    // sender looks every few milliseconds); true once none is under way.
    bool settle();

    // Starts sending line unless a send is under way; waits until it is
    // taken or has ended. Returns false when busy. turn, the senders' lock
    // under which line was checked, is held until the send ends.
    bool send(const std::string& line, sender::SenderLock turn, bool& taken, bool& finished,
              std::string& message);

    // Ends the wait of a send under way (a command not yet taken is taken
    // back, one taken keeps running) and joins its thread.
    void shutDown();

  private:
    // A send is under way from "sending" until "done" or "failed"; mutex_ held.
    bool busyLocked() const { return state_ == "sending" || state_ == "running"; }

    void run(const std::string& line, sender::SenderLock& turn);
    static std::string describe(const std::string& line, const sender::SendReport& r);
    // Under the lock to the end: two threads publishing at once must not
    // leave the older state as the last word.
    void publish();

    std::string directory_;
    Hub& hub_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::thread worker_;
    std::atomic<bool> interrupted_{false};
    bool taken_ = false;
    std::string line_;
    std::string state_ = "idle";
    std::string message_;
    unsigned long serial_ = 0;
};

}  // namespace pendant
