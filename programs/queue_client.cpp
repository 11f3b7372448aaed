#include "queue_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/config.h"

namespace queue {

namespace {

long long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The socket's address: the path as given when it fits sun_path, else
// through the directory's descriptor in /proc (a working directory whose
// path is longer than 107 bytes). dirFd is closed by the caller.
bool socketAddress(const std::string& directory, sockaddr_un& address, int& dirFd,
                   std::string& why) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    std::string path = directory + "/" + QueueSocketName;
    if (path.size() >= sizeof address.sun_path) {
        dirFd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) {
            why = directory + ": " + std::strerror(errno);
            return false;
        }
        path = "/proc/self/fd/" + std::to_string(dirFd) + "/" + QueueSocketName;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace

Client::~Client() {
    close();
}

void Client::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    in_.clear();
    out_.clear();
    awaiting_.clear();
    queuedUnanswered_ = 0;
    running_.clear();
    slots_ = 0;
}

bool Client::connect(const std::string& directory, std::string& why, int timeout_ms) {
    close();
    noServer_ = false;
    sockaddr_un address{};
    int dirFd = -1;
    if (!socketAddress(directory, address, dirFd, why)) return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        if (dirFd >= 0) ::close(dirFd);
        return false;
    }
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int connectErrno = errno;
    if (dirFd >= 0) ::close(dirFd);
    if (rc != 0) {
        noServer_ = connectErrno == ENOENT || connectErrno == ECONNREFUSED;
        why = std::string(QueueSocketName) + ": " + std::strerror(connectErrno) +
              (noServer_ ? " (no controller serves the queue in " + directory + ")" : "");
        ::close(fd);
        return false;
    }
    // The greeting, within the time given.
    std::string line;
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        const long long left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) {
            why = "the controller did not greet within " + std::to_string(timeout_ms) + " ms";
            ::close(fd);
            return false;
        }
        char c = 0;
        const ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            why = "the controller closed the queue's connection before greeting";
            ::close(fd);
            return false;
        }
        if (c == '\n') break;
        line += c;
        if (line.size() >= QueueLineMax_bytes) {
            why = "not a queue of this protocol: a greeting too long";
            ::close(fd);
            return false;
        }
    }
    Reply hello;
    if (!parseReply(line, hello)) {
        why = "not a queue of this protocol: '" + line + "'";
        ::close(fd);
        return false;
    }
    if (hello.kind == ReplyKind::Busy || hello.kind == ReplyKind::NotOwner) {
        why = hello.text;
        ::close(fd);
        return false;
    }
    if (hello.kind != ReplyKind::Hello || hello.version != ProtocolVersion) {
        why = "not a queue of protocol version " + std::to_string(ProtocolVersion) + ": '" + line +
              "'";
        ::close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        why = std::string("fcntl: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    fd_ = fd;
    slots_ = hello.slots;
    pid_ = hello.pid;
    return true;
}

std::uint64_t Client::send(Request r) {
    r.n = next_++;
    out_ += formatRequest(r);
    out_ += '\n';
    const bool isQueued = queued(r.verb);
    awaiting_.emplace_back(r.n, isQueued);
    if (isQueued) ++queuedUnanswered_;
    return r.n;
}

bool Client::flush(std::string& why) {
    while (!out_.empty() && fd_ >= 0) {
        const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            why = std::string("the queue's connection: ") + std::strerror(errno);
            return false;
        }
        out_.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

void Client::note(const Reply& r) {
    switch (r.kind) {
        case ReplyKind::Ok:
        case ReplyKind::Refused:
        case ReplyKind::Status:
            if (!awaiting_.empty() && awaiting_.front().first == r.n) {
                const bool isQueued = awaiting_.front().second;
                awaiting_.pop_front();
                if (isQueued) {
                    --queuedUnanswered_;
                    if (r.kind == ReplyKind::Ok) running_.insert(r.n);
                }
            }
            break;
        case ReplyKind::Done:
        case ReplyKind::Aborted:
            running_.erase(r.n);
            break;
        default:
            break;
    }
}

bool Client::receive(std::vector<Reply>& replies, std::string& why) {
    if (fd_ < 0) {
        why = "not connected";
        return false;
    }
    char buffer[4096];
    bool open = true;
    for (;;) {
        const ssize_t n = read(fd_, buffer, sizeof buffer);
        if (n > 0) {
            in_.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            why = "the controller closed the queue's connection";
            open = false;
        } else if (errno == EINTR) {
            continue;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            why = std::string("the queue's connection: ") + std::strerror(errno);
            open = false;
        }
        break;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = in_.find('\n', start);
        if (end == std::string::npos) break;
        Reply r;
        const std::string line = in_.substr(start, end - start);
        start = end + 1;
        if (!parseReply(line, r)) {
            in_.erase(0, start);
            why = "not a line of the queue's protocol: '" + line + "'";
            return false;
        }
        note(r);
        replies.push_back(r);
    }
    in_.erase(0, start);
    if (in_.size() >= QueueLineMax_bytes) {
        why = "a line from the controller longer than " + std::to_string(QueueLineMax_bytes) +
              " bytes";
        return false;
    }
    return open;
}

bool Client::call(Request r, Reply& answer, std::vector<Reply>& others, std::string& why,
                  int timeout_ms) {
    const std::uint64_t n = send(r);
    const long long deadline = now_ms() + timeout_ms;
    for (;;) {
        if (!flush(why)) return false;
        std::vector<Reply> got;
        const bool open = receive(got, why);
        bool answered = false;
        for (const Reply& g : got) {
            const bool answers = !answered && g.n == n &&
                                 (g.kind == ReplyKind::Ok || g.kind == ReplyKind::Refused ||
                                  g.kind == ReplyKind::Status);
            if (answers) {
                answer = g;
                answered = true;
            } else {
                others.push_back(g);
            }
        }
        if (answered) return true;
        if (!open) return false;
        const long long left = deadline - now_ms();
        if (left <= 0) {
            why = "no answer from the controller within " + std::to_string(timeout_ms) + " ms";
            return false;
        }
        pollfd p{fd_, static_cast<short>(POLLIN | (wantsWrite() ? POLLOUT : 0)), 0};
        poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace queue
