// cablerig-info: prints the rig as the controller has it, as JSON on standard
// output, so that tools (the dry run) take the pins, the geometry and the
// positions-file reader from the controller's own code instead of restating
// them. docs/code-overview.md ("Tools") describes the output.
//
// It links only the pure libraries (the axis table, geometry and kinematics,
// and the parsers), the rig's JSON that the pendant serves too (rig_json.h)
// and the sender library for its positions-file reader. No hardware backend,
// no machine state is touched.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands/parse.h"
#include "motion/geometry.h"
#include "rig_json.h"
#include "sender.h"

namespace {

constexpr const char* Program = "cablerig-info";
constexpr int ExitOk = 0;
constexpr int ExitCannotRead = 1;
constexpr int ExitUsage = 2;

const char* const Usage =
    "Usage: cablerig-info [--positions FILE]\n"
    "Print the rig as the controller has it, as JSON: the axis table (names,\n"
    "kinds, pins, coil order, servo lines, offsets and pulse widths), the\n"
    "anchors and home cable lengths in steps, steps per mm and the tilt\n"
    "constants, the workspace (its limits and outline). With --positions, also\n"
    "the records of FILE as the controller's REPLAY reads them, each with the\n"
    "targets of its move and whether its target lies inside the workspace.\n"
    "\n"
    "Exit status: 0 done, 1 FILE cannot be read, 2 usage error.\n";

// The records of a positions file as REPLAY reads them, and the fields of
// an incomplete last record (which REPLAY does not run).
struct Positions {
    std::vector<PositionRecord> records;
    int incompleteFields = 0;
};

// false: the file cannot be read (said on standard error). Any file the
// user names is read, a FIFO or a link too: it is no file of the controller.
bool readPositions(const char* path, Positions& out) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", Program, path, std::strerror(errno));
        return false;
    }
    sender::PositionsScanner scanner;
    const bool read = sender::scanPositionsFile(
        fd, scanner, [&](const sender::StoredRecord& r) { out.records.push_back(r.fields); });
    close(fd);
    if (!read) {
        std::fprintf(stderr, "%s: cannot read %s\n", Program, path);
        return false;
    }
    out.incompleteFields = scanner.incompleteFields();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* positions = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return ExitOk;
        }
        if (std::strcmp(argv[i], "--positions") == 0 && i + 1 < argc && positions == nullptr) {
            positions = argv[++i];
            continue;
        }
        std::fprintf(stderr, "%s: unexpected argument '%s'\n%s", Program, argv[i], Usage);
        return ExitUsage;
    }
    Positions records;
    if (positions != nullptr && !readPositions(positions, records)) return ExitCannotRead;
    const std::array<Point, 3> anchors = anchorPositions();
    rigjson::Json rig = rigjson::rig(anchors);
    if (positions != nullptr) {
        rigjson::Json list = rigjson::Json::array();
        for (const PositionRecord& r : records.records) list.push_back(rigjson::record(r, anchors));
        rig["positions"] = {{"records", list}, {"incomplete_fields", records.incompleteFields}};
    }
    std::fputs((rigjson::laidOut(rig) + "\n").c_str(), stdout);
    return ExitOk;
}
