// cablerig-info: prints the rig as the controller has it, as JSON on standard
// output, so that tools (the dry run) take the pins, the geometry and the
// positions-file reader from the controller's own code instead of restating
// them. docs/code-overview.md ("Tools") describes the output.
//
// It links only the pure libraries (the axis table, geometry and kinematics,
// and the parsers), the rig's JSON that the pendant serves too (rig_json.h)
// and the sender library for its positions-file reader. No hardware backend,
// no machine state is touched.
//
// With --check it judges a hand-edited positions file instead
// (positions_check.h): every field the controller would read otherwise than
// it was typed, and every value it clamps, with line and column.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "command_line.h"
#include "commands/parse.h"
#include "motion/geometry.h"
#include "positions_check.h"
#include "rig_json.h"
#include "sender.h"

namespace {

constexpr const char* Program = "cablerig-info";
constexpr int ExitOk = 0;
constexpr int ExitCannotRead = 1;
constexpr int ExitUsage = 2;
constexpr int ExitFindings = 3;  // --check: a field reads otherwise than typed

const char* const Usage =
    "Usage: cablerig-info [--positions FILE]\n"
    "       cablerig-info --check FILE\n"
    "       cablerig-info --version\n"
    "Print the rig as the controller has it, as JSON: the axis table (names,\n"
    "kinds, pins, coil order, servo lines, offsets and pulse widths), the\n"
    "anchors and home cable lengths in steps, steps per mm and the tilt\n"
    "constants, the workspace (its limits and outline). With --positions, also\n"
    "the records of FILE as the controller's REPLAY reads them, each with the\n"
    "targets of its move and whether its target lies inside the workspace.\n"
    "\n"
    "With --check, print instead each place of the positions file FILE where\n"
    "the controller reads something other than what was typed (a number cut\n"
    "off from its comma, letters after digits, a missing separator that\n"
    "shifts every later field, a record left incomplete at the end) and each\n"
    "value it clamps, as FILE:LINE:COLUMN: message.\n"
    "\n"
    "Exit status: 0 done (--check: every field reads as typed), 1 FILE cannot\n"
    "be read, 2 usage error, 3 --check found something.\n";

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

// --check FILE: the findings on standard output, the verdict last.
int checkPositions(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", Program, path, std::strerror(errno));
        return ExitCannotRead;
    }
    positionscheck::Checker checker([path](const positionscheck::Finding& f) {
        std::printf("%s:%zu:%zu: %s\n", path, f.line, f.column, f.message.c_str());
    });
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", Program, path, std::strerror(errno));
            close(fd);
            return ExitCannotRead;
        }
        if (n == 0) break;
        checker.feed(chunk, static_cast<std::size_t>(n));
    }
    close(fd);
    checker.finish();
    if (checker.findings() != 0) {
        std::printf("%s: %zu finding%s: the controller would not run the file as typed\n", path,
                    checker.findings(), checker.findings() == 1 ? "" : "s");
        return ExitFindings;
    }
    std::printf("%s: %zu record%s, every field reads as typed\n", path, checker.records(),
                checker.records() == 1 ? "" : "s");
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const char* positions = nullptr;
    const char* check = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(Usage, stdout);
            return ExitOk;
        }
        if (std::strcmp(argv[i], "--version") == 0) return commandline::printVersion(Program);
        if (std::strcmp(argv[i], "--check") == 0 && i + 1 < argc && check == nullptr) {
            check = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--positions") == 0 && i + 1 < argc && positions == nullptr) {
            positions = argv[++i];
            continue;
        }
        std::fprintf(stderr, "%s: unexpected argument '%s'\n%s", Program, argv[i], Usage);
        return ExitUsage;
    }
    if (check != nullptr) {
        if (positions != nullptr) {
            std::fprintf(stderr, "%s: --check and --positions: give one\n%s", Program, Usage);
            return ExitUsage;
        }
        return checkPositions(check);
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
