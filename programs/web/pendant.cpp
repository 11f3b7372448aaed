#include "web/pendant.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "web/access.h"
#include "web/http.h"
#include "web/http_head.h"

namespace pendant {

namespace {

constexpr const char* CsrfHeader = "X-Cablerig-CSRF";
constexpr const char* ServerSocketName = "/socket";
// The control server's (ControlRoutes): STOP, hold, resume, abort.
constexpr const char* ControlSocketName = "/control";
// How often the end of the pendant asks the control server to end until it
// has (ms): a stop before it listened finds nothing to end.
constexpr int ControlStopRetry_ms = 5;

// Every value of a header, in the order the request gave them. The headers
// are a multimap that compares names without case; its equal range is what
// get_header_value(name, i) walks, whose arguments cpp-httplib changed after
// 0.11 (Debian trixie's 0.18 takes a default value before the index).
std::vector<std::string> headerValues(const httplib::Request& req, const char* name) {
    std::vector<std::string> values;
    const auto range = req.headers.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) values.push_back(it->second);
    return values;
}

}  // namespace

Pendant::Pendant(Options options, std::string token, bool tokenNew)
    : options_(std::move(options)),
      token_(std::move(token)),
      tokenShown_(tokenNew),
      csrf_(randomHex(TokenBytes)),
      console_([this] { hub_.poke(); }),
      sending_(options_.directory, hub_),
      watcher_(options_.directory, options_.log, hub_, console_),
      commissioning_([this](const std::string& state) { hub_.publish(CommissionChannel, state); }) {
    hosts_ = {options_.listen, "localhost", "127.0.0.1", "::1"};
    if (options_.log.empty() && options_.journal.empty()) {
        console_.setNote(
            "no console: the pendant was started without --log FILE or --journal UNIT, so "
            "it cannot show the controller's output (docs/pendant.md)");
    }
    hub_.publish(DryRunChannel, dumped(Json{{"state", "none"}}));
}

void Pendant::configure(httplib::Server& server, std::size_t workers) {
    server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // One request per connection from the gate: after its answer the server
    // closes, also after a request line it could not parse, where it would
    // otherwise hold the worker waiting for a next request.
    server.set_keep_alive_max_count(1);
    // The gate has refused every body past the limit already: this holds
    // the server to it too.
    server.set_payload_max_length(RequestBodyMax);
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return admit(req, res); });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        switch (res.status) {
            case 404:
                fail(res, 404, "no such page: " + req.path);
                break;
            case 413:
                fail(res, 413, bodyTooLarge());
                break;
            case 414:
                fail(res, 414, "the request's address is too long");
                break;
            case 400:
                fail(res, 400, "malformed request");
                break;
            default:
                fail(res, res.status, "request failed (HTTP " + std::to_string(res.status) + ")");
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
            std::string what = "internal error";
            try {
                if (ep) std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                what += std::string(": ") + e.what();
            } catch (...) {
            }
            fail(res, 500, what);
        });
}

int Pendant::run() {
    // However it ends, from here on: a stop signal has nothing more to wait
    // for (server.cpp asks the server to end until this is set).
    struct Finished {
        std::atomic<bool>& flag;
        ~Finished() { flag = true; }
    } finishedAtEnd{finished_};
    configure(server_, WorkerThreads);
    configure(control_, ControlWorkerThreads);
    routes();
    if (!gate_.listen(options_.listen, options_.port)) return bindFailed();
    port_ = gate_.port();
    if (!openServerSocket()) return ExitCannotStart;
    if (!gate_.start(serverSocketDir_ + ServerSocketName, serverSocketDir_ + ControlSocketName)) {
        std::fprintf(stderr, "%s: cannot start the gate: %s\n", Program, std::strerror(errno));
        removeServerSocket();
        return ExitCannotStart;
    }
    announce();
    watcher_.start();
    if (!options_.journal.empty()) {
        journal_ = std::make_unique<JournalFollower>(options_.journal, options_.journalctl);
        journal_->start(console_);
    }
    std::atomic<bool> controlEnded{false};
    bool controlListened = false;
    std::thread control([this, &controlEnded, &controlListened] {
        controlListened = control_.listen_after_bind();
        controlEnded = true;
        // Either server's end ends both.
        server_.stop();
    });
    const bool listened = server_.listen_after_bind();
    // A stop that came before the control server listened found nothing
    // to end: it is asked until it has ended.
    while (!controlEnded) {
        control_.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(ControlStopRetry_ms));
    }
    control.join();
    finished_ = true;
    gate_.stop();
    gate_.join();
    shutDown();
    removeServerSocket();
    return listened && controlListened ? ExitOk : ExitCannotStart;
}

void Pendant::stop() {
    hub_.stop();
    gate_.stop();
    server_.stop();
    control_.stop();
}

// The server's socket, in a directory of mode 0700 of its own under TMPDIR
// (else /tmp): only the pendant's user (and root) may connect to it, so no
// request reaches the server around the gate.
bool Pendant::openServerSocket() {
    const char* tmp = getenv("TMPDIR");
    std::vector<std::string> bases;
    if (tmp != nullptr && *tmp == '/') bases.emplace_back(tmp);
    bases.emplace_back("/tmp");
    int error = 0;
    for (const std::string& base : bases) {
        std::string pattern = base + "/cablerig-web-XXXXXX";
        if (pattern.size() + std::strlen(ServerSocketName) >= sizeof(sockaddr_un::sun_path)) {
            error = ENAMETOOLONG;
            continue;
        }
        if (mkdtemp(pattern.data()) == nullptr) {
            error = errno;
            continue;
        }
        serverSocketDir_ = pattern;
        server_.set_address_family(AF_UNIX);
        // The port is not used for a Unix socket, but 0 would make httplib
        // ask the socket for one, and fail.
        control_.set_address_family(AF_UNIX);
        if (server_.bind_to_port(serverSocketDir_ + ServerSocketName, 1) &&
            control_.bind_to_port(serverSocketDir_ + ControlSocketName, 1)) {
            return true;
        }
        error = errno;
        removeServerSocket();
    }
    std::fprintf(stderr, "%s: cannot make the server's socket under %s: %s\n", Program,
                 bases.front().c_str(), std::strerror(error));
    return false;
}

void Pendant::removeServerSocket() {
    if (serverSocketDir_.empty()) return;
    unlink((serverSocketDir_ + ServerSocketName).c_str());
    unlink((serverSocketDir_ + ControlSocketName).c_str());
    rmdir(serverSocketDir_.c_str());
    serverSocketDir_.clear();
}

int Pendant::bindFailed() {
    std::fprintf(stderr, "%s: cannot listen on %s port %d: %s\n", Program, options_.listen.c_str(),
                 options_.port, std::strerror(errno));
    return ExitCannotStart;
}

void Pendant::announce() {
    std::string host = options_.listen;
    if (host == "0.0.0.0" || host == "::") {
        char name[HOST_NAME_MAX + 1] = {};
        gethostname(name, sizeof name - 1);
        host = name;
    } else if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    const std::string url = "http://" + host + ":" + std::to_string(port_) + "/";
    std::printf("%s: the pendant of the controller in %s\n", Program, options_.directory.c_str());
    if (!tokenRequired()) {
        std::printf("%s: open %s (this machine only)\n", Program, url.c_str());
    } else if (tokenShown_) {
        std::printf("%s: open %s?token=%s\n", Program, url.c_str(), token_.c_str());
        std::printf(
            "%s: (this link holds the token; it is printed only this once, and "
            "kept in %s)\n",
            Program, options_.tokenFile.c_str());
    } else {
        std::printf("%s: open %s and enter the token kept in %s\n", Program, url.c_str(),
                    options_.tokenFile.c_str());
    }
    std::fflush(stdout);
}

void Pendant::shutDown() {
    commissioning_.stop();
    hub_.stop();
    watcher_.stop();
    if (journal_) journal_->stop();
    sending_.shutDown();
}

bool Pendant::loggedIn(const httplib::Request& req) const {
    if (!tokenRequired()) return true;
    return sameSecret(cookieValue(req.get_header_value("Cookie"), CookieName), token_);
}

// Before any route: the Host on the loopback without a token, the token,
// and for every POST the CSRF value, the same origin and a JSON body.
httplib::Server::HandlerResponse Pendant::admit(const httplib::Request& req,
                                                httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (!tokenRequired() && !hostAllowed(req.get_header_value("Host"), hosts_, port_)) {
        fail(res, 403,
             "this pendant answers only to the addresses it listens on (Host: " +
                 req.get_header_value("Host") + ")");
        return R::Handled;
    }
    const bool post = req.method == "POST";
    // Every Origin header is judged, not only the first: a request whose
    // headers say two things is refused, also on the login page.
    const std::vector<std::string> origins =
        post ? headerValues(req, "Origin") : std::vector<std::string>{};
    for (const std::string& origin : origins) {
        if (origin != origins.front()) {
            fail(res, 403, "the request has Origin headers that differ: refused");
            return R::Handled;
        }
        if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
            fail(res, 403, "a request from another site (Origin: " + origin + ") is refused");
            return R::Handled;
        }
    }
    if (req.path == "/" || req.path == "/login" || req.path == "/favicon.ico") {
        return R::Unhandled;
    }
    if (!loggedIn(req)) {
        fail(res, 401,
             "not logged in: open the pendant's link with its token, or enter the "
             "token on its page");
        return R::Handled;
    }
    if (post) {
        if (!sameSecret(req.get_header_value(CsrfHeader), csrf_)) {
            Json j{{"ok", false},
                   {"error", "the request lacks the page's CSRF value: reload the page"},
                   {"csrf", true}};
            reply(res, 403, j);
            return R::Handled;
        }
        // JSON's media type exactly (parameters allowed), in each header.
        const std::vector<std::string> types = headerValues(req, "Content-Type");
        bool json = !types.empty();
        for (const std::string& type : types) json = json && jsonMediaType(type);
        if (!json) {
            fail(res, 415, "the request body must be JSON (Content-Type: application/json)");
            return R::Handled;
        }
    }
    return R::Unhandled;
}

}  // namespace pendant
