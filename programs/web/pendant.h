// The pendant's HTTP server: what it is started with, and the server that
// serves the page, the live stream and the actions, behind the checks of
// every request (the Host, the token, the CSRF value). The public socket is
// the gate's (gate.h): the server listens on a Unix socket in a directory
// only the pendant's user may enter, and gets only complete requests within
// their limits, one per connection. req.remote_addr is therefore empty; the
// client's address is the header ClientHeader (http_head.h), which the gate
// sets. Its parts by file:
//   pendant.cpp  its life (bind, listen, stop), the checks, failed requests
//   routes.cpp   the routes, the reads and the live stream
//   pages.cpp    the page and the token's login
//   actions.cpp  what changes something: a command, the stop, a dwell, the
//                dry run
// and every JSON answer through http.h.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "send_client.h"
#include "web/commission.h"
#include "web/console.h"
#include "web/controller_stop.h"
#include "web/dryrun.h"
#include "web/gate.h"
#include "web/hub.h"
#include "web/sending.h"
#include "web/watcher.h"

namespace pendant {

constexpr const char* Program = "cablerig-web";
constexpr int ExitOk = 0;
constexpr int ExitCannotStart = 1;

constexpr int DefaultPort = 8314;

// What the pendant is started with: its command line (server.cpp).
struct Options {
    std::string directory = ".";
    std::string listen = "127.0.0.1";
    int port = DefaultPort;
    bool tokenOnLoopback = false;
    std::string tokenFile;
    std::string log;
    std::string journal;
    std::string journalctl = "journalctl";
    DryRunTools dryrun;
    std::string commission;  // cablerig-commission of the controller's backend
    std::vector<std::string> controllerExes;
};

// Worker threads of the server, and how many of them the live streams may
// hold (each open page holds one), so plain requests always find one.
constexpr std::size_t WorkerThreads = 16;
constexpr int LiveStreamsMax = 10;
static_assert(LiveStreamsMax > 0 && static_cast<std::size_t>(LiveStreamsMax) < WorkerThreads,
              "the live streams must leave a worker for plain requests");
// Workers of the control server, which serves ControlRoutes alone (the
// immediate stop, hold, resume, abort; http_head.h): each signals the
// controller and answers in moments, and no other request ever holds one,
// so a STOP never waits behind a request that waits for a lock another
// program holds, a command being taken or a dry run.
constexpr std::size_t ControlWorkerThreads = 4;
static_assert(ControlRelaysMax >= ControlWorkerThreads,
              "the gate hands the control server at least as many requests as it has workers");
static_assert(RelaysMax >= WorkerThreads,
              "the gate hands the server at least as many requests as it has workers");

// The session's cookie, which holds the token.
constexpr const char* CookieName = "cablerig_pendant";

class Pendant {
  public:
    // token: "" when none is required; tokenNew: made now, so shown once.
    Pendant(Options options, std::string token, bool tokenNew);

    bool tokenRequired() const { return !token_.empty(); }

    // Binds, says where to open the page, serves until stopped; the exit
    // status.
    int run();
    // Ends the server; does nothing before it listens (call it again).
    void stop();
    bool finished() const { return finished_; }

  private:
    // pendant.cpp
    void configure(httplib::Server& server, std::size_t workers);
    int bindFailed();
    bool openServerSocket();
    void removeServerSocket();
    void announce();
    void shutDown();
    bool loggedIn(const httplib::Request& req) const;
    httplib::Server::HandlerResponse admit(const httplib::Request& req, httplib::Response& res);

    // routes.cpp
    void routes();
    void value(httplib::Response& res, Channel c);
    void events(const httplib::Request& req, httplib::Response& res);
    std::string consoleEvent(Hub::Seen& seen);

    // pages.cpp
    void page(const httplib::Request& req, httplib::Response& res);
    void setCookie(httplib::Response& res);
    void login(const httplib::Request& req, httplib::Response& res);

    // actions.cpp
    std::string notReady(sender::Status& status, bool& running);
    void command(const httplib::Request& req, httplib::Response& res);
    void immediateStop(const httplib::Request& req, httplib::Response& res);
    // Hold, resume, abort: the signal to the controller, as STOP sends its own.
    void control(const httplib::Request& req, httplib::Response& res, const ControllerSignal& what);
    void dwell(const httplib::Request& req, httplib::Response& res);
    void dryRun(const httplib::Request& req, httplib::Response& res);
    void commission(const httplib::Request& req, httplib::Response& res);
    void mark(const httplib::Request& req, httplib::Response& res);

    Options options_;
    std::string token_;
    bool tokenShown_;
    std::string csrf_;
    Hub hub_;
    ConsoleBuffer console_;
    Sending sending_;
    Watcher watcher_;
    std::unique_ptr<JournalFollower> journal_;
    httplib::Server server_;
    httplib::Server control_;  // ControlRoutes alone, on workers of their own
    Gate gate_;
    std::string serverSocketDir_;  // the server's socket is "socket" in it
    std::vector<std::string> hosts_;
    int port_ = 0;
    std::atomic<int> liveStreams_{0};
    std::atomic<bool> finished_{false};
    std::mutex dryRunRunning_;
    std::mutex dryRunMutex_;
    std::string dryRunPng_;
    unsigned long dryRunSerial_ = 0;
    Commissioning commissioning_;
};

}  // namespace pendant
