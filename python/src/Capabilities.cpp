/*
 * Carries out the Python calls: each one checks its arguments, fills a PipelineRequest, has the
 * pipeline run and turns the products into a dict of figures and NumPy arrays. The checks come
 * first, with the GIL held, so that a bad argument fails under its Python name before any long
 * work. All calls go through the same Run, which releases the GIL for the work and reacts to
 * Ctrl-C. RunModule does the same for any registered module, taking its keywords from the module's
 * own parameter list.
 */
#include "Capabilities.h"

#include <pybind11/numpy.h>

#include <cmath>
#include <memory>

#include "Cancellable.h"
#include "Convert.h"
#include "Session.h"
#include "pipeline/Modules.h"
#include "pipeline/Pipeline.h"
#include "pipeline/PipelineReport.h"
#include "report/Report.h"

namespace quarvel::python {
namespace {

// The fracture a capability works on: a Fracture as it is, or an array-like
// copied into a fracture of that aperture alone; and the physical size that
// goes with it, the fracture's unless the caller gives one.
struct ApertureInput {
  // Shared with the Python object it came from, so the data stays alive while the work runs
  // without the GIL, even if another thread drops that object.
  std::shared_ptr<const FractureResult> fracture;
  // The size the work must use. It can differ from the one inside the fracture, so callers copy it
  // into the request.
  double physicalSize = 100.0;
};

// The size is settled in order: the caller's value, else the Fracture's own, else 100 for a plain
// array. The result is checked whichever of them it came from.
ApertureInput ApertureFrom(const py::handle& aperture, std::optional<double> physicalSize) {
  ApertureInput in;
  if (py::isinstance<Fracture>(aperture)) {
    in.fracture = aperture.cast<const Fracture&>().result;
    in.physicalSize = in.fracture->physicalSize;
  } else {
    in.fracture = std::make_shared<const FractureResult>(ApertureOnly(MatrixFrom(aperture, "aperture"), 100.0));
  }
  if (physicalSize) in.physicalSize = *physicalSize;
  RequirePositive(in.physicalSize, "physical_size", "Physical size");
  return in;
}

// Accepts a non-empty list of finite stresses, none negative, that never falls; equal neighbours
// pass. For 0, 5, 2 the error names item 2, counted from zero as Python does.
void CheckStresses(const std::vector<double>& stresses, const char* argument) {
  if (stresses.empty()) ThrowArgument(argument, "no stress given.");
  for (size_t i = 0; i < stresses.size(); ++i) {
    const double s = stresses[i];
    // Comes before the order check because a NaN compares false with everything and would slip
    // through it.
    if (!std::isfinite(s) || s < 0)
      ThrowArgument(argument, "stress " + Number(s) + " MPa (item " + std::to_string(i) +
                                  ") must be a finite number >= 0.");
    if (i > 0 && s < stresses[i - 1])
      ThrowArgument(argument, "stress " + Number(s) + " MPa (item " + std::to_string(i) + ") comes after " +
                                  Number(stresses[i - 1]) + ": give them in ascending order.");
  }
}

// Both bounds of Poisson's ratio are excluded, and the test is written as a negation so that NaN
// is refused too.
void CheckRock(double youngModulus, double poissonRatio) {
  RequirePositive(youngModulus, "young_modulus", "Young's modulus (GPa)");
  if (!(poissonRatio > -1 && poissonRatio < 0.5))
    ThrowArgument("poisson_ratio", "Poisson's ratio " + Number(poissonRatio) + " must lie between -1 and 0.5.");
}

// At or above the hardness every cell would yield: no stress there.
void CheckHardness(const std::optional<double>& hardness, const std::vector<double>& stresses) {
  // No hardness means no upper limit on the stresses.
  if (!hardness) return;
  // Hardness is in GPa and the stresses in MPa, hence the factor 1000 below: with a hardness of 2
  // GPa, 1999 MPa passes and 2000 MPa is refused.
  RequirePositive(*hardness, "hardness", "Hardness (GPa)");
  for (const double stress : stresses)
    if (!(stress < 1000.0 * *hardness))
      ThrowArgument("hardness", "stress " + Number(stress) + " MPa is not below the hardness " + Number(*hardness) +
                                    " GPa.");
}

// NaN stays NaN here: these are numbers for Python, not JSON.
py::object Figure(bool computed, double value) { return computed ? py::object(py::float_(value)) : py::none(); }

// One array with a value per closure step, in the order of the steps. The getter is a plain
// function pointer, so callers name T themselves and pass lambdas that capture nothing.
template <typename T>
py::array_t<T> Column(const std::vector<ClosureStep>& steps, T (*get)(const ClosureStep&)) {
  py::array_t<T> column(static_cast<py::ssize_t>(steps.size()));
  // The template keyword is needed because the type of column depends on T. This access does not
  // check indices; the loop below stays within the size the array was made with.
  auto out = column.template mutable_unchecked<1>();
  for (size_t i = 0; i < steps.size(); ++i) out(static_cast<py::ssize_t>(i)) = get(steps[i]);
  return column;
}

// The pipeline on this thread without the GIL, stopped by Ctrl-C.
PipelineProducts Run(const FractureResult& fracture, const PipelineRequest& request, const py::object& progress,
                     const char* cancelledNote) {
  // Asked for only when the request solves flow, and before the GIL is released or any work has
  // begun.
  if (SolvesFlow(request)) RequireFlowSession();
  // A fresh Progress for this call: cancelling it stops this pipeline run and no other.
  Progress watched;
  PipelineProducts products;
  // The work runs on this same thread, so writing to products by reference needs no lock. A
  // failure or an interrupt leaves as an exception, and the return below is reached only with a
  // finished result.
  RunCancellable(
      watched, [&] { products = RunPipeline(fracture, request, watched); }, cancelledNote, progress);
  return products;
}

// The fluid of a call, each figure checked under its argument's name.
Fluid FluidOf(double pressureDrop, double viscosity, double density) {
  // The negated comparison refuses NaN along with zero and negative values; infinity needs the
  // second test. The first figure that fails is the one named.
  for (const auto& [value, name] : {std::pair{pressureDrop, "pressure_drop"}, std::pair{viscosity, "viscosity"},
                                    std::pair{density, "fluid_density"}})
    if (!(value > 0) || !std::isfinite(value)) ThrowArgument(name, Number(value) + " must be a finite number > 0.");
  return Fluid{pressureDrop, viscosity, density};
}

}  // namespace

// Returns the report as a dict, with figures but no maps. That is why both keep flags below are
// off.
py::dict Analyse(const Fracture& fracture, const AnalyseArguments& a) {
  // Closure is optional, but a list that is given must not be empty.
  if (a.closure) CheckStresses(*a.closure, "closure");
  CheckRock(a.youngModulus, a.poissonRatio);
  // Refused rather than ignored, since a hardness has an effect only through the closure.
  if (a.hardness && !a.closure) ThrowArgument("hardness", "needs closure stresses.");
  if (a.closure) CheckHardness(a.hardness, *a.closure);
  PipelineRequest request;
  request.flow = a.flow;
  request.fluid = FluidOf(a.pressureDrop, a.viscosity, a.fluidDensity);
  request.keepCellFlow = false;
  if (a.closure) request.stresses = *a.closure;
  request.closure.youngModulus = a.youngModulus;
  request.closure.poissonRatio = a.poissonRatio;
  request.closure.hardness = a.hardness;
  request.closure.keepMaps = false;
  request.analysis = true;
  // Generated walls are periodic; measured maps are not and leak without one.
  request.hannWindow = a.hannWindow.value_or(false);
  request.threads = ThreadCount(a.threads);
  const PipelineProducts products =
      Run(*fracture.result, request, a.progress, "quarvel.analyse: the analysis was cancelled.");
  nlohmann::json report = PipelineReport(*fracture.result, products, request);
  // Only a fracture that came from a file has a name to record.
  if (!fracture.file.empty()) report["parameters"]["input_file"] = fracture.file;
  return FromJson(report);
}

// Solves the flow along x, y or both, and the tensor on request. The dict has the same keys
// whatever was asked for; figures of a direction that was not solved are None.
py::dict Flow(const ApertureArgument& aperture, const FlowArguments& a) {
  const ApertureInput in = ApertureFrom(aperture.object, a.physicalSize);
  // Both ends are excluded, and NaN fails as well.
  if (!(a.tolerance > 0 && a.tolerance < 1))
    ThrowArgument("tolerance", Number(a.tolerance) + " must lie between 0 and 1.");
  if (!a.computeX && !a.computeY) ThrowArgument("compute_x", "neither direction asked for (compute_y is False too).");
  PipelineRequest request;
  request.flow = true;
  request.fluid = FluidOf(a.pressureDrop, a.viscosity, a.fluidDensity);
  request.flowTolerance = a.tolerance;
  request.keepCellFlow = a.keepCellFlow;
  request.keepPressure = a.keepPressure;
  request.keepFaceFlow = a.keepFaceFlow;
  request.physicalSize = in.physicalSize;
  request.threads = ThreadCount(a.threads);
  request.flowX = a.computeX;
  request.flowY = a.computeY;
  request.tensor = a.tensor;
  request.periodicInput = a.periodic.value_or(false);
  // Tests whether periodic was given at all, so periodic=False without the tensor is refused too.
  if (a.periodic && !a.tensor) ThrowArgument("periodic", "is for the tensor (tensor=True).");
  try {
    // Whether this fracture can have what was asked is settled here, before the solve. The
    // pipeline names the parameter by its own key, which is translated to the Python keyword; for
    // an aperture that was not generated the message also points to periodic=True.
    CheckRequest(*in.fracture, request);
  } catch (const ParameterError& e) {
    ThrowArgument(PythonKeyword(e.key), e.what() + std::string(in.fracture->Generated() ? "." : " (periodic=True)."));
  }
  PipelineProducts products = Run(*in.fracture, request, a.progress, "quarvel.flow: the solve was cancelled.");
  // The optional is sure to be filled because request.flow was set above. Moving it out lets the
  // maps be handed on below.
  FlowResult result = std::move(*products.flow);

  py::dict d;
  // The pairs hold pointers, so the moves in the loop take the maps out of result itself and not
  // out of a copy.
  for (auto [axis, flow] : {std::pair{"x", &result.x}, std::pair{"y", &result.y}}) {
    const std::string s = axis;
    const bool c = flow->computed;
    // The axis sits inside the key, before the unit: hydraulic_aperture_x_mm and
    // hydraulic_aperture_y_mm.
    d[py::str("hydraulic_aperture_" + s + "_mm")] = Figure(c, flow->hydraulicAperture);
    d[py::str("permeability_" + s + "_m2")] = Figure(c, flow->permeability);
    d[py::str("intrinsic_transmissivity_" + s + "_m3")] = Figure(c, flow->intrinsicTransmissivity);
    d[py::str("transmissivity_" + s + "_m2_per_s")] = Figure(c, flow->transmissivity);
    d[py::str("hydraulic_conductivity_" + s + "_m_per_s")] = Figure(c, flow->conductivity);
    d[py::str("flow_rate_" + s + "_m3_per_s")] = Figure(c, flow->flowRate);
    d[py::str("total_flow_" + s)] = Figure(c, flow->totalFlow);
    // Iterations and solver are not floating-point numbers, so they cannot go through Figure but
    // follow the same None rule.
    d[py::str("iterations_" + s)] = c ? py::object(py::int_(flow->iterations)) : py::none();
    d[py::str("relative_residual_" + s)] = Figure(c, flow->relativeResidual);
    d[py::str("solver_" + s)] = c ? py::object(py::str(flow->solver)) : py::none();
    d[py::str("cell_flow_" + s)] = Adopt(std::move(flow->cellFlow));
    d[py::str("pressure_" + s)] = Adopt(std::move(flow->pressure));
    // Each flow direction has two face maps, one for either axis, put in a dict of their own. The
    // x map decides for both whether they were kept.
    if (flow->faceFlowX.Count() > 0) {
      py::dict faces;
      faces["x"] = Adopt(std::move(flow->faceFlowX));
      faces["y"] = Adopt(std::move(flow->faceFlowY));
      d[py::str("face_flow_" + s)] = faces;
    } else {
      d[py::str("face_flow_" + s)] = py::none();
    }
  }
  // These describe the aperture as a whole and are given once, not per direction.
  d["arithmetic_mean_mm"] = result.arithmeticMean;
  d["geometric_mean_mm"] = result.geometricMean;
  d["harmonic_mean_mm"] = result.harmonicMean;
  d["contact_fraction"] = result.contactFraction;
  // Gives back the fluid the figures were computed with, so that a result can be read without the
  // call that made it.
  py::dict fluid;
  fluid["pressure_drop_pa"] = request.fluid.pressureDrop;
  fluid["viscosity_pa_s"] = request.fluid.viscosity;
  fluid["density_kg_per_m3"] = request.fluid.density;
  d["fluid"] = fluid;
  d["tensor"] = products.tensor ? FromJson(TensorToJson(*products.tensor, request.fluid)) : py::none();
  return d;
}

// Tracks particles through the flow field in one or both directions. The scalar results come from
// the same JSON conversion as the report, and the per-particle arrays are added to that dict.
py::dict Transport(const ApertureArgument& aperture, const TransportArguments& a) {
  const ApertureInput in = ApertureFrom(aperture.object, a.physicalSize);
  if (a.direction != "x" && a.direction != "y" && a.direction != "both")
    ThrowArgument("direction", "\"" + a.direction + "\" is not x, y or both.");
  if (a.injection != "flux" && a.injection != "uniform")
    ThrowArgument("injection", "\"" + a.injection + "\" is not flux or uniform.");
  // The upper limit also keeps the count within a long of 32 bits, so the cast further down loses
  // nothing.
  if (a.particles < 1 || a.particles > 1000000000)
    ThrowArgument("particles", std::to_string(a.particles) + " must lie between 1 and 1000000000.");
  // Paths are kept for some of the particles, so there cannot be more of them than particles. Zero
  // keeps none.
  if (a.paths < 0 || a.paths > a.particles)
    ThrowArgument("paths", std::to_string(a.paths) + " must lie between 0 and particles.");
  // Zero is allowed and means no diffusion; NaN and infinity are refused.
  if (!(a.diffusion >= 0) || !std::isfinite(a.diffusion))
    ThrowArgument("diffusion", Number(a.diffusion) + " m^2/s must be a finite number >= 0.");
  // The limit is the largest 32-bit int, which makes the narrowing casts of the seeds below exact.
  for (const auto& [value, name] : {std::pair{a.seed1, "seed1"}, std::pair{a.seed2, "seed2"}})
    if (value < 0 || value > 2147483647) ThrowArgument(name, std::to_string(value) + " must lie in 0..2147483647.");
  PipelineRequest request;
  request.transport = true;
  // The call takes no density, so the default of Fluid is used.
  request.fluid = FluidOf(a.pressureDrop, a.viscosity, Fluid{}.density);
  request.keepCellFlow = false;
  // Each direction is on unless the other one alone was asked for: "both" differs from "x" and
  // from "y", and so turns on both.
  request.flowX = a.direction != "y";
  request.flowY = a.direction != "x";
  request.physicalSize = in.physicalSize;
  request.threads = ThreadCount(a.threads);
  TransportOptions& t = request.transportOptions;
  t.particles = static_cast<long>(a.particles);
  t.keepPaths = static_cast<long>(a.paths);
  // Only the two names checked above can get here, so whatever is not "uniform" is "flux".
  t.injection = a.injection == "uniform" ? Injection::Uniform : Injection::FluxWeighted;
  t.diffusion = a.diffusion;
  t.seed1 = static_cast<int>(a.seed1);
  t.seed2 = static_cast<int>(a.seed2);
  PipelineProducts products =
      Run(*in.fracture, request, a.progress, "quarvel.transport: the particle tracking was cancelled.");
  py::dict d = FromJson(TransportToJson(*products.transport, t)).cast<py::dict>();
  for (auto [axis, dir] : {std::pair{"x", &products.transport->x}, std::pair{"y", &products.transport->y}}) {
    // A direction that was not tracked becomes None as a whole, instead of a dict of empty arrays.
    if (!dir->computed) {
      d[axis] = py::none();
      continue;
    }
    // Refers to the dict already inside d, not to a copy, so the entries added below show up in
    // the result.
    py::dict one = d[axis].cast<py::dict>();
    // Copies the values into memory owned by NumPy; the vectors go away with products at the end
    // of the call.
    auto array = [](const std::vector<double>& v) {
      py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
      std::copy(v.begin(), v.end(), out.mutable_data());
      return out;
    };
    one["start_position_mm"] = array(dir->startPosition);
    one["arrival_time_s"] = array(dir->arrivalTime);
    one["path_length_mm"] = array(dir->pathLength);
    py::list paths;
    for (const ParticlePath& p : dir->paths) {
      // One row per point with x in the first column and y in the second. The row count comes from
      // x, so y must have as many entries.
      py::array_t<double> points({static_cast<py::ssize_t>(p.x.size()), py::ssize_t{2}});
      auto o = points.mutable_unchecked<2>();
      for (size_t k = 0; k < p.x.size(); ++k) {
        o(static_cast<py::ssize_t>(k), 0) = p.x[k];
        o(static_cast<py::ssize_t>(k), 1) = p.y[k];
      }
      py::dict path;
      path["particle"] = p.particle;
      path["points_mm"] = points;
      paths.append(path);
    }
    one["paths"] = paths;
  }
  // The tracking rests on a flow solution, so its hydraulic apertures are returned along with the
  // particles, None for a direction that was not solved.
  py::dict flow;
  for (auto [axis, f] : {std::pair{"x", &products.flow->x}, std::pair{"y", &products.flow->y}})
    flow[py::str(std::string("hydraulic_aperture_") + axis + "_mm")] = Figure(f->computed, f->hydraulicAperture);
  d["flow"] = flow;
  return d;
}

// In MPa, and in the ascending order CheckStresses demands. The highest is 50 MPa, so with these
// defaults a hardness must be above 0.05 GPa.
std::vector<double> DefaultStresses() { return {0.0, 1.0, 2.0, 5.0, 10.0, 20.0, 50.0}; }

// Presses the aperture through the given stresses. Entry i of each column and of each map list
// belongs to stress i.
py::dict Closure(const ApertureArgument& aperture, const ClosureArguments& a) {
  const ApertureInput in = ApertureFrom(aperture.object, a.physicalSize);
  CheckStresses(a.stresses, "stresses");
  CheckRock(a.youngModulus, a.poissonRatio);
  CheckHardness(a.hardness, a.stresses);
  if (!(a.tolerance > 0 && a.tolerance < 1))
    ThrowArgument("tolerance", Number(a.tolerance) + " must lie between 0 and 1.");
  // Checked as a wide integer first, so that the cast to int further down cannot overflow.
  if (a.maxIterations <= 0 || a.maxIterations > 2147483647)
    ThrowArgument("max_iterations", std::to_string(a.maxIterations) + " must be a whole number from 1 to 2147483647.");
  PipelineRequest request;
  request.stresses = a.stresses;
  request.closure.youngModulus = a.youngModulus;
  request.closure.poissonRatio = a.poissonRatio;
  request.closure.tolerance = a.tolerance;
  request.closure.hardness = a.hardness;
  request.closure.maxIterations = static_cast<int>(a.maxIterations);
  request.closure.keepMaps = a.keepMaps;
  request.closureFlow = a.computeFlow;
  request.physicalSize = in.physicalSize;
  request.threads = ThreadCount(a.threads);
  // The products returned by Run live until the end of this statement, long enough for the steps
  // to be moved out of them.
  std::vector<ClosureStep> steps =
      std::move(*Run(*in.fracture, request, a.progress, "quarvel.closure: the solve was cancelled.").closure);

  py::dict d;
  d["stress_mpa"] = Column<double>(steps, [](const ClosureStep& s) { return s.stress; });
  d["contact_fraction"] = Column<double>(steps, [](const ClosureStep& s) { return s.contactFraction; });
  d["mean_aperture_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.meanAperture; });
  d["normal_closure_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.normalClosure; });
  d["plastic_fraction"] = Column<double>(steps, [](const ClosureStep& s) { return s.plasticFraction; });
  d["hydraulic_aperture_x_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.hydraulicApertureX; });
  d["hydraulic_aperture_y_mm"] = Column<double>(steps, [](const ClosureStep& s) { return s.hydraulicApertureY; });
  // The lambda states its return type because a function pointer must match it exactly; the
  // field's own type might not be a 64-bit integer.
  d["iterations"] = Column<std::int64_t>(steps, [](const ClosureStep& s) -> std::int64_t { return s.iterations; });
  d["relative_error"] = Column<double>(steps, [](const ClosureStep& s) { return s.relativeError; });
  // The maps are moved out step by step into two parallel lists. Without them both keys are still
  // there, holding None, so callers can test the value rather than the key.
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

// Takes a Fracture and no plain array, because shearing moves one wall against the other and an
// aperture alone does not hold them. Each displacement gives a new aperture map, with a closure of
// its own when stresses are given.
py::dict Shear(const Fracture& fracture, const ShearArguments& a) {
  PipelineRequest request;
  request.shear = a.displacements;
  // A direction is a name or an angle: "x" is 0 degrees and "y" is 90. Other text is refused here,
  // and other types are left to NumberFrom.
  if (py::isinstance<py::str>(a.direction)) {
    const std::string name = a.direction.cast<std::string>();
    if (name != "x" && name != "y") ThrowArgument("direction", "\"" + name + "\" is not x, y or an angle in degrees.");
    request.shearDirection = name == "x" ? 0.0 : 90.0;
  } else {
    request.shearDirection = NumberFrom(a.direction, "direction");
    if (!std::isfinite(request.shearDirection))
      ThrowArgument("direction", Number(request.shearDirection) + " degrees is not a finite angle.");
  }
  // The elastic constants are checked only when a closure will use them. A hardness without
  // stresses is refused, as in Analyse.
  if (a.stresses) {
    CheckStresses(*a.stresses, "stresses");
    CheckRock(a.youngModulus, a.poissonRatio);
    CheckHardness(a.hardness, *a.stresses);
    request.stresses = *a.stresses;
  } else if (a.hardness) {
    ThrowArgument("hardness", "needs stresses.");
  }
  request.closure.youngModulus = a.youngModulus;
  request.closure.poissonRatio = a.poissonRatio;
  request.closure.hardness = a.hardness;
  request.keepShearMaps = true;
  request.threads = ThreadCount(a.threads);
  // The same direction the run will use, so that the check and the work agree.
  ShearOptions check;
  check.directionDegrees = request.shearDirection;
  // False only for generated walls made without periodicity; walls that were not generated count
  // as periodic here.
  check.periodic = !fracture.result->Generated() || fracture.result->inputs.periodic;
  try {
    CheckShear(*fracture.result, request.shear, check);
  } catch (const std::invalid_argument& e) {
    // The message text decides which argument gets the blame: with "walls," in it the fracture is
    // named, otherwise the displacements. Rewording the messages of CheckShear can therefore
    // change the argument reported to Python.
    const std::string what = e.what();
    ThrowArgument(what.find("walls,") != std::string::npos ? "fracture" : "displacements", what + ".");
  }
  // Only the shear is asked: the fracture's own flow and closure are not.
  const std::vector<double> stresses = request.stresses;
  std::vector<ShearStep> steps =
      std::move(*Run(*fracture.result, request, a.progress, "quarvel.shear: the shear was cancelled.").shear);

  py::dict d;
  // The counterpart of Column for shear steps, with a value per displacement. All figures taken
  // here are doubles, so it needs no type parameter.
  auto column = [&](double (*get)(const ShearStep&)) {
    py::array_t<double> out(static_cast<py::ssize_t>(steps.size()));
    auto o = out.mutable_unchecked<1>();
    for (size_t i = 0; i < steps.size(); ++i) o(static_cast<py::ssize_t>(i)) = get(steps[i]);
    return out;
  };
  d["direction_degrees"] = request.shearDirection;
  d["displacement_mm"] = column([](const ShearStep& s) { return s.map.displacement; });
  d["dilation_mm"] = column([](const ShearStep& s) { return s.map.dilation; });
  d["mean_aperture_mm"] = column([](const ShearStep& s) { return s.map.meanAperture; });
  d["contact_fraction"] = column([](const ShearStep& s) { return s.map.contactFraction; });
  d["hydraulic_aperture_x_mm"] = column([](const ShearStep& s) { return s.hydraulicApertureX; });
  d["hydraulic_aperture_y_mm"] = column([](const ShearStep& s) { return s.hydraulicApertureY; });
  py::list maps, closures;
  for (ShearStep& s : steps) {
    // Moves the map out of the step; the scalar figures were read into the columns above.
    maps.append(Adopt(std::move(s.map.aperture)));
    if (stresses.empty()) continue;
    // One dict per displacement, with arrays running over the stresses: 3 displacements and 4
    // stresses give a list of 3 dicts whose columns have 4 values.
    py::dict c;
    c["stress_mpa"] = Column<double>(s.closure, [](const ClosureStep& x) { return x.stress; });
    c["contact_fraction"] = Column<double>(s.closure, [](const ClosureStep& x) { return x.contactFraction; });
    c["mean_aperture_mm"] = Column<double>(s.closure, [](const ClosureStep& x) { return x.meanAperture; });
    c["plastic_fraction"] = Column<double>(s.closure, [](const ClosureStep& x) { return x.plasticFraction; });
    c["hydraulic_aperture_x_mm"] =
        Column<double>(s.closure, [](const ClosureStep& x) { return x.hydraulicApertureX; });
    c["hydraulic_aperture_y_mm"] =
        Column<double>(s.closure, [](const ClosureStep& x) { return x.hydraulicApertureY; });
    py::list apertures;
    for (ClosureStep& x : s.closure) apertures.append(Adopt(std::move(x.aperture)));
    c["aperture_mm"] = apertures;
    closures.append(c);
  }
  d["aperture_mm"] = maps;
  // Both branches are made py::object because the conditional needs one common type. None here
  // means no stresses were given, not that a closure failed.
  d["closure"] = stresses.empty() ? py::object(py::none()) : py::object(closures);
  return d;
}

// Serves any module without code of its own: the module lists its parameters, and keywords are
// matched against them. Three keywords belong to the call and not to the module: physical_size,
// threads and progress.
py::dict RunModule(const Capability& module, const py::object& aperture, const py::kwargs& keywords) {
  std::optional<double> physicalSize;
  std::int64_t threads = 0;
  py::object progress = py::none();
  PipelineRequest request;
  // A module's first parameter is the switch that turns it on, and calling the function is what
  // sets it.
  request.modules.Set(module.Parameters().front().key, true);
  for (const auto& [name, given] : keywords) {
    const std::string keyword = py::str(name);
    // Takes a reference of its own, so a value such as the progress callback can be kept beyond
    // this pass of the loop.
    const py::object value = py::reinterpret_borrow<py::object>(given);
    if (keyword == "physical_size") {
      if (!value.is_none()) physicalSize = Real({value}, keyword);
      continue;
    }
    if (keyword == "threads") {
      threads = Whole({value}, keyword);
      continue;
    }
    if (keyword == "progress") {
      progress = value;
      continue;
    }
    // The switch is left out of the search, so a caller who passes it gets the same error as for
    // an unknown name.
    const ParameterSpec* spec = nullptr;
    for (const ParameterSpec& s : module.Parameters())
      if (PythonKeyword(s.key) == keyword && &s != &module.Parameters().front()) spec = &s;
    // Raises what Python itself raises for a wrong keyword, a TypeError with the usual wording.
    if (!spec) {
      PyErr_SetString(PyExc_TypeError, ("quarvel." + std::string(module.Name()) + "() got an unexpected keyword "
                                        "argument '" + keyword + "'").c_str());
      throw py::error_already_set();
    }
    // None leaves the parameter at its default. The name has been checked by now, so a misspelt
    // keyword fails even when its value is None.
    if (value.is_none()) continue;
    ParameterValue v;
    // Gives the value the type that belongs to the parameter's kind; whether it is acceptable is
    // left to CheckValue below.
    switch (spec->kind) {
      case ValueKind::Flag:
        // Only a real bool will do: 0 and 1 are refused.
        if (!py::isinstance<py::bool_>(value)) ThrowArgument(keyword, "must be True or False.");
        v = value.cast<bool>();
        break;
      case ValueKind::Number: v = Real({value}, keyword); break;
      // The cast names the type outright, since std::int64_t is plain long on some platforms.
      case ValueKind::Whole: v = static_cast<long long>(Whole({value}, keyword)); break;
      case ValueKind::NumberList: v = Reals({value}, keyword); break;
      case ValueKind::Choice:
        if (!py::isinstance<py::str>(value)) ThrowArgument(keyword, "must be one of " + std::string(spec->choices) + ".");
        v = value.cast<std::string>();
        break;
    }
    if (const std::string message = CheckValue(*spec, v); !message.empty()) ThrowArgument(keyword, message + ".");
    request.modules.Set(spec->key, std::move(v));
  }
  // Waits until all keywords are read, because physical_size may come at any place among them. A
  // bad keyword also fails before an array is copied.
  const ApertureInput in = ApertureFrom(aperture, physicalSize);
  request.physicalSize = in.physicalSize;
  request.threads = ThreadCount(threads);
  request.keepCellFlow = true;  // the module's maps
  try {
    // Covers what depends on the fracture and the parameters together, which the check of single
    // values above cannot see.
    CheckRequest(*in.fracture, request);
  } catch (const ParameterError& e) {
    ThrowArgument(PythonKeyword(e.key), std::string(e.what()) + ".");
  }
  const std::string note = "quarvel." + std::string(module.Name()) + ": cancelled.";
  PipelineProducts products = Run(*in.fracture, request, progress, note.c_str());
  // Only this one module was switched on, so its product is the first. The at call throws instead
  // of reading past the end if there is none.
  const ModuleProduct& product = products.modules.at(0);
  nlohmann::json report;
  module.Report(*product.result, request.modules, report);
  py::dict d = FromJson(report).cast<py::dict>();
  // The maps as arrays, named as their files are ("invasion-x": invasion_x).
  auto kept = std::shared_ptr<const ModuleResult>(product.result);
  // The arrays look into the module's result instead of copying it, and kept is passed along so
  // that the result outlives this call for as long as they need it. A map that is missing or empty
  // gets no key at all.
  for (const NamedMap& map : module.Maps(*product.result))
    if (map.values && map.values->Count() > 0) d[py::str(PythonKeyword(map.name))] = ViewOf(*map.values, kept);
  return d;
}

}  // namespace quarvel::python
