#include "Capabilities.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <memory>

#include "Cancellable.h"
#include "Convert.h"
#include "analysis/Analysis.h"
#include "contact/Closure.h"
#include "flow/Flow.h"
#include "report/Report.h"

namespace quarvel::python {
namespace {

// The aperture map a capability works on, and the physical size that goes
// with it: the fracture's unless the caller gives one.
struct ApertureInput {
  std::shared_ptr<const FractureResult> fracture;  // keeps `map` alive when it is the fracture's
  Matrix<double> copy;                             // an array-like, copied
  const Matrix<double>* map = nullptr;
  double physicalSize = 100.0;
};

ApertureInput ApertureFrom(const py::handle& aperture, std::optional<double> physicalSize) {
  ApertureInput in;
  if (py::isinstance<Fracture>(aperture)) {
    in.fracture = aperture.cast<const Fracture&>().result;
    in.map = &in.fracture->aperture;
    in.physicalSize = in.fracture->physicalSize;
  } else {
    in.copy = MatrixFrom(aperture, "aperture");
    in.map = &in.copy;
  }
  if (physicalSize) in.physicalSize = *physicalSize;
  RequirePositive(in.physicalSize, "physical_size", "Physical size");
  return in;
}

void CheckStresses(const std::vector<double>& stresses, const char* argument) {
  if (stresses.empty()) ThrowArgument(argument, "no stress given.");
  for (size_t i = 0; i < stresses.size(); ++i) {
    const double s = stresses[i];
    if (!std::isfinite(s) || s < 0)
      ThrowArgument(argument, "stress " + Number(s) + " MPa (item " + std::to_string(i) +
                                  ") must be a finite number >= 0.");
    if (i > 0 && s < stresses[i - 1])
      ThrowArgument(argument, "stress " + Number(s) + " MPa (item " + std::to_string(i) + ") comes after " +
                                  Number(stresses[i - 1]) + ": give them in ascending order.");
  }
}

void CheckRock(double youngModulus, double poissonRatio) {
  RequirePositive(youngModulus, "young_modulus", "Young's modulus (GPa)");
  if (!(poissonRatio > -1 && poissonRatio < 0.5))
    ThrowArgument("poisson_ratio", "Poisson's ratio " + Number(poissonRatio) + " must lie between -1 and 0.5.");
}

// NaN stays NaN here: these are numbers for Python, not JSON.
py::object Figure(bool computed, double value) { return computed ? py::object(py::float_(value)) : py::none(); }

template <typename T>
py::array_t<T> Column(const std::vector<ClosureStep>& steps, T (*get)(const ClosureStep&)) {
  py::array_t<T> column(static_cast<py::ssize_t>(steps.size()));
  auto out = column.template mutable_unchecked<1>();
  for (size_t i = 0; i < steps.size(); ++i) out(static_cast<py::ssize_t>(i)) = get(steps[i]);
  return column;
}

// Open MPI's start calls setenv. Started under the GIL, no Python thread
// reads the environment meanwhile; on the solving worker it could race.
void StartFlowWhileHoldingTheGil() { StartFlowSolver(); }

}  // namespace

py::dict Analyse(const Fracture& fracture, const AnalyseArguments& a) {
  const std::shared_ptr<const FractureResult> result = fracture.result;
  const FractureResult& f = *result;
  if (a.closure) CheckStresses(*a.closure, "closure");
  CheckRock(a.youngModulus, a.poissonRatio);
  const int threads = ThreadCount(a.threads);
  // As the command line's --flow, --closure and --report do it, in its order.
  FlowOptions flowOptions;
  flowOptions.physicalSize = f.physicalSize;
  flowOptions.keepCellFlow = false;
  flowOptions.threads = threads;
  ClosureOptions closureOptions;
  closureOptions.physicalSize = f.physicalSize;
  closureOptions.youngModulus = a.youngModulus;
  closureOptions.poissonRatio = a.poissonRatio;
  closureOptions.keepMaps = false;
  closureOptions.threads = threads;
  AnalysisOptions options;
  options.cellSize = f.CellSize();
  // Generated walls are periodic; measured maps are not and leak without one.
  options.hannWindow = a.hannWindow.value_or(false);
  options.threads = threads;
  if (f.Generated()) options.generation = GenerationInfo{f.generation->method, f.inputs};
  const bool walls = f.HasWalls();
  const AnalysisInput input{walls ? &f.topSurface : nullptr, walls ? &f.bottomSurface : nullptr, &f.aperture};

  if (a.flow) StartFlowWhileHoldingTheGil();
  Progress progress;
  nlohmann::json report;
  RunCancellable(
      progress,
      [&] {
        std::optional<FlowResult> flow;
        std::optional<std::vector<ClosureStep>> closure;
        if (a.flow) flow = ComputeFlow(f.aperture, flowOptions, progress);
        if (a.closure) closure = ComputeClosure(f.aperture, *a.closure, closureOptions, progress);
        const FractureAnalysis analysis = AnalyseFracture(input, options, progress);
        ReportInputs inputs;
        inputs.fracture = &f;
        inputs.analysis = &analysis;
        inputs.flow = flow ? &*flow : nullptr;
        inputs.closure = closure ? &*closure : nullptr;
        inputs.closureOptions = &closureOptions;
        report = BuildReport(inputs);
        if (!fracture.file.empty()) report["parameters"]["input_file"] = fracture.file;
      },
      "quarvel.analyse: the analysis was cancelled.");
  return FromJson(report);
}

py::dict Flow(const ApertureArgument& aperture, const FlowArguments& a) {
  ApertureInput in = ApertureFrom(aperture.object, a.physicalSize);
  if (!(a.tolerance > 0 && a.tolerance < 1))
    ThrowArgument("tolerance", Number(a.tolerance) + " must lie between 0 and 1.");
  if (!a.computeX && !a.computeY) ThrowArgument("compute_x", "neither direction asked for (compute_y is False too).");
  FlowOptions options;
  options.physicalSize = in.physicalSize;
  options.computeX = a.computeX;
  options.computeY = a.computeY;
  options.tolerance = a.tolerance;
  options.keepCellFlow = a.keepCellFlow;
  options.threads = ThreadCount(a.threads);
  StartFlowWhileHoldingTheGil();
  Progress progress;
  FlowResult result;
  RunCancellable(
      progress, [&] { result = ComputeFlow(*in.map, options, progress); }, "quarvel.flow: the solve was cancelled.");

  py::dict d;
  for (auto [axis, flow] : {std::pair{"x", &result.x}, std::pair{"y", &result.y}}) {
    const std::string s = axis;
    const bool c = flow->computed;
    d[py::str("hydraulic_aperture_" + s + "_mm")] = Figure(c, flow->hydraulicAperture);
    d[py::str("permeability_" + s + "_m2")] = Figure(c, flow->permeability);
    d[py::str("transmissivity_" + s + "_m3")] = Figure(c, flow->transmissivity);
    d[py::str("total_flow_" + s)] = Figure(c, flow->totalFlow);
    d[py::str("iterations_" + s)] = c ? py::object(py::int_(flow->iterations)) : py::none();
    d[py::str("relative_residual_" + s)] = Figure(c, flow->relativeResidual);
    d[py::str("solver_" + s)] = c ? py::object(py::str(flow->solver)) : py::none();
    d[py::str("cell_flow_" + s)] = Adopt(std::move(flow->cellFlow));
  }
  d["arithmetic_mean_mm"] = result.arithmeticMean;
  d["geometric_mean_mm"] = result.geometricMean;
  d["harmonic_mean_mm"] = result.harmonicMean;
  d["contact_fraction"] = result.contactFraction;
  return d;
}

std::vector<double> DefaultStresses() { return {0.0, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0}; }

py::dict Closure(const ApertureArgument& aperture, const ClosureArguments& a) {
  ApertureInput in = ApertureFrom(aperture.object, a.physicalSize);
  CheckStresses(a.stresses, "stresses");
  CheckRock(a.youngModulus, a.poissonRatio);
  if (!(a.tolerance > 0 && a.tolerance < 1))
    ThrowArgument("tolerance", Number(a.tolerance) + " must lie between 0 and 1.");
  if (a.maxIterations <= 0 || a.maxIterations > 2147483647)
    ThrowArgument("max_iterations", std::to_string(a.maxIterations) + " must be a whole number from 1 to 2147483647.");
  ClosureOptions options;
  options.physicalSize = in.physicalSize;
  options.youngModulus = a.youngModulus;
  options.poissonRatio = a.poissonRatio;
  options.tolerance = a.tolerance;
  options.maxIterations = static_cast<int>(a.maxIterations);
  options.computeFlow = a.computeFlow;
  options.keepMaps = a.keepMaps;
  options.threads = ThreadCount(a.threads);
  if (options.computeFlow) StartFlowWhileHoldingTheGil();
  Progress progress;
  std::vector<ClosureStep> steps;
  RunCancellable(
      progress, [&] { steps = ComputeClosure(*in.map, a.stresses, options, progress); },
      "quarvel.closure: the solve was cancelled.");

  py::dict d;
  d["stress_mpa"] = Column<double>(steps, [](const ClosureStep& s) { return s.stress; });
  d["contact_fraction"] = Column<double>(steps, [](const ClosureStep& s) { return s.contactFraction; });
  d["mean_aperture_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.meanAperture; });
  d["normal_closure_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.normalClosure; });
  d["hydraulic_aperture_x_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.hydraulicApertureX; });
  d["hydraulic_aperture_y_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.hydraulicApertureY; });
  d["iterations"] = Column<std::int64_t>(steps, [](const ClosureStep& s) -> std::int64_t { return s.iterations; });
  d["relative_error"] = Column<double>(steps, [](const ClosureStep& s) { return s.relativeError; });
  if (a.keepMaps) {
    py::list apertures, pressures;
    for (ClosureStep& s : steps) {
      apertures.append(Adopt(std::move(s.aperture)));
      pressures.append(Adopt(std::move(s.pressure)));
    }
    d["aperture_mm"] = apertures;
    d["pressure_mpa"] = pressures;
  } else {
    d["aperture_mm"] = py::none();
    d["pressure_mpa"] = py::none();
  }
  return d;
}

}  // namespace quarvel::python
