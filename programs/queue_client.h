// The motion queue's client: a connection to the controller's queue channel
// (docs/protocol.md, "The motion queue's channel"), for cablerig-gcode and
// any other program that streams segments. It numbers the requests, keeps
// what it has sent but not yet seen answered, and counts the queued requests
// not yet done, so that its caller never sends more than the queue holds and
// the controller always reads on (its hold, abort and status then answered
// at once). Non-blocking: the caller polls fd() and calls receive() and
// flush(); call() is a blocking round trip for tools and tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "commands/queue_protocol.h"

namespace queue {

class Client {
  public:
    Client() = default;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Connects to the queue of the controller serving directory and reads
    // its greeting (within timeout_ms). false with why in words: no
    // controller listens, another client holds the queue, not its user, not
    // a server of this protocol.
    bool connect(const std::string& directory, std::string& why, int timeout_ms = 2000);
    // The last connect failed because nothing listens on the socket (no
    // socket, or none accepting): no controller serves the queue there.
    bool noServer() const { return noServer_; }
    void close();
    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::size_t slots() const { return slots_; }
    long controllerPid() const { return pid_; }

    // Queues the line of a request (its number is given here and returned);
    // flush() writes it.
    std::uint64_t send(Request r);
    // Whether a queued request may be sent without the controller having to
    // stop reading: fewer than slots() sent and not yet done or aborted.
    bool canQueue() const { return queuedOutstanding() < slots_; }
    std::size_t queuedOutstanding() const { return queuedUnanswered_ + running_.size(); }
    // Requests sent and not yet answered ok, refused or with a status.
    std::size_t unanswered() const { return awaiting_.size(); }

    // Writes what it can of the lines queued; false when the connection broke.
    bool flush(std::string& why);
    bool wantsWrite() const { return !out_.empty(); }

    // Reads what the controller sent and appends its lines; false when the
    // connection closed or sent something not of this protocol (why says
    // which). Lines read before that are appended all the same.
    bool receive(std::vector<Reply>& replies, std::string& why);

    // Sends r and waits (at most timeout_ms) for its answer, keeping the
    // other lines that come meanwhile in others.
    bool call(Request r, Reply& answer, std::vector<Reply>& others, std::string& why,
              int timeout_ms = 2000);

  private:
    void note(const Reply& r);

    int fd_ = -1;
    bool noServer_ = false;
    std::size_t slots_ = 0;
    long pid_ = 0;
    std::uint64_t next_ = 1;
    std::string in_;
    std::string out_;
    // Requests sent, not yet answered, in order, and whether each is queued.
    std::deque<std::pair<std::uint64_t, bool>> awaiting_;
    std::size_t queuedUnanswered_ = 0;
    // Queued requests accepted and not yet done or aborted.
    std::set<std::uint64_t> running_;
};

}  // namespace queue
