#include "flow/Flow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "flow/HypreSolve.h"
#include "numerics/HugePageMalloc.h"

namespace quarvel {

using namespace flowdetail;

namespace {

constexpr double kMetresPerMillimetre = 1e-3;
// Freed solver memory kept for the next solve: enough for N = 1024 (about
// 250 MB). Past it, faulting memory in again costs a few percent of a solve,
// while keeping it raises the next solve's peak by up to half (at N = 2048,
// 0.8 to 1.1 GB; HugePageMalloc.h).
constexpr std::size_t kKeptFlowMemory = std::size_t{512} << 20;

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

void Validate(const Matrix<double>& aperture, const FlowOptions& options) {
  if (aperture.Rows() < 2 || aperture.Columns() < 2)
    throw std::invalid_argument("flow: the aperture map is " + std::to_string(aperture.Rows()) + " x " +
                                std::to_string(aperture.Columns()) + " cells; it needs at least 2 x 2");
  if (!(options.physicalSize > 0.0) || !std::isfinite(options.physicalSize))
    throw std::invalid_argument("flow: the physical size must be a finite length > 0 mm, not " +
                                Number(options.physicalSize));
  if (!(options.tolerance > 0.0 && options.tolerance < 1.0))
    throw std::invalid_argument("flow: the tolerance must lie between 0 and 1, not " + Number(options.tolerance));
  for (int r = 0; r < aperture.Rows(); ++r)
    for (int c = 0; c < aperture.Columns(); ++c)
      if (!std::isfinite(aperture(r, c)))
        throw std::invalid_argument("flow: the aperture at row " + std::to_string(r) + ", column " + std::to_string(c) +
                                    " is " + Number(aperture(r, c)) + "; apertures must be finite");
}

Matrix<double> Transposed(const Matrix<double>& m) {
  Matrix<double> t(m.Columns(), m.Rows());
  constexpr int tile = 32;
  for (int r0 = 0; r0 < m.Rows(); r0 += tile)
    for (int c0 = 0; c0 < m.Columns(); c0 += tile)
      for (int r = r0; r < std::min(r0 + tile, m.Rows()); ++r)
        for (int c = c0; c < std::min(c0 + tile, m.Columns()); ++c) t(c, r) = m(r, c);
  return t;
}

void Statistics(const Matrix<double>& aperture, FlowResult& result) {
  double sum = 0.0, logSum = 0.0, inverseSum = 0.0;
  std::int64_t open = 0;
  const double* a = aperture.Data();
  for (std::int32_t i = 0; i < aperture.Count(); ++i) {
    if (a[i] <= 0.0) continue;
    ++open;
    sum += a[i];
    logSum += std::log(a[i]);
    inverseSum += 1.0 / a[i];
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(open);
  result.arithmeticMean = open ? sum / n : nan;
  result.geometricMean = open ? std::exp(logSum / n) : nan;
  result.harmonicMean = open ? n / inverseSum : nan;
  result.contactFraction = static_cast<double>(aperture.Count() - open) / aperture.Count();
}

DirectionFlow SolveDirection(const Matrix<double>& aperture, bool alongY, const MpiWorld& world,
                             const FlowOptions& options, Progress& progress, double from, double to) {
  auto at = [&](double part) { return from + (to - from) * part; };
  // Alone, a cancel can be taken at once; in a job only where all processes look.
  if (world.size == 1 && progress.Cancelled()) throw CancelledError();
  const OrientedGrid grid = MakeOrientedGrid(aperture, alongY, options.threads);
  const Band band = BandOf(grid.rows, world.rank, world.size);
  const std::size_t bandCells = static_cast<std::size_t>(band.Rows()) * grid.columns;
  progress.Set(at(0.05));

  HypreTurn turn = WaitForHypreTurn(world, &progress);
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  SolveReport report;
  report.solver = "none";
  std::vector<double> pressure;
  BandSums sums;  // over all processes
  auto measure = [&](const std::vector<double>& bandPressure, double* bandFlow) {
    const BandPressure p = WithEdgeRows(world, grid.rows, grid.columns, band, bandPressure);
    sums = SumBand(grid, p, bandFlow, options.threads);
    std::vector<double> total{sums.residualSquared, sums.dissipation};
    SumOverProcesses(world, total);
    sums.residualSquared = total[0];
    sums.dissipation = total[1];
  };
  if (grid.flowingCells > 0) {
    const double bNorm = RightHandSideNorm(grid);
    auto residualOf = [&](const std::vector<double>& bandPressure) {
      measure(bandPressure, nullptr);
      return std::sqrt(sums.residualSquared) / bNorm;
    };
    SolveSettings settings;
    settings.tolerance = options.tolerance;
    settings.preconditioner = options.preconditioner;
    settings.progressFrom = at(0.1);
    settings.progressTo = at(0.95);
    settings.threads = options.threads;
    pressure = SolvePressure(grid, band, world, settings, residualOf, progress, report);
  }
  // One process needs no MPI from here on; let the next solve in.
  if (world.size == 1) turn.Release();
  if (pressure.empty()) pressure.assign(bandCells, 0.0);
  // The flow rates in a pass of their own, once hypre's memory is back: at
  // N = 4096 a map's worth more during the solve would be 5 % of its peak.
  // Outside the solver's arena: blocks carved from its free memory split it,
  // and the next solve would fault fresh pages in (at N = 1024, 49 huge
  // pages instead of 11, and a third more memory kept).
  TrimHugePageMalloc(kKeptFlowMemory);
  HugePageMallocPause outside;
  std::vector<double> bandFlow(options.keepCellFlow ? bandCells : 0);
  if (options.keepCellFlow || grid.flowingCells == 0)
    measure(pressure, options.keepCellFlow ? bandFlow.data() : nullptr);
  pressure = std::vector<double>();

  DirectionFlow flow;
  flow.computed = true;
  // Q as the dissipation sum(G dp^2) / dp^2 rather than the inlet flux: equal
  // for the exact pressures, but its error is quadratic in theirs, not linear.
  flow.totalFlow = grid.scale * sums.dissipation;
  flow.iterations = report.iterations;
  flow.relativeResidual = report.relativeResidual;
  flow.solver = report.solver;
  flow.hydraulicAperture = std::cbrt(12.0 * flow.totalFlow * grid.columns / grid.rows);
  const double h = flow.hydraulicAperture * kMetresPerMillimetre;
  flow.permeability = h * h / 12.0;
  flow.transmissivity = h * h * h / 12.0;

  if (options.keepCellFlow) {
    for (double& q : bandFlow) q *= grid.scale;
    Matrix<double> whole;
    if (world.rank == 0) whole = Matrix<double>(grid.rows, grid.columns);
    GatherBands(world, grid.rows, grid.columns, bandFlow, whole.Data());
    if (world.rank == 0) flow.cellFlow = alongY ? Transposed(whole) : std::move(whole);
  }
  progress.Set(to);
  return flow;
}

}  // namespace

FlowResult ComputeFlow(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options);
  const MpiWorld world = StartMpi();
  // hypre's arrays and ours on huge pages; the y solve reuses the x solve's,
  // and the next run the memory of this one.
  HugePageMallocScope heap;
  progress.Set(0.0);
  // The means on a thread of their own: hypre works on one core. That thread
  // has `result` to itself until it is joined; the directions wait aside.
  FlowResult result;
  std::jthread meansThread;
  try {
    meansThread = std::jthread([&] { Statistics(aperture, result); });
  } catch (const std::system_error&) {
    Statistics(aperture, result);
  }
  DirectionFlow x, y;
  const int directions = (options.computeX ? 1 : 0) + (options.computeY ? 1 : 0);
  int done = 0;
  auto share = [&](int k) { return static_cast<double>(k) / directions; };
  auto solve = [&](bool alongY) {
    // After every direction, a cancelled or failed one too.
    struct Trim {
      ~Trim() { TrimHugePageMalloc(kKeptFlowMemory); }
    } trim;
    return SolveDirection(aperture, alongY, world, options, progress, share(done), share(done + 1));
  };
  if (options.computeX) {
    x = solve(false);
    ++done;
  }
  if (options.computeY) y = solve(true);
  if (meansThread.joinable()) meansThread.join();
  result.x = std::move(x);
  result.y = std::move(y);
  progress.Set(1.0);
  return result;
}

void StartFlowSolver() { flowdetail::StartMpi(); }

int FlowProcessRank() { return flowdetail::StartMpi().rank; }

int FlowProcessCount() { return flowdetail::StartMpi().size; }

}  // namespace quarvel
