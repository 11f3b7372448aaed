#include "load.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "probe.h"

namespace bench {

namespace {
// The children need a moment to be scheduled everywhere before a
// measurement starts (us).
constexpr useconds_t RampUp_us = 200000;
}  // namespace

int cpuCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

bool BusyLoad::start() {
    stop();
    const pid_t parent = getpid();
    for (int i = 0; i < cpuCount(); ++i) {
        const pid_t pid = fork();
        if (pid < 0) {
            stop();
            return false;
        }
        if (pid == 0) {
            // Never outlive the benchmark.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(0);
            volatile unsigned long spins = 0;
            for (;;) spins = spins + 1;
        }
        children_.push_back(pid);
    }
    usleep(RampUp_us);
    return true;
}

void BusyLoad::stop() {
    for (pid_t pid : children_) kill(pid, SIGKILL);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    children_.clear();
}

}  // namespace bench
