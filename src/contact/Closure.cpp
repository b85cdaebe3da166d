#include "contact/Closure.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "contact/ContactSolver.h"

namespace quarvel {
namespace {

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// With every cell at the hardness the load could not rise further.
void CheckBelowHardness(double stress, double hardness) {
  if (!(stress < 1000.0 * hardness))
    throw std::invalid_argument("stress " + Number(stress) + " MPa is not below the hardness " + Number(hardness) +
                                " GPa");
}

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
  if (o.hardness && (!(*o.hardness > 0.0) || !std::isfinite(*o.hardness)))
    throw std::invalid_argument("hardness must be finite and > 0");
  if (o.hardness)
    for (double stress : stresses) CheckBelowHardness(stress, *o.hardness);
}

}  // namespace

double CompositeModulus(double youngModulus, double poissonRatio) {
  return 1000.0 * youngModulus / (2.0 * (1.0 - poissonRatio * poissonRatio));
}

struct ClosureSeries::Impl {
  ContactSolver solver;
  const ClosureOptions options;
  double lastStress = 0.0;

  Impl(const Matrix<double>& gap, const ClosureOptions& o)
      : solver(gap, o.physicalSize / gap.Columns(), CompositeModulus(o.youngModulus, o.poissonRatio), o.threads,
               o.hardness ? 1000.0 * *o.hardness : std::numeric_limits<double>::infinity()),
        options(o) {}
};

namespace {

// The walls touch at stress 0: the lowest cell is the first contact.
Matrix<double> TouchingGap(const Matrix<double>& aperture) {
  Matrix<double> gap = aperture;
  gap.Shift(gap.Minimum());
  return gap;
}

void CheckStress(double stress, double before, bool first) {
  if (!std::isfinite(stress) || stress < 0.0)
    throw std::invalid_argument("stress " + Number(stress) + " MPa must be finite and >= 0");
  if (!first && stress < before)
    throw std::invalid_argument("stresses must be ascending: " + Number(stress) + " MPa comes after " +
                                Number(before) + " MPa");
}

}  // namespace

ClosureSeries::ClosureSeries(const Matrix<double>& aperture, const ClosureOptions& options) {
  Validate(aperture, {}, options);
  impl = std::make_unique<Impl>(TouchingGap(aperture), options);
}

ClosureSeries::~ClosureSeries() = default;

ClosureStep ClosureSeries::Step(double stress, Progress& progress) {
  CheckStress(stress, impl->lastStress, false);
  if (impl->options.hardness) CheckBelowHardness(stress, *impl->options.hardness);
  if (progress.Cancelled()) throw CancelledError();
  ClosureStep step;
  step.stress = stress;
  progress.Set(0.0);
  const ContactSolver::Outcome outcome = impl->solver.Solve(stress, impl->options.tolerance,
                                                            impl->options.maxIterations, progress,
                                                            [&](double f) { progress.Set(f); });
  impl->lastStress = stress;
  step.iterations = outcome.iterations;
  step.relativeError = outcome.relativeError;
  step.normalClosure = impl->solver.Approach();
  const bool maps = impl->options.keepMaps;
  step.contactFraction =
      impl->solver.LoadedState(maps ? &step.aperture : nullptr, maps ? &step.pressure : nullptr, step.meanAperture);
  step.plasticFraction = impl->solver.PlasticFraction();
  step.hydraulicApertureX = step.hydraulicApertureY = std::numeric_limits<double>::quiet_NaN();
  progress.Set(1.0);
  return step;
}

std::vector<ClosureStep> ComputeClosure(const Matrix<double>& aperture, const std::vector<double>& stresses,
                                        const ClosureOptions& options, Progress& progress,
                                        std::function<void(const ClosureStep&)> onStep) {
  Validate(aperture, stresses, options);
  std::vector<ClosureStep> steps;
  if (stresses.empty()) return steps;
  ClosureSeries series(aperture, options);
  const double share = 1.0 / static_cast<double>(stresses.size());
  progress.Set(0.0);
  for (size_t k = 0; k < stresses.size(); ++k) {
    Progress part(&progress);
    const double base = static_cast<double>(k) * share;
    part.observer = [&](double f) { progress.Set(base + f * share); };
    ClosureStep step = series.Step(stresses[k], part);
    if (onStep) onStep(step);
    steps.push_back(std::move(step));
  }
  return steps;
}

}  // namespace quarvel
