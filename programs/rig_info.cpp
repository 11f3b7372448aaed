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
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "command_line.h"
#include "commands/files.h"
#include "commands/parse.h"
#include "commands/rig_file.h"
#include "common/rig.h"
#include "motion/geometry.h"
#include "positions_check.h"
#include "rig_json.h"
#include "send_client.h"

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
    "       cablerig-info [--rig-file FILE] --tension-map Z_MM\n"
    "       cablerig-info --check-rig FILE\n"
    "       cablerig-info --version\n"
    "Print the rig as the controller has it, as JSON: the axis table (names,\n"
    "kinds, pins, coil order, servo lines, offsets and pulse widths), the\n"
    "anchors and home cable lengths in steps, steps per mm and the tilt\n"
    "constants, the workspace (its limits and outline), the load and the\n"
    "cables. With --positions, also the records of FILE as the controller's\n"
    "REPLAY reads them, each with the targets of its move, whether its target\n"
    "and the path of its move lie inside the workspace, and with a mass set\n"
    "each cable's tension there.\n"
    "The rig is cablerig.toml's in the working directory, the default rig\n"
    "without one; --rig-file FILE reads FILE instead.\n"
    "  --rig             print the rig as a complete, commented cablerig.toml\n"
    "  --check-rig FILE  check a rig file as the controller would, start nothing\n"
    "  --tension-map Z_MM\n"
    "                    the workspace over the horizontal slice Z_MM above home,\n"
    "                    with the least and most cable tension of each cell\n"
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

// Cells across the anchor triangle of --tension-map: 5 mm cells on the
// default rig, finer than any picture of it needs.
constexpr int TensionMapColumns = 180;
// The slices --tension-map takes (mm): a hundred metres up or down.
constexpr double TensionMapZMax_mm = 100000.0;

// Findings --check prints; the rest are counted. A person reads the first
// ones and fixes the file; a file of a million commas (a finding per byte)
// must not print gigabytes.
constexpr std::size_t FindingsShownMax = 100;

const char* kindOf(const char* path) {
    struct stat name {};
    if (stat(path, &name) != 0) return "not a regular file";
    if (S_ISDIR(name.st_mode)) return "a directory";
    if (S_ISFIFO(name.st_mode)) return "a FIFO";
    if (S_ISSOCK(name.st_mode)) return "a socket";
    if (S_ISCHR(name.st_mode)) return "a character device";
    if (S_ISBLK(name.st_mode)) return "a block device";
    return "not a regular file";
}

// The positions file the user names, open for reading, or -1 (said on
// standard error). A symbolic link is followed: it is the user's own file,
// and nothing here writes. What it names must be a regular file: a FIFO
// without a writer, /dev/zero or a directory is refused at once, never read
// (openRegularFile opens without blocking and looks before reading).
int openPositions(const char* path) {
    char resolved[PATH_MAX];
    struct stat st {};
    OpenFailure why = OpenFailure::None;
    const int fd =
        realpath(path, resolved) == nullptr ? -1 : openRegularFile(resolved, O_RDONLY, st, why);
    if (fd >= 0) return fd;
    if (why == OpenFailure::NotRegular) {
        std::fprintf(stderr, "%s: cannot read %s: it is %s, not a regular file\n", Program, path,
                     kindOf(path));
    } else {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", Program, path, std::strerror(errno));
    }
    return -1;
}

// The rig with the records of a positions file as REPLAY reads them, each
// with the targets of its move, and the fields of an incomplete last record
// (which REPLAY does not run). Printed as each record is read, so the
// memory stays the same whatever the file's size: the rig's text up to its
// closing brace first, then the "positions" member, laid out as
// rigjson::laidOut lays out the whole. A read that fails midway leaves the
// text unfinished, and the exit status says so. ExitOk or ExitCannotRead.
int printWithPositions(const rigjson::Json& rig, const char* path,
                       const std::array<Point, CableCount>& anchors) {
    const int fd = openPositions(path);
    if (fd < 0) return ExitCannotRead;
    std::string head = rigjson::laidOut(rig);
    head.resize(head.size() - 2);  // without its last "\n}"
    std::fputs(head.c_str(), stdout);
    std::size_t printed = 0;
    // REPLAY's first move starts at home, where the dry run's simulator
    // starts; each next one where the record before ended.
    Point from{0.0, 0.0, 0.0};
    sender::PositionsScanner scanner;
    const bool read = sender::scanPositionsFile(fd, scanner, [&](const sender::StoredRecord& r) {
        std::fputs(printed == 0 ? ",\n  \"positions\": {\n    \"records\": [\n      " : ",\n      ",
                   stdout);
        // One record a line, as laidOut has anything inside an array.
        const std::string text = rigjson::record(r.fields, anchors, from)
                                     .dump(-1, ' ', false, rigjson::Json::error_handler_t::replace);
        from = Point{static_cast<double>(r.fields.x), static_cast<double>(r.fields.y),
                     static_cast<double>(r.fields.z)};
        std::fputs(text.c_str(), stdout);
        ++printed;
    });
    const int error = errno;
    close(fd);
    if (!read) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: cannot read %s: %s: the output above is cut short\n", Program,
                     path, std::strerror(error));
        return ExitCannotRead;
    }
    if (printed == 0) {
        std::printf(",\n  \"positions\": {\"records\":[],\"incomplete_fields\":%d}\n}\n",
                    scanner.incompleteFields());
    } else {
        std::printf("\n    ],\n    \"incomplete_fields\": %d\n  }\n}\n",
                    scanner.incompleteFields());
    }
    return ExitOk;
}

// --check FILE: the findings on standard output (the first FindingsShownMax
// of them, then how many more), the verdict last.
int checkPositions(const char* path) {
    const int fd = openPositions(path);
    if (fd < 0) return ExitCannotRead;
    std::size_t shown = 0;
    positionscheck::Checker checker([path, &shown](const positionscheck::Finding& f) {
        if (shown == FindingsShownMax) return;
        ++shown;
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
        if (checker.findings() > shown) {
            std::printf("%s: %s: %zu more findings are not shown\n", Program, path,
                        checker.findings() - shown);
        }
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
    const char* tensionMap = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tension-map") == 0 && i + 1 < argc && tensionMap == nullptr) {
            tensionMap = argv[++i];
            continue;
        }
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
    if (tensionMap != nullptr) {
        char* end = nullptr;
        const double z_mm = std::strtod(tensionMap, &end);
        if (positions != nullptr || check != nullptr || printRig || end == tensionMap ||
            *end != '\0' || !(std::fabs(z_mm) <= TensionMapZMax_mm)) {
            std::fprintf(stderr, "%s: --tension-map takes a height in mm and no other option\n%s",
                         Program, Usage);
            return ExitUsage;
        }
        if (!loadRig(Program, rigFile)) return ExitCannotRead;
        std::fputs(
            rigjson::laidOut(rigjson::tensionMap(z_mm, TensionMapColumns, true, anchorPositions()))
                .c_str(),
            stdout);
        std::fputs("\n", stdout);
        return ExitOk;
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
    const std::array<Point, CableCount> anchors = anchorPositions();
    const rigjson::Json rig = rigjson::rig(anchors);
    if (positions != nullptr) return printWithPositions(rig, positions, anchors);
    std::fputs((rigjson::laidOut(rig) + "\n").c_str(), stdout);
    return ExitOk;
}
