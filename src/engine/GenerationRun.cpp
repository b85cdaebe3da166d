#include "engine/GenerationRun.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "engine/PostProcess.h"
#include "engine/Validation.h"

namespace quarvel {
namespace {

bool AllFinite(const Matrix<double>& m) {
  const double* v = m.Data();
  bool finite = true;
  // No early exit: the loop vectorises, and a sound fracture reads it all anyway.
  for (std::int32_t i = 0; i < m.Count(); ++i) finite &= std::isfinite(v[i]);
  return finite;
}

bool Flat(const Matrix<double>& m) { return m.Count() > 0 && m.Maximum() == m.Minimum(); }

// Whether the amplitudes (i^2 + j^2/a^2)^((D-4)/2) over 0 <= i, j <= N/2 and
// their sum of squares stay well inside the double range. Worked in logs, so
// it cannot overflow itself.
bool SpectrumInRange(double dimension, double anisotropy, int n) {
  const double exponent = (dimension - 4) / 2;
  const double logHalf = std::log10(n / 2.0);
  const double logA2 = 2 * std::log10(std::fabs(anisotropy));
  // log10 of the smallest and (bounded above) largest i^2 + j^2/a^2.
  const double logMin = std::min(0.0, -logA2);
  const double logMax = 2 * logHalf + std::max(0.0, -logA2) + std::log10(2.0);
  const double largest = exponent < 0 ? exponent * logMin : exponent * logMax;
  // N^2 such terms are squared and summed for the standard deviation.
  return largest + std::log10(static_cast<double>(n)) < 150;
}

std::string Describe(const char* field, double value, const char* what, const char* advice) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << field << " " << value << " gives walls that " << what << "; " << advice;
  return out.str();
}

}  // namespace

ParameterProblem CheckFracture(const FractureResult& f, double rawSpread) {
  const FractureParameters& p = f.parameters;
  const bool rawSound = std::isfinite(rawSpread) && rawSpread > 0;
  const bool finite = AllFinite(f.topSurface) && AllFinite(f.bottomSurface) && AllFinite(f.aperture) &&
                      std::isfinite(p.meanAperture) && std::isfinite(p.topMaximum) && std::isfinite(p.bottomMinimum);
  const bool flat = Flat(f.topSurface) && Flat(f.bottomSurface);
  if (rawSound && finite && !flat) return {};
  using F = ParameterField;
  const char* what = finite ? "are flat" : "are not finite numbers";
  if (rawSound)  // the spectrum was fine: the scaling to the standard deviation broke it
    return {F::StandardDeviation,
            Describe("Standard deviation", p.standardDeviation, what,
                     finite ? "choose a larger standard deviation." : "choose a smaller standard deviation.")};
  if (!SpectrumInRange(p.fractalDimension, 1.0, p.resolution))
    return {F::FractalDimension, Describe("Fractal dimension", p.fractalDimension, what,
                                          "choose a fractal dimension nearer the usual 2 to 3.")};
  return {F::Anisotropy, Describe("Anisotropy factor", p.anisotropy, what, "choose an anisotropy factor nearer 1.")};
}

CreateFractureThread::CreateFractureThread(const Progress* stop) { state.stop = stop; }

CreateFractureThread::~CreateFractureThread() {
  if (worker.joinable()) {
    Cancel();
    worker.join();
  }
}

std::string CreateFractureThread::Start(const RunRequest& request, std::function<void()> finished) {
  if (running.load()) return "A generation is already running.";
  if (worker.joinable()) worker.join();  // a finished run whose Finish was not called
  const ParameterProblem invalid = CheckParameters(request.parameters, request.method);
  if (invalid) return invalid.message;

  FractureParameters p = DefaultInputs();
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
  p.meanAperture = p.topMaximum = p.bottomMinimum = 0.0;
  result.parameters = p;
  result.seed1 = request.seed1;
  result.seed2 = request.seed2;
  result.method = request.method;
  result.generator = request.generator;
  result.generated = true;
  failure = {};
  workspace.threads = request.threads;

  topGenerator.reset(CreateGenerator(request.generator));
  bottomGenerator.reset(CreateGenerator(request.generator));
  method.reset(CreateMethod(request.method, topGenerator.get(), bottomGenerator.get(), state));

  // Cleared here, before the worker exists, so that a Cancel (or the
  // destructor) arriving before the worker's first step is never lost. The
  // stop is only read, so a stop that came earlier still holds.
  state.resultsAvailable = false;
  state.cancelRequested = false;
  state.stageIndex = -1;
  state.NextStage();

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
  // Made on the worker: at large N these allocations take a noticeable time.
  for (Matrix<double>* m : {&result.topSurface, &result.bottomSurface, &result.aperture})
    if (m->Rows() != n || m->Columns() != n) *m = Matrix<double>(n, n);
  method->Initialize(result.seed1, result.seed2, n);
  SynthesizeSurface(result.topSurface, result.parameters, *method, true, state, &workspace);
  method->Initialize(result.seed1, result.seed2, n);
  SynthesizeSurface(result.bottomSurface, result.parameters, *method, false, state, &workspace);
  if (state.Cancelled()) return;
  const double rawSpread = PostProcessSurfaces(result.topSurface, result.bottomSurface, result.aperture,
                                               result.parameters, workspace.threads);
  failure = CheckFracture(result, rawSpread);
  if (!failure && !state.Cancelled()) state.resultsAvailable = true;
}

void CreateFractureThread::ReleaseMethod() {
  method.reset();
  topGenerator.reset();
  bottomGenerator.reset();
}

RunOutcome CreateFractureThread::Finish() {
  RunOutcome outcome;
  const bool wasActive = worker.joinable();
  if (worker.joinable()) worker.join();
  ReleaseMethod();
  if (!wasActive) return outcome;
  if (state.resultsAvailable) {
    outcome.status = RunStatus::Completed;
    outcome.fracture = std::move(result);
    result = FractureResult();
  } else if (failure && !state.Cancelled()) {
    outcome.status = RunStatus::Failed;
    outcome.message = failure.message;
    outcome.field = failure.field;
  }
  return outcome;
}

RunOutcome GenerateFracture(const RunRequest& request, const Progress* stop,
                            std::function<void(double, int)> observer) {
  CreateFractureThread run(stop);
  run.State().observer = std::move(observer);
  const ParameterProblem invalid = CheckParameters(request.parameters, request.method);
  if (invalid) {
    RunOutcome refused;
    refused.status = RunStatus::Failed;
    refused.message = invalid.message;
    refused.field = invalid.field;
    return refused;
  }
  const std::string error = run.Start(request);
  if (!error.empty()) {
    RunOutcome refused;
    refused.status = RunStatus::Failed;
    refused.message = error;
    return refused;
  }
  return run.Finish();
}

}  // namespace quarvel
