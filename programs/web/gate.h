// The gate in front of the pendant's HTTP server: one thread that holds
// every client connection on the public socket, with small bounded buffers,
// until its request is complete and within its limits (http_head.h), and
// only then hands it to the server on a local socket, one request per
// connection, and relays the answer back. A slow or oversized request holds
// no worker of the server: the server only ever sees complete requests, so
// STOP and the status answer whatever other connections do.
// docs/pendant.md ("The gate") gives the limits' reasons.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace pendant {

// Time a connection has for its request's head from its accept (ms): a
// browser sends it in one piece; the server's own read timeout is 5 s.
constexpr int HeadTime_ms = 5000;
// Time for the whole request, body included, from the accept (ms).
constexpr int RequestTime_ms = 10000;
// After the gate's last byte to a client, how long it reads and drops what
// the client still sends before it closes (ms): a close with unread bytes
// would reset the connection and could destroy the answer on its way.
constexpr int LingerTime_ms = 2000;
// A client that takes none of its pending answer for this long is dropped
// (ms): a page that stops reading its live stream frees its place.
constexpr int StallTime_ms = 10000;
// Client connections in all, and from one address. A browser opens a few;
// a page's live stream holds one. One address may hold half, so another
// address always finds room; past a cap the oldest connection of that
// address (or of any) whose request is not yet complete makes room, so a
// new request, which arrives whole at once, is not locked out by slow ones.
constexpr std::size_t ConnectionsMax = 512;
constexpr std::size_t AddressConnectionsMax = 256;
// Requests handed to the server at once: its workers (16) and as many
// queued. More wait in the gate, complete, until one ends. It bounds the
// file descriptors: each handed request takes two beside its client's.
constexpr std::size_t RelaysMax = 32;
// Requests handed to the control server at once (its 4 workers and as many
// queued), counted apart and waiting apart from the others, ahead of them:
// a STOP never waits for a place that other requests hold.
constexpr std::size_t ControlRelaysMax = 8;
// Bytes of an answer the gate holds for a client that reads slowly.
constexpr std::size_t RelayBufferBytes = 16384;

class Gate {
  public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Listens on host (a name or an address) and port (0: any free one).
    // False, with errno, when it cannot.
    bool listen(const std::string& host, int port);
    int port() const { return port_; }
    // Serves in a thread of its own, handing each request to the HTTP server
    // on the Unix socket at upstream, a control route's (controlRoute in
    // http_head.h) to the one at controlUpstream. False, with errno, when it
    // cannot.
    bool start(const std::string& upstream, const std::string& controlUpstream);
    // Ends the thread and every connection: from any thread, any number of
    // times; before start, start then ends at once.
    void stop();
    // Waits for the thread's end (after stop), from the thread that started it.
    void join();

  private:
    class Loop;
    std::unique_ptr<Loop> loop_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace pendant
