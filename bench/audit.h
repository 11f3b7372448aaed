// The timed-path audit: system calls inside the timed phases, by name.
//
// The benchmark runs itself under strace in audit mode (--audit-child), in
// which every move kind runs once for each variant below, each timed phase
// bracketed by the probe's marker calls (write(-1, "bench-timed-start"),
// "...-end"); every system call between two markers is counted.
//
//   baseline  the plain move: two sleeps per winch step, one per tilt step
//   product   at real-time priority: one sleep (ppoll on the immediate
//             stop's pipe) per wait for a step slot, never more than one per
//             step slot, nothing else
//   fallback  the product without real-time priority: none at all
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "moves.h"

namespace bench {

struct AuditWindow {
    std::map<std::string, std::uint64_t> syscalls;  // by name, inside timed phases
    AuditCounts counts;
    std::uint64_t windows = 0;
};

// Keyed "variant/move" (e.g. "product/densest").
using AuditResult = std::map<std::string, AuditWindow>;

extern const char* const StraceMissing;

// The audit child's work (after the rig is set up); returns its exit status.
int runAuditChild(int size);

// Runs self under strace in audit mode and reads the trace. false: not done
// (error says why; StraceMissing when strace is not installed).
bool runAudit(const std::string& self, bool smoke, AuditResult& out, std::string& error);

// The verdict on one window: empty when the variant has none to meet,
// "ok..." when met, anything else when not.
std::string auditVerdict(const std::string& key, const AuditWindow& w, bool& met);

}  // namespace bench
