#include "web/gate.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/http_head.h"

namespace pendant {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr int Backlog = 128;
// Accepts, and events, taken in one turn of the loop.
constexpr int AcceptBatch = 64;
constexpr int EventBatch = 64;
// Bytes read at once from a client whose request is under way: a head is
// never read past HeadMax, a body never kept past its limit.
constexpr std::size_t RequestReadBytes = 4096;
// Bytes read at once and dropped: what a client sends after its request.
constexpr std::size_t DropBytes = 16384;
// After accept ran out of file descriptors, the pause before it tries again
// (ms), and after the server's backlog was full, the pause before the next
// connect (ms).
constexpr int AcceptPause_ms = 100;
constexpr int ConnectRetry_ms = 5;
// epoll data: the listening socket, the stop, and a connection's two
// sockets as its id times two, plus one for the server's side.
constexpr std::uint64_t ListenTag = 0;
constexpr std::uint64_t WakeTag = 1;
constexpr std::string_view Continue = "HTTP/1.1 100 Continue\r\n\r\n";
// epoll's event bits as one type.
constexpr std::uint32_t In = EPOLLIN;
constexpr std::uint32_t Out = EPOLLOUT;
constexpr std::uint32_t Edge = EPOLLET;

bool retryLater(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// Sends what the socket takes of data from sent on, without blocking: All
// when all of it went, Later when the socket is full, Gone when the peer
// stopped reading.
enum class Sent { All, Later, Gone };
Sent sendSome(int fd, const char* data, std::size_t size, std::size_t& sent) {
    while (sent < size) {
        const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && retryLater(errno)) {
            return Sent::Later;
        } else {
            return Sent::Gone;
        }
    }
    return Sent::All;
}

// The client's address as text, an IPv4 one mapped into IPv6 as IPv4.
std::string addressText(const sockaddr_storage& sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa.ss_family == AF_INET) {
        sockaddr_in in4{};
        std::memcpy(&in4, &sa, sizeof in4);
        inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
    } else if (sa.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &sa, sizeof in6);
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
            inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
        } else {
            inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        }
    }
    return text;
}

}  // namespace

class Gate::Loop {
  public:
    Loop()
        : epollFd_(epoll_create1(EPOLL_CLOEXEC)),
          wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          scratch_(DropBytes) {}
    ~Loop();

    bool open();
    void setUpstreams(const sockaddr_un& plain, const sockaddr_un& control) {
        upstream_ = plain;
        controlUpstream_ = control;
    }
    void run();
    void stop();

    int listenFd = -1;

  private:
    enum class Phase {
        Head,     // the head arrives
        Body,     // the body arrives
        Waiting,  // complete, for a free place at the server
        Relay,    // at the server: the request goes, its answer comes back
        Answer,   // the gate's own answer goes
        Linger,   // answered: what the client still sends is dropped
    };
    struct Connection {
        std::uint64_t id = 0;
        int client = -1;
        int upstream = -1;
        std::uint32_t clientMask = 0;
        std::uint32_t upstreamMask = 0;
        Phase phase = Phase::Head;
        bool closed = false;
        bool clientEof = false;
        bool relayed = false;  // some of the server's answer went to the client
        bool control = false;  // a control route's: to the control server
        std::string address;
        Clock::time_point accepted;
        Clock::time_point since;     // Waiting, Linger: since when
        Clock::time_point progress;  // Relay, Answer: the last byte the client took
        std::string in;              // the head so far
        HeadScan scan;
        Head head;
        std::unique_ptr<ChunkedBody> chunked;
        std::string body;
        std::string request;  // to the server
        std::size_t requestSent = 0;
        std::string reply;  // the gate's own answer
        std::size_t replySent = 0;
        std::unique_ptr<char[]> relay;  // the server's answer, RelayBufferBytes
        std::size_t relayStart = 0;
        std::size_t relayEnd = 0;
    };

    void acceptAll();
    bool makeRoom(const std::string& address);
    bool evict(const std::string* address);
    void onClient(Connection& c, std::uint32_t events);
    void onUpstream(Connection& c, std::uint32_t events);
    void readRequest(Connection& c);
    void takeBody(Connection& c, std::string_view data);
    void complete(Connection& c);
    void startWaiting();
    void startWaiting(std::deque<std::uint64_t>& waiting, std::size_t& relays, std::size_t max);
    enum class Connect { Done, Retry };
    Connect connectUpstream(Connection& c);
    void flushRequest(Connection& c);
    void readUpstream(Connection& c);
    bool flushRelay(Connection& c);
    void finishRelay(Connection& c);
    void answer(Connection& c, int status, const std::string& error);
    void flushReply(Connection& c);
    void startLinger(Connection& c);
    void dropInput(Connection& c);
    void watch(Connection& c);
    void closeUpstream(Connection& c);
    void close(Connection& c);
    void sweep();
    void deadline(Clock::time_point t) { nextSweep_ = std::min(nextSweep_, t); }
    Connection* find(std::uint64_t id);

    const int epollFd_;
    const int wakeFd_;
    std::atomic<bool> stopping_{false};
    sockaddr_un upstream_{};
    sockaddr_un controlUpstream_{};
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    std::unordered_map<std::string, std::size_t> perAddress_;
    std::deque<std::uint64_t> waiting_;
    std::deque<std::uint64_t> controlWaiting_;
    std::vector<std::uint64_t> dead_;
    std::vector<char> scratch_;
    std::uint64_t nextId_ = 1;
    std::size_t open_ = 0;
    std::size_t relays_ = 0;
    std::size_t controlRelays_ = 0;
    bool wakeWaiting_ = false;
    Clock::time_point now_;
    Clock::time_point nextSweep_ = Clock::time_point::max();
    Clock::time_point acceptResume_ = Clock::time_point::max();  // max: accepts are not paused
    Clock::time_point retryAt_ = Clock::time_point::max();
};

Gate::Loop::~Loop() {
    for (auto& entry : connections_) close(*entry.second);
    for (int fd : {listenFd, wakeFd_, epollFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool Gate::Loop::open() {
    if (epollFd_ < 0 || wakeFd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = WakeTag;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) return false;
    ev.data.u64 = ListenTag;
    return epoll_ctl(epollFd_, EPOLL_CTL_ADD, listenFd, &ev) == 0;
}

void Gate::Loop::stop() {
    stopping_ = true;
    if (wakeFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wakeFd_, &one, sizeof one);
    }
}

void Gate::Loop::run() {
    std::vector<epoll_event> events(EventBatch);
    while (!stopping_) {
        now_ = Clock::now();
        int timeout = -1;
        if (nextSweep_ != Clock::time_point::max()) {
            const auto wait = std::chrono::duration_cast<Ms>(nextSweep_ - now_).count() + 1;
            timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60000));
        }
        const int n = epoll_wait(epollFd_, events.data(), EventBatch, timeout);
        if (n < 0 && errno != EINTR) {
            std::perror("cablerig-web: the gate's epoll_wait");
            return;
        }
        now_ = Clock::now();
        for (int i = 0; i < n; ++i) {
            const epoll_event& ev = events[static_cast<std::size_t>(i)];
            if (ev.data.u64 == ListenTag) {
                acceptAll();
            } else if (ev.data.u64 == WakeTag) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t r = read(wakeFd_, &count, sizeof count);
            } else if (Connection* c = find(ev.data.u64 / 2)) {
                if (ev.data.u64 % 2 == 0) {
                    onClient(*c, ev.events);
                } else {
                    onUpstream(*c, ev.events);
                }
            }
        }
        if (now_ >= nextSweep_) sweep();
        if (wakeWaiting_) startWaiting();
        for (std::uint64_t id : dead_) connections_.erase(id);
        dead_.clear();
    }
}

Gate::Loop::Connection* Gate::Loop::find(std::uint64_t id) {
    const auto it = connections_.find(id);
    return it == connections_.end() || it->second->closed ? nullptr : it->second.get();
}

void Gate::Loop::acceptAll() {
    for (int k = 0; k < AcceptBatch; ++k) {
        sockaddr_storage sa{};
        socklen_t length = sizeof sa;
        const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &length,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == ECONNABORTED || errno == EINTR || errno == EPROTO) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Left in the backlog until descriptors are free again.
                epoll_event ev{};
                ev.data.u64 = ListenTag;
                epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd, &ev);
                acceptResume_ = now_ + Ms(AcceptPause_ms);
                deadline(acceptResume_);
            }
            return;
        }
        std::string address = addressText(sa);
        if (!makeRoom(address)) {
            const std::string busy =
                errorResponse(503, "too many connections to this pendant: try again");
            [[maybe_unused]] const ssize_t n =
                send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = c->id * 2;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(fd);
            continue;
        }
        c->client = fd;
        c->clientMask = EPOLLIN;
        c->address = std::move(address);
        c->accepted = now_;
        deadline(now_ + Ms(HeadTime_ms));
        ++perAddress_[c->address];
        ++open_;
        connections_.emplace(c->id, std::move(c));
    }
}

bool Gate::Loop::makeRoom(const std::string& address) {
    if (open_ >= ConnectionsMax && !evict(nullptr)) return false;
    const auto it = perAddress_.find(address);
    return it == perAddress_.end() || it->second < AddressConnectionsMax || evict(&address);
}

// Closes the connection (of address, or of any) that holds least: one
// answered and lingering, else the oldest whose request is incomplete.
bool Gate::Loop::evict(const std::string* address) {
    Connection* victim = nullptr;
    for (auto& entry : connections_) {
        Connection& c = *entry.second;
        if (c.closed || (address != nullptr && c.address != *address)) continue;
        const bool lingering = c.phase == Phase::Linger;
        if (!lingering && c.phase != Phase::Head && c.phase != Phase::Body) continue;
        if (victim == nullptr) {
            victim = &c;
            continue;
        }
        const bool victimLingers = victim->phase == Phase::Linger;
        if (lingering != victimLingers ? lingering : c.accepted < victim->accepted) victim = &c;
    }
    if (victim == nullptr) return false;
    close(*victim);
    return true;
}

void Gate::Loop::onClient(Connection& c, std::uint32_t events) {
    switch (c.phase) {
        case Phase::Head:
        case Phase::Body:
            readRequest(c);
            break;
        case Phase::Waiting:
            if (events & (EPOLLERR | EPOLLHUP)) {
                close(c);
                return;
            }
            dropInput(c);
            break;
        case Phase::Relay:
            if (events & (EPOLLERR | EPOLLHUP)) {
                close(c);
                return;
            }
            if ((events & EPOLLOUT) && !flushRelay(c)) return;
            if ((events & EPOLLIN) && !c.clientEof) dropInput(c);
            break;
        case Phase::Answer:
            if (events & EPOLLERR) {
                close(c);
                return;
            }
            flushReply(c);
            break;
        case Phase::Linger:
            dropInput(c);
            if (c.clientEof) close(c);
            break;
    }
    if (!c.closed) watch(c);
}

void Gate::Loop::readRequest(Connection& c) {
    std::size_t want = RequestReadBytes;
    // Never past HeadMax: scanHead refuses a head that reaches it, so one
    // under way is shorter and want is never 0.
    if (c.phase == Phase::Head) want = std::min(want, HeadMax - c.in.size());
    const ssize_t n = recv(c.client, scratch_.data(), want, 0);
    if (n < 0) {
        if (!retryLater(errno)) close(c);
        return;
    }
    if (n == 0) {
        c.clientEof = true;
        if (c.phase == Phase::Head && c.in.empty()) {
            close(c);
        } else {
            answer(c, 400, "malformed request: it ended before it was complete");
        }
        return;
    }
    const std::string_view data(scratch_.data(), static_cast<std::size_t>(n));
    if (c.phase == Phase::Body) {
        takeBody(c, data);
        return;
    }
    c.in.append(data);
    const HeadFound found = scanHead(c.in, c.scan);
    if (found.state == HeadFound::More) return;
    if (found.state == HeadFound::Refused) {
        answer(c, found.status, found.error);
        return;
    }
    c.head = parseHead(std::string_view(c.in).substr(0, found.end));
    if (c.head.status != 0) {
        answer(c, c.head.status, c.head.error);
        return;
    }
    const std::string rest = c.in.substr(found.end);
    c.in = std::string();
    c.phase = Phase::Body;
    const bool hasBody =
        c.head.framing == Head::Chunked || (c.head.framing == Head::Length && c.head.length > 0);
    if (c.head.framing == Head::Chunked) c.chunked = std::make_unique<ChunkedBody>(RequestBodyMax);
    if (c.head.expectContinue && hasBody) {
        // Into an empty send buffer: it goes whole, or the client is gone.
        if (send(c.client, Continue.data(), Continue.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(Continue.size())) {
            close(c);
            return;
        }
    }
    takeBody(c, rest);
}

void Gate::Loop::takeBody(Connection& c, std::string_view data) {
    switch (c.head.framing) {
        case Head::NoBody:
            break;
        case Head::Length: {
            const std::size_t need = static_cast<std::size_t>(c.head.length) - c.body.size();
            c.body.append(data.substr(0, need));
            if (c.body.size() < c.head.length) return;
            break;
        }
        case Head::Chunked: {
            std::size_t used = 0;
            switch (c.chunked->feed(data, c.body, used)) {
                case ChunkedBody::More:
                    return;
                case ChunkedBody::Done:
                    break;
                case ChunkedBody::TooLarge:
                    answer(c, 413, bodyTooLarge());
                    return;
                case ChunkedBody::Malformed:
                    answer(c, 400, c.chunked->error());
                    return;
            }
            break;
        }
    }
    complete(c);
}

// What the client sends after its request is dropped.
void Gate::Loop::complete(Connection& c) {
    c.request = forwardedHead(c.head, c.body.size(), c.address) + c.body;
    c.control = c.head.control;
    c.requestSent = 0;
    c.body = std::string();
    c.chunked.reset();
    c.head = Head();
    c.phase = Phase::Waiting;
    c.since = now_;
    deadline(now_ + Ms(RequestTime_ms));
    (c.control ? controlWaiting_ : waiting_).push_back(c.id);
    wakeWaiting_ = true;
}

// The control routes first, each way within its own count of places.
void Gate::Loop::startWaiting() {
    wakeWaiting_ = false;
    startWaiting(controlWaiting_, controlRelays_, ControlRelaysMax);
    startWaiting(waiting_, relays_, RelaysMax);
}

void Gate::Loop::startWaiting(std::deque<std::uint64_t>& waiting, std::size_t& relays,
                              std::size_t max) {
    while (relays < max && !waiting.empty()) {
        Connection* c = find(waiting.front());
        if (c == nullptr || c->phase != Phase::Waiting) {
            waiting.pop_front();
            continue;
        }
        if (connectUpstream(*c) == Connect::Retry) {
            retryAt_ = now_ + Ms(ConnectRetry_ms);
            deadline(retryAt_);
            return;
        }
        waiting.pop_front();
    }
}

Gate::Loop::Connect Gate::Loop::connectUpstream(Connection& c) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Connect::Retry;
    const sockaddr_un& to = c.control ? controlUpstream_ : upstream_;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS) {
        const int error = errno;
        ::close(fd);
        // The server's backlog is full: it takes the next in a moment.
        if (error == EAGAIN) return Connect::Retry;
        answer(c, 502,
               std::string("the pendant's server cannot be reached: ") + std::strerror(error));
        if (!c.closed) watch(c);
        return Connect::Done;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT;
    ev.data.u64 = c.id * 2 + 1;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return Connect::Retry;
    }
    c.upstream = fd;
    c.upstreamMask = ev.events;
    ++(c.control ? controlRelays_ : relays_);
    c.phase = Phase::Relay;
    c.relay = std::make_unique<char[]>(RelayBufferBytes);
    c.relayStart = c.relayEnd = 0;
    c.progress = now_;
    flushRequest(c);
    watch(c);
    return Connect::Done;
}

void Gate::Loop::onUpstream(Connection& c, std::uint32_t events) {
    if (c.phase != Phase::Relay || c.upstream < 0) return;
    if (events & EPOLLOUT) flushRequest(c);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
        c.relayEnd - c.relayStart < RelayBufferBytes) {
        readUpstream(c);
    }
    if (!c.closed) watch(c);
}

void Gate::Loop::flushRequest(Connection& c) {
    // Gone: the server stopped reading; its answer may still come.
    if (sendSome(c.upstream, c.request.data(), c.request.size(), c.requestSent) == Sent::Later) {
        return;
    }
    c.request = std::string();
    c.requestSent = 0;
}

void Gate::Loop::readUpstream(Connection& c) {
    if (c.relayStart > 0) {
        std::memmove(c.relay.get(), c.relay.get() + c.relayStart, c.relayEnd - c.relayStart);
        c.relayEnd -= c.relayStart;
        c.relayStart = 0;
    }
    const ssize_t n =
        recv(c.upstream, c.relay.get() + c.relayEnd, RelayBufferBytes - c.relayEnd, 0);
    if (n > 0) {
        if (c.relayEnd == 0) {
            c.progress = now_;
            deadline(now_ + Ms(StallTime_ms));
        }
        c.relayEnd += static_cast<std::size_t>(n);
        flushRelay(c);
        return;
    }
    if (n < 0 && retryLater(errno)) return;
    // The end of the answer (a reset after it ends it too).
    closeUpstream(c);
    if (!c.relayed && c.relayStart == c.relayEnd) {
        answer(c, 502, "the pendant's server gave no answer");
    } else if (c.relayStart == c.relayEnd) {
        finishRelay(c);
    }
}

// False when the client is gone (and the connection closed).
bool Gate::Loop::flushRelay(Connection& c) {
    const std::size_t start = c.relayStart;
    const Sent sent = sendSome(c.client, c.relay.get(), c.relayEnd, c.relayStart);
    if (sent == Sent::Gone) {
        close(c);
        return false;
    }
    if (c.relayStart > start) {
        c.progress = now_;
        c.relayed = true;
    }
    if (sent == Sent::Later) return true;
    c.relayStart = c.relayEnd = 0;
    if (c.upstream < 0) finishRelay(c);
    return !c.closed;
}

void Gate::Loop::finishRelay(Connection& c) {
    closeUpstream(c);
    c.relay.reset();
    shutdown(c.client, SHUT_WR);
    startLinger(c);
}

void Gate::Loop::answer(Connection& c, int status, const std::string& error) {
    closeUpstream(c);
    c.relay.reset();
    c.request = std::string();
    c.in = std::string();
    c.body = std::string();
    c.chunked.reset();
    c.reply = errorResponse(status, error);
    c.replySent = 0;
    c.phase = Phase::Answer;
    c.progress = now_;
    deadline(now_ + Ms(StallTime_ms));
    flushReply(c);
}

void Gate::Loop::flushReply(Connection& c) {
    const std::size_t start = c.replySent;
    const Sent sent = sendSome(c.client, c.reply.data(), c.reply.size(), c.replySent);
    if (sent == Sent::Gone) {
        close(c);
        return;
    }
    if (c.replySent > start) c.progress = now_;
    if (sent == Sent::Later) return;
    c.reply = std::string();
    shutdown(c.client, SHUT_WR);
    startLinger(c);
}

void Gate::Loop::startLinger(Connection& c) {
    c.phase = Phase::Linger;
    c.since = now_;
    if (c.clientEof) {
        close(c);
        return;
    }
    deadline(now_ + Ms(LingerTime_ms));
}

void Gate::Loop::dropInput(Connection& c) {
    const ssize_t n = recv(c.client, scratch_.data(), scratch_.size(), 0);
    if (n == 0) {
        c.clientEof = true;
    } else if (n < 0 && !retryLater(errno)) {
        close(c);
    }
}

// What each socket waits for, by phase. A socket that waits for nothing is
// watched edge-triggered, for a reset or hang-up alone.
void Gate::Loop::watch(Connection& c) {
    // A client that has hung up gets no answer, as the server writes none to
    // a peer that has: once its request is handed over (a STOP still runs),
    // both ends close, which ends a live stream at once.
    if (c.clientEof && c.phase == Phase::Relay && c.request.empty()) {
        close(c);
        return;
    }
    std::uint32_t client = 0;
    switch (c.phase) {
        case Phase::Head:
        case Phase::Body:
        case Phase::Linger:
            client = EPOLLIN;
            break;
        case Phase::Waiting:
            client = c.clientEof ? 0 : In;
            break;
        case Phase::Relay:
            client = (c.clientEof ? 0 : In) | (c.relayStart < c.relayEnd ? Out : 0);
            break;
        case Phase::Answer:
            client = EPOLLOUT;
            break;
    }
    if (client == 0) client = Edge;
    if (client != c.clientMask) {
        epoll_event ev{};
        ev.events = client;
        ev.data.u64 = c.id * 2;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.client, &ev);
        c.clientMask = client;
    }
    if (c.upstream < 0) return;
    std::uint32_t upstream = (c.requestSent < c.request.size() ? Out : 0) |
                             (c.relayEnd - c.relayStart < RelayBufferBytes ? In : 0);
    if (upstream == 0) upstream = Edge;
    if (upstream != c.upstreamMask) {
        epoll_event ev{};
        ev.events = upstream;
        ev.data.u64 = c.id * 2 + 1;
        epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.upstream, &ev);
        c.upstreamMask = upstream;
    }
}

void Gate::Loop::closeUpstream(Connection& c) {
    if (c.upstream < 0) return;
    ::close(c.upstream);
    c.upstream = -1;
    --(c.control ? controlRelays_ : relays_);
    wakeWaiting_ = true;
}

// Its entry goes at the end of the loop's turn: events of this turn may
// still name it.
void Gate::Loop::close(Connection& c) {
    if (c.closed) return;
    c.closed = true;
    if (c.client >= 0) ::close(c.client);
    c.client = -1;
    closeUpstream(c);
    --open_;
    const auto it = perAddress_.find(c.address);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    dead_.push_back(c.id);
}

void Gate::Loop::sweep() {
    nextSweep_ = Clock::time_point::max();
    if (acceptResume_ != Clock::time_point::max()) {
        if (now_ >= acceptResume_) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = ListenTag;
            epoll_ctl(epollFd_, EPOLL_CTL_MOD, listenFd, &ev);
            acceptResume_ = Clock::time_point::max();
        } else {
            deadline(acceptResume_);
        }
    }
    if (retryAt_ != Clock::time_point::max()) {
        if (now_ >= retryAt_) {
            retryAt_ = Clock::time_point::max();
            wakeWaiting_ = true;
        } else {
            deadline(retryAt_);
        }
    }
    for (auto& entry : connections_) {
        Connection& c = *entry.second;
        if (c.closed) continue;
        Clock::time_point due = Clock::time_point::max();
        switch (c.phase) {
            case Phase::Head:
            case Phase::Body: {
                const bool head = c.phase == Phase::Head;
                const int time_ms = head ? HeadTime_ms : RequestTime_ms;
                due = c.accepted + Ms(time_ms);
                if (now_ < due) break;
                if (head && c.in.empty()) {
                    close(c);  // a connection opened and never used
                } else {
                    answer(c, 408,
                           std::string(head ? "the request's head" : "the request") +
                               " did not arrive within " + std::to_string(time_ms / 1000) + " s");
                }
                break;
            }
            case Phase::Waiting:
                due = c.since + Ms(RequestTime_ms);
                if (now_ >= due) answer(c, 503, "the pendant is busy: try again");
                break;
            case Phase::Relay:
                if (c.relayStart == c.relayEnd) break;
                [[fallthrough]];
            case Phase::Answer:
                // It does not read its answer.
                due = c.progress + Ms(StallTime_ms);
                if (now_ >= due) close(c);
                break;
            case Phase::Linger:
                due = c.since + Ms(LingerTime_ms);
                if (now_ >= due) close(c);
                break;
        }
        if (c.closed) continue;
        if (now_ < due) {
            deadline(due);
        } else {
            watch(c);  // answered now
        }
    }
}

Gate::Gate() : loop_(std::make_unique<Loop>()) {}

Gate::~Gate() {
    stop();
    join();
}

bool Gate::listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        errno = EADDRNOTAVAIL;
        return false;
    }
    int fd = -1;
    int error = EADDRNOTAVAIL;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            error = errno;
            continue;
        }
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (a->ai_family == AF_INET6) {
            // "::" takes IPv4 clients too, as the server did.
            const int no = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        }
        if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, Backlog) == 0) break;
        error = errno;
        ::close(fd);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        errno = error;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    if (bound.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &bound, sizeof in6);
        port_ = ntohs(in6.sin6_port);
    } else {
        sockaddr_in in4{};
        std::memcpy(&in4, &bound, sizeof in4);
        port_ = ntohs(in4.sin_port);
    }
    loop_->listenFd = fd;
    return true;
}

bool Gate::start(const std::string& upstream, const std::string& controlUpstream) {
    sockaddr_un addresses[2]{};
    const std::string* paths[2] = {&upstream, &controlUpstream};
    for (int i = 0; i < 2; ++i) {
        addresses[i].sun_family = AF_UNIX;
        if (paths[i]->size() >= sizeof addresses[i].sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
        std::memcpy(addresses[i].sun_path, paths[i]->c_str(), paths[i]->size() + 1);
    }
    loop_->setUpstreams(addresses[0], addresses[1]);
    if (!loop_->open()) return false;
    thread_ = std::thread([this] { loop_->run(); });
    return true;
}

void Gate::stop() {
    loop_->stop();
}

void Gate::join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace pendant
