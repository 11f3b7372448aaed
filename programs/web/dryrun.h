// The dry-run picture of the stored sequence: cablerig-dryrun run on a copy
// of the positions file, in a private directory, on the controller's rig,
// with an argument vector (docs/pendant.md, "Teach and replay").
#pragma once

#include <string>

namespace pendant {

// How long a dry run may take (s): the simulator on its virtual clock and
// matplotlib take a few seconds for a taught sequence.
constexpr double DryRunTimeout_s = 180.0;

struct DryRunTools {
    std::string dryrun;  // the cablerig-dryrun script
    std::string sim;     // cablerig-sim, "" for the dry run's own search
    std::string info;    // cablerig-info, "" likewise
};

struct DryRunResult {
    bool ran = false;      // it ran to its end (exit status 0 or 3)
    int exitStatus = -1;   // 3: a record lies outside the workspace (--strict)
    bool outside = false;  // that exit status: a record lies outside the workspace
    std::string png;       // the overview picture, dryrun.png
    std::string summary;   // its summary.txt, or what it said when it failed
};

// Dry-runs the bytes of a positions file on the rig of rigFile (the
// controller's directory's cablerig.toml, which the pendant reads too), or
// on the default rig where there is no file by that name.
DryRunResult runDryRun(const DryRunTools& tools, const std::string& positions,
                       const std::string& rigFile);

}  // namespace pendant
