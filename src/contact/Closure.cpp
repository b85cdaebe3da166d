#include "contact/Closure.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "contact/ContactSolver.h"
#include "flow/Flow.h"

namespace quarvel {
namespace {

void Validate(const Matrix<double>& aperture, const std::vector<double>& stresses, const ClosureOptions& o) {
  if (aperture.Rows() < 2 || aperture.Columns() < 2)
    throw std::invalid_argument("aperture grid must be at least 2 x 2, is " + std::to_string(aperture.Rows()) + " x " +
                                std::to_string(aperture.Columns()));
  for (int i = 0; i < aperture.Count(); ++i)
    if (!std::isfinite(aperture.Data()[i]))
      throw std::invalid_argument("aperture must be finite everywhere (cell " + std::to_string(i) + ")");
  for (size_t i = 0; i < stresses.size(); ++i) {
    if (!std::isfinite(stresses[i]) || stresses[i] < 0.0)
      throw std::invalid_argument("stress " + std::to_string(i) + " must be finite and >= 0");
    if (i > 0 && stresses[i] < stresses[i - 1])
      throw std::invalid_argument("stresses must be ascending (stress " + std::to_string(i) + ")");
  }
  if (!(o.youngModulus > 0.0) || !std::isfinite(o.youngModulus))
    throw std::invalid_argument("Young's modulus must be finite and > 0");
  if (!(o.poissonRatio > -1.0 && o.poissonRatio < 0.5))
    throw std::invalid_argument("Poisson's ratio must lie in (-1, 0.5)");
  if (!(o.physicalSize > 0.0) || !std::isfinite(o.physicalSize))
    throw std::invalid_argument("physical size must be finite and > 0");
  if (!(o.tolerance > 0.0 && o.tolerance < 1.0)) throw std::invalid_argument("tolerance must lie in (0, 1)");
  if (o.maxIterations <= 0) throw std::invalid_argument("maxIterations must be > 0");
}

// Hydraulic apertures of a loaded map; the flow solves' progress mapped into
// [from, to] of the closure's, their cancellation taken from it.
void HydraulicApertures(const Matrix<double>& loaded, const ClosureOptions& o, Progress& progress, double from,
                        double to, ClosureStep& step) {
  Progress part(&progress);
  part.observer = [&](double f) { progress.Set(from + f * (to - from)); };
  FlowOptions flow;
  flow.physicalSize = o.physicalSize;
  flow.keepCellFlow = false;
  flow.threads = o.threads;
  const FlowResult result = ComputeFlow(loaded, flow, part);
  step.hydraulicApertureX = result.x.hydraulicAperture;
  step.hydraulicApertureY = result.y.hydraulicAperture;
}

}  // namespace

double CompositeModulus(double youngModulus, double poissonRatio) {
  return 1000.0 * youngModulus / (2.0 * (1.0 - poissonRatio * poissonRatio));
}

std::vector<ClosureStep> ComputeClosure(const Matrix<double>& aperture, const std::vector<double>& stresses,
                                        const ClosureOptions& options, Progress& progress,
                                        std::function<void(const ClosureStep&)> onStep) {
  Validate(aperture, stresses, options);
  std::vector<ClosureStep> steps;
  if (stresses.empty()) return steps;

  // The walls touch at stress 0: the lowest cell is the first contact.
  Matrix<double> gap = aperture;
  gap.Shift(gap.Minimum());
  ContactSolver solver(gap, options.physicalSize / aperture.Columns(),
                       CompositeModulus(options.youngModulus, options.poissonRatio), options.threads);

  const double share = 1.0 / static_cast<double>(stresses.size());
  const double solveShare = options.computeFlow ? 0.7 : 1.0;  // the rest: the two flow solves
  progress.Set(0.0);
  for (size_t k = 0; k < stresses.size(); ++k) {
    if (progress.Cancelled()) throw CancelledError();
    const double base = static_cast<double>(k) * share;
    ClosureStep step;
    step.stress = stresses[k];
    const ContactSolver::Outcome outcome = solver.Solve(stresses[k], options.tolerance, options.maxIterations, progress,
                                                        [&](double f) { progress.Set(base + f * solveShare * share); });
    step.iterations = outcome.iterations;
    step.relativeError = outcome.relativeError;
    step.normalClosure = solver.Approach();

    Matrix<double> loaded;
    const bool needMap = options.keepMaps || options.computeFlow;
    step.contactFraction =
        solver.LoadedState(needMap ? &loaded : nullptr, options.keepMaps ? &step.pressure : nullptr, step.meanAperture);
    if (options.computeFlow)
      HydraulicApertures(loaded, options, progress, base + solveShare * share, base + share, step);
    else
      step.hydraulicApertureX = step.hydraulicApertureY = std::numeric_limits<double>::quiet_NaN();
    if (progress.Cancelled()) throw CancelledError();
    if (options.keepMaps) step.aperture = std::move(loaded);
    progress.Set(base + share);
    if (onStep) onStep(step);
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace quarvel
