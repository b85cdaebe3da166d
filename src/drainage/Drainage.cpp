/*
 * Runs the invasion on an aperture map along x, y or both and turns the recorded order of invaded
 * cells into curves, maps and summary figures. RunDrainage validates the input, solves the whole
 * map's flow once if relative permeabilities are asked for, then calls Drain for each direction.
 * Drain works on a copy in metres, transposed for y, so that the invasion knows a single flow
 * direction, and turns the maps back before storing them. The whole flow has to come first because
 * the flow of each phase is divided by it.
 */
#include "drainage/Drainage.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "flow/Flow.h"

namespace quarvel {
namespace {

constexpr double kGravity = 9.80665;  // m/s^2

void Require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

// The map as the direction reads it: inlet left of the first column.
std::vector<double> Oriented(const Matrix<double>& aperture, bool alongY) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  std::vector<double> out(static_cast<std::size_t>(rows) * columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      // For y the map is transposed: with 3 rows, cell (2, 1) goes to 1 * 3 + 2 = 5, which is row
      // 1, column 2 of the oriented map. Unoriented and PhaseMap repeat this index, so the three
      // must change together.
      const std::size_t at = alongY ? static_cast<std::size_t>(c) * rows + r : static_cast<std::size_t>(r) * columns + c;
      out[at] = aperture(r, c) * 1e-3;  // mm to m
    }
  return out;
}

// Back to the map's own orientation.
template <typename T>
Matrix<double> Unoriented(const std::vector<T>& values, int rows, int columns, bool alongY) {
  Matrix<double> out(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      out(r, c) = static_cast<double>(
          values[alongY ? static_cast<std::size_t>(c) * rows + r : static_cast<std::size_t>(r) * columns + c]);
  return out;
}

// The aperture where a phase is, closed elsewhere.
Matrix<double> PhaseMap(const Matrix<double>& aperture, const std::vector<std::int8_t>& phases, std::int8_t phase,
                        bool alongY) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  Matrix<double> out(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const std::size_t at = alongY ? static_cast<std::size_t>(c) * rows + r : static_cast<std::size_t>(r) * columns + c;
      // Only the phases are read through the oriented index; the result keeps the map's own
      // orientation and millimetres, like the whole map given to the flow solver.
      out(r, c) = phases[at] == phase ? aperture(r, c) : 0.0;
    }
  return out;
}

// The step counts the relative permeabilities are solved at: evenly spread
// over the invasion, 0 and breakthrough among them.
std::vector<long> RelativePermeabilitySteps(long steps, long breakthrough, int points) {
  // With 100 steps and 5 points the counts are 0, 25, 50, 75 and 100. A breakthrough index of 59
  // means 60 invaded cells, so the nearest count, 50, becomes 60.
  std::vector<long> chosen;
  if (points <= 0) return chosen;
  for (int k = 0; k < points; ++k)
    chosen.push_back(points == 1 ? 0 : static_cast<long>(std::llround(static_cast<double>(steps) * k / (points - 1))));
  if (breakthrough >= 0 && points > 2) {
    // The search leaves out the first entry so that saturation 0 stays. With one or two points
    // nothing is replaced.
    auto nearest = std::min_element(chosen.begin() + 1, chosen.end(), [&](long p, long q) {
      return std::labs(p - (breakthrough + 1)) < std::labs(q - (breakthrough + 1));
    });
    *nearest = breakthrough + 1;
  }
  std::sort(chosen.begin(), chosen.end());
  // Short invasions round several points to one count; without this the same phases would be
  // solved again.
  chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
  return chosen;
}

// Mean over the cells above 0, in the map's own unit; 0 when none is open.
double OpenMean(const Matrix<double>& aperture) {
  double sum = 0.0;
  long open = 0;
  for (int i = 0; i < aperture.Count(); ++i)
    if (aperture.Data()[i] > 0.0) {
      sum += aperture.Data()[i];
      ++open;
    }
  return open ? sum / open : 0.0;
}

// `wholeFlow` is read only when there is a solver. `from` and `span` are this direction's slice of
// the progress: the invasion fills its first half, the flow solves its second.
DrainageDirection Drain(const Matrix<double>& aperture, bool alongY, const DrainageOptions& options,
                        FlowSolver* solver, double wholeFlow, Progress& progress, double from, double span) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  const int orientedRows = alongY ? columns : rows, orientedColumns = alongY ? rows : columns;
  const std::vector<double> oriented = Oriented(aperture, alongY);
  // With a closed inlet edge the invasion would have no cell to start from, so this is refused
  // before any work.
  bool inletOpen = false;
  for (int r = 0; r < orientedRows; ++r) inletOpen = inletOpen || oriented[static_cast<std::size_t>(r) * orientedColumns] > 0.0;
  if (!inletOpen) throw std::invalid_argument(alongY ? "no open cell on the inlet edge (y)" : "no open cell on the inlet edge (x)");

  // Cells are square, so the size along the columns gives the side for both directions: 100 mm
  // over 500 columns is 0.2 mm.
  const double cell = options.physicalSize / columns;  // mm
  InvasionModel model;
  model.tension = options.interfacialTension;
  model.cosAngle = std::cos(options.contactAngle * std::numbers::pi / 180.0);
  model.cellSize = cell * 1e-3;
  model.trapping = options.trapping;
  // Rise of the entry pressure per metre of flow path, in Pa/m: 1000 kg/m^3 at 90 degrees gives
  // 9806.65.
  model.gravityGradient =
      options.densityDifference * kGravity * std::sin(options.gravityAngle * std::numbers::pi / 180.0);
  if (options.capillary == CapillaryModel::Full) {
    const double radius = options.curvatureRadius > 0.0 ? options.curvatureRadius : OpenMean(aperture);
    // The model takes this radius in cells. At the floor of 1.5 the disk still holds the cell and
    // its eight neighbours, as 1 + 1 <= 2.25.
    model.curvatureRadius = std::max(1.5, radius / cell);
  }

  Progress invasion(&progress);
  invasion.observer = [&](double f) { progress.Set(from + 0.5 * span * f); };
  const InvasionRun run = Invade(oriented, orientedRows, orientedColumns, model, invasion);

  DrainageDirection d;
  d.computed = true;
  d.steps = static_cast<long>(run.order.size());
  d.breakthroughStep = run.breakthrough;
  const double open = static_cast<double>(std::max<long>(1, run.openCells));
  d.finalSaturation = d.steps / open;
  long trappedAtEnd = 0;
  for (const std::int32_t t : run.trappedAfter) trappedAtEnd += t >= 0;
  d.trappedFraction = trappedAtEnd / open;

  // Starts below any pressure because gravity can make entry pressures negative. Pressures 5, 3,
  // 7, 6 with 10 open cells give the curve (0.1, 5), (0.3, 7), (0.4, 7).
  double highest = -std::numeric_limits<double>::infinity();
  for (long s = 0; s < d.steps; ++s) {
    if (run.pressure[s] > highest || s + 1 == d.steps) {
      highest = std::max(highest, run.pressure[s]);
      d.capillarySaturation.push_back((s + 1) / open);
      d.capillaryPressure.push_back(highest);
    }
    // Read after the update above, so that the breakthrough cell's own pressure counts.
    if (s == run.breakthrough) d.breakthroughPressure = highest;
  }
  if (run.breakthrough >= 0) d.saturationAtBreakthrough = (run.breakthrough + 1) / open;

  std::vector<std::int32_t> step(oriented.size(), -1);
  for (long s = 0; s < d.steps; ++s) step[run.order[s]] = static_cast<std::int32_t>(s);
  d.invasionStep = Unoriented(step, rows, columns, alongY);
  // Breakthrough is an index from 0 while Phases takes a count, so 1 is added to include the
  // breakthrough cell.
  const long phaseSteps = run.breakthrough >= 0 ? run.breakthrough + 1 : d.steps;
  const std::vector<std::int8_t> atBreakthrough = run.Phases(phaseSteps, oriented);
  d.phases = Unoriented(atBreakthrough, rows, columns, alongY);

  if (run.breakthrough >= 0) {
    std::vector<std::uint8_t> invaded(oriented.size(), 0);
    for (std::size_t i = 0; i < invaded.size(); ++i) invaded[i] = atBreakthrough[i] == 1;
    d.fractalDimension = BoxCountingDimension(invaded, orientedRows, orientedColumns);
    // The cluster holds at least the breakthrough cell, so NaN can only come from too few box
    // sizes.
    if (std::isnan(d.fractalDimension)) d.fractalDimensionReason = "box counting needs 128 cells along each side";
  } else {
    d.fractalDimension = std::numeric_limits<double>::quiet_NaN();
    d.fractalDimensionReason = "the invader never reached the outlet";
  }

  if (solver) {
    const std::vector<long> chosen = RelativePermeabilitySteps(d.steps, run.breakthrough, options.relativePermeabilityPoints);
    FlowOptions flow;
    flow.physicalSize = options.physicalSize;
    flow.computeX = !alongY;
    flow.computeY = alongY;
    flow.keepCellFlow = false;
    flow.tolerance = options.flowTolerance;
    flow.threads = options.threads;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      const std::vector<std::int8_t> phases = run.Phases(chosen[k], oriented);
      double q[2] = {0.0, 0.0};
      // Phase 0 is the untrapped wetting fluid and 1 the invader. Trapped cells are 2, hence
      // closed in both solves and carrying neither flow.
      for (int phase = 0; phase < 2; ++phase) {
        Progress solve(&progress);
        const FlowResult r = solver->Solve(PhaseMap(aperture, phases, static_cast<std::int8_t>(phase), alongY), flow, solve);
        q[phase] = (alongY ? r.y : r.x).totalFlow;
      }
      d.relativeSaturation.push_back(chosen[k] / open);
      // A map without flow gives 0 instead of a division by zero, and the clamp keeps solver error
      // from taking the ratio out of 0 to 1.
      d.relativeWetting.push_back(wholeFlow > 0.0 ? std::clamp(q[0] / wholeFlow, 0.0, 1.0) : 0.0);
      d.relativeNonwetting.push_back(wholeFlow > 0.0 ? std::clamp(q[1] / wholeFlow, 0.0, 1.0) : 0.0);
      progress.Set(from + span * (0.5 + 0.5 * (k + 1) / chosen.size()));
    }
  }
  progress.Set(from + span);
  return d;
}

}  // namespace

// Floating-point fields must be finite first, so NaN is refused too; the first field that fails is
// the one reported. 90 degrees is excluded because the cosine, and with it the capillary pressure,
// would vanish.
void CheckDrainageOptions(const DrainageOptions& o) {
  Require(std::isfinite(o.interfacialTension) && o.interfacialTension > 0.0,
          "interfacial tension: must be a finite number > 0 (N/m)");
  Require(std::isfinite(o.contactAngle) && o.contactAngle >= 0.0 && o.contactAngle < 90.0,
          "contact angle: must lie in [0, 90) degrees");
  Require(std::isfinite(o.curvatureRadius) && o.curvatureRadius >= 0.0,
          "curvature radius: must be a finite number >= 0 (mm)");
  Require(std::isfinite(o.gravityAngle) && std::abs(o.gravityAngle) <= 90.0,
          "gravity angle: must lie in [-90, 90] degrees");
  Require(std::isfinite(o.densityDifference), "density difference: must be a finite number (kg/m^3)");
  Require(std::isfinite(o.physicalSize) && o.physicalSize > 0.0, "physical size: must be a finite number > 0 (mm)");
  Require(o.relativePermeabilityPoints >= 0 && o.relativePermeabilityPoints <= 1000,
          "relative permeability points: must lie in [0, 1000]");
  Require(o.computeX || o.computeY, "directions: ask for x, y or both");
}

DrainageResult RunDrainage(const Matrix<double>& aperture, const DrainageOptions& options, Progress& progress) {
  CheckDrainageOptions(options);
  Require(aperture.Rows() >= 2 && aperture.Columns() >= 2, "aperture: the map must be at least 2 x 2");
  // Zero and negative values pass: the invasion treats only cells above 0 as open.
  for (int i = 0; i < aperture.Count(); ++i)
    Require(std::isfinite(aperture.Data()[i]), "aperture: every value must be finite");

  // Stays null when no relative permeability points are asked for, which makes Drain skip its flow
  // solves.
  std::unique_ptr<FlowSolver> solver;
  FlowResult whole;
  if (options.relativePermeabilityPoints > 0) {
    solver = std::make_unique<FlowSolver>(aperture.Rows(), aperture.Columns());
    FlowOptions flow;
    flow.physicalSize = options.physicalSize;
    flow.computeX = options.computeX;
    flow.computeY = options.computeY;
    flow.keepCellFlow = false;
    flow.tolerance = options.flowTolerance;
    flow.threads = options.threads;
    Progress solve(&progress);
    whole = solver->Solve(aperture, flow, solve);
  }
  DrainageResult result;
  // Two directions get half of the progress each; one not asked for keeps `computed` false.
  const double span = options.computeX && options.computeY ? 0.5 : 1.0;
  if (options.computeX) result.x = Drain(aperture, false, options, solver.get(), whole.x.totalFlow, progress, 0.0, span);
  if (options.computeY)
    result.y = Drain(aperture, true, options, solver.get(), whole.y.totalFlow, progress, options.computeX ? 0.5 : 0.0, span);
  return result;
}

// Least-squares line through log N(s) against log s. A filled 128 x 128 map needs 1024, 256 and 64
// boxes at s = 4, 8 and 16, a quarter at each doubling, so the result is 2.
double BoxCountingDimension(const std::vector<std::uint8_t>& inside, int rows, int columns) {
  std::vector<double> logSize, logCount;
  // Integer division: a shorter side of 127 gives 15 and only the sizes 4 and 8, while 128 gives
  // 16 and the third size the fit needs.
  const int largest = std::min(rows, columns) / 8;
  for (int s = 4; s <= largest; s *= 2) {
    long boxes = 0;
    for (int r0 = 0; r0 < rows; r0 += s)
      for (int c0 = 0; c0 < columns; c0 += s) {
        bool any = false;
        for (int r = r0; r < std::min(rows, r0 + s) && !any; ++r)
          for (int c = c0; c < std::min(columns, c0 + s) && !any; ++c) any = inside[static_cast<std::size_t>(r) * columns + c];
        boxes += any;
      }
    // No cell is inside, and the logarithm of 0 boxes would spoil the fit.
    if (boxes == 0) return std::numeric_limits<double>::quiet_NaN();
    logSize.push_back(std::log(static_cast<double>(s)));
    logCount.push_back(std::log(static_cast<double>(boxes)));
  }
  const std::size_t n = logSize.size();
  if (n < 3) return std::numeric_limits<double>::quiet_NaN();
  double mx = 0.0, my = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    mx += logSize[i];
    my += logCount[i];
  }
  mx /= n;
  my /= n;
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sxy += (logSize[i] - mx) * (logCount[i] - my);
    sxx += (logSize[i] - mx) * (logSize[i] - mx);
  }
  // The count falls as boxes grow, so the slope is negated, which makes it the slope against
  // log(1/s).
  return -sxy / sxx;
}

}  // namespace quarvel
