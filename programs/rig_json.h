// The rig as the controller has it, as JSON, built from the controller's own
// tables and functions: cablerig-info prints it for the dry run, the pendant
// serves it to its page. docs/code-overview.md ("Tools") lists the keys.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "commands/parse.h"
#include "motion/geometry.h"

namespace rigjson {

// Keys in the order they are built, also when printed.
using Json = nlohmann::ordered_json;

// A double as JSON: a whole number as an integer, which prints without a
// fraction; any other value prints in the fewest digits that read back as
// the same double.
Json number(double value);

// The rig without the positions file: steps per mm, the file names, the axis
// table, the pins and pulse constants, the tilt constants, the anchors and
// home cable lengths, the workspace.
Json rig(const std::array<Point, CableCount>& anchors);

// Where a target lies against the workspace: {"limit": its name, "why": the
// clause that says why it is outside, "" inside}.
Json workspace(std::int32_t x, std::int32_t y, std::int32_t z,
               const std::array<Point, CableCount>& anchors);

// A record as REPLAY runs it: its seven fields, the targets of its move per
// axis, where its target lies against the workspace, where the path of its
// move from `from` (steps: the record before's target, home for the first)
// first leaves it ({"limit", "why", "fraction", "at_steps"}: the target's
// verdict at fraction 1 when no point before it is outside), and with a
// weight stated each cable's tension there (N), with a stiffness too its
// stretch (mm), and with the stretch compensated how much shorter than its
// distance each cable is commanded there (mm, compensation_mm); null
// without.
Json record(const PositionRecord& r, const std::array<Point, CableCount>& anchors,
            const Point& from);

// The workspace over a horizontal slice z_mm (mm above home), on a grid of
// `columns` square cells across the anchor triangle's extent seen from
// above: {"checked": whether a weight is stated (else nothing more), "z_mm",
// "x_mm" and "y_mm" (the columns' and rows' centres), "cells" (one letter a
// cell, row by row from the least Y: '.' inside, 's' a cable slack, 'o' one
// overloaded, 'g' outside by a geometric limit: the verdict the sender
// refuses with)}, and withTensions the least and the most of the three
// tensions (N, full load) of each cell, "least_n" and "most_n" in the same
// order, null where no tension holds.
Json tensionMap(double z_mm, int columns, bool withTensions,
                const std::array<Point, CableCount>& anchors);

// v as text: objects and arrays of objects one member per line, anything
// inside them on one line.
std::string laidOut(const Json& v);

}  // namespace rigjson
