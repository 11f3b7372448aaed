// The controller under systemd's watchdog, with the test as the service
// manager: a Unix datagram socket as $NOTIFY_SOCKET. READY=1 once start-up
// is done, WATCHDOG=1 while the main thread makes progress, none once it
// hangs (the simulator's CABLERIG_SIM_HANG_AFTER_MS); then the manager's
// kill and the safe-output program leave every output off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/sim_process.h"

namespace {

using simtest::eventually;
using simtest::Options;
using simtest::SimProcess;

// The manager's end of the notification socket.
class NotifySocket {
  public:
    NotifySocket() {
        char pattern[] = "/tmp/cablerig-notify-XXXXXX";
        dir_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
        path_ = dir_ + "/notify";
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    ~NotifySocket() {
        ::close(fd_);
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }
    // Every datagram that has arrived since the last call.
    std::vector<std::string> drain() {
        std::vector<std::string> got;
        char buffer[512];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0) return got;
            got.emplace_back(buffer, static_cast<std::size_t>(n));
        }
    }

  private:
    std::string dir_, path_;
    int fd_ = -1;
    bool bound_ = false;
};

std::size_t count(const std::vector<std::string>& messages, const std::string& m) {
    std::size_t n = 0;
    for (const auto& s : messages) n += s == m ? 1u : 0u;
    return n;
}

constexpr int WatchdogInterval_ms = 200;  // pings every 100 ms
constexpr int HangAfter_ms = 1500;

TEST(Watchdog, PingsWhileAliveAndNotOnceHungThenTheKillAndTheSafeOutputs) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    Options o;
    o.environment = {{"NOTIFY_SOCKET", manager.path()},
                     {"WATCHDOG_USEC", std::to_string(WatchdogInterval_ms * 1000)},
                     {"CABLERIG_SIM_HANG_AFTER_MS", std::to_string(HangAfter_ms)}};
    SimProcess controller(o);
    ASSERT_TRUE(controller.waitForStartUp());

    std::vector<std::string> alive;
    ASSERT_TRUE(eventually(
        [&] {
            for (auto& m : manager.drain()) alive.push_back(m);
            return count(alive, "WATCHDOG=1") >= 3 && count(alive, "READY=1") == 1;
        },
        std::chrono::seconds(10)))
        << "got " << alive.size() << " messages";
    // The hang, then the watchdog thread's word for it. Under qemu on a busy
    // machine a 200 ms interval may also be missed once before the hang, so
    // only a report after the hang counts.
    std::size_t hangAt = std::string::npos;
    ASSERT_TRUE(eventually(
        [&] {
            hangAt = controller.errors().find("cablerig-sim: hanging now");
            return hangAt != std::string::npos;
        },
        std::chrono::seconds(20)))
        << controller.errors();
    ASSERT_TRUE(eventually(
        [&] {
            return controller.errors().find("watchdog: the main thread has shown no progress",
                                            hangAt) != std::string::npos;
        },
        std::chrono::seconds(20)))
        << controller.errors();
    for (auto& m : manager.drain()) alive.push_back(m);
    EXPECT_EQ(count(alive, "READY=1"), 1u);
    // Once stuck, ten intervals without a single ping.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * WatchdogInterval_ms / 2));
    const std::vector<std::string> afterHang = manager.drain();
    EXPECT_EQ(count(afterHang, "WATCHDOG=1"), 0u);

    // systemd ends it (WatchdogSignal, then SIGKILL); the unit's
    // ExecStopPost makes the outputs safe.
    controller.sendSignal(SIGKILL);
    EXPECT_EQ(controller.wait(), -1);
    Options safe;
    safe.binary = CABLERIG_SAFE_OUTPUTS_SIM_PATH;
    safe.workingDirectory = controller.dir();  // the unit's, for both
    SimProcess outputs(safe);
    EXPECT_EQ(outputs.wait(), 0) << outputs.errors();
    EXPECT_NE(outputs.trace().find("digitalWrite 26 0"), std::string::npos);
}

// Without $WATCHDOG_USEC only READY=1 (and STOPPING=1 at the end) is sent;
// without $NOTIFY_SOCKET nothing at all changes (the golden session).
TEST(Watchdog, WithoutAWatchdogOnlyReadyAndStopping) {
    NotifySocket manager;
    ASSERT_TRUE(manager.bound());
    Options o;
    o.environment = {{"NOTIFY_SOCKET", manager.path()}};
    SimProcess controller(o);
    ASSERT_TRUE(controller.waitForStartUp());
    EXPECT_EQ(controller.stop(), 0);
    EXPECT_EQ(manager.drain(), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
    EXPECT_EQ(controller.errors(), "");
}

}  // namespace
