// Runs cablerig-sim through a list of command files and collects what the
// commands did: standard output after the start-up lines, standard error, and
// the hardware calls between the end of start-up and the start of shutdown.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/sim_process.h"

namespace cmdtest {

struct TraceLine {
    std::uint64_t t_us;
    std::string call;  // "usleep 500"
    bool operator==(const TraceLine& o) const { return t_us == o.t_us && call == o.call; }
};

inline std::vector<TraceLine> parseTrace(const std::string& trace) {
    std::vector<TraceLine> lines;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        lines.push_back({std::stoull(line.substr(0, space)), line.substr(space + 1)});
    }
    return lines;
}

// The run-state pin goes low only at shutdown.
inline const char* const ShutdownFirstCall = "digitalWrite 26 0";

// Number of hardware calls of a start-up, taken from a run without commands
// (the start-up is deterministic under the virtual clock).
inline std::size_t startUpCallCount() {
    static const std::size_t count = [] {
        simtest::SimProcess sim;
        if (!sim.waitForStartUp() || sim.stop() != 0) return std::size_t{0};
        const auto lines = parseTrace(sim.trace());
        std::size_t n = 0;
        while (n < lines.size() && lines[n].call != ShutdownFirstCall) ++n;
        return n;
    }();
    return count;
}

// Calls after start-up and before shutdown, from the complete trace.
inline std::vector<TraceLine> commandTrace(const std::string& trace) {
    auto lines = parseTrace(trace);
    const std::size_t start = startUpCallCount();
    std::size_t end = lines.size();
    while (end > start && lines[end - 1].call != ShutdownFirstCall) --end;
    if (end > start) --end;  // drop the shutdown call itself too
    return std::vector<TraceLine>(lines.begin() + static_cast<std::ptrdiff_t>(start),
                                  lines.begin() + static_cast<std::ptrdiff_t>(end));
}

inline std::vector<std::string> callsOf(const std::vector<TraceLine>& lines) {
    std::vector<std::string> calls;
    for (const auto& l : lines) calls.push_back(l.call);
    return calls;
}

inline int countCalls(const std::vector<std::string>& calls, const std::string& call) {
    int n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
}

inline int countCallsStartingWith(const std::vector<std::string>& calls, const std::string& start) {
    int n = 0;
    for (const auto& c : calls) n += c.compare(0, start.size(), start) == 0 ? 1 : 0;
    return n;
}

// Drops the second opening line of every move (its cable differences), which
// the kinematics own; what is left is what the commands themselves decide.
inline std::string withoutCableLines(const std::string& output) {
    static const std::string prefix = "length1New - length1 = ";
    std::string kept;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        end = end == std::string::npos ? output.size() : end + 1;
        if (output.compare(pos, prefix.size(), prefix) != 0) kept.append(output, pos, end - pos);
        pos = end;
    }
    return kept;
}

struct Session {
    std::string output;  // after the start-up lines
    std::string errors;
    std::vector<std::string> calls;  // between start-up and shutdown
    std::vector<TraceLine> trace;    // the same with their times
    int status = -1;
    bool allTaken = false;                 // every command file was deleted
    std::optional<std::string> positions;  // coordinates.rig at the end, if any
};

// A command runs in well under a second of real time under the virtual
// clock; this is only the safety net for a controller that hangs.
constexpr std::chrono::seconds CommandTimeout{10};

// Starts the simulator, hands it each command in turn (waiting for its
// deletion), then stops it with SIGINT. A command that is not taken ends the
// session at once: a hung controller writes its trace without end, so it is
// killed rather than waited for, and its trace is never read.
inline Session runSession(const std::vector<std::string>& commands,
                          const simtest::Options& options = simtest::Options{}) {
    Session s;
    simtest::SimProcess sim(options);
    if (!sim.waitForStartUp()) {
        ADD_FAILURE() << "no start-up";
        return s;
    }
    for (const auto& c : commands) {
        if (!sim.sendCommand(c, CommandTimeout)) {
            ADD_FAILURE() << "command not taken: " << ::testing::PrintToString(c);
            return s;  // the destructor kills the controller
        }
    }
    s.allTaken = true;
    s.status = sim.stop();
    s.output = simtest::afterStartUp(sim.output());
    s.errors = sim.errors();
    if (s.status != 0) {
        ADD_FAILURE() << "no orderly end";
        return s;
    }
    s.trace = commandTrace(sim.trace());
    s.calls = callsOf(s.trace);
    if (sim.exists("coordinates.rig")) s.positions = sim.readFile("coordinates.rig");
    return s;
}

inline std::string echo(const std::string& line) {
    return "commandsLine='" + line + "'\n";
}

}  // namespace cmdtest
