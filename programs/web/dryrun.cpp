#include "web/dryrun.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/config.h"
#include "web/subprocess.h"

namespace pendant {

namespace {

constexpr int ExitOutside = 3;  // cablerig-dryrun --strict: a record outside the workspace
// cablerig-dryrun --strict: a field read otherwise than typed; the summary
// lists each, and the pictures are written as for a clean file.
constexpr int ExitMisread = 4;
constexpr int OpenDescriptors = 16;
constexpr std::size_t MessageMax = 4000;

// False only when the file can't be opened; an empty file gives an empty string and true.
bool slurp(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// Callback for nftw: remove() takes both files and empty directories, and a nonzero return ends
// the walk.
int removeOne(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

struct ScratchDirectory {
    std::string path;
    ~ScratchDirectory() {
        // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
        // FTW_PHYS keeps the walk from following symbolic links out of the tree.
        if (!path.empty()) nftw(path.c_str(), removeOne, OpenDescriptors, FTW_DEPTH | FTW_PHYS);
    }
};

}  // namespace

DryRunResult runDryRun(const DryRunTools& tools, const std::string& positions,
                       const std::string& rigFile) {
    DryRunResult result;
    const char* tmp = getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/cablerig-web-dryrun-XXXXXX";
    ScratchDirectory scratch;
    if (mkdtemp(pattern.data()) == nullptr) {
        result.summary =
            "cannot make a directory for the dry run: " + std::string(std::strerror(errno));
        return result;
    }
    scratch.path = pattern;
    const std::string file = scratch.path + "/" + PositionsFileName;
    {
        std::ofstream out(file, std::ios::binary);
        out << positions;
        if (!out) {
            result.summary = "cannot write " + file;
            return result;
        }
    }
    const std::string outDir = scratch.path + "/out";
    std::vector<std::string> argv{tools.dryrun, "--strict", "--out", outDir};
    if (!tools.sim.empty()) argv.insert(argv.end(), {"--sim", tools.sim});
    if (!tools.info.empty()) argv.insert(argv.end(), {"--info", tools.info});
    // The copy lies in the scratch directory, where the dry run would look
    // for a rig file beside it in vain: it is named. A link or an unreadable
    // file is refused by cablerig-info as by the controller, and said so.
    struct stat st {};
    if (lstat(rigFile.c_str(), &st) == 0) argv.insert(argv.end(), {"--rig-file", rigFile});
    argv.push_back(file);
    // matplotlib wants a writable configuration directory and no display.
    const char* path = getenv("PATH");
    const std::vector<std::string> env{
        "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin"),
        "HOME=" + scratch.path,
        "MPLCONFIGDIR=" + scratch.path,
        "MPLBACKEND=Agg",
        "LC_ALL=C.UTF-8",
    };
    std::string error;
    const std::string log = scratch.path + "/log.txt";
    const Child child = spawnProgram(argv, env, log, error);
    if (child.pid < 0) {
        result.summary = error;
        return result;
    }
    result.exitStatus = waitProgram(child.pid, DryRunTimeout_s);
    result.outside = result.exitStatus == ExitOutside;
    std::string said;
    slurp(log, said);
    if (said.size() > MessageMax) said = "..." + said.substr(said.size() - MessageMax);
    if (result.exitStatus != 0 && !result.outside && result.exitStatus != ExitMisread) {
        result.summary = result.exitStatus < 0
                             ? "the dry run took longer than " +
                                   std::to_string(int(DryRunTimeout_s)) + " s and was ended\n" +
                                   said
                             : "the dry run failed (exit status " +
                                   std::to_string(result.exitStatus) + "):\n" + said;
        return result;
    }
    if (!slurp(outDir + "/dryrun.png", result.png) ||
        !slurp(outDir + "/summary.txt", result.summary)) {
        result.summary = "the dry run wrote no picture:\n" + said;
        result.png.clear();
        return result;
    }
    result.ran = true;
    return result;
}

}  // namespace pendant
