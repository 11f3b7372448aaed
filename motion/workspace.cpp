#include "motion/workspace.h"

#include <cmath>
#include <cstdio>

#include "common/rig.h"

namespace {

// Room for a verdict's clause.
constexpr std::size_t VerdictBytes = 256;

// Signed distance in the horizontal plane from (x, y) to the line through a
// and b, positive on the side where c lies (steps).
double insideSide(double x, double y, const Point& a, const Point& b, const Point& c) {
    const double ux = b.x - a.x;
    const double uy = b.y - a.y;
    const double length = std::sqrt(ux * ux + uy * uy);
    // The cross product divided by the side's length is the distance to the line, its sign
    // depending on the direction from a to b. toOpposite carries the same sign for c, so the order
    // of a and b does not matter: with a (0,0), b (10,0), c (5,8), the point (5,2) gives 20 / 10 =
    // 2; with a and b swapped, -2 is negated to 2. a and b must differ in x or y, or length is 0.
    const double toPoint = (ux * (y - a.y) - uy * (x - a.x)) / length;
    const double toOpposite = ux * (c.y - a.y) - uy * (c.x - a.x);
    return toOpposite >= 0.0 ? toPoint : -toPoint;
}

// The anchors span a triangle, and each cable's share of the weight is the
// target's barycentric coordinate in it: the sides below are (k + 1, k + 2)
// mod 3, opposite anchor k. More cables would make it a polygon and the
// shares a choice (the statics, motion/tension.cpp).
static_assert(CableCount == 3, "the workspace is the anchor triangle");

double anchorPlane(const std::array<Point, CableCount>& anchors) {
    double plane = anchors[0].z;
    for (const Point& a : anchors) plane = std::fmin(plane, a.z);
    return plane;
}

// How the rig's tensions are judged. The payload comes and goes: a cable
// must stay taut without it and within its most tension with it. Tensions
// scale with the weight, so both are judged on the tensions of the full
// load (effector and payload), the least tension raised by the full load
// over the effector's: a tension T of the full load is the effector's
// alone times lightShare.
struct Judging {
    double load_N;         // effector and payload; 0: nothing is judged
    double lightShare;     // effector / (effector + payload), 1 without a payload
    TensionLimits limits;  // on the full load's tensions
};

Judging judging(const Rig& r) {
    Judging j{rigLoad_N(r), 1.0, rigTensionLimits(r)};
    if (!(j.load_N > 0.0)) return j;
    j.lightShare = loadWeight_N(r.effectorMass_kg, 0.0) / j.load_N;
    // An effector that weighs nothing leaves every cable slack without its
    // payload (the rig file refuses it).
    j.limits.min_N = j.lightShare > 0.0 ? r.tensionMin_N / j.lightShare
                                        : (r.tensionMin_N > 0.0 ? INFINITY : 0.0);
    return j;
}

// A verdict on the full load's tensions in the rig's words: a slack cable
// with the tensions of the effector alone, how far under the least tension.
TensionVerdict asStated(TensionVerdict v, const Judging& j, const Rig& r) {
    if (v.limit != TensionLimit::Slack) return v;
    for (double& t : v.tensions.tension_N) t *= j.lightShare;
    v.excess_N = r.tensionMin_N - v.tensions.tension_N[v.cable];
    return v;
}

// The tensions' part of a verdict: Inside when no weight is stated.
TensionVerdict tensionsAt(double x, double y, double z,
                          const std::array<Point, CableCount>& anchors, const Rig& r) {
    const Judging j = judging(r);
    if (!(j.load_N > 0.0)) return WorkspaceVerdict{}.tension;
    return asStated(tensionVerdict(anchors, Point{x, y, z}, j.load_N, j.limits), j, r);
}

// Points of a path after it first leaves the workspace looked at for where
// it is worst: every 1 % of the rest, for the messages alone.
constexpr int WorstPathPoints = 100;

// The workspace's limit that a tension verdict breaks.
WorkspaceVerdict fromTensions(const TensionVerdict& t) {
    switch (t.limit) {
        case TensionLimit::Inside:
            break;
        case TensionLimit::Slack:
            return WorkspaceVerdict{WorkspaceLimit::Slack, t.cable, 0.0, t};
        case TensionLimit::Unbounded:
        case TensionLimit::Overload:
            return WorkspaceVerdict{WorkspaceLimit::Overload, t.cable, 0.0, t};
    }
    return WorkspaceVerdict{WorkspaceLimit::Inside, 0, 0.0, t};
}

WorkspaceVerdict geometricVerdict(double x, double y, double z,
                                  const std::array<Point, CableCount>& anchors, const Rig& r) {
    const double depth_mm = (anchorPlane(anchors) - z) / r.stepsPerMm;
    if (!(depth_mm >= r.anchorPlaneMargin_mm)) {
        return WorkspaceVerdict{WorkspaceLimit::AnchorPlane, 0, r.anchorPlaneMargin_mm - depth_mm};
    }

    // The side the target is nearest to (or farthest beyond).
    std::size_t opposite = 0;
    double nearest_mm = 0.0;
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        const Point& a = anchors[(k + 1) % 3];
        const Point& b = anchors[(k + 2) % 3];
        const double inside_mm = insideSide(x, y, a, b, anchors[k]) / r.stepsPerMm;
        if (k == 0 || inside_mm < nearest_mm) {
            nearest_mm = inside_mm;
            opposite = k;
        }
    }
    if (!(nearest_mm >= r.triangleMargin_mm)) {
        // opposite < 3: the anchor's number fits any int.
        return WorkspaceVerdict{WorkspaceLimit::Triangle, static_cast<int>(opposite),
                                r.triangleMargin_mm - nearest_mm};
    }

    std::size_t longest = 0;
    double longest_mm = 0.0;
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        const Point& a = anchors[k];
        const double length_mm =
            std::sqrt((a.x - x) * (a.x - x) + (a.y - y) * (a.y - y) + (a.z - z) * (a.z - z)) /
            r.stepsPerMm;
        if (length_mm > longest_mm) {
            longest_mm = length_mm;
            longest = k;
        }
    }
    if (!(longest_mm <= r.cableLengthMax_mm)) {
        return WorkspaceVerdict{WorkspaceLimit::CableLength, static_cast<int>(longest),
                                longest_mm - r.cableLengthMax_mm};
    }
    return WorkspaceVerdict{WorkspaceLimit::Inside, 0, 0.0};
}

Point scaled(const Point& p, double k) {
    return Point{p.x * k, p.y * k, p.z * k};
}

}  // namespace

WorkspaceVerdict workspaceVerdict(double x, double y, double z,
                                  const std::array<Point, CableCount>& anchors, const Rig& r) {
    WorkspaceVerdict v = geometricVerdict(x, y, z, anchors, r);
    const TensionVerdict t = tensionsAt(x, y, z, anchors, r);
    if (v.limit == WorkspaceLimit::Inside) v = fromTensions(t);
    v.tension = t;
    return v;
}

PathShape movePathShape(const Rig& r) {
    return r.straightLines ? PathShape::StraightLine : PathShape::Proportional;
}

PathVerdict pathVerdict(const Point& from, const Point& to, PathShape shape,
                        const std::array<Point, CableCount>& anchors, const Rig& r) {
    const WorkspaceVerdict target = workspaceVerdict(to.x, to.y, to.z, anchors, r);
    PathVerdict out{target, 1.0, to, target, 1.0, to};
    const Judging j = judging(r);
    if (out.verdict.limit != WorkspaceLimit::Inside || !(j.load_N > 0.0)) return out;
    if (tensionsAt(from.x, from.y, from.z, anchors, r).limit != TensionLimit::Inside) return out;
    // The path verdicts step in mm of travel.
    const double toMm = 1.0 / r.stepsPerMm;
    const std::array<Point, CableCount> anchors_mm{
        scaled(anchors[0], toMm), scaled(anchors[1], toMm), scaled(anchors[2], toMm)};
    const Point from_mm = scaled(from, toMm);
    const Point to_mm = scaled(to, toMm);
    const PathPoint along = shape == PathShape::StraightLine
                                ? straightLinePath(from_mm, to_mm)
                                : proportionalPath(anchors_mm, from_mm, to_mm);
    const PathTensionVerdict path = pathTensionVerdict(anchors_mm, along, j.load_N, j.limits);
    if (path.verdict.limit == TensionLimit::Inside) return out;
    out.verdict = fromTensions(asStated(path.verdict, j, r));
    out.fraction = path.fraction;
    out.at = scaled(path.at_mm, r.stepsPerMm);
    out.worst = out.verdict;
    out.worstFraction = out.fraction;
    out.worstAt = out.at;
    if (path.verdict.limit == TensionLimit::Unbounded) return out;
    // How far past its limit the cable goes further on.
    const int cable = path.verdict.cable;
    const bool slack = path.verdict.limit == TensionLimit::Slack;
    double worst_N = path.verdict.tensions.tension_N[cable];
    for (int k = 1; k <= WorstPathPoints; ++k) {
        const double f = path.fraction + (1.0 - path.fraction) * k / WorstPathPoints;
        const Point p = along(f);
        const CableTensions t = cableTensions(anchors_mm, p, j.load_N);
        const double tension = t.tension_N[cable];
        if (!t.held || !(slack ? tension < worst_N : tension > worst_N)) continue;
        worst_N = tension;
        TensionVerdict v = path.verdict;
        v.tensions = t;
        v.excess_N = slack ? j.limits.min_N - tension : tension - j.limits.max_N;
        out.worst = fromTensions(asStated(v, j, r));
        out.worstFraction = f;
        out.worstAt = scaled(p, r.stepsPerMm);
    }
    return out;
}

std::array<Point, CableCount> workspaceTriangle(const std::array<Point, CableCount>& anchors,
                                                const Rig& r) {
    // Incentre: the vertices weighted by the lengths of the opposite sides.
    double side[3];
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        const Point& a = anchors[(k + 1) % 3];
        const Point& b = anchors[(k + 2) % 3];
        side[k] = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    }
    const double perimeter = side[0] + side[1] + side[2];
    Point centre{0.0, 0.0, anchorPlane(anchors)};
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        centre.x += anchors[k].x * side[k] / perimeter;
        centre.y += anchors[k].y * side[k] / perimeter;
    }
    const double inradius = insideSide(centre.x, centre.y, anchors[1], anchors[2], anchors[0]);
    const double shrink = (inradius - r.triangleMargin_mm * r.stepsPerMm) / inradius;
    std::array<Point, CableCount> inner{};
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        inner[k] = Point{centre.x + (anchors[k].x - centre.x) * shrink,
                         centre.y + (anchors[k].y - centre.y) * shrink, centre.z};
    }
    return inner;
}

double workspaceTop(const std::array<Point, CableCount>& anchors, const Rig& r) {
    return anchorPlane(anchors) - r.anchorPlaneMargin_mm * r.stepsPerMm;
}

const char* workspaceLimitName(WorkspaceLimit limit) {
    switch (limit) {
        case WorkspaceLimit::Inside:
            return "inside";
        case WorkspaceLimit::AnchorPlane:
            return "anchor_plane";
        case WorkspaceLimit::Triangle:
            return "triangle";
        case WorkspaceLimit::CableLength:
            return "cable_length";
        case WorkspaceLimit::Slack:
            return "slack";
        case WorkspaceLimit::Overload:
            break;
    }
    return "overload";
}

std::size_t describeWorkspaceVerdict(const WorkspaceVerdict& v, char* buffer, std::size_t size,
                                     const Rig& r) {
    int n = 0;
    switch (v.limit) {
        case WorkspaceLimit::Inside:
            n = std::snprintf(buffer, size, "%s", "");
            break;
        case WorkspaceLimit::AnchorPlane:
            n = std::snprintf(buffer, size,
                              "less than %.0f mm below the anchor plane (%.1f mm too high): the "
                              "cables would pull nearly flat, the effector into the frame",
                              r.anchorPlaneMargin_mm, v.excess_mm);
            break;
        case WorkspaceLimit::Triangle:
            n = std::snprintf(buffer, size,
                              "less than %.0f mm inside the anchor triangle (%.1f mm too far "
                              "toward the side opposite anchor %d): cable %d would go slack",
                              r.triangleMargin_mm, v.excess_mm, v.anchor + 1, v.anchor + 1);
            break;
        case WorkspaceLimit::CableLength:
            n = std::snprintf(buffer, size,
                              "cable %d would be %.1f mm longer than the %.0f mm limit",
                              v.anchor + 1, v.excess_mm, r.cableLengthMax_mm);
            break;
        case WorkspaceLimit::Slack:
        case WorkspaceLimit::Overload: {
            const std::size_t length =
                describeTensionVerdict(v.tension, rigTensionLimits(r), buffer, size);
            // The payload comes and goes: slack is judged without it, the
            // most tension with it.
            if (!(r.payload_kg > 0.0) || v.tension.limit == TensionLimit::Unbounded) return length;
            const std::size_t at = length < size ? length : (size > 0 ? size - 1 : 0);
            const int more =
                std::snprintf(buffer + at, size - at, "%s",
                              v.limit == WorkspaceLimit::Slack ? " (without the payload)"
                                                               : " (with the payload)");
            return length + (more < 0 ? 0 : static_cast<std::size_t>(more));
        }
    }
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t describePathVerdict(const PathVerdict& v, char* buffer, std::size_t size,
                                const Rig& r) {
    char why[VerdictBytes];
    describeWorkspaceVerdict(v.worst, why, sizeof why, r);
    if (v.verdict.limit == WorkspaceLimit::Inside || v.fraction >= 1.0) {
        const int n = std::snprintf(buffer, size, "%s", why);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    const auto mm = [&r](double steps) {
        // Tenths of a mm, with no "-0.0".
        const double tenths = std::round(steps / r.stepsPerMm * 10.0) / 10.0;
        return tenths == 0.0 ? 0.0 : tenths;
    };
    char worst[VerdictBytes] = "";
    if (v.worstFraction > v.fraction) {
        std::snprintf(worst, sizeof worst, ", at worst %.0f%% of the way, at (%.1f, %.1f, %.1f mm)",
                      100.0 * v.worstFraction, mm(v.worstAt.x), mm(v.worstAt.y), mm(v.worstAt.z));
    }
    const int n = std::snprintf(buffer, size,
                                "leaves the workspace %.0f%% of the way, at (%.1f, %.1f, %.1f "
                                "mm)%s: %s",
                                100.0 * v.fraction, mm(v.at.x), mm(v.at.y), mm(v.at.z), worst, why);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}
