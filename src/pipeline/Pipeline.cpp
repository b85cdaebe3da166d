/*
 * Runs the steps a request asks for on one fracture, in a fixed order: flow, transport, tensor,
 * closure, shear, modules, analysis. CheckRequest goes first, so the faults it finds are thrown
 * before any solving. Later steps lean on earlier ones: transport follows the face flows of the
 * flow step, and shear repeats the closure stresses on each sheared map. The steps share one flow
 * solver and one progress bar, on which `done` marks where the next step starts. PipelineReport
 * turns the products into JSON and needs the request they were made with.
 */
#include "pipeline/Pipeline.h"
#include "pipeline/PipelineReport.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "report/Report.h"

namespace quarvel {
namespace {

// A part [from, to] of a parent's progress; the parent's cancel stops it.
struct PartOf {
  Progress part;
  // Maps the part's 0 .. 1 linearly onto the parent: with from 0.2 and to 0.6, Set(0.5) on the
  // part sets the parent to 0.4. Parts can nest, since the parent's Set() runs its own observer in
  // turn.
  PartOf(Progress& parent, double from, double to) : part(&parent) {
    part.observer = [&parent, from, to](double f) { parent.Set(from + (to - from) * f); };
  }
};

std::string Figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// The flow's figures in SI units scale with the fluid: a pressure drop,
// viscosity or density at the ends of their range can put them beyond the
// numbers (inf, or 0 for a flow that is not nothing). Refused, naming the
// fluid, rather than printed.
void CheckFigure(double value, const char* step, const char* name, const Fluid& fluid) {
  // NaN is refused too, since isfinite is false for it. Zero counts as a fault only because the
  // callers pass figures of a flow known to exist.
  if (std::isfinite(value) && value != 0.0) return;
  throw std::invalid_argument(std::string(step) + ": with the pressure drop " + Figure(fluid.pressureDrop) +
                              " Pa, the viscosity " + Figure(fluid.viscosity) + " Pa s and the fluid density " +
                              Figure(fluid.density) + " kg/m^3 the " + name +
                              " is beyond the range of numbers: choose a fluid within it");
}

void CheckFluidFigures(const FlowResult& flow, const Fluid& fluid) {
  for (const DirectionFlow* d : {&flow.x, &flow.y}) {
    // A direction left out, or one with no hydraulic aperture, is skipped: zero flow is a true
    // result there, not a number that became too small.
    if (!d->computed || !(d->hydraulicAperture > 0.0)) continue;
    CheckFigure(d->transmissivity, "flow", "transmissivity", fluid);
    CheckFigure(d->conductivity, "flow", "hydraulic conductivity", fluid);
    CheckFigure(d->flowRate, "flow", "flow rate", fluid);
  }
}

}  // namespace

bool SolvesFlow(const PipelineRequest& r) {
  for (const Capability* m : Modules())
    if (m->Asked(r.modules) && m->SolvesFlow(r.modules)) return true;
  // Shear counts by itself because each shear step solves the flow through its sheared map;
  // stresses count only when the flow through the loaded maps is wanted.
  return r.flow || r.transport || r.tensor || (!r.stresses.empty() && r.closureFlow) || !r.shear.empty();
}

void CheckRequest(const FractureResult& f, const PipelineRequest& request) {
  // Every module checks the request here, whether it was asked for or not.
  for (const Capability* m : Modules()) m->Check(request.modules, f);
  if (request.tensor) {
    // A generated fracture knows whether its walls repeat, so its own setting decides and
    // periodicInput is not consulted; for a map read from a file, the caller's statement is all
    // there is.
    if (f.Generated() && !f.inputs.periodic)
      throw ParameterError("tensor", "the walls were made non-periodic; the tensor needs a map that repeats at its "
                                     "edges");
    if (!f.Generated() && !request.periodicInput)
      throw ParameterError("tensor", "a map read from a file is not known to repeat at its edges; state that it does "
                                     "to have its tensor");
  }
  if (request.transport) {
    const TransportOptions& t = request.transportOptions;
    if (t.particles < 1)
      throw ParameterError("particles", "needs at least 1 particle, not " + std::to_string(t.particles));
    // Written as a negated >= so that NaN fails as well; zero diffusion is allowed.
    if (!(t.diffusion >= 0.0) || !std::isfinite(t.diffusion))
      throw ParameterError("diffusion", "the diffusion must be a finite number >= 0 m^2/s");
    if (t.keepPaths < 0)
      throw ParameterError("paths", "the number of paths kept must be >= 0, not " + std::to_string(t.keepPaths));
  }
}

PipelineProducts RunPipeline(const FractureResult& f, const PipelineRequest& request, Progress& progress,
                             const PipelineObserver& observer) {
  CheckRequest(f, request);
  PipelineProducts products;
  // A requested size of 0 or less means the fracture's own size.
  const double physicalSize = request.physicalSize > 0.0 ? request.physicalSize : f.physicalSize;
  const bool closure = !request.stresses.empty();
  const bool closureFlow = closure && request.closureFlow;
  // Shares of the progress bar, by what usually takes longest; within a
  // closure step, the contact solve takes the most.
  const bool shear = !request.shear.empty();
  // Transport needs a flow solution, so asking for it alone still runs the flow step and fills
  // products.flow.
  const bool flow = request.flow || request.transport;
  // Only the ratios of these weights matter. Flow and closure alone give a total of 1 + 3 = 4, so
  // flow fills the bar to 0.25 and closure the rest. Shear with stresses weighs 1 + 3, as it
  // repeats the closure.
  const double flowShare = flow ? 1.0 : 0.0, transportShare = request.transport ? 1.0 : 0.0,
               tensorShare = request.tensor ? 2.0 : 0.0, closureShare = closure ? 3.0 : 0.0,
               shearShare = shear ? 1.0 + closureShare : 0.0, analysisShare = request.analysis ? 0.5 : 0.0;
  double moduleShare = 0.0;
  for (const Capability* m : Modules()) moduleShare += m->Asked(request.modules) ? 2.0 : 0.0;
  // The floor keeps the divisions by `total` defined when nothing is asked for.
  const double total = std::max(
      flowShare + transportShare + tensorShare + closureShare + shearShare + moduleShare + analysisShare, 1e-9);
  const double contactShare = closureFlow ? 0.7 : 1.0;
  double done = 0.0;
  auto begin = [&](const char* step) {
    if (observer.stepBegins) observer.stepBegins(step);
  };
  progress.Set(0.0);

  FlowOptions flowOptions;
  flowOptions.physicalSize = physicalSize;
  flowOptions.tolerance = request.flowTolerance;
  flowOptions.fluid = request.fluid;
  flowOptions.threads = request.threads;
  // One solver for the map's shape serves both directions and every loaded
  // map; sheared maps of walls that do not repeat are smaller, and get theirs.
  std::unique_ptr<FlowSolver> solver;
  auto solve = [&](const Matrix<double>& map, const FlowOptions& options, Progress& part) {
    if (!solver || solver->Rows() != map.Rows() || solver->Columns() != map.Columns()) {
      // The old solver is released before the new one is built, so the memory of both is never
      // held at once.
      solver.reset();
      solver = std::make_unique<FlowSolver>(map.Rows(), map.Columns());
    }
    return solver->Solve(map, options, part);
  };

  if (flow) {
    begin("flow");
    PartOf share(progress, done / total, (done + flowShare) / total);
    FlowOptions options = flowOptions;
    options.computeX = request.flowX;
    options.computeY = request.flowY;
    options.keepCellFlow = request.keepCellFlow;
    options.keepPressure = request.keepPressure;
    options.keepFaceFlow = request.keepFaceFlow || request.transport;  // the particles follow the face flows
    products.flow = solve(f.aperture, options, share.part);
    // Checked right after the solve, so a fluid out of range stops the run before the longer steps
    // begin.
    CheckFluidFigures(*products.flow, request.fluid);
    done += flowShare;
  }

  if (request.transport) {
    begin("transport");
    PartOf share(progress, done / total, (done + transportShare) / total);
    TransportOptions options = request.transportOptions;
    options.physicalSize = physicalSize;
    options.pressureDrop = request.fluid.pressureDrop;
    options.viscosity = request.fluid.viscosity;
    options.computeX = request.flowX;
    options.computeY = request.flowY;
    options.threads = request.threads;
    // A generated fracture's own seeds replace those in the request; for a map from a file the
    // request's seeds stand.
    if (f.Generated()) {
      options.seed1 = f.generation->seed1;
      options.seed2 = f.generation->seed2;
    }
    products.transport = TrackParticles(f.aperture, *products.flow, options, share.part);
    // Face flows that were kept only for the particles are released once the tracking is done.
    if (!request.keepFaceFlow)
      for (DirectionFlow* d : {&products.flow->x, &products.flow->y}) d->faceFlowX = d->faceFlowY = Matrix<double>();
    done += transportShare;
  }

  if (request.tensor) {
    begin("tensor");
    PartOf share(progress, done / total, (done + tensorShare) / total);
    PeriodicFlowSolver periodic(f.aperture.Rows(), f.aperture.Columns());
    products.tensor = periodic.Solve(f.aperture, flowOptions, share.part);
    // The report gives its principal transmissivities, rho g T / mu (T in m^3).
    const double weight = request.fluid.density * kStandardGravity / request.fluid.viscosity;
    // The factor 1e-9 takes mm^3 to m^3. With 1000 kg/m^3 and 0.001 Pa s the weight is about
    // 9.8e6, so t = 1 gives about 0.0098 m^2/s. A principal value of 0 means no flow that way and
    // is not checked.
    for (const double t : {products.tensor->major, products.tensor->minor})
      if (t > 0.0) CheckFigure(weight * t * 1e-9, "tensor", "transmissivity", request.fluid);
    done += tensorShare;
  }

  if (closure) {
    begin("closure");
    ClosureOptions options = request.closure;
    options.physicalSize = physicalSize;
    options.threads = request.threads;
    // The caller's own wish is saved before the option is forced on, because it decides below
    // whether the maps stay in the step.
    const bool keepMaps = options.keepMaps;
    options.keepMaps = keepMaps || closureFlow;  // the flow needs the loaded map
    FlowOptions loadedFlow = flowOptions;
    loadedFlow.keepCellFlow = false;
    {
      std::vector<ClosureStep> steps;
      ClosureSeries series(f.aperture, options);
      // Each stress gets an equal slice. With closure alone, two stresses and closureFlow, a slice
      // is 0.5: the second step's contact solve runs from 0.5 to 0.85 and its flow from there to
      // 1.
      const double share = closureShare / total / static_cast<double>(request.stresses.size());
      for (size_t k = 0; k < request.stresses.size(); ++k) {
        const double base = done / total + static_cast<double>(k) * share;
        PartOf contact(progress, base, base + contactShare * share);
        ClosureStep step = series.Step(request.stresses[k], contact.part);
        if (closureFlow) {
          PartOf flow(progress, base + contactShare * share, base + share);
          const FlowResult result = solve(step.aperture, loadedFlow, flow.part);
          step.hydraulicApertureX = result.x.hydraulicAperture;
          step.hydraulicApertureY = result.y.hydraulicAperture;
        }
        // Dropped before the observer is called, so it sees empty maps unless the caller asked to
        // keep them.
        if (!keepMaps) step.aperture = step.pressure = Matrix<double>();
        progress.Set(base + share);
        if (observer.closureStepDone) observer.closureStepDone(step);
        steps.push_back(std::move(step));
      }
      products.closure = std::move(steps);
    }
    done += closureShare;
  }

  if (shear) {
    begin("shear");
    ShearOptions options;
    options.directionDegrees = request.shearDirection;
    // Only a fracture generated with non-periodic walls is sheared as non-periodic; a map read
    // from a file is taken to repeat.
    options.periodic = !f.Generated() || f.inputs.periodic;
    options.physicalSize = physicalSize;
    options.threads = request.threads;
    CheckShear(f, request.shear, options);
    ClosureOptions closing = request.closure;
    closing.physicalSize = physicalSize;
    closing.threads = request.threads;
    closing.keepMaps = request.keepShearMaps || closureFlow;  // the flow needs the loaded map
    FlowOptions shearedFlow = flowOptions;
    shearedFlow.keepCellFlow = false;
    std::vector<ShearStep> steps;
    const double share = shearShare / total / static_cast<double>(request.shear.size());
    // Within a step: the shift, the flow, then the closure (with its flows).
    const double flowPart = closure ? 0.25 : 0.9, shiftPart = 0.05;
    for (size_t k = 0; k < request.shear.size(); ++k) {
      const double base = done / total + static_cast<double>(k) * share;
      ShearStep step;
      {
        PartOf part(progress, base, base + shiftPart * share);
        step.map = ShearFracture(f, request.shear[k], options, part.part);
      }
      {
        PartOf part(progress, base + shiftPart * share, base + (shiftPart + flowPart) * share);
        // Runs for every displacement, even when the request has no flow step of its own.
        const FlowResult result = solve(step.map.aperture, shearedFlow, part.part);
        step.hydraulicApertureX = result.x.hydraulicAperture;
        step.hydraulicApertureY = result.y.hydraulicAperture;
      }
      if (closure) {
        // A series belongs to one aperture map, so each sheared map starts a new one and goes
        // through all the stresses again.
        ClosureSeries series(step.map.aperture, closing);
        const double from = base + (shiftPart + flowPart) * share, each = (1.0 - shiftPart - flowPart) * share /
                                                                          static_cast<double>(request.stresses.size());
        for (size_t s = 0; s < request.stresses.size(); ++s) {
          PartOf contact(progress, from + static_cast<double>(s) * each,
                         from + (static_cast<double>(s) + contactShare) * each);
          ClosureStep loaded = series.Step(request.stresses[s], contact.part);
          if (closureFlow) {
            PartOf flow(progress, from + (static_cast<double>(s) + contactShare) * each,
                        from + static_cast<double>(s + 1) * each);
            const FlowResult result = solve(loaded.aperture, shearedFlow, flow.part);
            loaded.hydraulicApertureX = result.x.hydraulicAperture;
            loaded.hydraulicApertureY = result.y.hydraulicAperture;
          }
          // The loaded maps go at once, so at most one stress's maps are held beyond need when
          // many displacements and stresses are combined.
          if (!request.keepShearMaps) loaded.aperture = loaded.pressure = Matrix<double>();
          step.closure.push_back(std::move(loaded));
        }
      }
      progress.Set(base + share);
      if (observer.shearStepDone) observer.shearStepDone(step);
      // Released only after the observer has run, so the observer still gets the sheared aperture,
      // unlike the loaded maps dropped above.
      if (!request.keepShearMaps) step.map.aperture = Matrix<double>();
      steps.push_back(std::move(step));
    }
    products.shear = std::move(steps);
    done += shearShare;
  }

  for (const Capability* m : Modules()) {
    if (!m->Asked(request.modules)) continue;
    // The temporary string lives until the call returns, so an observer that wants the name later
    // must copy it.
    begin(std::string(m->Name()).c_str());
    // The 2.0 here and in the advance of `done` must match the weight given to each asked module
    // in moduleShare, or the bar would drift from its total.
    PartOf share(progress, done / total, (done + 2.0) / total);
    const ModuleContext context{f, physicalSize, request.threads, request.keepCellFlow};
    products.modules.push_back({m, m->Run(request.modules, context, share.part)});
    done += 2.0;
  }

  if (request.analysis) {
    begin("analysis");
    PartOf share(progress, done / total, 1.0);
    AnalysisOptions options;
    // The cell size comes from the column count: a size of 100 over 1000 columns gives 0.1.
    options.cellSize = physicalSize / f.aperture.Columns();
    // Walls cut from larger ones do not repeat at their edges either.
    options.hannWindow = request.hannWindow || (f.Generated() && !f.inputs.periodic);
    options.threads = request.threads;
    if (f.Generated()) options.generation = GenerationInfo{f.generation->method, f.inputs};
    AnalysisInput input;
    // A fracture without walls is analysed from its aperture alone. The input only points into
    // `f`, so nothing is copied here.
    if (f.HasWalls()) {
      input.top = &f.topSurface;
      input.bottom = &f.bottomSurface;
    }
    input.aperture = &f.aperture;
    products.analysis = AnalyseFracture(input, options, share.part);
  }
  // Ends the bar at exactly 1 despite rounding in the shares, and also when no step was asked for.
  progress.Set(1.0);
  return products;
}

// ReportInputs borrows pointers into the arguments for the length of this call, with null for a
// step that did not run. The sections added afterwards likewise appear only for products that
// exist.
nlohmann::json PipelineReport(const FractureResult& fracture, const PipelineProducts& products,
                              const PipelineRequest& request) {
  ReportInputs inputs;
  inputs.fracture = &fracture;
  inputs.analysis = products.analysis ? &*products.analysis : nullptr;
  inputs.flow = products.flow ? &*products.flow : nullptr;
  inputs.closure = products.closure ? &*products.closure : nullptr;
  inputs.closureOptions = &request.closure;
  inputs.fluid = &request.fluid;
  nlohmann::json report = BuildReport(inputs);
  if (products.transport) report["transport"] = TransportToJson(*products.transport, request.transportOptions);
  if (products.tensor) report["tensor"] = TensorToJson(*products.tensor, request.fluid);
  if (products.shear) {
    nlohmann::json list = nlohmann::json::array();
    for (const ShearStep& s : *products.shear) {
      nlohmann::json step = {{"displacement_mm", s.map.displacement},
                             {"direction_degrees", s.map.directionDegrees},
                             {"dilation_mm", s.map.dilation},
                             {"mean_aperture_mm", s.map.meanAperture},
                             {"contact_fraction", s.map.contactFraction},
                             {"hydraulic_aperture_x_mm", s.hydraulicApertureX},
                             {"hydraulic_aperture_y_mm", s.hydraulicApertureY}};
      // Whether the key appears follows the request's stresses, not the step's list, so it is
      // absent when no stresses were asked for.
      if (!request.stresses.empty()) step["closure"] = ClosureToJson(s.closure);
      list.push_back(std::move(step));
    }
    report["shear"] = std::move(list);
  }
  // Indexing the report with the module's name creates the entry that the module then fills, so a
  // name equal to an existing section's key would share that section.
  for (const ModuleProduct& p : products.modules)
    p.module->Report(*p.result, request.modules, report[std::string(p.module->Name())]);
  return report;
}

}  // namespace quarvel
