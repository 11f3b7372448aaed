// The workspace: the targets the rig can hold with every cable taut
// (the rig's three geometric limits, common/rig.h, with their reasons in
// common/config.h; and with a weight stated, each cable's static tension
// within its limits, motion/tension.h; docs/operation.md explains them to
// the rig builder), and the moves whose whole path stays in it. Pure: the
// controller warns with it, the sender and the pendant refuse with it,
// cablerig-info tells the dry run with it.
#pragma once

#include <array>
#include <cstddef>

#include "common/rig.h"
#include "motion/geometry.h"
#include "motion/tension.h"

enum class WorkspaceLimit : unsigned char {
    Inside,       // within every limit
    AnchorPlane,  // less than AnchorPlaneMargin_mm below the anchor plane
    Triangle,     // less than TriangleMargin_mm inside a side of the anchor triangle
    CableLength,  // a cable longer than CableLengthMax_mm
    // With a weight stated (rigLoad_N > 0) only:
    Slack,     // a cable under the least tension, or one that would have to push
    Overload,  // a cable over the most tension, or no tension holds the load
};

struct WorkspaceVerdict {
    // Inside, or the first limit broken, tested in the order of the enum.
    WorkspaceLimit limit;
    // Triangle: the anchor opposite the side passed (its cable goes slack);
    // CableLength: the anchor of the longest cable; Slack, Overload: the
    // anchor of the cable past its limit. 0..2; 0 when Inside.
    int anchor;
    // How far past the limit (mm), > 0 for the three geometric limits, else 0
    // (Slack and Overload: tension.excess_N).
    double excess_mm;
    // With a weight stated: the three tensions at the target and their own
    // verdict, whatever the limit above; without: limit Inside, tensions
    // not held, all 0.
    TensionVerdict tension{TensionLimit::Inside, 0, 0.0, CableTensions{false, {0.0, 0.0, 0.0}}};
};

// The verdict for a target in steps, with the given anchors (any triangle
// whose anchors all lie above the target's frame origin).
WorkspaceVerdict workspaceVerdict(double x, double y, double z,
                                  const std::array<Point, CableCount>& anchors,
                                  const Rig& r = rig());

// ---- Along a move ---------------------------------------------------------------------
// The geometric limits are judged at the target: they bound a convex
// region, so a straight line between two targets inside lies inside. The
// cables stepped in proportion stray from that line away from the anchors
// (down, and near a side outward, where at the workspace's top they can
// pass the triangle's margin unseen). The tension limits bound no convex
// region: between two good targets a cable can go slack or overload. So
// with a weight stated a move's path is checked along its length
// (tension.h's path verdicts), which also sees what the triangle's margin
// stands for, a cable going slack. A move that starts outside the tension
// limits is judged at its target alone, so that a machine standing where
// it should not can always be brought back.

enum class PathShape : unsigned char {
    StraightLine,  // the effector on the straight line: straight_lines, and the queue's segments
    Proportional,  // the cables stepped in proportion: the plain move
};

// The path of a coordinated move on rig r (straight_lines).
PathShape movePathShape(const Rig& r = rig());

struct PathVerdict {
    // Inside, or the verdict at the first point of the path outside the
    // workspace: the target's own when the target is outside.
    WorkspaceVerdict verdict;
    // Where that point lies along the path (0 at its start, 1 at its end,
    // also when Inside) and the point (steps).
    double fraction;
    Point at;
    // A point on the path before its target outside: the same cable past
    // the same limit by the most, of WorstPathPoints spread evenly from the
    // first point on (what the messages give as "at worst"); else the first
    // point again.
    WorkspaceVerdict worst;
    double worstFraction;
    Point worstAt;
};

// The verdict of the path of shape from one target to another, in steps,
// with the given anchors. The queue's server judges each segment with
// StraightLine, from where the segment before it ends.
PathVerdict pathVerdict(const Point& from, const Point& to, PathShape shape,
                        const std::array<Point, CableCount>& anchors, const Rig& r = rig());

// The path verdict as a clause for messages: the target's verdict when the
// target is outside ("less than 50 mm below ..."); when a point before it
// is, "leaves the workspace 18% of the way, at (-187.6, 227.6, 188.7 mm), at
// worst 50% of the way, at (...): cable 2 would carry 0.6 N, ..."; "" when
// Inside. Returns the length written (snprintf rules).
std::size_t describePathVerdict(const PathVerdict& verdict, char* buffer, std::size_t size,
                                const Rig& r = rig());

// The workspace's outline, for pictures: the triangle, in the anchors'
// plane, whose sides lie TriangleMargin_mm inside the anchor triangle's (the
// anchor triangle shrunk about its incentre), and the highest Z a target may
// have, AnchorPlaneMargin_mm below the lowest anchor. In steps.
std::array<Point, CableCount> workspaceTriangle(const std::array<Point, CableCount>& anchors,
                                                const Rig& r = rig());
double workspaceTop(const std::array<Point, CableCount>& anchors, const Rig& r = rig());

// The limit's name for scripts: "inside", "anchor_plane", "triangle",
// "cable_length", "slack", "overload".
const char* workspaceLimitName(WorkspaceLimit limit);

// The verdict as a clause for messages, e.g. "less than 50 mm below the
// anchor plane (59.1 mm too high)" or "cable 2 would carry 0.4 N, less than
// the least tension of 1.0 N: it would go slack"; "" when Inside. Returns
// the length written (snprintf rules).
std::size_t describeWorkspaceVerdict(const WorkspaceVerdict& verdict, char* buffer,
                                     std::size_t size, const Rig& r = rig());
