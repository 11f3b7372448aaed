// The workspace: the targets the rig can hold with every cable taut
// (the rig's three limits, common/rig.h, with their reasons in
// common/config.h; docs/operation.md
// explains them to the rig builder). Pure: the controller warns with it, the
// sender refuses with it, cablerig-info tells the dry run with it.
#pragma once

#include <array>
#include <cstddef>

#include "common/rig.h"
#include "motion/geometry.h"

enum class WorkspaceLimit : unsigned char {
    Inside,       // within all three limits
    AnchorPlane,  // less than AnchorPlaneMargin_mm below the anchor plane
    Triangle,     // less than TriangleMargin_mm inside a side of the anchor triangle
    CableLength,  // a cable longer than CableLengthMax_mm
};

struct WorkspaceVerdict {
    // Inside, or the first limit broken, tested in the order of the enum.
    WorkspaceLimit limit;
    // Triangle: the anchor opposite the side passed (its cable goes slack);
    // CableLength: the anchor of the longest cable. 0..2; 0 when Inside.
    int anchor;
    // How far past the limit (mm), > 0 unless Inside.
    double excess_mm;
};

// The verdict for a target in steps, with the given anchors (any triangle
// whose anchors all lie above the target's frame origin).
WorkspaceVerdict workspaceVerdict(double x, double y, double z, const std::array<Point, 3>& anchors,
                                  const Rig& r = rig());

// The workspace's outline, for pictures: the triangle, in the anchors'
// plane, whose sides lie TriangleMargin_mm inside the anchor triangle's (the
// anchor triangle shrunk about its incentre), and the highest Z a target may
// have, AnchorPlaneMargin_mm below the lowest anchor. In steps.
std::array<Point, 3> workspaceTriangle(const std::array<Point, 3>& anchors, const Rig& r = rig());
double workspaceTop(const std::array<Point, 3>& anchors, const Rig& r = rig());

// The limit's name for scripts: "inside", "anchor_plane", "triangle",
// "cable_length".
const char* workspaceLimitName(WorkspaceLimit limit);

// The verdict as a clause for messages, e.g. "less than 50 mm below the
// anchor plane (59.1 mm too high)"; "" when Inside. Returns the length
// written (snprintf rules).
std::size_t describeWorkspaceVerdict(const WorkspaceVerdict& verdict, char* buffer,
                                     std::size_t size, const Rig& r = rig());
