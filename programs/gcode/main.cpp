// cablerig-gcode: a port that speaks grbl 1.1 for G-code senders (CNCjs,
// bCNC, Universal G-code Sender), on a pseudo-terminal whose name a stable
// link in the controller's working directory gives (ttyCablerig), and
// optionally on a TCP port of localhost; one sender at a time. What it
// takes goes to the controller's motion queue (docs/protocol.md, "The
// motion queue's channel"). docs/gcode.md is its description.
//
// This file is the carrying of bytes: the pseudo-terminal (raw, no echo;
// a sender's open and close seen by the master's hang-up), the TCP
// listener, and the one poll loop; the grbl session is port.h's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"
#include "commands/rig_file.h"
#include "common/rig.h"
#include "common/version.h"
#include "gcode/port.h"

namespace {

constexpr const char* Program = "cablerig-gcode";
constexpr const char* DefaultLinkName = "ttyCablerig";
// How often a port without a sender looks whether one opened the
// pseudo-terminal (ms): the master's hang-up cannot be waited for.
constexpr int OpenProbe_ms = 20;
// A sender on the pseudo-terminal gets its banner this long after it opened
// it (ms), and its bytes are read from then on: a sender that empties its
// input right after opening (pyserial does, as a serial port's old bytes
// are stale) would otherwise lose the banner, which an Arduino's grbl sends
// only after its boot loader's second or two anyway.
constexpr int BannerDelay_ms = 100;
// A sender that reads nothing while its answers pile up is dropped past
// this many bytes.
constexpr std::size_t OutputMax_bytes = 1 << 20;

const char* const Usage =
    "Usage: cablerig-gcode [-C DIR] [--link NAME] [--tcp PORT]\n"
    "Speak grbl 1.1 to a G-code sender (CNCjs, bCNC, Universal G-code Sender) on\n"
    "a pseudo-terminal, and hand what it sends to the controller's motion queue.\n"
    "  -C, --directory DIR  the controller's working directory (default .)\n"
    "      --link NAME      the link to the pseudo-terminal in DIR (default\n"
    "                       ttyCablerig): the sender's serial port\n"
    "      --tcp PORT       also listen on 127.0.0.1:PORT (0: any free port, said\n"
    "                       on standard error); one sender at a time on either\n"
    "  -h, --help           this help\n"
    "      --version        the version\n"
    "docs/gcode.md says what is supported and how to connect each sender.\n";

volatile std::sig_atomic_t stopSignal = 0;

void onStop(int signal) {
    stopSignal = signal;
}

int usageError(const std::string& message) {
    return commandline::usageError(Program, message);
}

bool setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Whether a sender holds the pseudo-terminal open: the master hangs up
// while no one does.
bool senderOnPty(int master) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 0) < 0) return false;
    return (p.revents & POLLHUP) == 0;
}

// Writes what it can of out to fd; false when fd is gone.
bool writeSome(int fd, std::string& out) {
    while (!out.empty()) {
        const ssize_t n = write(fd, out.data(), out.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        out.erase(0, static_cast<std::size_t>(n));
    }
    return true;
}

// The user whose socket is the other end of a TCP connection to this host
// (its line in /proc/net/tcp: the peer's address as its local one, ours as
// its remote one), or -1 when it cannot be found.
long long peerUid(int fd) {
    sockaddr_in mine{};
    sockaddr_in peer{};
    socklen_t length = sizeof mine;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
    length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    FILE* table = std::fopen("/proc/net/tcp", "re");
    if (table == nullptr) return -1;
    char line[512];
    long long uid = -1;
    while (std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long long owner = 0;
        // sl: local rem st tx:rx tr:when retrnsmt uid
        if (std::sscanf(line, " %*u: %X:%X %X:%X %X %*X:%*X %*X:%*X %*X %llu", &localAddress,
                        &localPort, &remoteAddress, &remotePort, &state, &owner) != 6) {
            continue;
        }
        if (localAddress == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddress == mine.sin_addr.s_addr && remotePort == ntohs(mine.sin_port)) {
            uid = static_cast<long long>(owner);
            break;
        }
    }
    std::fclose(table);
    return uid;
}

enum class Carrier { None, Pty, Tcp };

}  // namespace

int main(int argc, char** argv) {
    std::string directory = ".";
    std::string linkName = DefaultLinkName;
    int tcpPort = -1;
    enum { OptionLink = 1000, OptionTcp, OptionVersion };
    const option longOptions[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"link", required_argument, nullptr, OptionLink},
        {"tcp", required_argument, nullptr, OptionTcp},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptionVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int opt = getopt_long(argc, argv, ":C:h", longOptions, nullptr);
        if (opt == -1) break;
        switch (opt) {
            case 'C':
                directory = optarg;
                if (directory.empty()) return usageError("-C needs a directory");
                break;
            case OptionLink:
                linkName = optarg;
                if (linkName.empty() || linkName.find('/') != std::string::npos) {
                    return usageError("--link takes a name in the directory, no '/'");
                }
                break;
            case OptionTcp: {
                char* end = nullptr;
                const long port = std::strtol(optarg, &end, 10);
                if (end == optarg || *end != '\0' || port < 0 || port > 65535) {
                    return usageError("--tcp takes a port, 0 to 65535");
                }
                tcpPort = static_cast<int>(port);
                break;
            }
            case 'h':
                std::fputs(Usage, stdout);
                return 0;
            case OptionVersion:
                return commandline::printVersion(Program);
            default:
                return commandline::optionError(Program, opt, argv[optind - 1]);
        }
    }
    if (optind < argc) return usageError("no arguments are taken");

    struct sigaction sa {};
    sa.sa_handler = onStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // The rig the controller in that directory has: the workspace and the
    // limits this port checks and reports.
    if (!loadRig(Program, (directory + "/" + RigFileName).c_str())) return 1;

    // The pseudo-terminal: raw, no echo, only this user's.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, slave, sizeof slave) != 0 || !setNonBlocking(master)) {
        std::fprintf(stderr, "%s: no pseudo-terminal: %s\n", Program, std::strerror(errno));
        return 1;
    }
    chmod(slave, 0600);
    // A pseudo-terminal whose other side was never open does not hang up; once
    // opened and closed it does, until a sender opens it.
    const int once = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (once >= 0) close(once);
    termios raw{};
    if (tcgetattr(master, &raw) == 0) {
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    const std::string linkPath = directory + "/" + linkName;
    struct stat st {};
    if (lstat(linkPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        std::fprintf(stderr, "%s: %s exists and is no link: not replaced\n", Program,
                     linkPath.c_str());
        return 1;
    }
    const std::string temporary = directory + "/." + linkName + "." + std::to_string(getpid());
    unlink(temporary.c_str());
    if (symlink(slave, temporary.c_str()) != 0 ||
        rename(temporary.c_str(), linkPath.c_str()) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", Program, linkPath.c_str(), std::strerror(errno));
        unlink(temporary.c_str());
        return 1;
    }
    std::fprintf(stderr, "%s: grbl %s on %s (%s)\n", Program, gcode::GrblVersion, linkPath.c_str(),
                 slave);

    int listener = -1;
    if (tcpPort >= 0) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int yes = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(tcpPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 4) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::fprintf(stderr, "%s: TCP port %d: %s\n", Program, tcpPort, std::strerror(errno));
            unlink(linkPath.c_str());
            return 1;
        }
        std::fprintf(stderr, "%s: and on TCP 127.0.0.1:%d\n", Program, ntohs(address.sin_port));
    }

    gcode::Session session(rig(), directory, cablerigVersion());
    Carrier carrier = Carrier::None;
    int client = -1;
    std::string out;
    std::string busyOut;  // for a pty sender while TCP holds the port
    bool ptyBusySaid = false;
    // When a sender's open of the pseudo-terminal was seen, while its banner
    // is still due.
    bool bannerDue = false;
    std::chrono::steady_clock::time_point openedAt;
    while (stopSignal == 0) {
        const bool ptyOpen = senderOnPty(master);
        if (carrier == Carrier::Pty && !ptyOpen) {
            if (!bannerDue) session.close();
            bannerDue = false;
            out.clear();
            tcflush(master, TCIOFLUSH);
            carrier = Carrier::None;
            std::fprintf(stderr, "%s: the sender closed the port\n", Program);
        }
        if (carrier == Carrier::None && ptyOpen) {
            carrier = Carrier::Pty;
            bannerDue = true;
            openedAt = std::chrono::steady_clock::now();
        }
        if (bannerDue && std::chrono::steady_clock::now() - openedAt >=
                             std::chrono::milliseconds(BannerDelay_ms)) {
            bannerDue = false;
            session.open();
            std::fprintf(stderr, "%s: a sender opened the port\n", Program);
        }
        if (!ptyOpen) {
            ptyBusySaid = false;
            busyOut.clear();
        }

        pollfd fds[4] = {{-1, 0, 0}, {listener, POLLIN, 0}, {client, 0, 0}, {-1, 0, 0}};
        if (ptyOpen) {
            const bool wanted = carrier != Carrier::Pty || (!bannerDue && session.wantsInput());
            const bool pending = carrier == Carrier::Pty ? !out.empty() : !busyOut.empty();
            fds[0].fd = master;
            fds[0].events = static_cast<short>((wanted ? POLLIN : 0) | (pending ? POLLOUT : 0));
        }
        if (client >= 0) {
            fds[2].events = static_cast<short>((session.wantsInput() ? POLLIN : 0) |
                                               (out.empty() ? 0 : POLLOUT));
        }
        if (session.queueFd() >= 0) {
            fds[3].fd = session.queueFd();
            fds[3].events = static_cast<short>(POLLIN | (session.queueWantsWrite() ? POLLOUT : 0));
        }
        const int timeout = ptyOpen && !bannerDue ? 200 : OpenProbe_ms;
        if (poll(fds, 4, timeout) < 0 && errno != EINTR) {
            std::fprintf(stderr, "%s: poll: %s\n", Program, std::strerror(errno));
            break;
        }

        if (fds[3].fd >= 0 && (fds[3].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) {
            session.queueEvent();
        }
        if (fds[1].revents & POLLIN) {
            const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                // Only this user (or root) may drive the rig, as on the
                // pseudo-terminal (mode 0600) and the queue's socket.
                const long long uid = peerUid(c);
                if (uid != static_cast<long long>(geteuid()) && uid != 0) {
                    const std::string refused =
                        "[MSG:Only user " + std::to_string(geteuid()) + " may use this port]\r\n";
                    (void)!write(c, refused.data(), refused.size());
                    close(c);
                } else if (carrier == Carrier::None) {
                    client = c;
                    carrier = Carrier::Tcp;
                    session.open();
                    std::fprintf(stderr, "%s: a sender connected on TCP\n", Program);
                } else {
                    const char busy[] = "[MSG:Another sender holds the port]\r\n";
                    (void)!write(c, busy, sizeof busy - 1);
                    close(c);
                }
            }
        }
        unsigned char buffer[4096];
        if (fds[0].fd >= 0 && (fds[0].revents & POLLIN)) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0 && carrier == Carrier::Pty) {
                session.input(buffer, static_cast<std::size_t>(n));
            } else if (n > 0) {
                // TCP holds the port: this sender is told so, and each of
                // its lines is refused.
                if (!ptyBusySaid) {
                    busyOut += "[MSG:Another sender holds the port, on TCP]\r\n";
                    ptyBusySaid = true;
                }
                for (ssize_t i = 0; i < n; ++i) {
                    if (buffer[i] == '\n') busyOut += "error:9\r\n";
                }
            }
        }
        if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = read(client, buffer, sizeof buffer);
            if (n > 0) {
                session.input(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(client);
                client = -1;
                session.close();
                out.clear();
                carrier = Carrier::None;
                std::fprintf(stderr, "%s: the TCP sender went\n", Program);
            }
        }

        session.step();
        out += session.output();
        session.output().clear();
        const int target = carrier == Carrier::Pty ? master : carrier == Carrier::Tcp ? client : -1;
        if (target >= 0 && !writeSome(target, out)) {
            if (carrier == Carrier::Tcp) {
                close(client);
                client = -1;
                session.close();
                out.clear();
                carrier = Carrier::None;
            }
        }
        if (ptyOpen && carrier != Carrier::Pty) writeSome(master, busyOut);
        if (out.size() > OutputMax_bytes) {
            std::fprintf(stderr, "%s: the sender reads none of its answers: dropped\n", Program);
            session.close();
            out.clear();
            if (carrier == Carrier::Tcp) {
                close(client);
                client = -1;
            } else if (carrier == Carrier::Pty) {
                tcflush(master, TCIOFLUSH);
            }
            carrier = Carrier::None;
        }
    }

    // The link goes with the port, unless another port took the name since.
    char target[256] = {};
    const ssize_t n = readlink(linkPath.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slave) {
        unlink(linkPath.c_str());
    }
    if (stopSignal != 0) {
        std::fprintf(stderr, "%s: %s: the port closed\n", Program, strsignal(stopSignal));
    }
    return 0;
}
