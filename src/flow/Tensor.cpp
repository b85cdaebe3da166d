#include "flow/Tensor.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/FlowBand.h"
#include "flow/FlowCommon.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Parallel.h"

namespace quarvel {

using namespace flowdetail;

namespace {

constexpr const char* kWho = "transmissivity tensor";

// PFMG halves one direction per level and stops coarsening altogether at the
// first periodic direction of odd length, leaving relaxation to do what the
// coarse levels would. With isotropic coefficients it takes x and y in turn;
// a map whose coarsest level that way keeps more cells than this starts with
// the algebraic multigrid in automatic mode.
constexpr long kCoarsestCells = 64;

bool StructuredCoarsensFar(int rows, int columns) {
  long n[2] = {columns, rows};
  int d = 0;
  while (n[0] > 1 || n[1] > 1) {
    if (n[d] == 1) d = 1 - d;
    if (n[d] % 2 != 0) break;
    n[d] /= 2;
    d = 1 - d;
  }
  return n[0] * n[1] <= kCoarsestCells;
}

// ---- the map and its clusters -------------------------------------------

// The map's cells as CellGrid has them (transmissivity of every open cell).
struct PeriodicMap : CellGrid {
  // Per gradient (along x, along y) and cell: kFlows, kFlows | kPinned or 0.
  std::array<std::vector<std::uint8_t>, 2> role;
  std::array<std::int64_t, 2> flowing{0, 0};
};

// Which clusters of open cells carry flow along x and along y, and the cell
// of each whose pressure is held. Runs of open cells are labelled row by row
// and joined across the faces between rows and across the map's edges
// (union-find). Every run keeps where its first cell lies from its parent's
// on the unrolled, endless map; a face that joins a cluster to itself
// closes a loop, and where the loop's two ends lie apart (a whole number of
// periods) is how the cluster wraps around the map. A cluster carries flow
// along a direction when one of its loops wraps with a component along it.
// Left unfinished once `cancelled`.
void FindFlowingClusters(PeriodicMap& m, const LocalCancel& cancelled) {
  const int R = m.rows, C = m.columns;
  const OpenRuns o = FindOpenRuns(m, cancelled);
  const std::vector<OpenRuns::Run>& runs = o.runs;
  const std::size_t n = runs.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = k;
  std::vector<std::int64_t> dx(n, 0), dy(n, 0);
  std::vector<std::uint8_t> wraps(n, 0);  // at the roots: 1 along x, 2 along y
  std::vector<std::size_t> path;
  // The root of k, and where k's first cell lies from the root's.
  auto find = [&](std::size_t k, std::int64_t& ox, std::int64_t& oy) {
    const std::size_t start = k;
    path.clear();
    while (parent[k] != k) {
      path.push_back(k);
      k = parent[k];
    }
    for (std::size_t i = path.size(); i-- > 0;) {
      const std::size_t node = path[i], up = parent[node];
      if (up == k) continue;
      dx[node] += dx[up];
      dy[node] += dy[up];
      parent[node] = k;
    }
    ox = start == k ? 0 : dx[start];
    oy = start == k ? 0 : dy[start];
    return k;
  };
  // A face from column cu of run i to column cv of run j, whose cell lies
  // (ex, ey) from the first.
  auto join = [&](std::size_t i, int cu, std::size_t j, int cv, int ex, int ey) {
    std::int64_t oix, oiy, ojx, ojy;
    const std::size_t ri = find(i, oix, oiy), rj = find(j, ojx, ojy);
    // Where j's root lies from i's, by way of this face.
    const std::int64_t wx = oix + (cu - runs[i].first) + ex - ojx - (cv - runs[j].first);
    const std::int64_t wy = oiy + ey - ojy;
    if (ri == rj) {
      wraps[ri] |= static_cast<std::uint8_t>((wx != 0 ? 1 : 0) | (wy != 0 ? 2 : 0));
    } else if (ri < rj) {
      parent[rj] = ri, dx[rj] = wx, dy[rj] = wy;
      wraps[ri] |= wraps[rj];
    } else {
      parent[ri] = rj, dx[ri] = -wx, dy[ri] = -wy;
      wraps[rj] |= wraps[ri];
    }
  };
  for (int r = 0; r < R; ++r) {
    if (r % kRowsPerLook == 0 && cancelled()) return;
    const std::size_t begin = o.rowStart[static_cast<std::size_t>(r)], end = o.rowStart[static_cast<std::size_t>(r) + 1];
    // Across the right edge to the left one.
    if (begin < end && runs[end - 1].last == C && runs[begin].first == 0) join(end - 1, C - 1, begin, 0, 1, 0);
    // Down to the next row, from the last row to the first.
    ForOverlappingRuns(o, r, r + 1 < R ? r + 1 : 0, [&](std::size_t i, std::size_t j, int c) { join(i, c, j, c, 0, 1); });
  }

  // The pinned cell of a cluster: its most open one (the first of them), so
  // that the pin is as stiff as the cluster's stiffest links.
  std::vector<std::size_t> pin(n, std::numeric_limits<std::size_t>::max());
  std::vector<double> pinT(n, 0.0);
  std::vector<std::size_t> root(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t ox, oy;
    root[k] = find(k, ox, oy);
    const OpenRuns::Run& run = runs[k];
    const std::size_t at = static_cast<std::size_t>(run.row) * C;
    for (int c = run.first; c < run.last; ++c)
      if (m.transmissivity[at + c] > pinT[root[k]]) {
        pinT[root[k]] = m.transmissivity[at + c];
        pin[root[k]] = at + c;
      }
  }
  for (int d = 0; d < 2; ++d) {
    std::vector<std::uint8_t>& role = m.role[static_cast<std::size_t>(d)];
    role.assign(static_cast<std::size_t>(R) * C, 0);
    const std::uint8_t along = static_cast<std::uint8_t>(1 << d);
    std::int64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!(wraps[root[k]] & along)) continue;
      const OpenRuns::Run& run = runs[k];
      std::fill_n(role.data() + static_cast<std::size_t>(run.row) * C + run.first, run.last - run.first, kFlows);
      count += run.last - run.first;
    }
    for (std::size_t k = 0; k < n; ++k)
      if (root[k] == k && (wraps[k] & along)) role[pin[k]] |= kPinned;
    m.flowing[static_cast<std::size_t>(d)] = count;
  }
}

PeriodicMap MakePeriodicMap(const Matrix<double>& aperture, int threads, const LocalCancel& cancelled) {
  PeriodicMap m;
  FillCellGrid(aperture, threads, cancelled, m);
  FindFlowingClusters(m, cancelled);
  return m;
}

// ---- one gradient's system over a band of rows --------------------------

// What a solve measures of its pressures, summed over the map.
struct Measured {
  double residualSquared = 0.0;  // of the model's equations, over the cells that carry flow
  double dissipation = 0.0;      // sum over faces of conductance * (pressure drop)^2
  double crossFlow = 0.0;        // the flow across the gradient, over the clusters that flow both ways
  double crossMagnitude = 0.0;   // sum of its terms' magnitudes
  double pressureSquared = 0.0;  // |p'|^2 over the clusters that flow both ways
  double residualBothSquared = 0.0;  // |residual|^2 over them
};

// The boundary policy of the periodic problem (Tensor.h) for the gradient
// along x (0) or y (1): periods both ways, no fixed faces, every cluster
// that flows held by its pin, the gradient's drop across the faces as the
// right-hand side. Both systems hold the pins.
class PeriodicBand : public BandSystem<PeriodicBand> {
 public:
  static constexpr bool kPeriodic = true;
  static constexpr bool kSumsPerRow = true;

  // Fills `store` from the map's transmissivities, which the caller may then
  // free (not its roles). Left unfinished once `cancelled`.
  PeriodicBand(const PeriodicMap& map, int gradient, const Band& band, const MpiWorld& world, int threads,
               const LocalCancel& cancelled, BandStore& store)
      : BandSystem<PeriodicBand>(map.transmissivity.data(), map.role[static_cast<std::size_t>(gradient)].data(),
                                 map.rows, map.columns, band, world, threads, cancelled, store),
        gradient(gradient), other(map.role[static_cast<std::size_t>(1 - gradient)].data()) {}

  template <System>
  double Fixed(int, int) const {
    return 0.0;
  }
  const double* FixedRow(int) const { return nullptr; }

  bool FlowsBothWays(int r, int c) const {
    const std::size_t i = static_cast<std::size_t>(r) * C + c;
    return (role[i] & kFlows) && (other[i] & kFlows);
  }

  // The right-hand side of the gradient along x or y: on every cell that
  // carries flow, what the gradient drives in through its faces.
  void RightHandSide(double* b) const {
    ParallelFor(
        band.first, band.last, threads,
        [&](long first, long last, int) {
          for (int r = static_cast<int>(first); r < last; ++r)
            for (int c = 0; c < C; ++c) {
              double v = 0.0;
              if (Flows(r, c)) {
                const Links k = ExactAt(r, c);
                v = gradient == 0 ? k.left - k.right : k.up - k.down;
              }
              b[static_cast<std::size_t>(r - band.first) * C + c] = v;
            }
        },
        RowsPerThread(C));
  }

  // The model's own sums over pressures p' of the band (no pins).
  Measured Measure(const double* u) {
    Exchange(u);
    const double alongX = gradient == 0 ? 1.0 : 0.0, alongY = 1.0 - alongX;
    const std::array<double, 6> local = ForRows<6>([&](int r, double* sums) {
      const double* p = Local(u, r);
      const double* pUp = Local(u, r - 1);
      const double* pDown = Local(u, r + 1);
      for (int c = 0; c < C; ++c) {
        if (!Flows(r, c)) continue;
        const Links k = ExactAt(r, c);
        // Pressure drops along +x and +y with the gradient's share.
        const double dropLeft = alongX + p[k.l] - p[c], dropRight = alongX + p[c] - p[k.rr];
        const double dropUp = alongY + pUp[c] - p[c], dropDown = alongY + p[c] - pDown[c];
        const double qRight = k.right * dropRight, qDown = k.down * dropDown;
        const double net = (k.left * dropLeft - qRight) + (k.up * dropUp - qDown);
        sums[0] += net * net;
        sums[1] += qRight * dropRight + qDown * dropDown;
        if (FlowsBothWays(r, c)) {
          const double across = gradient == 0 ? qDown : qRight;
          sums[2] += across;
          sums[3] += std::abs(across);
          sums[4] += p[c] * p[c];
          sums[5] += net * net;
        }
      }
    });
    std::vector<double> global(local.begin(), local.end());
    SumOverProcesses(world, global);
    Measured m;
    m.residualSquared = global[0];
    m.dissipation = global[1];
    m.crossFlow = global[2];
    m.crossMagnitude = global[3];
    m.pressureSquared = global[4];
    m.residualBothSquared = global[5];
    return m;
  }

  // Another gradient over the same cells that carry flow.
  void SetGradient(int g) { gradient = g; }

  int gradient;

 private:
  const std::uint8_t* other;
};

}  // namespace

// ---- the solver ----------------------------------------------------------

struct PeriodicFlowSolver::Impl {
  int rows, columns;
  MpiWorld world;
  Band band;
  StructSystem hypre;  // made once for the shape
  // The right-hand side and the conjugate-gradient vectors over the band,
  // and the conductances: kept between solves.
  std::vector<double> b;
  BandVectors v;
  BandStore store;

  // What the solve of one gradient gives.
  struct GradientResult {
    bool flows = false;
    Measured measured;
    int iterations = 0;
    double relativeResidual = 0.0;
    std::string solver = "none";
  };

  Impl(int rows, int columns)
      : rows(rows), columns(columns), world(SessionWorld()), band(BandOf(rows, world.rank, world.size)),
        hypre(world, band, rows, columns, true) {}

  TransmissivityTensor Solve(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);
  // The preconditioners in `m` serve the second gradient when it sees the
  // same system.
  GradientResult SolveGradient(PeriodicBand& work, const FlowOptions& options, Progress& progress, double from,
                               double to, Preconditioners<PeriodicBand>& m);
};

PeriodicFlowSolver::Impl::GradientResult PeriodicFlowSolver::Impl::SolveGradient(
    PeriodicBand& work, const FlowOptions& options, Progress& progress, double from, double to,
    Preconditioners<PeriodicBand>& m) {
  const std::size_t n = work.Cells();
  const int C = columns;
  GradientResult g;
  g.flows = true;
  // The band may have been cut short by a cancel.
  v.Reset(n, LocalCancel(&progress));
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  b.resize(n);
  work.RightHandSide(b.data());
  BandSolve s;
  s.bNorm = std::sqrt(
      work.Global(work.ForCells([&](std::size_t at, double* sum) { AddRowProducts(b.data() + at, b.data() + at, C, sum); })));
  progress.Set(from + (to - from) * 0.05);
  const bool automatic = options.preconditioner == FlowPreconditioner::Automatic;
  s.structured = options.preconditioner == FlowPreconditioner::Structured ||
                 (automatic && !m.structuredGaveUp && StructuredCoarsensFar(rows, columns));
  g.solver = s.structured ? "PCG + PFMG" : "PCG + BoomerAMG";
  if (s.bNorm == 0.0) {
    // Nothing to drive p' (the map is uniform along the gradient): p' = 0.
    g.measured = work.Measure(v.x.data());
    progress.Set(to);
    return g;
  }
  s.who = kWho;
  s.what = std::string("gradient along ") + (work.gradient == 0 ? "x" : "y");
  s.tightenOnRestart = true;
  s.from = from;
  s.to = to;
  auto right = [&](std::size_t at, int c) { return b[at + c]; };
  auto residual = [&](const double* x) {
    g.measured = work.Measure(x);
    return std::sqrt(g.measured.residualSquared) / s.bNorm;
  };
  SolveBandSystem(work, hypre, m, v, options, progress, right, residual, s);
  g.iterations = s.iterations;
  g.relativeResidual = s.relativeResidual;
  g.solver = s.solver;
  progress.Set(to);
  return g;
}

TransmissivityTensor PeriodicFlowSolver::Impl::Solve(const Matrix<double>& aperture, const FlowOptions& options,
                                                    Progress& progress) {
  progress.Set(0.0);
  // Alone, a cancel can be taken at once; in a job only where all processes
  // look (after the turn), the passes before only cut short.
  const LocalCancel cancelled(&progress);
  cancelled.ThrowIfAlone(world);
  PeriodicMap map = MakePeriodicMap(aperture, options.threads, cancelled);
  cancelled.ThrowIfAlone(world);
  // The usual case: the same clusters carry flow both ways, and one system
  // serves both gradients.
  const bool same = map.role[0] == map.role[1];
  progress.Set(0.02);

  HypreTurn turn = WaitForHypreTurn(world, &progress);
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  Preconditioners<PeriodicBand> m;
  std::unique_ptr<PeriodicBand> work;
  GradientResult result[2];
  for (int d = 0; d < 2; ++d) {
    const double from = 0.02 + 0.49 * d, to = from + 0.49;
    if (map.flowing[static_cast<std::size_t>(d)] == 0) {
      progress.Set(to);
      continue;
    }
    if (!work || !same) {
      m.Reset();
      work.reset();
      work = std::make_unique<PeriodicBand>(map, d, band, world, options.threads, cancelled, store);
      // What the solves need of the map is in the store now.
      if (same || d == 1) map.transmissivity = std::vector<double>();
    } else {
      work->SetGradient(d);
    }
    result[d] = SolveGradient(*work, options, progress, from, to, m);
  }
  m.Reset();
  // One process needs no MPI from here on; let the next solve in.
  if (world.size == 1) turn.Release();

  // In units of the largest cell's a^3/12, per cell of the map.
  const double cells = static_cast<double>(rows) * columns;
  const Measured& mx = result[0].measured;
  const Measured& my = result[1].measured;
  const double xx = mx.dissipation / cells, yy = my.dissipation / cells;
  const double yx = mx.crossFlow / cells, xy = my.crossFlow / cells;
  // The two off-diagonals differ by <p'x, ry> - <p'y, rx> over the clusters
  // that flow both ways (r the residuals of the model's equations), and by
  // the rounding of their sums.
  const double allowed = (2.0 * (std::sqrt(mx.pressureSquared * my.residualBothSquared) +
                                 std::sqrt(my.pressureSquared * mx.residualBothSquared)) +
                          1e-10 * (mx.crossMagnitude + my.crossMagnitude)) /
                         cells;
  if (!(std::abs(yx - xy) <= allowed))
    throw std::runtime_error(std::string(kWho) + ": the solves along x and y give off-diagonals " +
                             Number(map.scale * yx) + " and " + Number(map.scale * xy) +
                             " mm^3, further apart than their residuals allow");
  const double xySymmetric = 0.5 * (yx + xy);
  const double mean = 0.5 * (xx + yy), radius = std::hypot(0.5 * (xx - yy), xySymmetric);
  const double major = mean + radius, minor = std::max(0.0, mean - radius);

  TransmissivityTensor t;
  t.xx = map.scale * xx;
  t.yy = map.scale * yy;
  t.xy = map.scale * xySymmetric;
  t.yxOfSolveX = map.scale * yx;
  t.xyOfSolveY = map.scale * xy;
  t.major = map.scale * major;
  t.minor = map.scale * minor;
  if (radius > 0.0) {
    t.angleDegrees = 0.5 * std::atan2(2.0 * xySymmetric, xx - yy) * 180.0 / std::numbers::pi;
    if (t.angleDegrees <= -90.0) t.angleDegrees += 180.0;
  }
  // (12 T)^(1/3) with 12 scale = largest^3, without forming the cube.
  t.hydraulicApertureX = map.largest * std::cbrt(xx);
  t.hydraulicApertureY = map.largest * std::cbrt(yy);
  t.hydraulicApertureMajor = map.largest * std::cbrt(major);
  t.hydraulicApertureMinor = map.largest * std::cbrt(minor);
  t.iterations = result[0].iterations + result[1].iterations;
  t.relativeResidual = std::max(result[0].relativeResidual, result[1].relativeResidual);
  const std::string& sx = result[0].solver;
  const std::string& sy = result[1].solver;
  if (!result[0].flows || !result[1].flows || sx == sy)
    t.solver = result[0].flows ? sx : sy;
  else
    t.solver = sx + " (x), " + sy + " (y)";
  progress.Set(1.0);
  return t;
}

PeriodicFlowSolver::PeriodicFlowSolver(int rows, int columns) {
  if (rows < 2 || columns < 2)
    throw std::invalid_argument(std::string(kWho) + ": the aperture map is " + Shape(rows, columns) +
                                " cells; it needs at least 2 x 2");
  impl = std::make_unique<Impl>(rows, columns);
}

PeriodicFlowSolver::~PeriodicFlowSolver() = default;

int PeriodicFlowSolver::Rows() const { return impl->rows; }

int PeriodicFlowSolver::Columns() const { return impl->columns; }

TransmissivityTensor PeriodicFlowSolver::Solve(const Matrix<double>& aperture, const FlowOptions& options,
                                               Progress& progress) {
  Validate(aperture, options, kWho);
  if (aperture.Rows() != impl->rows || aperture.Columns() != impl->columns)
    throw std::invalid_argument(std::string(kWho) + ": the aperture map is " +
                                Shape(aperture.Rows(), aperture.Columns()) + " cells; this solver is for " +
                                Shape(impl->rows, impl->columns));
  return impl->Solve(aperture, options, progress);
}

TransmissivityTensor ComputeTensor(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options, kWho);
  PeriodicFlowSolver solver(aperture.Rows(), aperture.Columns());
  return solver.Solve(aperture, options, progress);
}

}  // namespace quarvel
