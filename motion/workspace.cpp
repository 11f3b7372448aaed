/*
 * Tests a target against the rig's three limits and puts the answer into words. The verdict checks
 * the depth below the lowest anchor, then the distance inside the anchor triangle, then the cable
 * lengths, and returns at the first limit broken, so a later one goes unmentioned. Targets and
 * anchors are in steps, the limits in millimetres; stepsPerMm converts between them. The two
 * outline functions apply the plane and triangle margins but not the cable limit.
 */
#include "motion/workspace.h"

#include <cmath>
#include <cstdio>

#include "common/rig.h"

namespace {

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

double anchorPlane(const std::array<Point, 3>& anchors) {
    double plane = anchors[0].z;
    for (const Point& a : anchors) plane = std::fmin(plane, a.z);
    return plane;
}

}  // namespace

WorkspaceVerdict workspaceVerdict(double x, double y, double z, const std::array<Point, 3>& anchors,
                                  const Rig& r) {
    const double depth_mm = (anchorPlane(anchors) - z) / r.stepsPerMm;
    // The negated comparisons here and below count a NaN as a broken limit. A depth exactly at the
    // margin passes.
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
        // The first side is taken unconditionally, so the starting 0.0 never competes with real
        // distances. Beyond a side the distance is negative, so the smallest value is also the
        // side passed farthest. On a tie the lower index stays.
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

std::array<Point, 3> workspaceTriangle(const std::array<Point, 3>& anchors, const Rig& r) {
    // Incentre: the vertices weighted by the lengths of the opposite sides.
    double side[3];
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        const Point& a = anchors[(k + 1) % 3];
        const Point& b = anchors[(k + 2) % 3];
        // side[k] lies opposite anchor k, the pairing the weights below rely on.
        side[k] = std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y));
    }
    const double perimeter = side[0] + side[1] + side[2];
    Point centre{0.0, 0.0, anchorPlane(anchors)};
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        centre.x += anchors[k].x * side[k] / perimeter;
        centre.y += anchors[k].y * side[k] / perimeter;
    }
    // The incentre is equally far from all three sides, so any one of them gives the inradius.
    const double inradius = insideSide(centre.x, centre.y, anchors[1], anchors[2], anchors[0]);
    // Scaling about the incentre moves each side from inradius to inradius less the margin. With
    // an inradius of 1000 steps, a margin of 10 mm and 10 steps per mm, the factor is (1000 - 100)
    // / 1000 = 0.9. It is positive only while the margin is smaller than the inradius.
    const double shrink = (inradius - r.triangleMargin_mm * r.stepsPerMm) / inradius;
    std::array<Point, 3> inner{};
    for (std::size_t k = 0; k < anchors.size(); ++k) {
        inner[k] = Point{centre.x + (anchors[k].x - centre.x) * shrink,
                         centre.y + (anchors[k].y - centre.y) * shrink, centre.z};
    }
    return inner;
}

double workspaceTop(const std::array<Point, 3>& anchors, const Rig& r) {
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
            // Leaves the switch for the return below, which gives the function a value on every
            // path.
            break;
    }
    return "cable_length";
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
    }
    // A negative snprintf result is an error and counts as nothing written. A result of size or
    // more means the text was cut to fit.
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}
