// One pipeline from a fracture to its products: the flow through it, its
// closure under stress with the flow of every loaded map, its walls sheared
// (each sheared map's flow and closure), and its analysis.
// The command line, the windows and the Python module all ask it, so the
// same request gives the same numbers everywhere.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/Analysis.h"
#include "contact/Closure.h"
#include "engine/FractureResult.h"
#include "flow/Flow.h"
#include "flow/Tensor.h"
#include "numerics/Progress.h"
#include "pipeline/Modules.h"
#include "shear/Shear.h"
#include "transport/Transport.h"

namespace quarvel {

struct PipelineRequest {
  // Flow in x and in y (or one of them), with the maps asked for.
  bool flow = false;
  bool flowX = true;
  bool flowY = true;
  bool keepCellFlow = true;
  bool keepPressure = false;
  bool keepFaceFlow = false;
  double flowTolerance = 1e-10;
  Fluid fluid;  // turns the flows into real ones (the hydraulic apertures do not depend on it)
  // Particles through the flow field of the asked directions (the flow is
  // solved for it, and its face flows kept while it runs). particles,
  // injection, diffusion, keepPaths and the seeds come from here; the size,
  // the fluid, the directions and the threads are the pipeline's. A
  // generated fracture's particles draw from its own seeds.
  bool transport = false;
  TransportOptions transportOptions;
  // The transmissivity tensor with the map repeated in x and y. Refused for
  // a map that does not repeat at its edges: generated non-periodic walls, or
  // a map read from a file unless periodicInput says it does.
  bool tensor = false;
  bool periodicInput = false;
  // Closure under these stresses (MPa, ascending, >= 0; none when empty).
  // The physical size and thread count of `closure` are the pipeline's.
  std::vector<double> stresses;
  ClosureOptions closure;
  bool closureFlow = true;  // hydraulic apertures of every loaded map
  // The top wall slid by these displacements (mm, ascending, >= 0; none when
  // empty) along shearDirection degrees (0: x); each sheared map's flow is
  // solved, and it is closed under every stress. Whether the walls repeat
  // comes from the fracture (generated: as asked; read from a file: they do).
  std::vector<double> shear;
  double shearDirection = 0.0;
  bool keepShearMaps = false;
  // Statistics, spectra, fitted dimensions and the matching of the walls.
  bool analysis = false;
  bool hannWindow = false;  // for the spectra of maps that do not repeat at their edges (always for
                            // generated non-periodic walls)
  // The values of the capability modules' parameters (pipeline/Modules.h);
  // a module runs when its flag is among them.
  ParameterValues modules;
  int threads = 0;          // for all of it; 0 = all cores; results do not depend on it
  double physicalSize = 0.0;  // mm along the columns, when not the fracture's (0)
};

// One displacement: the sheared map, its flow, its closure under every stress.
struct ShearStep {
  ShearedMap map;  // the aperture empty unless keepShearMaps
  double hydraulicApertureX = 0.0;  // mm
  double hydraulicApertureY = 0.0;
  std::vector<ClosureStep> closure;  // maps empty unless keepShearMaps
};

// What a module made.
struct ModuleProduct {
  const Capability* module = nullptr;
  std::shared_ptr<const ModuleResult> result;
};

struct PipelineProducts {
  std::optional<FlowResult> flow;
  std::optional<TransportResult> transport;
  std::optional<TransmissivityTensor> tensor;
  std::optional<std::vector<ClosureStep>> closure;
  std::optional<std::vector<ShearStep>> shear;
  std::optional<FractureAnalysis> analysis;
  std::vector<ModuleProduct> modules;  // in the order of Modules()
};

// Called on the working thread.
struct PipelineObserver {
  std::function<void(const char* step)> stepBegins;  // "flow", "transport", "tensor", "closure", "shear", "analysis"
  std::function<void(const ClosureStep&)> closureStepDone;  // each stress, its flow included
  std::function<void(const ShearStep&)> shearStepDone;      // each displacement, with its map
};

// Whether `request` solves flow anywhere (and so needs a FlowSession).
bool SolvesFlow(const PipelineRequest& request);

// Throws std::invalid_argument naming the fault when the request's tensor or
// transport cannot be had for `fracture` (a map that does not repeat, bad
// particle options): the front ends ask before any work starts.
void CheckRequest(const FractureResult& fracture, const PipelineRequest& request);

// Runs what `request` asks for, in the order flow, transport, tensor,
// closure, shear, analysis;
// one flow solver per map shape serves the flow and every closure and shear
// step. Progress: the whole
// request, cancellation polled by every step (CancelledError; nothing is
// handed out). Throws std::invalid_argument naming the fault for bad input,
// std::runtime_error when a solve fails.
PipelineProducts RunPipeline(const FractureResult& fracture, const PipelineRequest& request, Progress& progress,
                             const PipelineObserver& observer = {});

}  // namespace quarvel
