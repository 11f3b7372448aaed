#include "rig_json.h"

#include <algorithm>
#include <cmath>

#include "actuators/axes.h"
#include "actuators/drivers.h"
#include "common/config.h"
#include "common/rig.h"
#include "hardware/pin_numbers.h"
#include "motion/kinematics.h"
#include "motion/stretch.h"
#include "motion/tension.h"
#include "motion/workspace.h"

namespace rigjson {

namespace {

// Below this a whole double is exact as a 64-bit integer, with room to spare.
constexpr double WholeBelow = 1e15;
constexpr std::size_t VerdictBytes = 256;
constexpr int Indent = 2;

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

Json ints(const int* values, int count) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) out.push_back(values[i]);
    return out;
}

// The pins in the numberings a person reads: the BCM GPIO (the rig file's,
// the kernel's) and the 40-pin header's pin, beside the pin map's wiringPi
// numbers (dir_pin, coil_pins, ...: the library build's and the trace's).
int gpioOf(int wiringPi) {
    return pinmap::bcmOfWiringPi(wiringPi);
}
int headerPinOf(int wiringPi) {
    return pinmap::headerPinOfBcm(pinmap::bcmOfWiringPi(wiringPi));
}
Json mapped(const int* pins, int count, int (*to)(int)) {
    Json out = Json::array();
    for (int i = 0; i < count; ++i) out.push_back(to(pins[i]));
    return out;
}

Json axis(const AxisRow& a) {
    Json j{{"name", a.name}, {"kind", kindName(a.kind)}};
    // Winch: its direction level flipped; tilt: its coil sequence reversed.
    if (a.kind != AxisKind::Servo) j["invert"] = a.invert;
    switch (a.kind) {
        case AxisKind::Winch:
            j["dir_pin"] = a.pins[0];
            j["step_pin"] = a.pins[1];
            j["dir_gpio"] = gpioOf(a.pins[0]);
            j["step_gpio"] = gpioOf(a.pins[1]);
            j["dir_header_pin"] = headerPinOf(a.pins[0]);
            j["step_header_pin"] = headerPinOf(a.pins[1]);
            j["anchor"] = a.index;
            break;
        case AxisKind::Tilt:
            j["coil_pins"] = ints(a.pins, 4);
            j["coil_gpios"] = mapped(a.pins, 4, gpioOf);
            j["coil_header_pins"] = mapped(a.pins, 4, headerPinOf);
            j["follows"] = followsName(a.tiltFollows);
            break;
        case AxisKind::Servo: {
            j["line"] = a.servoLine;
            j["header_pin"] = pinmap::headerPinOfBcm(a.servoLine);
            j["offset_deg"] = a.servoOffset_deg;
            j["index"] = a.index;
            // The width the drivers send for every angle of the servo's travel.
            Json widths = Json::array();
            for (int angle = ::rig().servoMin_deg; angle <= ::rig().servoMax_deg; ++angle) {
                widths.push_back(servoPulseWidth_us(angle, a.servoOffset_deg));
            }
            j["pulse_width_us"] = widths;
            break;
        }
    }
    j["settle_pause_us"] = a.settlePause_us;
    j["jog_pause_us"] = a.jogPause_us;
    j["jog_extra_pause_us"] = a.jogExtraPause_us;
    return j;
}

bool spreads(const Json& v) {
    if (v.is_array()) return !v.empty() && v.front().is_object();
    if (v.is_object()) {
        for (const Json& member : v) {
            if (member.is_array() && spreads(member)) return true;
        }
    }
    return false;
}

void layOut(const Json& v, int indent, bool top, std::string& out) {
    const auto compact = [](const Json& j) {
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    if (!top && !spreads(v)) {
        out += compact(v);
        return;
    }
    const bool object = v.is_object();
    out += object ? "{\n" : "[\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(static_cast<std::size_t>(indent + Indent), ' ');
        if (object) out += compact(Json(it.key())) + ": ";
        layOut(*it, indent + Indent, false, out);
    }
    out += "\n";
    out.append(static_cast<std::size_t>(indent), ' ');
    out += object ? "}" : "]";
}

}  // namespace

Json number(double value) {
    if (std::trunc(value) == value && std::fabs(value) < WholeBelow) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

Json rig(const std::array<Point, CableCount>& anchors) {
    Json j;
    const Rig& r = ::rig();
    j["steps_per_mm"] = number(r.stepsPerMm);
    j["files"] = {{"command", CommandFileName}, {"positions", PositionsFileName}};
    Json axes = Json::array();
    for (const AxisRow& a : Axes) axes.push_back(axis(a));
    j["axes"] = axes;
    j["run_state_pin"] = r.runStatePin;
    j["run_state_gpio"] = gpioOf(r.runStatePin);
    j["run_state_header_pin"] = headerPinOf(r.runStatePin);
    j["run_state_active_high"] = r.runStateActiveHigh;
    j["coil_of_phase"] = ints(CoilOfPhase, 4);
    j["winch_step_pulse_us"] = r.stepPulse_us;
    j["winch_direction_setup_us"] = r.directionSetup_us;
    j["servo"] = {{"min_deg", r.servoMin_deg},
                  {"max_deg", r.servoMax_deg},
                  {"start_deg", StartAngle_deg},
                  {"pulse_at_0_deg_us", r.servoPulseAt0_us},
                  {"pulse_at_180_deg_us", r.servoPulseAt180_us},
                  {"period_us", ServoPeriod_us}};
    j["tilt"] = {{"reference_height_mm", number(r.tiltReferenceHeight_mm)},
                 {"short_pi", number(ShortPi)},
                 {"degrees_per_half_turn", number(DegreesPerHalfTurn)},
                 {"steps_per_degree", number(r.tiltStepsPerDegree)}};
    Json points = Json::array();
    for (const Point& p : anchors) points.push_back({number(p.x), number(p.y), number(p.z)});
    j["anchors_steps"] = points;
    // The home length of each cable: its anchor's distance from the origin,
    // as the controller computes it at start-up and after a winch jog.
    Json home = Json::array();
    for (const AxisRow& a : Axes) {
        if (a.kind == AxisKind::Winch) {
            home.push_back(number(cableLength(anchors[a.index], 0.0, 0.0, 0.0)));
        }
    }
    j["home_lengths_steps"] = home;
    // The targets the rig can hold (motion/workspace.h): the limits and the
    // outline that pictures draw.
    Json triangle = Json::array();
    for (const Point& p : workspaceTriangle(anchors)) {
        triangle.push_back({number(p.x), number(p.y)});
    }
    j["workspace"] = {{"anchor_plane_margin_mm", number(r.anchorPlaneMargin_mm)},
                      {"triangle_margin_mm", number(r.triangleMargin_mm)},
                      {"cable_length_max_mm", number(r.cableLengthMax_mm)},
                      {"top_z_steps", number(workspaceTop(anchors))},
                      {"triangle_steps", triangle}};
    // The weight the cables carry and each cable's tension limits, which
    // join the workspace when a weight is stated (motion/workspace.h), and
    // the cables' stiffness.
    Json drumToAnchor = Json::array();
    for (double l : r.drumToAnchor_mm) drumToAnchor.push_back(number(l));
    j["load"] = {{"effector_mass_kg", number(r.effectorMass_kg)},
                 {"payload_kg", number(r.payload_kg)},
                 {"effector_weight_n", number(loadWeight_N(r.effectorMass_kg, 0.0))},
                 {"weight_n", number(rigLoad_N(r))},
                 {"checked", rigLoad_N(r) > 0.0},
                 {"tension_min_n", number(r.tensionMin_N)},
                 {"tension_max_n", number(r.tensionMax_N)}};
    j["cables"] = {{"stiffness_n", number(r.cableStiffness_N)},
                   {"drum_to_anchor_mm", drumToAnchor},
                   {"stretch", r.stretch}};
    return j;
}

Json workspace(std::int32_t x, std::int32_t y, std::int32_t z,
               const std::array<Point, CableCount>& anchors) {
    const WorkspaceVerdict verdict = workspaceVerdict(x, y, z, anchors);
    char why[VerdictBytes];
    describeWorkspaceVerdict(verdict, why, sizeof why);
    return Json{{"limit", workspaceLimitName(verdict.limit)}, {"why", why}};
}

Json tensions(const Point& at, const std::array<Point, CableCount>& anchors) {
    const double load_N = rigLoad_N();
    const CableTensions t = load_N > 0.0 ? cableTensions(anchors, at, load_N) : CableTensions{};
    if (!t.held) return nullptr;
    return Json{number(t.tension_N[0]), number(t.tension_N[1]), number(t.tension_N[2])};
}

// Each cable's stretch (mm) at a target (steps), with a stiffness and a
// weight stated.
Json stretch(const Point& at, const std::array<Point, CableCount>& anchors) {
    const Rig& r = ::rig();
    if (!(r.cableStiffness_N > 0.0) || !(rigLoad_N(r) > 0.0)) return nullptr;
    const auto mm = [&r](const Point& p) {
        return Point{p.x / r.stepsPerMm, p.y / r.stepsPerMm, p.z / r.stepsPerMm};
    };
    const UnstretchedLengths u = unstretchedLengths(
        {mm(anchors[0]), mm(anchors[1]), mm(anchors[2])}, mm(at), rigLoad_N(r), rigStiffness(r));
    if (!u.held) return nullptr;
    return Json{number(u.stretch_mm[0]), number(u.stretch_mm[1]), number(u.stretch_mm[2])};
}

// Each cable's stretch compensation (mm) at a target (steps): how much
// shorter than its distance it is commanded; null when the rig does not
// compensate.
Json compensation(const Point& at, const std::array<Point, CableCount>& anchors) {
    if (!stretchCompensated()) return nullptr;
    double c[3];
    cableStretchCompensation_steps(anchors, at, c);
    const double perMm = ::rig().stepsPerMm;
    return Json{number(c[0] / perMm), number(c[1] / perMm), number(c[2] / perMm)};
}

Json path(const Point& from, const Point& to, const std::array<Point, CableCount>& anchors) {
    const PathVerdict v = pathVerdict(from, to, movePathShape(), anchors);
    char why[2 * VerdictBytes];
    describePathVerdict(v, why, sizeof why);
    return Json{{"limit", workspaceLimitName(v.verdict.limit)},
                {"why", why},
                {"fraction", number(v.fraction)},
                {"at_steps", {number(v.at.x), number(v.at.y), number(v.at.z)}}};
}

Json record(const PositionRecord& r, const std::array<Point, CableCount>& anchors,
            const Point& from) {
    // The targets of the record's move do not depend on where the axes stand.
    const double standing[AxisCount] = {};
    const MoveTargets t = planMove(Pose{r.x, r.y, r.z, {r.s3, r.s4, r.s5}}, anchors, standing);
    Json targets = Json::array();
    for (double target : t.target) targets.push_back(number(target));
    const Point at{static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.z)};
    return Json{{"fields", {r.x, r.y, r.z, r.s3, r.s4, r.s5, r.sleep_s}},
                {"targets", targets},
                {"workspace", workspace(r.x, r.y, r.z, anchors)},
                {"path", path(from, at, anchors)},
                {"tensions_n", tensions(at, anchors)},
                {"stretch_mm", stretch(at, anchors)},
                {"compensation_mm", compensation(at, anchors)}};
}

Json tensionMap(double z_mm, int columns, bool withTensions,
                const std::array<Point, CableCount>& anchors) {
    const Rig& r = ::rig();
    const double load_N = rigLoad_N(r);
    Json j{{"checked", load_N > 0.0}};
    if (!(load_N > 0.0)) return j;
    double x0 = anchors[0].x, x1 = x0, y0 = anchors[0].y, y1 = y0;
    for (const Point& a : anchors) {
        x0 = std::fmin(x0, a.x);
        x1 = std::fmax(x1, a.x);
        y0 = std::fmin(y0, a.y);
        y1 = std::fmax(y1, a.y);
    }
    const double cell = (x1 - x0) / columns;
    // Rows as many as square cells take; anchors on one line seen from
    // above (refused by the rig file) leave at least one.
    const int rows = std::max(1, static_cast<int>(std::ceil((y1 - y0) / cell)));
    const double z = z_mm * r.stepsPerMm;
    Json xs = Json::array();
    Json ys = Json::array();
    for (int c = 0; c < columns; ++c) xs.push_back((x0 + (c + 0.5) * cell) / r.stepsPerMm);
    for (int k = 0; k < rows; ++k) ys.push_back((y0 + (k + 0.5) * cell) / r.stepsPerMm);
    std::string cells;
    Json least = Json::array();
    Json most = Json::array();
    for (int k = 0; k < rows; ++k) {
        for (int c = 0; c < columns; ++c) {
            const double x = x0 + (c + 0.5) * cell;
            const double y = y0 + (k + 0.5) * cell;
            const WorkspaceVerdict v = workspaceVerdict(x, y, z, anchors, r);
            cells += v.limit == WorkspaceLimit::Inside     ? '.'
                     : v.limit == WorkspaceLimit::Slack    ? 's'
                     : v.limit == WorkspaceLimit::Overload ? 'o'
                                                           : 'g';
            if (!withTensions) continue;
            const CableTensions t = cableTensions(anchors, Point{x, y, z}, load_N);
            if (!t.held) {
                least.push_back(nullptr);
                most.push_back(nullptr);
                continue;
            }
            least.push_back(std::fmin(t.tension_N[0], std::fmin(t.tension_N[1], t.tension_N[2])));
            most.push_back(std::fmax(t.tension_N[0], std::fmax(t.tension_N[1], t.tension_N[2])));
        }
    }
    j["z_mm"] = number(z_mm);
    j["x_mm"] = xs;
    j["y_mm"] = ys;
    j["cells"] = cells;
    if (withTensions) {
        j["least_n"] = least;
        j["most_n"] = most;
    }
    return j;
}

std::string laidOut(const Json& v) {
    std::string out;
    layOut(v, 0, true, out);
    return out;
}

}  // namespace rigjson
