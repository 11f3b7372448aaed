// cablerig-info: prints the rig as the controller has it, as JSON on standard
// output, so that tools (the dry run) take the pins, the geometry and the
// positions-file reader from the controller's own code instead of restating
// them. docs/code-overview.md ("Tools") describes the output.
//
// It links only the pure libraries (the axis table, geometry and kinematics,
// and the parsers) and the sender library for its positions-file reader. No
// hardware backend, no machine state is touched.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "commands/parse.h"
#include "common/config.h"
#include "motion/geometry.h"
#include "motion/kinematics.h"
#include "motion/workspace.h"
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

// The shortest text that reads back as the same double (at most 17 digits);
// whole numbers without exponent or fraction.
void printDouble(double v) {
    constexpr int MaxDigits = 17;
    constexpr double WholeBelow = 1e15;  // still exact with "%.0f"
    if (std::trunc(v) == v && std::fabs(v) < WholeBelow) {
        std::printf("%.0f", v);
        return;
    }
    char text[32];
    for (int digits = 1; digits <= MaxDigits; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    std::fputs(text, stdout);
}

void printInts(const int* values, int count) {
    std::printf("[");
    for (int i = 0; i < count; ++i) std::printf("%s%d", i == 0 ? "" : ", ", values[i]);
    std::printf("]");
}

const char* kindName(AxisKind kind) {
    switch (kind) {
        case AxisKind::Winch:
            return "winch";
        case AxisKind::Tilt:
            return "tilt";
        case AxisKind::Servo:
            break;
    }
    return "servo";
}

const char* followsName(TiltFollows follows) {
    switch (follows) {
        case TiltFollows::X:
            return "x";
        case TiltFollows::Y:
            return "y";
        case TiltFollows::None:
            break;
    }
    return "none";
}

void printAxis(const AxisRow& a) {
    std::printf("    {\"name\": \"%s\", \"kind\": \"%s\"", a.name, kindName(a.kind));
    switch (a.kind) {
        case AxisKind::Winch:
            std::printf(", \"dir_pin\": %d, \"step_pin\": %d, \"anchor\": %d", a.pins[0], a.pins[1],
                        a.index);
            break;
        case AxisKind::Tilt:
            std::printf(", \"coil_pins\": ");
            printInts(a.pins, 4);
            std::printf(", \"follows\": \"%s\"", followsName(a.tiltFollows));
            break;
        case AxisKind::Servo: {
            std::printf(", \"line\": %d, \"offset_deg\": %d, \"index\": %d", a.servoLine,
                        a.servoOffset_deg, a.index);
            // The width the drivers send for every angle of the servo's travel.
            std::printf(", \"pulse_width_us\": [");
            for (int angle = ServoMin_deg; angle <= ServoMax_deg; ++angle) {
                std::printf("%s%d", angle == ServoMin_deg ? "" : ", ",
                            servoPulseWidth_us(angle, a.servoOffset_deg));
            }
            std::printf("]");
            break;
        }
    }
    std::printf(", \"settle_pause_us\": %d, \"jog_pause_us\": %d, \"jog_extra_pause_us\": %d}",
                a.settlePause_us, a.jogPause_us, a.jogExtraPause_us);
}

void printRig(const std::array<Point, 3>& anchors) {
    std::printf("  \"steps_per_mm\": ");
    printDouble(StepsPermm);
    std::printf(",\n  \"files\": {\"command\": \"%s\", \"positions\": \"%s\"},\n", CommandFileName,
                PositionsFileName);
    std::printf("  \"axes\": [\n");
    for (int a = 0; a < AxisCount; ++a) {
        printAxis(Axes[a]);
        std::printf("%s\n", a + 1 < AxisCount ? "," : "");
    }
    std::printf("  ],\n  \"run_state_pin\": %d,\n  \"coil_of_phase\": ", RunStatePin);
    printInts(CoilOfPhase, 4);
    std::printf(",\n  \"winch_step_pulse_us\": %u,\n", WinchStepPulse_us);
    std::printf(
        "  \"servo\": {\"min_deg\": %d, \"max_deg\": %d, \"start_deg\": %d, \"pulse_scale\": %lld, "
        "\"pulse_divisor_deg\": %lld, \"pulse_base_us\": %lld, \"period_us\": %u},\n",
        ServoMin_deg, ServoMax_deg, StartAngle_deg, static_cast<long long>(ServoPulseScale),
        static_cast<long long>(ServoPulseDivisor_deg), static_cast<long long>(ServoPulseBase_us),
        ServoPeriod_us);
    std::printf("  \"tilt\": {\"reference_height_mm\": ");
    printDouble(TiltReferenceHeight_mm);
    std::printf(", \"short_pi\": ");
    printDouble(ShortPi);
    std::printf(", \"degrees_per_half_turn\": ");
    printDouble(DegreesPerHalfTurn);
    std::printf(", \"steps_per_degree\": ");
    printDouble(TiltStepsPerDegree);
    std::printf("},\n  \"anchors_steps\": [");
    for (std::size_t i = 0; i < anchors.size(); ++i) {
        std::printf("%s[", i == 0 ? "" : ", ");
        printDouble(anchors[i].x);
        std::printf(", ");
        printDouble(anchors[i].y);
        std::printf(", ");
        printDouble(anchors[i].z);
        std::printf("]");
    }
    // The home length of each cable: its anchor's distance from the origin,
    // as the controller computes it at start-up and after a winch jog.
    std::printf("],\n  \"home_lengths_steps\": [");
    bool first = true;
    for (const AxisRow& a : Axes) {
        if (a.kind != AxisKind::Winch) continue;
        std::printf("%s", first ? "" : ", ");
        printDouble(cableLength(anchors[a.index], 0.0, 0.0, 0.0));
        first = false;
    }
    std::printf("]");
    // The targets the rig can hold (motion/workspace.h): the limits and the
    // outline that pictures draw.
    std::printf(",\n  \"workspace\": {\"anchor_plane_margin_mm\": ");
    printDouble(AnchorPlaneMargin_mm);
    std::printf(", \"triangle_margin_mm\": ");
    printDouble(TriangleMargin_mm);
    std::printf(", \"cable_length_max_mm\": ");
    printDouble(CableLengthMax_mm);
    std::printf(", \"top_z_steps\": ");
    printDouble(workspaceTop(anchors));
    std::printf(", \"triangle_steps\": [");
    const std::array<Point, 3> inner = workspaceTriangle(anchors);
    for (std::size_t i = 0; i < inner.size(); ++i) {
        std::printf("%s[", i == 0 ? "" : ", ");
        printDouble(inner[i].x);
        std::printf(", ");
        printDouble(inner[i].y);
        std::printf("]");
    }
    std::printf("]}");
}

// A clause of ASCII text as a JSON string (the verdicts hold no quote or
// backslash; escaped all the same).
void printString(const char* text) {
    std::printf("\"");
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\') std::printf("\\");
        std::printf("%c", *c);
    }
    std::printf("\"");
}

void printRecord(const PositionRecord& r, const std::array<Point, 3>& anchors, bool first) {
    std::printf("%s\n      {\"fields\": [%ld, %ld, %ld, %ld, %ld, %ld, %ld], \"targets\": [",
                first ? "" : ",", long{r.x}, long{r.y}, long{r.z}, long{r.s3}, long{r.s4},
                long{r.s5}, long{r.sleep_s});
    // The targets of the record's move do not depend on where the axes stand.
    const double standing[AxisCount] = {};
    const MoveTargets t = planMove(Pose{r.x, r.y, r.z, {r.s3, r.s4, r.s5}}, anchors, standing);
    for (int a = 0; a < AxisCount; ++a) {
        std::printf("%s", a == 0 ? "" : ", ");
        printDouble(t.target[a]);
    }
    const WorkspaceVerdict verdict = workspaceVerdict(r.x, r.y, r.z, anchors);
    char why[256];
    describeWorkspaceVerdict(verdict, why, sizeof why);
    std::printf("], \"workspace\": {\"limit\": \"%s\", \"why\": ",
                workspaceLimitName(verdict.limit));
    printString(why);
    std::printf("}}");
}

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

void printPositions(const Positions& p, const std::array<Point, 3>& anchors) {
    std::printf(",\n  \"positions\": {\"records\": [");
    for (std::size_t i = 0; i < p.records.size(); ++i) printRecord(p.records[i], anchors, i == 0);
    std::printf("%s],\n    \"incomplete_fields\": %d}", p.records.empty() ? "" : "\n    ",
                p.incompleteFields);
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
    std::printf("{\n");
    printRig(anchors);
    if (positions != nullptr) printPositions(records, anchors);
    std::printf("\n}\n");
    return ExitOk;
}
