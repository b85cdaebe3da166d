#include "flow/Flow.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/FlowBand.h"
#include "flow/FlowCommon.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Memory.h"
#include "numerics/Parallel.h"

namespace quarvel {

using namespace flowdetail;

namespace {

constexpr double kMetresPerMillimetre = 1e-3;
constexpr double kCubicMetresPerCubicMillimetre = 1e-9;

// What a solve keeps of its grid once the multigrid needs the memory: the
// coupled system's conductances over the band, which cells carry flow, and
// the transmissivities of the cells on the inlet and outlet edges. Kept by
// the solver between solves, so its memory is reused.
struct SidesStore {
  BandStore band;
  std::vector<std::uint8_t> flows;  // the whole grid: kFlows where a cell carries flow
  std::vector<double> edge;         // inlet edge, then outlet edge
};

// The boundary policy of one direction's problem (Flow.h): the inlet face at
// pressure 1, the outlet face at 0, no flow across the sides.
class SidesBand : public BandSystem<SidesBand> {
 public:
  static constexpr bool kPeriodic = false;
  static constexpr bool kSumsPerRow = false;

  // Fills `store` from the grid's transmissivities, which the caller may
  // then free. Left unfinished once `cancelled`.
  SidesBand(const FlowGrid& grid, const Band& band, const MpiWorld& world, int threads, const LocalCancel& cancelled,
            SidesStore& store)
      : BandSystem<SidesBand>(grid.transmissivity.data(), MarkFlows(grid, threads, cancelled, store.flows), grid.rows,
                              grid.columns, band, world, threads, cancelled, store.band),
        alongY(grid.alongY), edge(store.edge) {
    if (cancelled()) return;
    const int edgeCells = alongY ? C : rows;
    edge.resize(2 * static_cast<std::size_t>(edgeCells));
    for (int k = 0; k < edgeCells; ++k) {
      edge[static_cast<std::size_t>(k)] = alongY ? grid.Row(0)[k] : grid.Row(k)[0];
      edge[static_cast<std::size_t>(edgeCells + k)] = alongY ? grid.Row(rows - 1)[k] : grid.Row(k)[C - 1];
    }
    if (alongY)
      for (int end = 0; end < 2; ++end) {
        fixedRows[end].resize(static_cast<std::size_t>(C));
        for (int c = 0; c < C; ++c) fixedRows[end][static_cast<std::size_t>(c)] = Fixed<System::Coupled>(end ? rows - 1 : 0, c);
      }
  }

  // The transmissivity of a cell on the inlet or outlet edge (0 elsewhere).
  double EdgeTransmissivity(int r, int c) const {
    const int cells = alongY ? C : rows;
    const int k = alongY ? c : r;
    if (alongY ? r == 0 : c == 0) return edge[static_cast<std::size_t>(k)];
    if (alongY ? r == rows - 1 : c == C - 1) return edge[static_cast<std::size_t>(cells + k)];
    return 0.0;
  }

  // Conductance of the fixed-pressure faces of a cell (inlet, outlet).
  template <System kSystem>
  double Fixed(int r, int c) const {
    const int faces = alongY ? (r == 0) + (r == rows - 1) : (c == 0) + (c == C - 1);
    if (faces == 0) return 0.0;
    const double t = EdgeTransmissivity(r, c);
    return faces * 2.0 * (kSystem == System::Coupled && !(t > 0.0) ? kIdleTransmissivity : t);
  }

  // The coupled system's fixed faces of a row: the inlet and outlet rows in
  // y; in x only the end cells have them.
  const double* FixedRow(int r) const {
    if (!alongY || (r != 0 && r != rows - 1)) return nullptr;
    return fixedRows[r == 0 ? 0 : 1].data();
  }

  // The right-hand side: the inlet's pressure 1 times its conductance.
  double Inlet(int r, int c) const { return (alongY ? r == 0 : c == 0) ? 2.0 * EdgeTransmissivity(r, c) : 0.0; }

  const bool alongY;

 private:
  static const std::uint8_t* MarkFlows(const FlowGrid& grid, int threads, const LocalCancel& cancelled,
                                       std::vector<std::uint8_t>& flows) {
    const int C = grid.columns;
    ResizeInParts(flows, static_cast<std::size_t>(grid.rows) * C, cancelled);
    if (cancelled()) return flows.data();
    ParallelFor(
        0, grid.rows, threads,
        [&](long first, long last, int) {
          if (cancelled()) return;
          for (std::size_t i = static_cast<std::size_t>(first) * C; i < static_cast<std::size_t>(last) * C; ++i)
            flows[i] = grid.transmissivity[i] > 0.0 ? kFlows : 0;
        },
        RowsPerThread(C));
    return flows.data();
  }

  std::vector<double>& edge;
  std::vector<double> fixedRows[2];  // in y: the inlet row's, the outlet row's
};

// The sums of the model's own system over a band of pressures, and the
// maps asked for.
struct Measured {
  double residualSquared = 0.0;  // sum over cells that carry flow of (net inflow)^2
  double dissipation = 0.0;      // sum over faces of conductance * (pressure drop)^2
};

struct BandMaps {
  std::vector<double> cellFlow, pressure, faceX, faceY, lastFaceY;
};

Measured Measure(SidesBand& work, const double* x, BandMaps* maps) {
  const Band& band = work.band;
  const int C = work.columns;
  work.Exchange(x);
  auto row = [&](int r) { return work.Local(x, r); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::array<double, 2> local = work.ForRows<2>([&](int r, double* sums) {
    const double* p = row(r);
    const double* pUp = row(r - 1);
    const double* pDown = row(r + 1);
    const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
    // The maps of cell c from its face flows.
    auto put = [&](int c, bool flows, double qLeft, double qRight, double qUp, double qDown) {
      if (!maps->cellFlow.empty())
        maps->cellFlow[at + c] =
            flows ? std::sqrt(0.25 * ((qLeft + qRight) * (qLeft + qRight) + (qUp + qDown) * (qUp + qDown))) : 0.0;
      if (!maps->pressure.empty()) maps->pressure[at + c] = flows ? p[c] : nan;
      if (!maps->faceX.empty()) {
        double* f = maps->faceX.data() + static_cast<std::size_t>(r - band.first) * (C + 1);
        f[c] = flows ? qLeft : 0.0;
        if (c == C - 1) f[C] = flows ? qRight : 0.0;
      }
      if (!maps->faceY.empty()) {
        maps->faceY[at + c] = flows ? qUp : 0.0;
        if (r == work.rows - 1) maps->lastFaceY[static_cast<std::size_t>(c)] = flows ? qDown : 0.0;
      }
    };
    double residual = 0.0, dissipated = 0.0;
    for (int c = 0; c < C; ++c) {
      if (!work.Flows(r, c)) {
        if (maps) put(c, false, 0.0, 0.0, 0.0, 0.0);
        continue;
      }
      const Links k = work.ExactAt(r, c);
      double gLeft = k.left, gRight = k.right, gUp = k.up, gDown = k.down;
      // The fixed-pressure faces: inlet at 1, outlet at 0.
      double pLeft = c > 0 ? p[c - 1] : 0.0, pRight = c + 1 < C ? p[c + 1] : 0.0;
      double pAbove = pUp[c], pBelow = pDown[c];
      const double t = work.EdgeTransmissivity(r, c);
      if (work.alongY) {
        if (r == 0) gUp = 2.0 * t, pAbove = 1.0;
        if (r == work.rows - 1) gDown = 2.0 * t, pBelow = 0.0;
      } else {
        if (c == 0) gLeft = 2.0 * t, pLeft = 1.0;
        if (c == C - 1) gRight = 2.0 * t, pRight = 0.0;
      }
      const double dropLeft = pLeft - p[c], dropRight = p[c] - pRight;
      const double dropUp = pAbove - p[c], dropDown = p[c] - pBelow;
      const double qLeft = gLeft * dropLeft, qRight = gRight * dropRight;
      const double qUp = gUp * dropUp, qDown = gDown * dropDown;
      const double net = qLeft - qRight + qUp - qDown;
      residual += net * net;
      // Each face once: the right and lower faces of every cell, and the
      // inlet's.
      dissipated += qRight * dropRight + qDown * dropDown;
      if (c == 0) dissipated += qLeft * dropLeft;
      if (r == 0) dissipated += qUp * dropUp;
      if (maps) put(c, true, qLeft, qRight, qUp, qDown);
    }
    sums[0] += residual;
    sums[1] += dissipated;
  });
  Measured m;
  m.residualSquared = work.Global(local[0]);
  std::vector<double> global{local[1]};
  SumOverProcesses(work.world, global);
  m.dissipation = global[0];
  return m;
}

}  // namespace

// ---- the solver ----------------------------------------------------------

struct FlowSolver::Impl {
  int rows, columns;
  MpiWorld world;
  Band band;
  StructSystem hypre;  // made once for the shape
  // The conjugate-gradient vectors over the band and what a solve keeps of
  // its grid: kept between solves.
  BandVectors v;
  SidesStore store;

  Impl(int rows, int columns)
      : rows(rows), columns(columns), world(SessionWorld()), band(BandOf(rows, world.rank, world.size)),
        hypre(world, band, rows, columns, false) {}

  DirectionFlow SolveDirection(const Matrix<double>& aperture, bool alongY, const FlowOptions& options,
                               Progress& progress, double from, double to);
};

DirectionFlow FlowSolver::Impl::SolveDirection(const Matrix<double>& aperture, bool alongY, const FlowOptions& options,
                                               Progress& progress, double from, double to) {
  auto at = [&](double part) { return from + (to - from) * part; };
  // Alone, a cancel can be taken at once; in a job only where all processes
  // look (after the turn), the passes before only cut short.
  const LocalCancel cancelled(&progress);
  cancelled.ThrowIfAlone(world);
  FlowGrid grid = MakeFlowGrid(aperture, alongY, options.threads, cancelled);
  cancelled.ThrowIfAlone(world);
  SidesBand work(grid, band, world, options.threads, cancelled, store);
  cancelled.ThrowIfAlone(world);
  // What the solve needs of the grid is in the store now; the multigrid is
  // about to need the memory.
  grid.transmissivity = std::vector<double>();
  const std::size_t n = work.Cells();
  progress.Set(at(0.05));

  HypreTurn turn = WaitForHypreTurn(world, &progress);
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  v.Reset(n, cancelled);
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  DirectionFlow flow;
  flow.computed = true;
  flow.solver = "none";
  double relativeResidual = 0.0;
  if (grid.flowingCells > 0) {
    double bb = 0.0;
    for (int i = 0; i < (alongY ? columns : rows); ++i) {
      const double b = alongY ? work.Inlet(0, i) : work.Inlet(i, 0);
      bb += b * b;
    }
    BandSolve s;
    s.who = "flow solver";
    s.what = std::string("flow in ") + (alongY ? "y" : "x");
    s.bNorm = std::sqrt(bb);
    s.structured = options.preconditioner != FlowPreconditioner::Algebraic;
    s.from = from;
    s.to = to;
    Preconditioners<SidesBand> m;
    auto inlet = [&](std::size_t at, int c) { return work.Inlet(band.first + static_cast<int>(at / columns), c); };
    auto residual = [&](const double* x) { return std::sqrt(Measure(work, x, nullptr).residualSquared) / s.bNorm; };
    SolveBandSystem(work, hypre, m, v, options, progress, inlet, residual, s);
    flow.iterations = s.iterations;
    flow.solver = s.solver;
    relativeResidual = s.relativeResidual;
  }
  // One process needs no MPI from here on; let the next solve in.
  if (world.size == 1) turn.Release();

  BandMaps maps;
  if (options.keepCellFlow) maps.cellFlow.resize(n);
  if (options.keepPressure) maps.pressure.resize(n);
  if (options.keepFaceFlow) {
    maps.faceX.resize(static_cast<std::size_t>(band.Rows()) * (grid.columns + 1));
    maps.faceY.resize(n);
    maps.lastFaceY.assign(static_cast<std::size_t>(grid.columns), 0.0);
  }
  const Measured m = Measure(work, v.x.data(), &maps);
  // Q as the dissipation sum(G dp^2) / dp^2 rather than the inlet flux: equal
  // for the exact pressures, but its error is quadratic in theirs, not linear.
  flow.totalFlow = grid.scale * m.dissipation;
  flow.relativeResidual = relativeResidual;
  const double length = alongY ? grid.rows : grid.columns, width = alongY ? grid.columns : grid.rows;
  // h^3 = 12 Q L / W with 12 scale = largest^3, without forming the cube.
  flow.hydraulicAperture = grid.largest * std::cbrt(m.dissipation * length / width);
  const double h = flow.hydraulicAperture * kMetresPerMillimetre;
  flow.permeability = h * h / 12.0;
  flow.intrinsicTransmissivity = h * h * h / 12.0;
  const double weight = options.fluid.density * kStandardGravity / options.fluid.viscosity;
  flow.transmissivity = weight * flow.intrinsicTransmissivity;
  flow.conductivity = weight * flow.permeability;
  flow.flowRate = flow.totalFlow * kCubicMetresPerCubicMillimetre * options.fluid.pressureDrop / options.fluid.viscosity;

  auto gather = [&](std::vector<double>& band, int rowsOf, int columnsOf, bool scaled) {
    if (scaled)
      for (double& q : band) q *= grid.scale;
    Matrix<double> whole;
    if (world.rank == 0) whole = Matrix<double>(rowsOf, columnsOf);
    GatherBands(world, rows, columnsOf, band.data(), whole.Data());
    band = std::vector<double>();
    return whole;
  };
  if (options.keepCellFlow) flow.cellFlow = gather(maps.cellFlow, rows, columns, true);
  if (options.keepPressure) flow.pressure = gather(maps.pressure, rows, columns, false);
  if (options.keepFaceFlow) {
    flow.faceFlowX = gather(maps.faceX, rows, columns + 1, true);
    Matrix<double> faceY = gather(maps.faceY, rows, columns, true);
    for (double& q : maps.lastFaceY) q *= grid.scale;
    SumOverProcesses(world, maps.lastFaceY);
    if (world.rank == 0) {
      flow.faceFlowY = Matrix<double>(rows + 1, columns);
      std::copy(faceY.Data(), faceY.Data() + faceY.Count(), flow.faceFlowY.Data());
      std::copy(maps.lastFaceY.begin(), maps.lastFaceY.end(), flow.faceFlowY.Data() + faceY.Count());
    }
  }
  progress.Set(to);
  return flow;
}

namespace {

// Left unfinished once `cancelled`.
void Statistics(const Matrix<double>& aperture, int threads, const LocalCancel& cancelled, FlowResult& result) {
  const int C = aperture.Columns();
  const int blockRows = SumBlockRows(C);
  const long blocks = (aperture.Rows() + blockRows - 1) / blockRows;
  struct Sums {
    double sum = 0.0, logSum = 0.0, inverseSum = 0.0;
    std::int64_t open = 0;
  };
  std::vector<Sums> parts(static_cast<std::size_t>(blocks));
  ParallelFor(
      0, blocks, threads,
      [&](long first, long last, int) {
        if (cancelled()) return;
        for (long k = first; k < last; ++k) {
          Sums& s = parts[static_cast<std::size_t>(k)];
          const std::size_t begin = static_cast<std::size_t>(k) * blockRows * C;
          const std::size_t end = std::min(static_cast<std::size_t>(aperture.Count()), begin + static_cast<std::size_t>(blockRows) * C);
          for (std::size_t i = begin; i < end; ++i) {
            const double a = aperture.Data()[i];
            if (!(a > 0.0)) continue;
            ++s.open;
            s.sum += a;
            s.logSum += std::log(a);
            s.inverseSum += 1.0 / a;
          }
        }
      },
      std::max<long>(1, RowsPerThread(C) / blockRows));
  Sums total;
  for (const Sums& s : parts) {
    total.sum += s.sum;
    total.logSum += s.logSum;
    total.inverseSum += s.inverseSum;
    total.open += s.open;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(total.open);
  result.arithmeticMean = total.open ? total.sum / n : nan;
  result.geometricMean = total.open ? std::exp(total.logSum / n) : nan;
  result.harmonicMean = total.open ? n / total.inverseSum : nan;
  result.contactFraction = static_cast<double>(aperture.Count() - total.open) / aperture.Count();
}

}  // namespace

FlowSolver::FlowSolver(int rows, int columns) {
  if (rows < 2 || columns < 2)
    throw std::invalid_argument("flow: the aperture map is " + Shape(rows, columns) + " cells; it needs at least 2 x 2");
  impl = std::make_unique<Impl>(rows, columns);
}

FlowSolver::~FlowSolver() = default;

int FlowSolver::Rows() const { return impl->rows; }

int FlowSolver::Columns() const { return impl->columns; }

FlowResult FlowSolver::Solve(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options, "flow");
  if (aperture.Rows() != impl->rows || aperture.Columns() != impl->columns)
    throw std::invalid_argument("flow: the aperture map is " + Shape(aperture.Rows(), aperture.Columns()) +
                                " cells; this solver is for " + Shape(impl->rows, impl->columns));
  progress.Set(0.0);
  FlowResult result;
  Statistics(aperture, options.threads, LocalCancel(&progress), result);
  const int directions = (options.computeX ? 1 : 0) + (options.computeY ? 1 : 0);
  int done = 0;
  auto share = [&](int k) { return static_cast<double>(k) / directions; };
  if (options.computeX) {
    result.x = impl->SolveDirection(aperture, false, options, progress, share(done), share(done + 1));
    ++done;
  }
  if (options.computeY) result.y = impl->SolveDirection(aperture, true, options, progress, share(done), share(done + 1));
  progress.Set(1.0);
  return result;
}

FlowResult ComputeFlow(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options, "flow");
  FlowSolver solver(aperture.Rows(), aperture.Columns());
  return solver.Solve(aperture, options, progress);
}

void CheckFluid(const Fluid& fluid) {
  for (const auto& [value, name] : {std::pair{fluid.pressureDrop, "pressure drop (Pa)"},
                                    std::pair{fluid.viscosity, "viscosity (Pa s)"},
                                    std::pair{fluid.density, "fluid density (kg/m^3)"}})
    if (!(value > 0.0) || !std::isfinite(value))
      throw std::invalid_argument(std::string("flow: the ") + name + " must be a finite number > 0, not " + Number(value));
}

}  // namespace quarvel
