// cablerig-calibrate: fits the rig's anchors (and, when asked, the home and
// each winch's steps per mm) to the marks the user recorded with
// cablerig-send --mark, prints what the fit found and how far to trust it,
// and with --write puts the new anchors into the rig file, the old file kept
// beside it. docs/calibration.md is the normative description of the marks,
// the fit, its figures and its verdicts; the fit itself is the motion
// layer's calibrateRig (motion/calibration.h), pure.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command_line.h"
#include "commands/rig_file.h"
#include "common/config.h"
#include "common/posix_io.h"
#include "common/rig.h"
#include "marks.h"
#include "motion/calibration.h"
#include "motion/geometry.h"
#include "rig_file_edit.h"
#include "send_client.h"

namespace {

constexpr const char* Program = "cablerig-calibrate";

// Exit statuses (docs/calibration.md, "The fit: cablerig-calibrate").
constexpr int ExitAccepted = 0;
constexpr int ExitFileError = 1;
constexpr int ExitMorePoints = 3;    // too few, on a line, in a plane, not determined
constexpr int ExitMeasureAgain = 4;  // a point off, or the points disagree
constexpr int ExitNoRig = 5;         // no fit, ambiguous, a number not finite
constexpr int ExitNotWritten = 6;    // accepted, but not written (declined, or not holdable)

// What the rig file is given: the anchors to 0.01 mm, the steps per mm to
// 1e-5 (both far below what the fit can tell).
constexpr double AnchorGrain_mm = 0.01;
constexpr double StepsPerMmGrain = 1e-5;

const char* const Usage =
    "Usage: cablerig-calibrate [-C DIR] [--fit-home] [--fit-steps] [--home X,Y,Z]\n"
    "                          [--noise MM] [--json] [--write [--yes]]\n"
    "Fit the rig's three anchors to the marks recorded in DIR/CablerigMarks.txt\n"
    "(cablerig-send --mark: the marks of its last homing), starting from\n"
    "DIR/cablerig.toml (the default rig without one), and print the fit: each\n"
    "mark's residual, each anchor's coordinates with their uncertainty, and the\n"
    "verdict, accepted or what to add or measure again (docs/calibration.md).\n"
    "\n"
    "Options:\n"
    "  -C, --directory=DIR  the controller's working directory (default: .)\n"
    "      --fit-home       fit where the homing put the effector as well (the\n"
    "                       effector homed by eye, not exactly on the mat's origin)\n"
    "      --fit-steps      fit each winch's steps per mm as well; the rig file holds\n"
    "                       one, their mean, when the three agree\n"
    "      --home=X,Y,Z     where the homing put the effector on the mat (mm;\n"
    "                       default 0,0,0: the mat's origin); with --fit-home where\n"
    "                       the fit of it starts\n"
    "      --noise=MM       how far the effector stood from each mark (mm, one\n"
    "                       standard deviation along each axis; default 0.5)\n"
    "      --json           print the fit as one JSON object\n"
    "      --write          write the fitted anchors into DIR/cablerig.toml when the\n"
    "                       fit is accepted, after asking on the terminal; the old\n"
    "                       file is kept as cablerig.toml.YYYYMMDD-HHMMSS.old\n"
    "      --yes            with --write: do not ask\n"
    "  -h, --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "\n"
    "The controller reads the rig file only when it starts: restart it to run\n"
    "with the new anchors (until then cablerig-send and the pendant refuse moves).\n"
    "\n"
    "Exit status:\n"
    "  0  the fit is accepted (with --write: and written)\n"
    "  1  the marks or the rig file cannot be read or written, or the marks were\n"
    "     counted under another rig than the file sets now\n"
    "  2  usage error\n"
    "  3  refused: more marks, or marks elsewhere, are needed (the verdict says\n"
    "     where)\n"
    "  4  refused: a mark to measure again, or the marks disagree\n"
    "  5  refused: no rig fits the marks, or two fit them as well\n"
    "  6  accepted, but not written: declined, no terminal to ask on (--yes),\n"
    "     or the winches' fitted steps per mm disagree (the rig file holds one)\n";

using Json = nlohmann::ordered_json;

struct Options {
    std::string directory = ".";
    bool fitHome = false;
    bool fitSteps = false;
    Point home_mm{0.0, 0.0, 0.0};
    double noise_mm = CalibrationPointNoise_mm;
    bool json = false;
    bool write = false;
    bool yes = false;
};

int usageError(const std::string& message) {
    return commandline::usageError(Program, message);
}

bool parseNumber(const std::string& text, double& v) {
    if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    v = std::strtod(text.c_str(), &end);
    return end == text.c_str() + text.size() && errno == 0 && std::isfinite(v);
}

bool parsePoint(const std::string& text, Point& p) {
    double v[3];
    std::size_t begin = 0;
    for (int c = 0; c < 3; ++c) {
        const std::size_t comma = text.find(',', begin);
        if ((c < 2) != (comma != std::string::npos)) return false;
        const std::string word = text.substr(begin, c < 2 ? comma - begin : std::string::npos);
        if (!parseNumber(word, v[c]) || std::fabs(v[c]) > MarkCoordinateMax_mm) return false;
        begin = comma + 1;
    }
    p = Point{v[0], v[1], v[2]};
    return true;
}

// v to a whole number of grains (a power of ten), as the decimal of that
// many places reads back: 240.2, not 240.20000000000002.
double rounded(double v, double grain) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", static_cast<int>(std::lround(-std::log10(grain))), v);
    return std::strtod(text, nullptr);
}

std::string path(const Options& o, const char* name) {
    return o.directory + "/" + name;
}

const char* fittedWords(const CalibrationSetup& s) {
    if (s.fitHome && s.fitStepsPerMm) return "the anchors, the home, each winch's steps per mm";
    if (s.fitHome) return "the anchors and the home";
    if (s.fitStepsPerMm) return "the anchors and each winch's steps per mm";
    return "the anchors";
}

int exitOfVerdict(CalibrationVerdict v) {
    switch (v) {
        case CalibrationVerdict::Accepted:
            return ExitAccepted;
        case CalibrationVerdict::TooFewPoints:
        case CalibrationVerdict::PointsOnALine:
        case CalibrationVerdict::PointsInAPlane:
        case CalibrationVerdict::NotDetermined:
            return ExitMorePoints;
        case CalibrationVerdict::PointOff:
        case CalibrationVerdict::PointsDisagree:
            return ExitMeasureAgain;
        case CalibrationVerdict::BadInput:
        case CalibrationVerdict::Ambiguous:
        case CalibrationVerdict::NoFit:
            break;
    }
    return ExitNoRig;
}

// The rig file as it stands: its bytes (none when there is no file) and
// what identified it, so that a write can tell that nobody changed it since.
struct RigOnDisk : RigFileOnDisk {
    Rig rig;
};

bool readRigOnDisk(const Options& o, RigOnDisk& disk) {
    const std::string file = path(o, RigFileName);
    std::string why;
    const int fd = sender::openForReading(file, disk.st, why);
    if (fd < 0) {
        if (errno == ENOENT) return true;  // the default rig
        std::fprintf(stderr, "%s: %s: %s\n", Program, file.c_str(), why.c_str());
        return false;
    }
    const bool read = sender::readWholeFile(fd, disk.text);
    const int error = errno;
    close(fd);
    if (!read) {
        std::fprintf(stderr, "%s: %s: %s\n", Program, file.c_str(), std::strerror(error));
        return false;
    }
    disk.present = true;
    const RigFileResult checked = checkRigText(disk.text, file.c_str(), disk.rig);
    if (checked.status != RigFileStatus::Loaded) {
        std::fprintf(stderr, "%s%s: the rig file is refused: nothing is fitted\n",
                     checked.errors.c_str(), Program);
        return false;
    }
    return true;
}

std::string hashText(std::uint64_t h) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

// The fit of the marks with the rig on disk as its start.
struct Fit {
    CalibrationSetup setup;
    std::vector<CalibrationPoint> points;
    std::vector<int> numbers;  // each point's number, as marked
    CalibrationResult result{};
};

void runFit(Fit& f) {
    f.result = calibrateRig(f.setup, f.points);
}

std::string verdictWords(const Fit& f) {
    char text[1024];
    describeCalibrationVerdict(f.result, text, sizeof text, f.numbers.data());
    return text;
}

// The three fitted steps per mm: their weighted mean, and whether each lies
// within CalibrationStepsAgreeSigmas of it (worst: the one farthest off, in
// its sigmas).
struct StepsAgreement {
    double mean = 0.0;
    double meanSigma = 0.0;
    bool agree = false;
    int worst = 0;
    double worstSigmas = 0.0;
};

StepsAgreement agreement(const CalibrationResult& r) {
    StepsAgreement a;
    double weights = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double w = 1.0 / (r.stepsPerMmSigma[i] * r.stepsPerMmSigma[i]);
        a.mean += w * r.stepsPerMm[i];
        weights += w;
    }
    a.mean /= weights;
    a.meanSigma = 1.0 / std::sqrt(weights);
    for (int i = 0; i < 3; ++i) {
        const double off = std::fabs(r.stepsPerMm[i] - a.mean) / r.stepsPerMmSigma[i];
        if (off > a.worstSigmas) {
            a.worstSigmas = off;
            a.worst = i;
        }
    }
    a.agree = std::isfinite(a.mean) && a.worstSigmas <= CalibrationStepsAgreeSigmas;
    return a;
}

Json pointJson(const Point& p) {
    return Json::array({p.x, p.y, p.z});
}

// A number for JSON: null where it is not finite (an undetermined sigma).
Json number(double v) {
    return std::isfinite(v) ? Json(v) : Json(nullptr);
}

Json sigmaJson(const Point& p) {
    return Json::array({number(p.x), number(p.y), number(p.z)});
}

// ---- The report ----------------------------------------------------------------

void printReport(const Fit& f, const Rig& onDisk, const std::string& source,
                 const std::string& homing, const std::string& stepsLine) {
    const CalibrationResult& r = f.result;
    std::printf("%zu mark(s) of homing %s, from %s\n", f.points.size(), homing.c_str(),
                source.c_str());
    std::printf("fitted: %s\n", fittedWords(f.setup));
    std::printf("verdict: %s\n\n", verdictWords(f).c_str());
    std::printf(" point      X mm      Y mm      Z mm  residual mm\n");
    for (std::size_t k = 0; k < f.points.size(); ++k) {
        const Point& at = f.points[k].at_mm;
        const double residual = k < r.residual_mm.size() ? r.residual_mm[k] : NAN;
        std::printf("%6d %9g %9g %9g %12.2f%s\n", f.numbers[k], at.x, at.y, at.z, residual,
                    static_cast<int>(k) == r.pointToMeasure ? "  <- measure again" : "");
    }
    std::printf(
        "residuals: %.2f mm (standard deviation along each axis), against the stated noise "
        "%.2f mm\n\n",
        r.residualSigma_mm, f.setup.pointNoise_mm);
    std::printf(
        "anchor     in the rig file now (mm)            fitted (mm)               1 sigma (mm)"
        "    moved mm\n");
    for (int i = 0; i < 3; ++i) {
        const auto& now = onDisk.anchors_mm[static_cast<std::size_t>(i)];
        const Point& fit = r.anchors_mm[static_cast<std::size_t>(i)];
        const Point& sigma = r.anchorSigma_mm[static_cast<std::size_t>(i)];
        const double moved =
            std::sqrt((fit.x - now[0]) * (fit.x - now[0]) + (fit.y - now[1]) * (fit.y - now[1]) +
                      (fit.z - now[2]) * (fit.z - now[2]));
        std::printf("%6d   %9.2f %9.2f %9.2f   %9.2f %9.2f %9.2f   %6.2f %6.2f %6.2f   %8.2f\n",
                    i + 1, now[0], now[1], now[2], fit.x, fit.y, fit.z, sigma.x, sigma.y, sigma.z,
                    moved);
    }
    if (f.setup.fitHome) {
        std::printf(
            "home (where the homing put the effector, on the mat): X %.2f, Y %.2f, Z %.2f mm, "
            "1 sigma %.2f, %.2f, %.2f mm; the anchors are measured from there\n",
            r.home_mm.x, r.home_mm.y, r.home_mm.z, r.homeSigma_mm.x, r.homeSigma_mm.y,
            r.homeSigma_mm.z);
    } else {
        std::printf("home: taken at X %g, Y %g, Z %g mm on the mat (not fitted)\n",
                    f.setup.home_mm.x, f.setup.home_mm.y, f.setup.home_mm.z);
    }
    std::printf("%s\n", stepsLine.c_str());
    if (r.verdict == CalibrationVerdict::Accepted || std::isfinite(r.targetSigma_mm)) {
        std::printf(
            "targets (1 sigma, worst direction): among the marks within %.2f mm (worst near X "
            "%.0f, Y %.0f, Z %.0f), over the workspace between the marks' heights within %.2f mm "
            "(worst near X %.0f, Y %.0f, Z %.0f)\n",
            r.targetSigma_mm, r.worstTarget_mm.x, r.worstTarget_mm.y, r.worstTarget_mm.z,
            r.workspaceSigma_mm, r.workspaceWorst_mm.x, r.workspaceWorst_mm.y,
            r.workspaceWorst_mm.z);
    }
}

Json reportJson(const Fit& f, const Rig& onDisk, const std::string& homing) {
    const CalibrationResult& r = f.result;
    Json j;
    j["verdict"] = calibrationVerdictName(r.verdict);
    j["words"] = verdictWords(f);
    j["homing"] = homing;
    j["points"] = r.points;
    j["required_points"] = r.requiredPoints;
    j["fit_home"] = f.setup.fitHome;
    j["fit_steps_per_mm"] = f.setup.fitStepsPerMm;
    j["noise_mm"] = f.setup.pointNoise_mm;
    Json marks = Json::array();
    for (std::size_t k = 0; k < f.points.size(); ++k) {
        marks.push_back(
            {{"point", f.numbers[k]},
             {"at_mm", pointJson(f.points[k].at_mm)},
             {"residual_mm", number(k < r.residual_mm.size() ? r.residual_mm[k] : NAN)}});
    }
    j["marks"] = marks;
    j["residual_sigma_mm"] = number(r.residualSigma_mm);
    j["sigma_mm"] = number(r.sigma_mm);
    Json anchors = Json::array();
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& now = onDisk.anchors_mm[i];
        anchors.push_back({{"now_mm", Json::array({now[0], now[1], now[2]})},
                           {"fitted_mm", pointJson(r.anchors_mm[i])},
                           {"sigma_mm", sigmaJson(r.anchorSigma_mm[i])}});
    }
    j["anchors"] = anchors;
    j["home_mm"] = pointJson(r.home_mm);
    j["home_sigma_mm"] = sigmaJson(r.homeSigma_mm);
    j["steps_per_mm"] = Json::array({r.stepsPerMm[0], r.stepsPerMm[1], r.stepsPerMm[2]});
    j["steps_per_mm_sigma"] = Json::array(
        {number(r.stepsPerMmSigma[0]), number(r.stepsPerMmSigma[1]), number(r.stepsPerMmSigma[2])});
    j["target_sigma_mm"] = number(r.targetSigma_mm);
    j["worst_target_mm"] = pointJson(r.worstTarget_mm);
    j["workspace_sigma_mm"] = number(r.workspaceSigma_mm);
    j["workspace_worst_mm"] = pointJson(r.workspaceWorst_mm);
    const bool adds = r.verdict == CalibrationVerdict::NotDetermined ||
                      r.verdict == CalibrationVerdict::PointsInAPlane;
    j["add_point_at_mm"] = adds ? pointJson(r.addPointAt_mm) : Json(nullptr);
    j["point_to_measure"] = r.pointToMeasure >= 0
                                ? Json(f.numbers[static_cast<std::size_t>(r.pointToMeasure)])
                                : Json(nullptr);
    return j;
}

// ---- Writing the rig file ---------------------------------------------------------

// Asks on the terminal; true for yes.
bool confirmed(const std::string& question) {
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes";
}

// The new file's text: the user's file with the anchors (and steps per mm)
// changed in place, or, where that cannot be done, the whole rig written
// out (said so). Checked by reading it back: it must give exactly the rig
// meant. false with why when neither does.
bool newRigText(const RigOnDisk& disk, const Rig& meant, bool stepsChanged, std::string& text,
                std::string& note, std::string& why) {
    RigFileChange change;
    change.anchors_mm = meant.anchors_mm;
    change.setStepsPerMm = stepsChanged;
    change.stepsPerMm = meant.stepsPerMm;
    const std::uint64_t want = rigSettingsHash(meant);
    std::string edited;
    std::string editWhy;
    if (editRigFile(disk.text, change, edited, editWhy)) {
        Rig back;
        const RigFileResult r = checkRigText(edited, RigFileName, back);
        if (r.status == RigFileStatus::Loaded && rigSettingsHash(back) == want) {
            text = edited;
            return true;
        }
        if (r.status == RigFileStatus::Refused) {
            // The file's own checks refuse the fitted rig (a home outside
            // its workspace, say): no layout would change that.
            why = "the rig file would be refused with the fitted anchors:\n" + r.errors;
            return false;
        }
        editWhy = "the edited file does not read back as the fitted rig";
    }
    text = rigFileText(meant);
    Rig back;
    const RigFileResult r = checkRigText(text, RigFileName, back);
    if (r.status != RigFileStatus::Loaded || rigSettingsHash(back) != want) {
        why = "the fitted rig does not make a rig file that reads back as it:\n" + r.errors;
        return false;
    }
    note = "the file's own text could not be kept (" + editWhy +
           "): it is written whole from the rig's settings, each with its comment";
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    enum {
        OptFitHome = 1000,
        OptFitSteps,
        OptHome,
        OptNoise,
        OptJson,
        OptWrite,
        OptYes,
        OptVersion
    };
    const option longOptions[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"fit-home", no_argument, nullptr, OptFitHome},
        {"fit-steps", no_argument, nullptr, OptFitSteps},
        {"home", required_argument, nullptr, OptHome},
        {"noise", required_argument, nullptr, OptNoise},
        {"json", no_argument, nullptr, OptJson},
        {"write", no_argument, nullptr, OptWrite},
        {"yes", no_argument, nullptr, OptYes},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OptVersion},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    for (;;) {
        const int opt = getopt_long(argc, argv, ":C:h", longOptions, nullptr);
        if (opt == -1) break;
        switch (opt) {
            case 'C':
                o.directory = optarg;
                if (o.directory.empty()) return usageError("-C needs a directory");
                break;
            case OptFitHome:
                o.fitHome = true;
                break;
            case OptFitSteps:
                o.fitSteps = true;
                break;
            case OptHome:
                if (!parsePoint(optarg, o.home_mm)) {
                    return usageError("--home '" + std::string(optarg) +
                                      "': give X,Y,Z in mm, e.g. --home=0,0,0");
                }
                break;
            case OptNoise:
                if (!parseNumber(optarg, o.noise_mm) || !(o.noise_mm > 0.0) ||
                    o.noise_mm > MarkCoordinateMax_mm) {
                    return usageError("--noise '" + std::string(optarg) +
                                      "': give mm, more than 0");
                }
                break;
            case OptJson:
                o.json = true;
                break;
            case OptWrite:
                o.write = true;
                break;
            case OptYes:
                o.yes = true;
                break;
            case 'h':
                std::fputs(Usage, stdout);
                return ExitAccepted;
            case OptVersion:
                return commandline::printVersion(Program);
            default:
                return commandline::optionError(Program, opt, argv[optind - 1]);
        }
    }
    if (optind < argc) return usageError("unexpected '" + std::string(argv[optind]) + "'");
    if (o.yes && !o.write) return usageError("--yes goes with --write");

    RigOnDisk disk;
    if (!readRigOnDisk(o, disk)) return ExitFileError;
    const std::string source = disk.present
                                   ? path(o, RigFileName)
                                   : "the default rig (no " + std::string(RigFileName) + ")";

    std::vector<marks::Mark> all;
    std::string why;
    switch (marks::readMarks(o.directory, all, why)) {
        case marks::MarksRead::Ok:
            break;
        case marks::MarksRead::Missing:
            std::fprintf(stderr,
                         "%s: no marks in %s (no %s): record them with cablerig-send --mark "
                         "(docs/calibration.md)\n",
                         Program, o.directory.c_str(), MarksFileName);
            return ExitFileError;
        case marks::MarksRead::Malformed:
        case marks::MarksRead::Unreadable:
            std::fprintf(stderr, "%s: %s\n", Program, why.c_str());
            return ExitFileError;
    }
    const std::vector<marks::Mark> last = marks::marksOfLastHoming(all);
    // The counts are measured from home lengths the rig in effect set: only
    // the rig on disk that is that rig gives them.
    const std::string diskHash = hashText(rigSettingsHash(disk.rig));
    for (const marks::Mark& m : last) {
        if (m.rigHash != diskHash) {
            std::fprintf(stderr,
                         "%s: point %d was counted under another rig (hash %s) than %s sets now "
                         "(%s): its home lengths and steps per mm were others. Edited, or "
                         "written by a calibration since? Restart the controller with the file, "
                         "home it and mark again\n",
                         Program, m.point, m.rigHash.c_str(), source.c_str(), diskHash.c_str());
            return ExitFileError;
        }
    }
    if (!o.json && last.size() != all.size()) {
        std::printf("%zu mark(s) of an earlier homing are left out\n", all.size() - last.size());
    }

    Fit fit;
    CalibrationSetup& s = fit.setup;
    const std::array<Point, CableCount> anchorsInSteps = anchorPositions(disk.rig);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& a = disk.rig.anchors_mm[i];
        s.anchors_mm[i] = Point{a[0], a[1], a[2]};
        // As the controller set them at the homing (motion/position.cpp).
        s.homeLengths_steps[i] = cableLength(anchorsInSteps[i], 0.0, 0.0, 0.0);
    }
    s.stepsPerMm = disk.rig.stepsPerMm;
    s.home_mm = o.home_mm;
    s.fitHome = o.fitHome;
    s.fitStepsPerMm = o.fitSteps;
    s.pointNoise_mm = o.noise_mm;
    for (const marks::Mark& m : last) {
        CalibrationPoint p{Point{m.at_mm[0], m.at_mm[1], m.at_mm[2]},
                           {m.lengths_steps[0], m.lengths_steps[1], m.lengths_steps[2]}};
        fit.points.push_back(p);
        fit.numbers.push_back(m.point);
    }
    runFit(fit);

    // Fitted steps per mm: the rig file holds one for all three winches.
    bool stepsHoldable = true;
    bool stepsChanged = false;
    const CalibrationResult perWinch = fit.result;
    std::string stepsLine;
    char line[512];
    if (!o.fitSteps) {
        std::snprintf(line, sizeof line, "steps per mm: the rig file's %.5f (not fitted)",
                      s.stepsPerMm);
        stepsLine = line;
    } else if (fit.result.verdict == CalibrationVerdict::Accepted) {
        const CalibrationResult& r = fit.result;
        const StepsAgreement a = agreement(r);
        std::snprintf(line, sizeof line,
                      "steps per mm fitted: winch 1 %.5f, winch 2 %.5f, winch 3 %.5f (1 sigma "
                      "%.5f, %.5f, %.5f; the rig file's %.5f)",
                      r.stepsPerMm[0], r.stepsPerMm[1], r.stepsPerMm[2], r.stepsPerMmSigma[0],
                      r.stepsPerMmSigma[1], r.stepsPerMmSigma[2], s.stepsPerMm);
        stepsLine = line;
        if (a.agree) {
            // The anchors for the one value the file takes: fitted again with it.
            const double mean = rounded(a.mean, StepsPerMmGrain);
            Fit again = fit;
            again.setup.fitStepsPerMm = false;
            again.setup.stepsPerMm = mean;
            runFit(again);
            std::snprintf(line, sizeof line,
                          "\n  they agree (each within %.0f sigma of their weighted mean): the "
                          "fit above takes their mean %.5f (1 sigma %.5f) for all three",
                          CalibrationStepsAgreeSigmas, mean, a.meanSigma);
            stepsLine += line;
            fit.result = again.result;
            fit.setup.stepsPerMm = mean;
            stepsChanged = true;
        } else {
            std::snprintf(line, sizeof line,
                          "\n  they disagree (winch %d lies %.1f sigma off their weighted mean "
                          "%.5f): the rig file holds one steps_per_mm for all winches, so this "
                          "fit cannot be written; look at winch %d's drum (its diameter, the "
                          "cable's layers), or fit without --fit-steps",
                          a.worst + 1, a.worstSigmas, a.mean, a.worst + 1);
            stepsLine += line;
            stepsHoldable = false;
        }
    } else {
        stepsLine = "steps per mm: fitted, but the fit is refused";
    }

    const std::string homing = last.empty() ? "-" : last.front().homing;
    if (!o.json) printReport(fit, disk.rig, source, homing, stepsLine);
    // JSON: the whole answer at once, what was written included.
    const auto answer = [&](int status, const Json& written) {
        if (o.json) {
            Json j = reportJson(fit, disk.rig, homing);
            if (o.fitSteps) {
                j["steps_per_mm_per_winch"] = {
                    {"fitted", Json::array({perWinch.stepsPerMm[0], perWinch.stepsPerMm[1],
                                            perWinch.stepsPerMm[2]})},
                    {"sigma", Json::array({number(perWinch.stepsPerMmSigma[0]),
                                           number(perWinch.stepsPerMmSigma[1]),
                                           number(perWinch.stepsPerMmSigma[2])})},
                    {"agree", stepsChanged}};
            }
            j["steps_per_mm_holdable"] = stepsHoldable;
            j["written"] = written;
            std::cout << j.dump(2) << "\n";
        }
        return status;
    };
    const CalibrationResult& r = fit.result;
    if (r.verdict != CalibrationVerdict::Accepted || !stepsHoldable) {
        if (o.write)
            std::fprintf(stderr, "%s: the fit cannot be written: nothing was written\n", Program);
        return answer(
            r.verdict != CalibrationVerdict::Accepted ? exitOfVerdict(r.verdict) : ExitNotWritten,
            nullptr);
    }
    if (!o.write) return answer(ExitAccepted, nullptr);

    Rig meant = disk.rig;
    for (std::size_t i = 0; i < 3; ++i) {
        meant.anchors_mm[i] = {rounded(r.anchors_mm[i].x, AnchorGrain_mm),
                               rounded(r.anchors_mm[i].y, AnchorGrain_mm),
                               rounded(r.anchors_mm[i].z, AnchorGrain_mm)};
    }
    if (stepsChanged) meant.stepsPerMm = fit.setup.stepsPerMm;
    std::string text;
    std::string note;
    if (!newRigText(disk, meant, stepsChanged, text, note, why)) {
        std::fprintf(stderr, "%s: %s\n%s: nothing was written\n", Program, why.c_str(), Program);
        return answer(ExitFileError, nullptr);
    }
    const std::string file = path(o, RigFileName);
    if (!o.yes) {
        if (isatty(STDIN_FILENO) != 1) {
            std::fprintf(stderr,
                         "%s: not written: no terminal to ask on (--yes writes without asking)\n",
                         Program);
            return answer(ExitNotWritten, nullptr);
        }
        const std::string question =
            "Write the fitted anchors" + std::string(stepsChanged ? " and steps per mm" : "") +
            " into " + file +
            (disk.present ? " (the file now is kept beside it, named by the time)?" : "?");
        if (!confirmed(question)) {
            std::fprintf(stderr, "%s: not written\n", Program);
            return answer(ExitNotWritten, nullptr);
        }
    }
    std::string oldName;
    if (!replaceRigFile(o.directory, disk, text, "the fit", oldName, why)) {
        std::fprintf(stderr, "%s: %s\n", Program, why.c_str());
        return answer(ExitFileError, nullptr);
    }
    if (!o.json) {
        std::printf("\n%s written%s\n", file.c_str(),
                    disk.present ? ("; the old one kept as " + oldName).c_str() : "");
        if (!note.empty()) std::printf("%s\n", note.c_str());
    }
    std::fprintf(stderr,
                 "%s: restart the controller to run with the new anchors: until then "
                 "cablerig-send and the pendant refuse moves, the file on disk differing from the "
                 "rig it runs with. Then home it; the marks of this homing were counted under the "
                 "old rig and are not fitted again. What changes for the stored positions: "
                 "cablerig-dryrun %s/%s%s\n",
                 Program, o.directory.c_str(), PositionsFileName,
                 disk.present ? (" --compare " + oldName).c_str() : "");
    return answer(ExitAccepted, Json{{"file", file},
                                     {"old", disk.present ? Json(oldName) : Json(nullptr)},
                                     {"note", note.empty() ? Json(nullptr) : Json(note)}});
}
