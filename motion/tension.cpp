#include "motion/tension.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "common/config.h"
#include "motion/kinematics.h"

namespace {

Point minus(const Point& a, const Point& b) {
    return Point{a.x - b.x, a.y - b.y, a.z - b.z};
}
double dot(const Point& a, const Point& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
Point cross(const Point& a, const Point& b) {
    return Point{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double norm(const Point& a) {
    return std::sqrt(dot(a, a));
}
Point lerp(const Point& a, const Point& b, double f) {
    return Point{a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
}

// |det| of the three unit directions under which the cables count as
// pulling in one plane: the target within about 1e-9 of a cable's length
// of the anchors' plane, where the tensions pass any winch's strength by
// orders of magnitude.
constexpr double PlanarDeterminant = 1e-9;

// The cables' unit directions from the target toward the anchors, their
// lengths and the rows of the inverse of the matrix whose columns the
// directions are. false where the target sits on an anchor or the
// directions lie in one plane.
// Three cables hold a point mass statically determinate: the tensions are
// one 3x3 solve. More cables would leave a choice among tensions to make.
static_assert(CableCount == 3, "the statics solve for exactly three cables");

struct Directions {
    Point unit[CableCount];
    double length[CableCount];
    Point inverseRow[CableCount];
};

bool directions(const std::array<Point, CableCount>& anchors, const Point& at, Directions& d) {
    for (std::size_t i = 0; i < CableCount; ++i) {
        const Point v = minus(anchors[i], at);
        const double l = norm(v);
        if (!(l > 0.0) || !std::isfinite(l)) return false;
        d.length[i] = l;
        d.unit[i] = Point{v.x / l, v.y / l, v.z / l};
    }
    // Cramer's rule: row i of the inverse is (u_j x u_k) / det, (i, j, k)
    // cyclic.
    const double det = dot(d.unit[0], cross(d.unit[1], d.unit[2]));
    if (!(std::fabs(det) > PlanarDeterminant)) return false;
    for (int i = 0; i < 3; ++i) {
        const Point c = cross(d.unit[(i + 1) % 3], d.unit[(i + 2) % 3]);
        d.inverseRow[i] = Point{c.x / det, c.y / det, c.z / det};
    }
    return true;
}

CableTensions solve(const Directions& d, double load_N) {
    // The balance at the target: sum of T_i u_i = (0, 0, W), so T_i is row i
    // of the inverse times (0, 0, W).
    CableTensions t{true, {}};
    for (std::size_t i = 0; i < CableCount; ++i) t.tension_N[i] = d.inverseRow[i].z * load_N;
    return t;
}

// A bound (N per unit of travel, the unit of the lengths) on how fast any
// tension changes when the target moves: from U T = w, dT = -U^-1 (dU T),
// and each direction turns by at most |dp| / L_i, so
// |dT| <= |U^-1| sum(|T_i| / L_i) |dp|, the Frobenius norm bounding U^-1's.
double tensionRateBound(const Directions& d, const CableTensions& t) {
    double inverse2 = 0.0;
    double pull = 0.0;
    for (std::size_t i = 0; i < CableCount; ++i) {
        inverse2 += dot(d.inverseRow[i], d.inverseRow[i]);
        pull += std::fabs(t.tension_N[i]) / d.length[i];
    }
    return std::sqrt(inverse2) * pull;
}

// How far within the limits the tightest cable is (N); negative outside.
double tensionMargin(const CableTensions& t, const TensionLimits& limits) {
    double margin = INFINITY;
    for (double tension : t.tension_N) {
        margin = std::fmin(margin, std::fmin(tension - limits.min_N, limits.max_N - tension));
    }
    return margin;
}

}  // namespace

double loadWeight_N(double effector_kg, double payload_kg) {
    return (effector_kg + payload_kg) * StandardGravity_m_per_s2;
}

double rigLoad_N(const Rig& r) {
    return loadWeight_N(r.effectorMass_kg, r.payload_kg);
}

TensionLimits rigTensionLimits(const Rig& r) {
    return TensionLimits{r.tensionMin_N, r.tensionMax_N};
}

std::array<CableStiffness, CableCount> rigStiffness(const Rig& r) {
    std::array<CableStiffness, CableCount> out{};
    for (std::size_t i = 0; i < CableCount; ++i) {
        out[i] = CableStiffness{r.cableStiffness_N, r.drumToAnchor_mm[i]};
    }
    return out;
}

CableTensions cableTensions(const std::array<Point, CableCount>& anchors, const Point& at,
                            double load_N) {
    Directions d;
    if (!directions(anchors, at, d)) return CableTensions{false, {}};
    return solve(d, load_N);
}

TensionVerdict tensionVerdict(const std::array<Point, CableCount>& anchors, const Point& at,
                              double load_N, const TensionLimits& limits) {
    const CableTensions t = cableTensions(anchors, at, load_N);
    if (!t.held) return TensionVerdict{TensionLimit::Unbounded, 0, 0.0, t};
    int least = 0;
    int most = 0;
    for (int i = 1; i < static_cast<int>(CableCount); ++i) {
        if (t.tension_N[i] < t.tension_N[least]) least = i;
        if (t.tension_N[i] > t.tension_N[most]) most = i;
    }
    if (!(t.tension_N[least] >= limits.min_N)) {
        return TensionVerdict{TensionLimit::Slack, least, limits.min_N - t.tension_N[least], t};
    }
    if (!(t.tension_N[most] <= limits.max_N)) {
        return TensionVerdict{TensionLimit::Overload, most, t.tension_N[most] - limits.max_N, t};
    }
    return TensionVerdict{TensionLimit::Inside, 0, 0.0, t};
}

const char* tensionLimitName(TensionLimit limit) {
    switch (limit) {
        case TensionLimit::Inside:
            return "inside";
        case TensionLimit::Unbounded:
            return "unbounded";
        case TensionLimit::Slack:
            return "slack";
        case TensionLimit::Overload:
            break;
    }
    return "overload";
}

std::size_t describeTensionVerdict(const TensionVerdict& v, const TensionLimits& limits,
                                   char* buffer, std::size_t size) {
    int n = 0;
    const double tension = v.tensions.tension_N[v.cable];
    switch (v.limit) {
        case TensionLimit::Inside:
            n = std::snprintf(buffer, size, "%s", "");
            break;
        case TensionLimit::Unbounded:
            n = std::snprintf(buffer, size,
                              "the three cables would pull in one plane: no tension holds the "
                              "load there (the target in the plane of the anchors)");
            break;
        case TensionLimit::Slack:
            if (tension < 0.0) {
                n = std::snprintf(buffer, size,
                                  "cable %d would have to push (%.1f N): the target lies outside "
                                  "the anchor triangle",
                                  v.cable + 1, tension);
            } else {
                n = std::snprintf(buffer, size,
                                  "cable %d would carry %.1f N, less than the least tension of "
                                  "%.1f N: it would go slack",
                                  v.cable + 1, tension, limits.min_N);
            }
            break;
        case TensionLimit::Overload:
            n = std::snprintf(buffer, size,
                              "cable %d would carry %.1f N, more than the most tension of %.1f N",
                              v.cable + 1, tension, limits.max_N);
            break;
    }
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

PathTensionVerdict pathTensionVerdict(const std::array<Point, CableCount>& anchors_mm,
                                      const PathPoint& path, double load_N,
                                      const TensionLimits& limits) {
    PathTensionVerdict out{};
    // The path's speed (mm per unit of fraction) near f, with a margin for
    // its change within a step: the steps are chosen in mm of travel.
    const auto speed = [&path](double f) {
        constexpr double Span = 1e-4;
        const double f0 = std::fmax(0.0, f - Span);
        const double f1 = std::fmin(1.0, f + Span);
        return 1.5 * norm(minus(path(f1), path(f0))) / (f1 - f0);
    };
    const auto verdictAt = [&](double f, Point& at) {
        at = path(f);
        ++out.checked;
        return tensionVerdict(anchors_mm, at, load_N, limits);
    };
    Point at{};
    TensionVerdict here = verdictAt(0.0, at);
    double f = 0.0;
    double fGood = 0.0;
    while (here.limit == TensionLimit::Inside && f < 1.0) {
        Directions d;
        // Inside, so the directions exist.
        directions(anchors_mm, at, d);
        const double margin = tensionMargin(here.tensions, limits);
        const double rate = tensionRateBound(d, here.tensions);
        double step_mm = rate > 0.0 ? margin / (2.0 * rate) : TensionPathStepMax_mm;
        step_mm = std::clamp(step_mm, TensionPathStepMin_mm, TensionPathStepMax_mm);
        const double v = speed(f);
        for (;;) {
            const double next = v > 0.0 ? std::fmin(1.0, f + step_mm / v) : 1.0;
            Point nextAt{};
            const TensionVerdict there = verdictAt(next, nextAt);
            double change = 0.0;
            for (std::size_t i = 0; i < CableCount; ++i) {
                change = std::fmax(
                    change, std::fabs(there.tensions.tension_N[i] - here.tensions.tension_N[i]));
            }
            // Faster than the bound promised (the directions turned more
            // within the step): a smaller step, down to the least one.
            if (there.limit == TensionLimit::Inside && change > margin / 2.0 &&
                step_mm > TensionPathStepMin_mm) {
                step_mm = std::fmax(TensionPathStepMin_mm, step_mm / 2.0);
                continue;
            }
            fGood = f;
            f = next;
            here = there;
            at = nextAt;
            break;
        }
    }
    out.fraction = here.limit == TensionLimit::Inside ? 1.0 : f;
    if (here.limit != TensionLimit::Inside && f > 0.0) {
        // The first crossing lies between the last point inside and the
        // first outside: halve that interval down to the least step.
        double lo = fGood;
        double hi = f;
        for (int k = 0; k < 64 && (hi - lo) * speed(hi) > TensionPathStepMin_mm; ++k) {
            const double mid = 0.5 * (lo + hi);
            Point m{};
            const TensionVerdict vm = verdictAt(mid, m);
            if (vm.limit == TensionLimit::Inside) {
                lo = mid;
            } else {
                hi = mid;
                here = vm;
                at = m;
            }
        }
        out.fraction = hi;
    }
    out.verdict = here;
    out.at_mm = at;
    return out;
}

PathPoint straightLinePath(const Point& from, const Point& to) {
    return [from, to](double f) { return lerp(from, to, f); };
}

PathPoint proportionalPath(const std::array<Point, CableCount>& anchors, const Point& from,
                           const Point& to) {
    std::array<double, CableCount> start{};
    std::array<double, CableCount> end{};
    for (std::size_t i = 0; i < CableCount; ++i) {
        start[i] = norm(minus(anchors[i], from));
        end[i] = norm(minus(anchors[i], to));
    }
    return [anchors, start, end](double f) {
        double lengths[CableCount];
        for (std::size_t i = 0; i < CableCount; ++i)
            lengths[i] = start[i] + f * (end[i] - start[i]);
        return forwardKinematics(anchors, lengths);
    };
}

PathTensionVerdict straightLineTensionVerdict(const std::array<Point, CableCount>& anchors_mm,
                                              const Point& from_mm, const Point& to_mm,
                                              double load_N, const TensionLimits& limits) {
    return pathTensionVerdict(anchors_mm, straightLinePath(from_mm, to_mm), load_N, limits);
}

PathTensionVerdict proportionalPathTensionVerdict(const std::array<Point, CableCount>& anchors_mm,
                                                  const Point& from_mm, const Point& to_mm,
                                                  double load_N, const TensionLimits& limits) {
    return pathTensionVerdict(anchors_mm, proportionalPath(anchors_mm, from_mm, to_mm), load_N,
                              limits);
}

double strainStiffness_N(double springRate_N_per_mm, double atLength_mm) {
    return springRate_N_per_mm * atLength_mm;
}

double cableStretch_mm(double tension_N, double length_mm, const CableStiffness& stiffness) {
    if (!(stiffness.ea_N > 0.0) || !(tension_N > 0.0)) return 0.0;
    return (length_mm + stiffness.drumToAnchor_mm) * tension_N / (stiffness.ea_N + tension_N);
}

UnstretchedLengths unstretchedLengths(const std::array<Point, CableCount>& anchors_mm,
                                      const Point& at_mm, double load_N,
                                      const std::array<CableStiffness, CableCount>& stiffness) {
    UnstretchedLengths out{};
    const CableTensions t = cableTensions(anchors_mm, at_mm, load_N);
    out.held = t.held;
    for (std::size_t i = 0; i < CableCount; ++i) {
        const double length = norm(minus(anchors_mm[i], at_mm));
        out.tension_N[i] = t.tension_N[i];
        out.stretch_mm[i] = t.held ? cableStretch_mm(t.tension_N[i], length, stiffness[i]) : 0.0;
        out.length_mm[i] = length - out.stretch_mm[i];
    }
    return out;
}

Point stretchedForwardKinematics(const std::array<Point, CableCount>& anchors_mm,
                                 const double (&unstretched_mm)[CableCount], double load_N,
                                 const std::array<CableStiffness, CableCount>& stiffness) {
    double lengths[CableCount];
    std::copy(unstretched_mm, unstretched_mm + CableCount, lengths);
    Point at = forwardKinematics(anchors_mm, lengths);
    bool stretches = false;
    for (const CableStiffness& k : stiffness) stretches = stretches || k.ea_N > 0.0;
    if (!(load_N > 0.0) || !stretches) return at;
    // Newton's method on F(p) = the unstretched lengths at p less the given
    // ones, each step halved until |F| falls. Near the anchor plane a
    // millimetre of stretch moves the point by several (length over depth),
    // so the unstretched lengths' own point can lie far off, even where no
    // tension holds the load: from there the start moves down until one
    // does.
    constexpr int Steps = 100;
    constexpr int Halvings = 40;
    constexpr double Settled_mm = 1e-10;
    constexpr double Difference_mm = 1e-4;
    const auto residual = [&](const Point& p, double(&f)[CableCount]) {
        const UnstretchedLengths u = unstretchedLengths(anchors_mm, p, load_N, stiffness);
        double size = 0.0;
        for (std::size_t i = 0; i < CableCount; ++i) {
            f[i] = u.length_mm[i] - unstretched_mm[i];
            size += f[i] * f[i];
        }
        return u.held && std::isfinite(size) ? std::sqrt(size) : INFINITY;
    };
    double lowest = anchors_mm[0].z;
    for (const Point& a : anchors_mm) lowest = std::fmin(lowest, a.z);
    const double drop_mm = 0.05 * std::fmax(1.0, std::fabs(lengths[0]));
    double f[CableCount];
    double size = residual(at, f);
    for (int k = 0; k < 100 && !(size < INFINITY); ++k) {
        at.z = std::fmin(at.z, lowest) - drop_mm;
        size = residual(at, f);
    }
    for (int step = 0; step < Steps && size > Settled_mm; ++step) {
        // The Jacobian by central differences, its inverse by Cramer's rule.
        double j[3][3];
        for (int c = 0; c < 3; ++c) {
            Point up = at;
            Point down = at;
            (c == 0 ? up.x : c == 1 ? up.y : up.z) += Difference_mm;
            (c == 0 ? down.x : c == 1 ? down.y : down.z) -= Difference_mm;
            double fu[CableCount];
            double fd[CableCount];
            residual(up, fu);
            residual(down, fd);
            for (int r = 0; r < 3; ++r) j[r][c] = (fu[r] - fd[r]) / (2.0 * Difference_mm);
        }
        const Point c0{j[0][0], j[1][0], j[2][0]};
        const Point c1{j[0][1], j[1][1], j[2][1]};
        const Point c2{j[0][2], j[1][2], j[2][2]};
        const double det = dot(c0, cross(c1, c2));
        if (!(std::fabs(det) > 0.0)) break;
        const Point rhs{-f[0], -f[1], -f[2]};
        Point delta{dot(rhs, cross(c1, c2)) / det, dot(c0, cross(rhs, c2)) / det,
                    dot(c0, cross(c1, rhs)) / det};
        bool moved = false;
        for (int h = 0; h < Halvings; ++h) {
            const Point next{at.x + delta.x, at.y + delta.y, at.z + delta.z};
            double fn[CableCount];
            const double nextSize = residual(next, fn);
            if (nextSize < size) {
                at = next;
                size = nextSize;
                std::copy(fn, fn + CableCount, f);
                moved = true;
                break;
            }
            delta = Point{delta.x / 2.0, delta.y / 2.0, delta.z / 2.0};
        }
        if (!moved) break;
    }
    return at;
}
