// cablerig-info: prints the rig as the controller has it, as JSON on standard
// output, so that tools (the dry run) take the pins, the geometry and the
// positions-file reader from the controller's own code instead of restating
// them. docs/code-overview.md ("Tools") describes the output. The rig is the
// one of cablerig.toml in the working directory (or --rig-file FILE), read
// as the controller reads it (commands/rig_file.h); --rig prints it as a
// complete cablerig.toml, --check-rig judges a rig file.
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
#include "commands/rig_file.h"
#include "common/rig.h"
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
    "Usage: cablerig-info [--rig-file FILE] [--positions FILE]\n"
    "       cablerig-info [--rig-file FILE] --check FILE\n"
    "       cablerig-info [--rig-file FILE] --rig\n"
    "       cablerig-info --check-rig FILE\n"
    "       cablerig-info --version\n"
    "Print the rig as the controller has it, as JSON: the axis table (names,\n"
    "kinds, pins, coil order, servo lines, offsets and pulse widths), the\n"
    "anchors and home cable lengths in steps, steps per mm and the tilt\n"
    "constants, the workspace (its limits and outline). With --positions, also\n"
    "the records of FILE as the controller's REPLAY reads them, each with the\n"
    "targets of its move and whether its target lies inside the workspace.\n"
    "The rig is cablerig.toml's in the working directory, the default rig\n"
    "without one; --rig-file FILE reads FILE instead.\n"
    "  --rig             print the rig as a complete, commented cablerig.toml\n"
    "  --check-rig FILE  check a rig file as the controller would, start nothing\n"
    "\n"
    "With --check, print instead each place of the positions file FILE where\n"
    "the controller reads something other than what was typed (a number cut\n"
    "off from its comma, letters after digits, a missing separator that\n"
    "shifts every later field, a record left incomplete at the end) and each\n"
    "value it clamps, as FILE:LINE:COLUMN: message.\n"
    "\n"
    "Exit status: 0 done (--check: every field reads as typed), 1 FILE cannot\n"
    "be read or the rig file is refused, 2 usage error, 3 --check found\n"
    "something.\n";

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

// --check-rig: the file's faults or warnings as the controller would print
// them, then its verdict.
int checkRig(const char* path) {
    Rig checked;
    const RigFileResult result = readRigFile(path, checked);
    switch (result.status) {
        case RigFileStatus::Absent:
            std::fprintf(stderr, "%s: %s: no such file\n", Program, path);
            return ExitCannotRead;
        case RigFileStatus::Refused:
            std::fputs(result.errors.c_str(), stderr);
            std::fprintf(stderr, "%s: %s is refused: the controller would not start with it\n",
                         Program, path);
            return ExitCannotRead;
        case RigFileStatus::Loaded:
            break;
    }
    std::fputs(result.warnings.c_str(), stderr);
    std::printf("%s: a rig the controller takes (hash %016llx)\n", path,
                static_cast<unsigned long long>(result.hash));
    return ExitOk;
}

}  // namespace

int main(int argc, char** argv) {
    const char* positions = nullptr;
    const char* check = nullptr;
    const char* rigFile = nullptr;
    const char* checkRigPath = nullptr;
    bool printRig = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rig") == 0 && !printRig) {
            printRig = true;
            continue;
        }
        if (std::strcmp(argv[i], "--rig-file") == 0 && i + 1 < argc && rigFile == nullptr) {
            rigFile = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "--check-rig") == 0 && i + 1 < argc && checkRigPath == nullptr) {
            checkRigPath = argv[++i];
            continue;
        }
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
    if (checkRigPath != nullptr) {
        if (positions != nullptr || check != nullptr || rigFile != nullptr || printRig) {
            std::fprintf(stderr, "%s: --check-rig takes no other option\n%s", Program, Usage);
            return ExitUsage;
        }
        return checkRig(checkRigPath);
    }
    if (!loadRig(Program, rigFile)) return ExitCannotRead;
    if (printRig) {
        if (positions != nullptr || check != nullptr) {
            std::fprintf(stderr, "%s: --rig takes no positions file\n%s", Program, Usage);
            return ExitUsage;
        }
        std::fputs(rigFileText(rig()).c_str(), stdout);
        return ExitOk;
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
