// Command latency and idle CPU of a controller binary, measured from the
// outside as the program that writes the command file sees them.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct LatencyResult {
    bool ok = false;
    std::string error;  // why not ok
    // Rename into place -> echo line read, per command: with the controller
    // idle when the command arrives, and with each command renamed in as
    // soon as the previous one's file has been deleted.
    std::vector<double> latency_us;
    std::vector<double> backToBack_us;
    double idleCpu_percent = 0;  // CPU of one core while no command is pending
    double idleSeconds = 0;      // length of the idle measurement
};

struct LatencyOptions {
    bool realClock = true;  // CABLERIG_SIM_CLOCK=real (else virtual: fast start-up)
    int commands = 200;
    int backToBackCommands = 50;
    double idleSeconds = 2.0;
};

// Starts the controllers together (their start-ups overlap), then measures
// one at a time while the others are stopped with SIGSTOP, so that no busy
// poll shares the machine with a measurement. results[i] is for
// binaries[i].
std::vector<LatencyResult> measureCommandLatency(const std::vector<std::string>& binaries,
                                                 const LatencyOptions& options);

}  // namespace bench
