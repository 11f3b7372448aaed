// Statics of the effector: a point mass hung from the three cables, at rest.
// The tension of each cable at a target, the least and most a cable may
// carry, the same along a path, and the cable's stretch under its tension
// (docs/calibration.md). Pure: the controller warns with it, the sender, the
// pendant and the dry run refuse or mark with it.
//
// Lengths are in millimetres unless a function says that any one unit will
// do (the tension at a point depends only on the cables' directions).
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "common/config.h"
#include "common/rig.h"
#include "motion/geometry.h"

// The weight the cables carry (N): effector and payload (kg) under standard
// gravity.
double loadWeight_N(double effector_kg, double payload_kg);

// ---- Tensions ------------------------------------------------------------------------

struct CableTensions {
    // false where no tensions hold the load: the three cables pull in one
    // plane and the weight does not lie in it (the target in the plane of
    // the anchors), or the target sits on an anchor. tension_N is then 0.
    bool held;
    // Cable i+1's tension (N). Negative: the cable would have to push, which
    // a cable cannot (the target lies outside the anchor triangle as seen
    // along gravity).
    double tension_N[CableCount];
};

// The static tensions at a target: the three tensions along the cables'
// directions balance the weight load_N, one 3x3 solve. Anchors and target in
// any one length unit (mm or steps).
CableTensions cableTensions(const std::array<Point, CableCount>& anchors, const Point& at,
                            double load_N);

// The least and most tension each cable may carry (N).
struct TensionLimits {
    double min_N = TensionMin_N;
    double max_N = TensionMax_N;
};

enum class TensionLimit : unsigned char {
    Inside,     // every cable within the limits
    Unbounded,  // no tensions hold the load (CableTensions::held false)
    Slack,      // a cable under the least tension, or one that would push
    Overload,   // a cable over the most tension
};

struct TensionVerdict {
    // Inside, or the first limit broken, tested in the order of the enum.
    TensionLimit limit;
    // Slack: the cable with the least tension; Overload: with the most.
    // 0..2; 0 when Inside or Unbounded.
    int cable;
    // How far past the limit (N), > 0 for Slack and Overload, else 0.
    double excess_N;
    // The three tensions there.
    CableTensions tensions;
};

// The verdict for a target, anchors and target in any one length unit.
TensionVerdict tensionVerdict(const std::array<Point, CableCount>& anchors, const Point& at,
                              double load_N, const TensionLimits& limits = TensionLimits{});

// The limit's name for scripts: "inside", "unbounded", "slack", "overload".
const char* tensionLimitName(TensionLimit limit);

// The verdict as a clause for messages, e.g. "cable 2 would carry 0.4 N, less
// than the least tension of 1.0 N: it would go slack"; "" when Inside.
// Returns the length written (snprintf rules).
std::size_t describeTensionVerdict(const TensionVerdict& verdict, const TensionLimits& limits,
                                   char* buffer, std::size_t size);

// The rig's weight (N): its effector and payload, [load] of the rig file.
// 0 when neither mass is stated: then no tension is judged anywhere.
double rigLoad_N(const Rig& r = rig());
// The rig's tension limits, the same for each cable.
TensionLimits rigTensionLimits(const Rig& r = rig());

// ---- Along a path --------------------------------------------------------------------
// Tension is smooth along a path: where every cable is within its limits by
// a margin m (N), it cannot leave them within m / (2 R) mm, R the bound on
// how fast any tension changes per mm of travel there (from the cables'
// directions, lengths and tensions). The path is checked at points that far
// apart (at most TensionPathStepMax_mm, at least TensionPathStepMin_mm), a
// step halved wherever the tension changed faster than its bound promised,
// and the first limit crossed is located to TensionPathStepMin_mm.

struct PathTensionVerdict {
    // Inside, or the verdict just past the first point where a limit is
    // broken.
    TensionVerdict verdict;
    // Where that point lies along the path (0 at its start, 1 at its end;
    // 1 when Inside) and the point itself (mm).
    double fraction;
    Point at_mm;
    // Points checked.
    int checked;
};

// A path from fraction 0 to 1, in mm.
using PathPoint = std::function<Point(double fraction)>;

// The path of a straight-line move, and of the cables stepped in proportion
// from their lengths at one target to those at the other (a move without
// straight lines, and each segment of one with them). In the unit of the
// points.
PathPoint straightLinePath(const Point& from, const Point& to);
PathPoint proportionalPath(const std::array<Point, CableCount>& anchors, const Point& from,
                           const Point& to);

// The verdict along any smooth path of the effector (anchors in mm).
PathTensionVerdict pathTensionVerdict(const std::array<Point, CableCount>& anchors_mm,
                                      const PathPoint& path, double load_N,
                                      const TensionLimits& limits = TensionLimits{});

// Along the straight line from one target to another (a straight-line move).
PathTensionVerdict straightLineTensionVerdict(const std::array<Point, CableCount>& anchors_mm,
                                              const Point& from_mm, const Point& to_mm,
                                              double load_N,
                                              const TensionLimits& limits = TensionLimits{});

// Along the path the effector takes when the cables are stepped in
// proportion from their lengths at one target to those at the other (a move
// without straight lines, and each segment of one with them).
PathTensionVerdict proportionalPathTensionVerdict(const std::array<Point, CableCount>& anchors_mm,
                                                  const Point& from_mm, const Point& to_mm,
                                                  double load_N,
                                                  const TensionLimits& limits = TensionLimits{});

// ---- Stretch ---------------------------------------------------------------------------

// How a cable stretches: linearly elastic, its strain the tension over EA.
struct CableStiffness {
    // N per unit of strain: Young's modulus times the cross-section. 0: the
    // cable does not stretch.
    double ea_N = 0.0;
    // Cable between the winch drum and the anchor's pulley (mm): it carries
    // the same tension and stretches with the rest.
    double drumToAnchor_mm = 0.0;
};

// The rig's cables, [cables] of the rig file: one EA for the three, each
// with its own drum-to-anchor length.
std::array<CableStiffness, CableCount> rigStiffness(const Rig& r = rig());

// EA (N) from a spring rate measured on a length of cable: k N per mm of
// stretch on a piece L mm long is EA = k L.
double strainStiffness_N(double springRate_N_per_mm, double atLength_mm);

// The stretch (mm) of a cable whose free length from its anchor is
// length_mm, under tension_N: the stretched length (free and drum side)
// times T / (EA + T), the strain taken on the unstretched length. 0 for a
// cable that does not stretch or carries no tension (a slack cable does not
// shrink).
double cableStretch_mm(double tension_N, double length_mm, const CableStiffness& stiffness);

struct UnstretchedLengths {
    // false where no tensions hold the load: then nothing is subtracted.
    bool held;
    double tension_N[CableCount];
    double stretch_mm[CableCount];
    // Each cable's length from its anchor to the target less its stretch
    // there: what the winch must have paid out (mm).
    double length_mm[CableCount];
};

// The lengths to command for a target so that the cables, stretched under
// the static tensions there, reach it.
UnstretchedLengths unstretchedLengths(const std::array<Point, CableCount>& anchors_mm,
                                      const Point& at_mm, double load_N,
                                      const std::array<CableStiffness, CableCount>& stiffness);

// Forward kinematics with stretch: the point (mm) where cables paid out to
// the given unstretched lengths meet once stretched under the tensions there
// (below the anchors, as forwardKinematics). The inverse of
// unstretchedLengths, to well under a micrometre.
Point stretchedForwardKinematics(const std::array<Point, CableCount>& anchors_mm,
                                 const double (&unstretched_mm)[CableCount], double load_N,
                                 const std::array<CableStiffness, CableCount>& stiffness);
