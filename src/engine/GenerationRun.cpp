#include "engine/GenerationRun.h"

#include "engine/PostProcess.h"
#include "engine/Validation.h"

namespace quarvel {

CreateFractureThread::CreateFractureThread(FractureResult& result, RunState& state)
    : result(result), state(state) {}

CreateFractureThread::~CreateFractureThread() {
  if (worker.joinable()) {
    Cancel();
    worker.join();
  }
}

std::string CreateFractureThread::Start(const RunRequest& request, std::function<void()> finished) {
  if (running.load()) return "A generation is already running.";
  if (worker.joinable()) worker.join();  // a finished run whose Finish was not called
  std::string error = ValidateParameters(request.parameters, request.method);
  if (!error.empty()) return error;

  FractureParameters& p = result.parameters;
  const FractureParameters& in = request.parameters;
  p.resolution = in.resolution;
  p.physicalSize = in.physicalSize;
  p.mismatchLength = in.mismatchLength;
  p.standardDeviation = in.standardDeviation;
  p.anisotropy = in.anisotropy;
  p.fractalDimension = in.fractalDimension;
  p.maxMatchingFraction = in.maxMatchingFraction;
  p.minMatchingFraction = in.minMatchingFraction;
  p.transitionLength = in.transitionLength;
  result.seed1 = request.seed1;
  result.seed2 = request.seed2;
  result.method = request.method;
  result.generator = request.generator;

  topGenerator.reset(CreateGenerator(request.generator));
  bottomGenerator.reset(CreateGenerator(request.generator));
  method.reset(CreateMethod(request.method, topGenerator.get(), bottomGenerator.get()));
  method->SetRunState(state);

  // Cleared here, before the worker exists, so that a Cancel (or the
  // destructor) arriving before the worker's first step is never lost.
  state.resultsAvailable = false;
  state.cancelRequested = false;
  state.stageIndex = -1;
  state.NextStage();

  // Same-sized matrices keep their storage: every element is rewritten.
  const int n = p.resolution;
  for (Matrix<double>* m : {&result.topSurface, &result.bottomSurface, &result.aperture})
    if (m->Rows() != n || m->Columns() != n) *m = Matrix<double>(n, n);

  onFinished = std::move(finished);
  running = true;
  worker = std::thread([this] {
    Execute();
    running = false;
    if (onFinished) onFinished();
  });
  return {};
}

void CreateFractureThread::Execute() {
  state.resultsAvailable = false;
  const int n = result.parameters.resolution;
  method->Initialize(result.seed1, result.seed2, n);
  SynthesizeSurface(result.topSurface, result.parameters, *method, true, state, &workspace);
  method->Initialize(result.seed1, result.seed2, n);
  SynthesizeSurface(result.bottomSurface, result.parameters, *method, false, state, &workspace);
  if (!state.cancelRequested) state.resultsAvailable = true;
}

void CreateFractureThread::ReleaseMethod() {
  method.reset();
  topGenerator.reset();
  bottomGenerator.reset();
}

bool CreateFractureThread::Finish() {
  if (worker.joinable()) worker.join();
  ReleaseMethod();
  if (!state.resultsAvailable) return false;
  PostProcessSurfaces(result.topSurface, result.bottomSurface, result.aperture, result.parameters);
  state.resultsAvailable = true;
  return true;
}

std::string GenerateFracture(const RunRequest& request, FractureResult& result, RunState& state) {
  CreateFractureThread run(result, state);
  std::string error = run.Start(request);
  if (!error.empty()) return error;
  return run.Finish() ? std::string() : std::string("cancelled");
}

}  // namespace quarvel
