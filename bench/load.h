// The competing load of the loaded run: one busy process per CPU at normal
// priority, as a compile, a camera stream or a backup would put on a rig's
// Pi. Started and stopped by the benchmark itself.
#pragma once

#include <sys/types.h>

#include <vector>

namespace bench {

class BusyLoad {
  public:
    BusyLoad() = default;
    ~BusyLoad() { stop(); }
    BusyLoad(const BusyLoad&) = delete;
    BusyLoad& operator=(const BusyLoad&) = delete;

    // Forks one spinning child per online CPU and lets them get going.
    // false: not all could be started (those that were are stopped again).
    bool start();
    // Kills and reaps the children.
    void stop();
    int processes() const { return static_cast<int>(children_.size()); }

  private:
    std::vector<pid_t> children_;
};

// Online CPUs.
int cpuCount();

}  // namespace bench
