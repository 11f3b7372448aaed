#include "motion/calibration.h"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <unsupported/Eigen/NonLinearOptimization>

#include "common/rig.h"
#include "motion/kinematics.h"
#include "motion/workspace.h"

namespace {

using Eigen::Matrix3d;
using Eigen::MatrixXd;
using Eigen::Vector3d;
using Eigen::VectorXd;

constexpr double Infinite = std::numeric_limits<double>::infinity();

Vector3d vec(const Point& p) {
    return Vector3d(p.x, p.y, p.z);
}
Point point(const Vector3d& v) {
    return Point{v.x(), v.y(), v.z()};
}
int size(const std::vector<CalibrationPoint>& points) {
    // The caller's vector: its size fits an int for any set of marks a
    // person can take.
    return static_cast<int>(points.size());
}
Eigen::Index idx(int i) {
    return static_cast<Eigen::Index>(i);
}
std::size_t at(int i) {
    return static_cast<std::size_t>(i);
}

// A residual standing in for one that cannot be computed (a trial anchor on
// a point): far larger than any real one, so the fit turns back.
constexpr double Unusable_mm = 1e6;
// Central differences of the residuals: this far in each parameter (mm, and
// for mm per step this much of cable over the longest travel).
constexpr double DifferenceStep_mm = 1e-4;
// The two roots of a cable's fit count as one rig when their anchors are
// this close (mm), and as two equally good ones when their sums of squares
// differ by less than this many stated variances.
constexpr double SameRoot_mm = 5.0;
constexpr double AmbiguousCost_variances = 4.0;
// Below this share of the largest, an eigenvalue of the normal matrix
// counts as zero: the parameter along it is undetermined.
constexpr double SingularShare = 1e-14;
// RMS distance (mm) from one line or plane within which the points count as
// lying on it (a mat that is not quite flat, noise).
constexpr double FlatWithin_mm = 5.0;

// The least squares problem as Eigen's Levenberg-Marquardt takes it: the
// residuals of a parameter vector, and their Jacobian by central
// differences.
struct LeastSquares {
    using Scalar = double;
    enum { InputsAtCompileTime = Eigen::Dynamic, ValuesAtCompileTime = Eigen::Dynamic };
    using InputType = VectorXd;
    using ValueType = VectorXd;
    using JacobianType = MatrixXd;

    int n;
    int m;
    std::function<void(const VectorXd&, VectorXd&)> residuals;
    VectorXd step;

    int inputs() const { return n; }
    int values() const { return m; }
    int operator()(const VectorXd& x, VectorXd& f) const {
        residuals(x, f);
        for (Eigen::Index i = 0; i < f.size(); ++i) {
            if (!std::isfinite(f[i])) f[i] = Unusable_mm;
        }
        return 0;
    }
    int df(const VectorXd& x, MatrixXd& jacobian) const {
        VectorXd plus(m);
        VectorXd minus(m);
        VectorXd probe = x;
        for (int j = 0; j < n; ++j) {
            const double h = step[idx(j)];
            probe[idx(j)] = x[idx(j)] + h;
            (*this)(probe, plus);
            probe[idx(j)] = x[idx(j)] - h;
            (*this)(probe, minus);
            probe[idx(j)] = x[idx(j)];
            jacobian.col(idx(j)) = (plus - minus) / (2.0 * h);
        }
        return 0;
    }
};

// Minimises the sum of squares from x; returns it.
double minimise(const LeastSquares& problem, VectorXd& x) {
    LeastSquares functor = problem;
    Eigen::LevenbergMarquardt<LeastSquares> lm(functor);
    lm.parameters.maxfev = 400 * (problem.n + 1);
    lm.parameters.ftol = 1e-14;
    lm.parameters.xtol = 1e-12;
    lm.minimize(x);
    VectorXd f(problem.m);
    problem(x, f);
    return f.squaredNorm();
}

// ---- The model ----------------------------------------------------------------------
// Steps counted since the homing: d_ik = s_i (c_i(p_k) - c_i(h)), c_i(x) the
// cable's unstretched length from anchor A_i to x (its geometric length less
// its stretch under the static tension there), h the home, A_i = B_i + h
// with B_i the anchor in the home frame. Fitted: B (9), the home (3, when
// asked) and q_i = 1 / s_i (3, when asked) in mm per step.

// Three counted lengths fix one point (the residual is a 3x3 solve, and the
// anchors are 3 x 3 parameters): the fit holds for three cables.
static_assert(CableCount == 3, "the calibration fits three cables");

struct Layout {
    bool home;
    bool steps;
    int count() const { return 9 + (home ? 3 : 0) + (steps ? 3 : 0); }
    int homeAt() const { return 9; }
    int stepsAt() const { return home ? 12 : 9; }
};

struct Rigging {
    std::array<Vector3d, 3> anchors;  // home frame
    Vector3d home;                    // points' frame
    double mmPerStep[3];
};

struct Problem {
    const CalibrationSetup& setup;
    Layout layout;
    std::vector<Vector3d> marks;               // points' frame
    std::vector<std::array<double, 3>> steps;  // counted since the homing
    std::vector<bool> used;                    // a point left out of a fit: false
    double longestTravel[3];                   // steps, per cable, at least 1

    Rigging unpack(const VectorXd& x) const {
        Rigging r;
        for (int i = 0; i < 3; ++i) r.anchors[at(i)] = x.segment<3>(idx(3 * i));
        r.home = layout.home ? Vector3d(x.segment<3>(idx(layout.homeAt()))) : vec(setup.home_mm);
        for (int i = 0; i < 3; ++i) {
            r.mmPerStep[i] = layout.steps ? x[idx(layout.stepsAt() + i)] : 1.0 / setup.stepsPerMm;
        }
        return r;
    }
    VectorXd pack(const Rigging& r) const {
        VectorXd x(layout.count());
        for (int i = 0; i < 3; ++i) x.segment<3>(idx(3 * i)) = r.anchors[at(i)];
        if (layout.home) x.segment<3>(idx(layout.homeAt())) = r.home;
        if (layout.steps) {
            for (int i = 0; i < 3; ++i) x[idx(layout.stepsAt() + i)] = r.mmPerStep[i];
        }
        return x;
    }
    VectorXd differenceSteps() const {
        VectorXd h = VectorXd::Constant(layout.count(), DifferenceStep_mm);
        if (layout.steps) {
            for (int i = 0; i < 3; ++i)
                h[idx(layout.stepsAt() + i)] = DifferenceStep_mm / longestTravel[i];
        }
        return h;
    }

    // The anchors in the points' frame, as Points for the statics.
    static std::array<Point, CableCount> anchorsAt(const Rigging& r) {
        return {point(r.anchors[0] + r.home), point(r.anchors[1] + r.home),
                point(r.anchors[2] + r.home)};
    }
    // c_i at x (points' frame) for the three cables.
    Vector3d unstretched(const Rigging& r, const Vector3d& x) const {
        Vector3d c;
        if (setup.load_N > 0.0) {
            const UnstretchedLengths u =
                unstretchedLengths(anchorsAt(r), point(x), setup.load_N, setup.stiffness);
            for (int i = 0; i < 3; ++i) c[idx(i)] = u.length_mm[i];
        } else {
            for (int i = 0; i < 3; ++i) c[idx(i)] = (r.anchors[at(i)] + r.home - x).norm();
        }
        return c;
    }
    // The point's residual: where its counted lengths put it through the
    // rig, less where it was stated (mm, linearised: U^-T times the cables'
    // residuals, U's columns the cables' directions at the mark).
    Vector3d pointResidual(const Rigging& r, const Vector3d& homeLengths, const Vector3d& mark,
                           const std::array<double, 3>& counted) const {
        const Vector3d model = unstretched(r, mark);
        Vector3d cable;
        Matrix3d directions;
        for (int i = 0; i < 3; ++i) {
            cable[idx(i)] = model[idx(i)] - homeLengths[idx(i)] - counted[at(i)] * r.mmPerStep[i];
            const Vector3d toward = r.anchors[at(i)] + r.home - mark;
            directions.row(idx(i)) = toward.transpose() / toward.norm();
        }
        // directions * e = cable: e moved toward anchor i shortens cable i.
        return directions.partialPivLu().solve(cable);
    }
    void residuals(const VectorXd& x, VectorXd& f) const {
        const Rigging r = unpack(x);
        const Vector3d home = unstretched(r, r.home);
        Eigen::Index row = 0;
        for (std::size_t k = 0; k < marks.size(); ++k) {
            if (!used[k]) continue;
            f.segment<3>(row) = pointResidual(r, home, marks[k], steps[k]);
            row += 3;
        }
    }
    int usedCount() const { return static_cast<int>(std::count(used.begin(), used.end(), true)); }
    LeastSquares leastSquares() const {
        return LeastSquares{layout.count(), 3 * usedCount(),
                            [this](const VectorXd& x, VectorXd& f) { residuals(x, f); },
                            differenceSteps()};
    }
    // The Jacobian of one point's residual (3 rows), at the counts the rig
    // itself gives for it: what a point there would add to the fit.
    MatrixXd pointJacobian(const VectorXd& x, const Vector3d& mark) const {
        const Rigging r = unpack(x);
        const Vector3d c = unstretched(r, mark) - unstretched(r, r.home);
        std::array<double, 3> counted{};
        for (int i = 0; i < 3; ++i) counted[at(i)] = c[idx(i)] / r.mmPerStep[i];
        const VectorXd h = differenceSteps();
        MatrixXd jacobian(3, layout.count());
        VectorXd probe = x;
        for (int j = 0; j < layout.count(); ++j) {
            probe[idx(j)] = x[idx(j)] + h[idx(j)];
            const Rigging up = unpack(probe);
            const Vector3d plus = pointResidual(up, unstretched(up, up.home), mark, counted);
            probe[idx(j)] = x[idx(j)] - h[idx(j)];
            const Rigging down = unpack(probe);
            const Vector3d minus = pointResidual(down, unstretched(down, down.home), mark, counted);
            probe[idx(j)] = x[idx(j)];
            jacobian.col(idx(j)) = (plus - minus) / (2.0 * h[idx(j)]);
        }
        return jacobian;
    }
    bool anchorsAbovePoints(const Rigging& r) const {
        for (const Vector3d& a : r.anchors) {
            for (std::size_t k = 0; k < marks.size(); ++k) {
                if (used[k] && !((a + r.home).z() > marks[k].z())) return false;
            }
        }
        return true;
    }
};

// ---- One cable at a time: where the joint fit starts ----------------------------------
// Without stretch each cable's counts depend on its own anchor, its own home
// length l_i and its own q_i alone: |A_i - p_k| = l_i + d_ik q_i. Fitted per
// cable from several starts (the rig file's anchor, a closed-form solution,
// the mirror image of each across the points' plane), the best root whose
// anchor lies above every point is kept; a second root as good is an
// ambiguity.

struct CableRoot {
    bool found;
    Vector3d anchor;  // points' frame
    double homeLength;
    double mmPerStep;
    double cost;
};

struct CableFit {
    CableRoot best;
    CableRoot other;  // found: as good a root elsewhere
};

struct CableProblem {
    const Problem& p;
    int cable;
    bool fitLength;  // home fitted: l_i free, else |A_i - h0|
    bool fitScale;

    int count() const { return 3 + (fitLength ? 1 : 0) + (fitScale ? 1 : 0); }
    void residuals(const VectorXd& x, VectorXd& f) const {
        const Vector3d a = x.head<3>();
        const double l = fitLength ? x[3] : (a - vec(p.setup.home_mm)).norm();
        const double q = fitScale ? x[idx(count() - 1)] : 1.0 / p.setup.stepsPerMm;
        Eigen::Index row = 0;
        for (std::size_t k = 0; k < p.marks.size(); ++k) {
            if (!p.used[k]) continue;
            f[row++] = (a - p.marks[k]).norm() - l - p.steps[k][at(cable)] * q;
        }
    }
    VectorXd start(const Vector3d& anchor, double l, double q) const {
        VectorXd x(count());
        x.head<3>() = anchor;
        if (fitLength) x[3] = l;
        if (fitScale) x[idx(count() - 1)] = q;
        return x;
    }
    CableRoot root(const VectorXd& x, double cost) const {
        CableRoot r{false, x.head<3>(),
                    fitLength ? x[3] : (Vector3d(x.head<3>()) - vec(p.setup.home_mm)).norm(),
                    fitScale ? x[idx(count() - 1)] : 1.0 / p.setup.stepsPerMm, cost};
        bool above = true;
        for (std::size_t k = 0; k < p.marks.size(); ++k) {
            if (p.used[k] && !(r.anchor.z() > p.marks[k].z())) above = false;
        }
        r.found = above && r.homeLength > 0.0 && r.mmPerStep > 0.0 && std::isfinite(cost);
        return r;
    }

    // Closed form: squaring |A - p| = l + d q gives equations linear in
    // A, l (or q l), q^2 and |A|^2 - l^2 taken as unknowns of their own (the
    // home in the points' frame fixed: A and l through |A - h0|). false when
    // the points do not fix them (one plane, too few).
    bool algebraic(Vector3d& anchor, double& l, double& q) const {
        const Vector3d h0 = vec(p.setup.home_mm);
        const double q0 = 1.0 / p.setup.stepsPerMm;
        const int columns = 3 + 1 + (fitScale ? 1 : 0) + (fitLength ? 1 : 0);
        MatrixXd m(p.usedCount(), columns);
        VectorXd rhs(p.usedCount());
        Eigen::Index row = 0;
        for (std::size_t k = 0; k < p.marks.size(); ++k) {
            if (!p.used[k]) continue;
            const Vector3d x = fitLength ? p.marks[k] : Vector3d(p.marks[k] - h0);
            const double d = p.steps[k][at(cable)];
            // -2 A.x - 2 d (q l) - d^2 q^2 + (|A|^2 - l^2) = -|x|^2, with
            // (|A|^2 - l^2) gone when l = |A| (home fixed, x from it) and q
            // known when not fitted.
            m.row(row).head<3>() = -2.0 * x.transpose();
            int c = 3;
            m(row, c++) = -2.0 * d;  // q l (or l when q is known: times q0 below)
            double known = -x.squaredNorm();
            if (fitScale) {
                m(row, c++) = -d * d;
            } else {
                m(row, 3) *= q0;
                known += d * d * q0 * q0;
            }
            if (fitLength) m(row, c++) = 1.0;
            rhs[row++] = known;
        }
        // Columns scaled to one, so that the rank test sees the geometry.
        VectorXd scale = m.colwise().norm().transpose();
        for (Eigen::Index j = 0; j < scale.size(); ++j) {
            if (!(scale[j] > 0.0)) return false;
            m.col(j) /= scale[j];
        }
        const Eigen::JacobiSVD<MatrixXd> svd(m, Eigen::ComputeThinU | Eigen::ComputeThinV);
        const VectorXd s = svd.singularValues();
        if (!(s[s.size() - 1] > 1e-9 * s[0])) return false;
        VectorXd u = svd.solve(rhs);
        for (Eigen::Index j = 0; j < u.size(); ++j) u[j] /= scale[j];
        const Vector3d a = u.head<3>();
        if (fitScale) {
            if (!(u[4] > 0.0)) return false;
            q = std::sqrt(u[4]);
            l = u[3] / q;
        } else {
            q = q0;
            l = u[3];
        }
        anchor = fitLength ? a : Vector3d(a + h0);
        return std::isfinite(l) && std::isfinite(q) && anchor.allFinite();
    }
};

// The points' plane: centroid and unit normal (the points' direction of
// least spread), and the RMS distances from the best line and plane.
struct Spread {
    Vector3d centre;
    Vector3d normal;
    double offLine_mm;
    double offPlane_mm;
};

Spread spreadOf(const std::vector<Vector3d>& marks) {
    Vector3d centre = Vector3d::Zero();
    for (const Vector3d& m : marks) centre += m;
    centre /= static_cast<double>(marks.size());
    Matrix3d scatter = Matrix3d::Zero();
    for (const Vector3d& m : marks) scatter += (m - centre) * (m - centre).transpose();
    scatter /= static_cast<double>(marks.size());
    const Eigen::SelfAdjointEigenSolver<Matrix3d> eigen(scatter);
    const Vector3d l = eigen.eigenvalues().cwiseMax(0.0);  // ascending
    return Spread{centre, eigen.eigenvectors().col(0), std::sqrt(l[0] + l[1]), std::sqrt(l[0])};
}

Vector3d mirrored(const Vector3d& a, const Spread& s) {
    return a - 2.0 * (a - s.centre).dot(s.normal) * s.normal;
}

CableFit fitCable(const Problem& p, int cable, const Spread& spread) {
    const CableProblem cp{p, cable, p.layout.home, p.layout.steps};
    const Vector3d configured = vec(p.setup.anchors_mm[at(cable)]) + vec(p.setup.home_mm);
    const double q0 = 1.0 / p.setup.stepsPerMm;
    std::vector<VectorXd> starts;
    starts.push_back(cp.start(configured, (configured - vec(p.setup.home_mm)).norm(), q0));
    Vector3d a;
    double l = 0.0;
    double q = 0.0;
    if (cp.algebraic(a, l, q)) starts.push_back(cp.start(a, l, q));
    const std::size_t direct = starts.size();
    for (std::size_t s = 0; s < direct; ++s) {
        VectorXd m = starts[s];
        m.head<3>() = mirrored(Vector3d(starts[s].head<3>()), spread);
        starts.push_back(m);
    }
    LeastSquares problem{cp.count(), p.usedCount(),
                         [&cp](const VectorXd& x, VectorXd& f) { cp.residuals(x, f); },
                         VectorXd::Constant(cp.count(), DifferenceStep_mm)};
    if (cp.fitScale) problem.step[idx(cp.count() - 1)] = DifferenceStep_mm / p.longestTravel[cable];
    CableFit fit{};
    std::vector<CableRoot> roots;
    for (VectorXd x : starts) {
        const double cost = minimise(problem, x);
        const CableRoot r = cp.root(x, cost);
        if (r.found) roots.push_back(r);
    }
    for (const CableRoot& r : roots) {
        if (!fit.best.found || r.cost < fit.best.cost) fit.best = r;
    }
    const double variance = p.setup.pointNoise_mm * p.setup.pointNoise_mm;
    for (const CableRoot& r : roots) {
        if ((r.anchor - fit.best.anchor).norm() > SameRoot_mm &&
            r.cost < fit.best.cost + AmbiguousCost_variances * variance) {
            fit.other = r;
        }
    }
    return fit;
}

// ---- The joint fit and its covariance ----------------------------------------------

struct JointFit {
    bool found;
    VectorXd x;
    double cost;
};

JointFit fitJoint(const Problem& p, VectorXd x) {
    const LeastSquares problem = p.leastSquares();
    const double cost = minimise(problem, x);
    return JointFit{x.allFinite() && std::isfinite(cost) && p.anchorsAbovePoints(p.unpack(x)), x,
                    cost};
}

MatrixXd jacobianAt(const Problem& p, const VectorXd& x) {
    const LeastSquares problem = p.leastSquares();
    MatrixXd j(problem.m, problem.n);
    problem.df(x, j);
    return j;
}

// sigma^2 (J^T J)^-1; infinite along undetermined directions (reported
// through the diagonal: every parameter that has a share of one).
struct Covariance {
    MatrixXd matrix;
    bool singular;
    VectorXd nullDirection;  // singular: the least-determined direction
};

Covariance covarianceOf(const MatrixXd& jacobian, double sigma_mm) {
    const MatrixXd normal = jacobian.transpose() * jacobian;
    const Eigen::SelfAdjointEigenSolver<MatrixXd> eigen(normal);
    const VectorXd l = eigen.eigenvalues();
    const MatrixXd v = eigen.eigenvectors();
    Covariance c{MatrixXd::Zero(normal.rows(), normal.cols()), false, VectorXd()};
    const double largest = l[l.size() - 1];
    for (Eigen::Index k = 0; k < l.size(); ++k) {
        if (!(l[k] > SingularShare * largest)) {
            c.singular = true;
            if (c.nullDirection.size() == 0) c.nullDirection = v.col(k);
            continue;
        }
        c.matrix += (sigma_mm * sigma_mm / l[k]) * v.col(k) * v.col(k).transpose();
    }
    return c;
}

// Parameter j of the layout as a CalibrationParameter.
CalibrationParameter parameterOf(const Layout& layout, int j) {
    if (j < 9) return CalibrationParameter{CalibrationParameter::Anchor, j / 3, j % 3};
    if (layout.home && j < 12) return CalibrationParameter{CalibrationParameter::Home, 0, j - 9};
    return CalibrationParameter{CalibrationParameter::StepsPerMm, j - layout.stepsAt(), 0};
}

// Each parameter's scale to mm: 1 for mm, the longest travel (steps) for mm
// per step (its uncertainty as mm of cable at the end of that travel).
VectorXd scaleToMm(const Problem& p) {
    VectorXd s = VectorXd::Ones(p.layout.count());
    if (p.layout.steps) {
        for (int i = 0; i < 3; ++i) s[idx(p.layout.stepsAt() + i)] = p.longestTravel[i];
    }
    return s;
}

struct Worst {
    int parameter;
    double sigma_mm;
};

Worst worstOf(const Problem& p, const Covariance& c) {
    const VectorXd scale = scaleToMm(p);
    Worst w{0, 0.0};
    for (int j = 0; j < p.layout.count(); ++j) {
        const double sigma = c.singular && std::fabs(c.nullDirection[idx(j)]) > 1e-3
                                 ? Infinite
                                 : std::sqrt(c.matrix(idx(j), idx(j))) * scale[idx(j)];
        if (j == 0 || sigma > w.sigma_mm) w = Worst{j, sigma};
    }
    if (c.singular) {
        // The parameter with the largest share of the undetermined direction.
        Eigen::Index j = 0;
        c.nullDirection.cwiseAbs().maxCoeff(&j);
        w = Worst{static_cast<int>(j), Infinite};
    }
    return w;
}

// The workspace of the fitted rig in the points' frame: whether a point lies
// inside it (the drums' length aside: not the calibration's concern).
struct FittedWorkspace {
    std::array<Point, CableCount> anchors;  // home frame
    Vector3d home;
    Rig rig;

    explicit FittedWorkspace(const Rigging& r)
        : anchors{point(r.anchors[0]), point(r.anchors[1]), point(r.anchors[2])}, home(r.home) {
        rig.stepsPerMm = 1.0;
        rig.cableLengthMax_mm = Infinite;
    }
    bool inside(const Vector3d& mark) const {
        const Vector3d y = mark - home;
        return workspaceVerdict(y.x(), y.y(), y.z(), anchors, rig).limit == WorkspaceLimit::Inside;
    }
    double top() const { return workspaceTop(anchors, rig) + home.z(); }
};

// Points on a grid of n per axis over the box lo..hi.
std::vector<Vector3d> grid(const Vector3d& lo, const Vector3d& hi, int across, int up) {
    std::vector<Vector3d> out;
    for (int iz = 0; iz < up; ++iz) {
        for (int ix = 0; ix < across; ++ix) {
            for (int iy = 0; iy < across; ++iy) {
                const Vector3d f(static_cast<double>(ix) / (across - 1),
                                 static_cast<double>(iy) / (across - 1),
                                 up > 1 ? static_cast<double>(iz) / (up - 1) : 0.0);
                out.push_back(lo + f.cwiseProduct(hi - lo));
            }
        }
    }
    return out;
}

// The targets the fit answers for: the marks and the midpoint of every two
// of them, inside the workspace (they lie among the marks, in their convex
// hull; a target beyond the marks is an extrapolation the fit does not
// vouch for).
std::vector<Vector3d> targetRegion(const Problem& p, const Rigging& r) {
    const FittedWorkspace workspace(r);
    std::vector<Vector3d> out;
    for (std::size_t k = 0; k < p.marks.size(); ++k) {
        if (!p.used[k]) continue;
        out.push_back(p.marks[k]);
        for (std::size_t j = k + 1; j < p.marks.size(); ++j) {
            const Vector3d mid = 0.5 * (p.marks[k] + p.marks[j]);
            if (p.used[j] && workspace.inside(mid)) out.push_back(mid);
        }
    }
    return out;
}

// The workspace of the fitted rig from the lowest mark's height to the
// highest's, on a grid: where the rig file's anchors will serve, beyond the
// marks too.
std::vector<Vector3d> workspaceRegion(const Problem& p, const Rigging& r) {
    constexpr int Across = 9;
    constexpr int Up = 3;
    const FittedWorkspace workspace(r);
    Vector3d lo = r.anchors[0] + r.home;
    Vector3d hi = lo;
    for (const Vector3d& a : r.anchors) {
        lo = lo.cwiseMin(a + r.home);
        hi = hi.cwiseMax(a + r.home);
    }
    lo.z() = Infinite;
    hi.z() = -Infinite;
    for (std::size_t k = 0; k < p.marks.size(); ++k) {
        if (!p.used[k]) continue;
        lo.z() = std::fmin(lo.z(), p.marks[k].z());
        hi.z() = std::fmax(hi.z(), p.marks[k].z());
    }
    std::vector<Vector3d> out;
    for (const Vector3d& g : grid(lo, hi, Across, Up)) {
        if (workspace.inside(g)) out.push_back(g);
    }
    return out;
}

// The target of the region whose position is least certain: where, the
// direction, and one standard deviation along it (mm). With an
// undetermined direction of the parameters, infinite where it moves the
// target.
struct WorstTarget {
    Vector3d at;
    Vector3d direction;
    double sigma_mm;
};

WorstTarget worstTarget(const Problem& p, const VectorXd& x, const Covariance& c,
                        const std::vector<Vector3d>& region) {
    WorstTarget worst{p.marks[0], Vector3d::UnitZ(), -1.0};
    for (const Vector3d& target : region) {
        const MatrixXd g = p.pointJacobian(x, target);
        if (c.singular) {
            const Vector3d moved = g * c.nullDirection;
            // A direction of no consequence for this target.
            if (!(moved.norm() > 1e-6)) continue;
            return WorstTarget{target, moved.normalized(), Infinite};
        }
        const Matrix3d position = g * c.matrix * g.transpose();
        const Eigen::SelfAdjointEigenSolver<Matrix3d> eigen(position);
        const double sigma = std::sqrt(std::fmax(0.0, eigen.eigenvalues()[2]));
        if (sigma > worst.sigma_mm) worst = WorstTarget{target, eigen.eigenvectors().col(2), sigma};
    }
    if (worst.sigma_mm < 0.0) worst.sigma_mm = 0.0;
    return worst;
}

// Where a new point would shrink most the variance of a quantity linear in
// the parameters (a target's error along a direction, one parameter): on a
// grid over the workspace of the fitted rig, from the lowest point's height
// (the floor) up to the workspace's top (points' frame). With c = C g for
// the quantity g^T dtheta, a point of residual Jacobian G takes
// c^T G^T (sigma^2 I + G C G^T)^-1 G c off its variance; along an
// undetermined direction n (column = n), what matters is |G n|.
Vector3d bestNewPoint(const Problem& p, const VectorXd& x, const Covariance& c,
                      const VectorXd& column, double sigma_mm) {
    constexpr int Across = 9;
    constexpr int Up = 6;
    const Rigging r = p.unpack(x);
    const FittedWorkspace workspace(r);
    double lowest = Infinite;
    for (std::size_t k = 0; k < p.marks.size(); ++k) lowest = std::fmin(lowest, p.marks[k].z());
    Vector3d lo = r.anchors[0] + r.home;
    Vector3d hi = lo;
    for (const Vector3d& a : r.anchors) {
        lo = lo.cwiseMin(a + r.home);
        hi = hi.cwiseMax(a + r.home);
    }
    lo.z() = lowest;
    hi.z() = std::fmax(lowest, workspace.top());
    Vector3d best = p.marks[0];
    double bestGain = -1.0;
    for (const Vector3d& mark : grid(lo, hi, Across, Up)) {
        if (!workspace.inside(mark)) continue;
        const MatrixXd g = p.pointJacobian(x, mark);
        const Vector3d gc = g * column;
        double gain = gc.squaredNorm();
        if (!c.singular) {
            const Matrix3d inner =
                sigma_mm * sigma_mm * Matrix3d::Identity() + g * c.matrix * g.transpose();
            gain = gc.dot(inner.ldlt().solve(gc));
        }
        if (gain > bestGain) {
            bestGain = gain;
            best = mark;
        }
    }
    return best;
}

bool finite(const Point& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

bool setupValid(const CalibrationSetup& s) {
    if (!(s.pointNoise_mm > 0.0) || !std::isfinite(s.pointNoise_mm)) return false;
    if (!(s.stepsPerMm > 0.0) || !std::isfinite(s.stepsPerMm)) return false;
    if (!(s.load_N >= 0.0) || !std::isfinite(s.load_N)) return false;
    if (!finite(s.home_mm)) return false;
    for (int i = 0; i < 3; ++i) {
        if (!finite(s.anchors_mm[at(i)]) || !std::isfinite(s.homeLengths_steps[i])) return false;
        const CableStiffness& k = s.stiffness[at(i)];
        if (!(k.ea_N >= 0.0) || !std::isfinite(k.ea_N)) return false;
        if (!(k.drumToAnchor_mm >= 0.0) || !std::isfinite(k.drumToAnchor_mm)) return false;
    }
    return true;
}

// The result's figures from a fit.
void report(const Problem& p, const VectorXd& x, double cost, const Covariance& c,
            CalibrationResult& out) {
    const Rigging r = p.unpack(x);
    for (int i = 0; i < 3; ++i) {
        out.anchors_mm[at(i)] = point(r.anchors[at(i)]);
        out.stepsPerMm[i] = 1.0 / r.mmPerStep[i];
    }
    out.home_mm = point(r.home);
    const auto sigmaOf = [&c](int j) {
        if (c.singular && std::fabs(c.nullDirection[idx(j)]) > 1e-3) return Infinite;
        return std::sqrt(std::fmax(0.0, c.matrix(idx(j), idx(j))));
    };
    for (int i = 0; i < 3; ++i) {
        out.anchorSigma_mm[at(i)] = Point{sigmaOf(3 * i), sigmaOf(3 * i + 1), sigmaOf(3 * i + 2)};
        // s = 1 / q: sigma_s = sigma_q / q^2.
        out.stepsPerMmSigma[i] =
            p.layout.steps ? sigmaOf(p.layout.stepsAt() + i) / (r.mmPerStep[i] * r.mmPerStep[i])
                           : 0.0;
    }
    out.homeSigma_mm = p.layout.home ? Point{sigmaOf(9), sigmaOf(10), sigmaOf(11)} : Point{0, 0, 0};
    out.residual_mm.assign(p.marks.size(), 0.0);
    const Vector3d home = p.unstretched(r, r.home);
    for (std::size_t k = 0; k < p.marks.size(); ++k) {
        out.residual_mm[k] = p.pointResidual(r, home, p.marks[k], p.steps[k]).norm();
    }
    const int dof = 3 * p.usedCount() - p.layout.count();
    out.residualSigma_mm = dof > 0 ? std::sqrt(cost / dof) : 0.0;
}

}  // namespace

int calibrationRequiredPoints(const CalibrationSetup& setup) {
    const int unknowns = 3 + (setup.fitHome ? 1 : 0) + (setup.fitStepsPerMm ? 1 : 0);
    return std::max(CalibrationMinPoints, unknowns + CalibrationSparePoints);
}

CalibrationResult calibrateRig(const CalibrationSetup& setup,
                               const std::vector<CalibrationPoint>& points) {
    CalibrationResult out{};
    out.points = size(points);
    out.requiredPoints = calibrationRequiredPoints(setup);
    out.pointToMeasure = -1;
    out.anchors_mm = setup.anchors_mm;
    out.home_mm = setup.home_mm;
    for (int i = 0; i < 3; ++i) out.stepsPerMm[i] = setup.stepsPerMm;
    out.sigma_mm = setup.pointNoise_mm;

    if (!setupValid(setup)) {
        out.verdict = CalibrationVerdict::BadInput;
        return out;
    }
    for (int k = 0; k < size(points); ++k) {
        const CalibrationPoint& cp = points[at(k)];
        bool ok = finite(cp.at_mm);
        for (double l : cp.lengths_steps) ok = ok && std::isfinite(l);
        if (!ok) {
            out.verdict = CalibrationVerdict::BadInput;
            out.pointToMeasure = k;
            return out;
        }
    }
    if (out.points < out.requiredPoints) {
        out.verdict = CalibrationVerdict::TooFewPoints;
        return out;
    }

    Problem p{setup, Layout{setup.fitHome, setup.fitStepsPerMm}, {}, {}, {}, {1.0, 1.0, 1.0}};
    for (const CalibrationPoint& cp : points) {
        p.marks.push_back(vec(cp.at_mm));
        std::array<double, 3> counted{};
        for (int i = 0; i < 3; ++i) {
            counted[at(i)] = cp.lengths_steps[i] - setup.homeLengths_steps[i];
            p.longestTravel[i] = std::fmax(p.longestTravel[i], std::fabs(counted[at(i)]));
        }
        p.steps.push_back(counted);
        p.used.push_back(true);
    }
    const Spread spread = spreadOf(p.marks);
    if (spread.offLine_mm < FlatWithin_mm) {
        out.verdict = CalibrationVerdict::PointsOnALine;
        out.worstSigma_mm = spread.offLine_mm;
        return out;
    }

    // Each cable on its own, then all together.
    Rigging start{};
    double homeLengths[3];
    for (int i = 0; i < 3; ++i) {
        const CableFit fit = fitCable(p, i, spread);
        if (!fit.best.found) {
            out.verdict = CalibrationVerdict::NoFit;
            out.worst = CalibrationParameter{CalibrationParameter::Anchor, i, 2};
            return out;
        }
        if (fit.other.found) {
            out.verdict = CalibrationVerdict::Ambiguous;
            out.worst = CalibrationParameter{CalibrationParameter::Anchor, i, 2};
            out.anchors_mm[at(i)] = point(fit.best.anchor - vec(setup.home_mm));
            out.addPointAt_mm = point(fit.other.anchor - vec(setup.home_mm));
            return out;
        }
        start.anchors[at(i)] = fit.best.anchor;
        homeLengths[i] = fit.best.homeLength;
        start.mmPerStep[i] = fit.best.mmPerStep;
    }
    start.home = vec(setup.home_mm);
    if (setup.fitHome) {
        // The home is where the three home lengths meet.
        const std::array<Point, CableCount> a = {point(start.anchors[0]), point(start.anchors[1]),
                                                 point(start.anchors[2])};
        start.home = vec(forwardKinematics(a, homeLengths));
    }
    for (Vector3d& a : start.anchors) a -= start.home;
    JointFit joint = fitJoint(p, p.pack(start));
    if (!joint.found) {
        out.verdict = CalibrationVerdict::NoFit;
        return out;
    }

    // The spread, with the noise as stated: could these points fix the rig
    // well enough for targets among them?
    const MatrixXd jacobian = jacobianAt(p, joint.x);
    const bool flat = spread.offPlane_mm < FlatWithin_mm;
    const auto judge = [&](double sigma_mm, CalibrationResult& r) {
        const Covariance c = covarianceOf(jacobian, sigma_mm);
        report(p, joint.x, joint.cost, c, r);
        r.sigma_mm = sigma_mm;
        const Worst w = worstOf(p, c);
        r.worst = parameterOf(p.layout, w.parameter);
        r.worstSigma_mm = w.sigma_mm;
        const Rigging rigging = p.unpack(joint.x);
        const WorstTarget t = worstTarget(p, joint.x, c, targetRegion(p, rigging));
        r.targetSigma_mm = t.sigma_mm;
        r.worstTarget_mm = point(t.at);
        const WorstTarget wide = worstTarget(p, joint.x, c, workspaceRegion(p, rigging));
        r.workspaceSigma_mm = wide.sigma_mm;
        r.workspaceWorst_mm = point(wide.at);
        // With the home or the steps per mm fitted, marks in one plane
        // leave the anchors' heights to trade against them: refused
        // whatever the targets in that plane, for the sake of every target
        // off it.
        if (flat && (setup.fitHome || setup.fitStepsPerMm)) {
            const VectorXd column =
                c.singular ? c.nullDirection : VectorXd(c.matrix.col(idx(w.parameter)));
            r.addPointAt_mm = point(bestNewPoint(p, joint.x, c, column, sigma_mm));
            r.verdict = CalibrationVerdict::PointsInAPlane;
            return false;
        }
        const bool among = t.sigma_mm <= CalibrationTargetSigmaMax_mm;
        if (among && wide.sigma_mm <= CalibrationWorkspaceSigmaMax_mm) return true;
        const WorstTarget& worst = among ? wide : t;
        const VectorXd column =
            c.singular ? c.nullDirection
                       : VectorXd(c.matrix * p.pointJacobian(joint.x, worst.at).transpose() *
                                  worst.direction);
        r.addPointAt_mm = point(bestNewPoint(p, joint.x, c, column, sigma_mm));
        r.verdict = flat ? CalibrationVerdict::PointsInAPlane : CalibrationVerdict::NotDetermined;
        return false;
    };
    if (!judge(setup.pointNoise_mm, out)) return out;

    // The residuals: a point off, or points that disagree.
    const auto residualsFit = [&](const CalibrationResult& r) {
        if (!(r.residualSigma_mm <= CalibrationResidualFactor * setup.pointNoise_mm)) return false;
        for (std::size_t k = 0; k < r.residual_mm.size(); ++k) {
            if (p.used[k] &&
                !(r.residual_mm[k] <= CalibrationOutlierFactor * setup.pointNoise_mm)) {
                return false;
            }
        }
        return true;
    };
    if (!residualsFit(out)) {
        // The one point whose leaving out makes the rest fit, best.
        int off = -1;
        double offCost = Infinite;
        CalibrationResult without{};
        for (std::size_t k = 0; k < p.marks.size(); ++k) {
            p.used[k] = false;
            if (3 * p.usedCount() > p.layout.count()) {
                const JointFit refit = fitJoint(p, joint.x);
                if (refit.found) {
                    CalibrationResult trial = out;
                    report(p, refit.x, refit.cost,
                           covarianceOf(jacobianAt(p, refit.x), setup.pointNoise_mm), trial);
                    if (residualsFit(trial) && refit.cost < offCost) {
                        off = static_cast<int>(k);
                        offCost = refit.cost;
                        without = trial;
                    }
                }
            }
            p.used[k] = true;
        }
        if (off >= 0) {
            without.verdict = CalibrationVerdict::PointOff;
            without.pointToMeasure = off;
            return without;
        }
        out.verdict = CalibrationVerdict::PointsDisagree;
        return out;
    }

    // Accepted. The figures with the residuals' own noise where it is the
    // larger: what the points showed, not only what was stated.
    const double sigma = std::fmax(setup.pointNoise_mm, out.residualSigma_mm);
    if (sigma > setup.pointNoise_mm) judge(sigma, out);
    out.verdict = CalibrationVerdict::Accepted;
    return out;
}

const char* calibrationVerdictName(CalibrationVerdict verdict) {
    switch (verdict) {
        case CalibrationVerdict::Accepted:
            return "accepted";
        case CalibrationVerdict::BadInput:
            return "bad_input";
        case CalibrationVerdict::TooFewPoints:
            return "too_few_points";
        case CalibrationVerdict::PointsOnALine:
            return "points_on_a_line";
        case CalibrationVerdict::PointsInAPlane:
            return "points_in_a_plane";
        case CalibrationVerdict::NotDetermined:
            return "not_determined";
        case CalibrationVerdict::Ambiguous:
            return "ambiguous";
        case CalibrationVerdict::NoFit:
            return "no_fit";
        case CalibrationVerdict::PointOff:
            return "point_off";
        case CalibrationVerdict::PointsDisagree:
            break;
    }
    return "points_disagree";
}

namespace {

// "anchor 2's Z", "the home's X", "winch 1's steps per mm".
void nameParameter(const CalibrationParameter& p, char* buffer, std::size_t size) {
    static const char* const Axis[3] = {"X", "Y", "Z"};
    const int axis = std::clamp(p.axis, 0, 2);
    switch (p.kind) {
        case CalibrationParameter::Anchor:
            std::snprintf(buffer, size, "anchor %d's %s", p.anchor + 1, Axis[axis]);
            return;
        case CalibrationParameter::Home:
            std::snprintf(buffer, size, "the home's %s", Axis[axis]);
            return;
        case CalibrationParameter::StepsPerMm:
            break;
    }
    std::snprintf(buffer, size, "winch %d's steps per mm", p.anchor + 1);
}

}  // namespace

std::size_t describeCalibrationVerdict(const CalibrationResult& r, char* buffer, std::size_t size,
                                       const int* pointNumbers) {
    const auto number = [&](int k) { return pointNumbers != nullptr ? pointNumbers[k] : k + 1; };
    char name[48];
    nameParameter(r.worst, name, sizeof name);
    double largest = 0.0;
    int largestAt = 0;
    for (std::size_t k = 0; k < r.residual_mm.size(); ++k) {
        if (static_cast<int>(k) == r.pointToMeasure) continue;
        if (r.residual_mm[k] > largest) {
            largest = r.residual_mm[k];
            largestAt = static_cast<int>(k);
        }
    }
    int n = 0;
    switch (r.verdict) {
        case CalibrationVerdict::Accepted:
            n = std::snprintf(buffer, size,
                              "accepted: %d points, residuals %.2f mm (standard deviation; the "
                              "largest %.2f mm, point %d); targets among the points within "
                              "%.2f mm, over the workspace between their heights within %.2f mm "
                              "(one standard deviation, worst direction); %s the least certain "
                              "coordinate at %.1f mm",
                              r.points, r.residualSigma_mm, largest, number(largestAt),
                              r.targetSigma_mm, r.workspaceSigma_mm, name, r.worstSigma_mm);
            break;
        case CalibrationVerdict::BadInput:
            if (r.pointToMeasure >= 0) {
                n = std::snprintf(buffer, size,
                                  "point %d's coordinates or cable lengths are not finite numbers",
                                  number(r.pointToMeasure));
            } else {
                n = std::snprintf(buffer, size,
                                  "a number of the setup is not finite or out of its range (the "
                                  "noise and steps per mm above 0; the load and stiffness 0 or "
                                  "more)");
            }
            break;
        case CalibrationVerdict::TooFewPoints:
            n = std::snprintf(buffer, size,
                              "%d points, and what is fitted needs at least %d: add %d, spread "
                              "over the workspace and at more than one height",
                              r.points, r.requiredPoints, r.requiredPoints - r.points);
            break;
        case CalibrationVerdict::PointsOnALine:
            n = std::snprintf(buffer, size,
                              "the points lie on one line (%.1f mm off it at most, RMS): the "
                              "anchors could turn about it; add points off the line, and at "
                              "another height",
                              r.worstSigma_mm);
            break;
        case CalibrationVerdict::PointsInAPlane:
        case CalibrationVerdict::NotDetermined: {
            // Among the marks first; else beyond them.
            const bool among = r.targetSigma_mm > CalibrationTargetSigmaMax_mm;
            const Point& t = among ? r.worstTarget_mm : r.workspaceWorst_mm;
            n = std::snprintf(
                buffer, size,
                "%s leaves a target near X=%.0f, Y=%.0f, Z=%.0f mm uncertain by %.2f mm (one "
                "standard deviation; at most %.2f mm %s), %s by %.1f mm: add a point near "
                "X=%.0f, Y=%.0f, Z=%.0f mm",
                r.verdict == CalibrationVerdict::PointsInAPlane
                    ? "the points lie in one plane: that"
                    : "the points' spread",
                t.x, t.y, t.z, among ? r.targetSigma_mm : r.workspaceSigma_mm,
                among ? CalibrationTargetSigmaMax_mm : CalibrationWorkspaceSigmaMax_mm,
                among ? "among the marks" : "beyond them", name, r.worstSigma_mm, r.addPointAt_mm.x,
                r.addPointAt_mm.y, r.addPointAt_mm.z);
            break;
        }
        case CalibrationVerdict::Ambiguous:
            n = std::snprintf(buffer, size,
                              "two rigs fit the points as well: anchor %d at X=%.0f, Y=%.0f, "
                              "Z=%.0f mm or at X=%.0f, Y=%.0f, Z=%.0f mm; add points at other "
                              "heights",
                              r.worst.anchor + 1, r.anchors_mm[at(r.worst.anchor)].x,
                              r.anchors_mm[at(r.worst.anchor)].y,
                              r.anchors_mm[at(r.worst.anchor)].z, r.addPointAt_mm.x,
                              r.addPointAt_mm.y, r.addPointAt_mm.z);
            break;
        case CalibrationVerdict::NoFit:
            n = std::snprintf(buffer, size,
                              "no rig with its anchors above every point fits the points: check "
                              "that they are in mm, in one frame with Z up, and that each cable's "
                              "lengths are its own");
            break;
        case CalibrationVerdict::PointOff:
            n = std::snprintf(buffer, size,
                              "point %d lies %.1f mm from where its cable lengths put it, the "
                              "others within %.1f mm: measure point %d again",
                              number(r.pointToMeasure),
                              r.residual_mm[at(std::max(0, r.pointToMeasure))], largest,
                              number(r.pointToMeasure));
            break;
        case CalibrationVerdict::PointsDisagree:
            n = std::snprintf(buffer, size,
                              "the points disagree: residuals of %.2f mm (standard deviation, "
                              "the largest %.1f mm at point %d) against the stated %.2f mm, and "
                              "no one point explains it: check that no winch lost steps or was "
                              "jogged (a winch jog homes again), and the stated noise",
                              r.residualSigma_mm, largest, number(largestAt), r.sigma_mm);
            break;
    }
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}
