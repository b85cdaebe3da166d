#include "flow/FlowCommon.h"

#include <HYPRE_utilities.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "numerics/Memory.h"

namespace quarvel::flowdetail {

namespace {

constexpr double kLargestAperture = 1e100;  // mm
constexpr double kSmallestAperture = 1e-100;

}  // namespace

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

void Validate(const Matrix<double>& aperture, const FlowOptions& options, const char* who) {
  const std::string w = who;
  if (aperture.Rows() < 2 || aperture.Columns() < 2)
    throw std::invalid_argument(w + ": the aperture map is " + Shape(aperture.Rows(), aperture.Columns()) +
                                " cells; it needs at least 2 x 2");
  if (!(options.physicalSize > 0.0) || !std::isfinite(options.physicalSize))
    throw std::invalid_argument(w + ": the physical size must be a finite length > 0 mm, not " +
                                Number(options.physicalSize));
  if (!(options.tolerance > 0.0 && options.tolerance < 1.0))
    throw std::invalid_argument(w + ": the tolerance must lie between 0 and 1, not " + Number(options.tolerance));
  CheckFluid(options.fluid);
  for (int r = 0; r < aperture.Rows(); ++r)
    for (int c = 0; c < aperture.Columns(); ++c)
      if (!std::isfinite(aperture(r, c)))
        throw std::invalid_argument(w + ": the aperture at row " + std::to_string(r) + ", column " + std::to_string(c) +
                                    " is " + Number(aperture(r, c)) + "; apertures must be finite");
  // The flows go as the cube of the apertures, and every flow must be a
  // number: a^3 (and h^3 in m^3) within the range of a double.
  const double largest = aperture.Maximum();
  if (largest > kLargestAperture || (largest > 0.0 && largest < kSmallestAperture))
    throw std::invalid_argument(w + ": the largest aperture is " + Number(largest) + " mm; flow is solved for maps whose "
                                "largest aperture lies between " + Number(kSmallestAperture) + " and " +
                                Number(kLargestAperture) + " mm");
}

void CheckHypre(const char* stage) {
  const HYPRE_Int error = HYPRE_GetError();
  HYPRE_ClearAllErrors();
  if (error)
    throw std::runtime_error(std::string("flow solver: hypre failed in ") + stage + " (error " + std::to_string(error) +
                             ")");
}

void Reserve(const MpiWorld& world, double bytes, int rows, int columns) {
  void* block = bytes < 1e18 ? std::malloc(static_cast<std::size_t>(bytes)) : nullptr;
  std::free(block);
  if (AnyProcess(world, block == nullptr))
    throw OutOfMemory("not enough memory for the flow of a " + std::to_string(rows) + " x " + std::to_string(columns) +
                      " map");
}

void ConfigurePfmg(HYPRE_StructSolver pfmg) {
  HYPRE_StructPFMGSetMaxIter(pfmg, 1);
  HYPRE_StructPFMGSetTol(pfmg, 0.0);
  HYPRE_StructPFMGSetZeroGuess(pfmg);
  // Galerkin coarse operators and weighted Jacobi. Red-black Gauss-Seidel
  // forces PFMG's own coarse operators, which take several times as many
  // steps once there is contact. Skipping relaxation where PFMG finds it
  // can (its default) takes more steps, but each is cheaper.
  HYPRE_StructPFMGSetRAPType(pfmg, 0);
  HYPRE_StructPFMGSetRelaxType(pfmg, 1);
  HYPRE_StructPFMGSetNumPreRelax(pfmg, 1);
  HYPRE_StructPFMGSetNumPostRelax(pfmg, 1);
  HYPRE_StructPFMGSetSkipRelax(pfmg, 1);
}

void ConfigureBoomerAmg(HYPRE_Solver amg) {
  HYPRE_BoomerAMGSetMaxIter(amg, 1);
  HYPRE_BoomerAMGSetTol(amg, 0.0);
  HYPRE_BoomerAMGSetPrintLevel(amg, 0);
  HYPRE_BoomerAMGSetStrongThreshold(amg, 0.25);  // hypre's advice for 2-d problems
}

bool StepWatch::Step(double residual, bool watchStall) {
  best = std::min(best, residual);
  history.push_back(best);
  ReportOrCancel(world, progress, [&] { Report(residual); });
  return watchStall && Stalled();
}

void StepWatch::Report(double residual) {
  double fall = 1.0;
  if (initial > target && residual > target) fall = std::log(initial / residual) / std::log(initial / target);
  fall = std::clamp(fall, 0.0, 1.0);
  if (fall <= reported) return;
  reported = fall;
  progress.Set(from + (to - from) * fall);
}

// At the rate the best residual fell over the last `window` steps, would
// the run need more than its allowance? The window spans the plateaus the
// solve crosses while it picks up the slow modes around contact.
bool StepWatch::Stalled() const {
  constexpr int window = 30;
  const int steps = static_cast<int>(history.size());
  if (steps >= kStructuredSteps) return true;
  if (steps <= window) return false;
  const double now = history[static_cast<size_t>(steps - 1)];
  const double rate = std::pow(now / history[static_cast<size_t>(steps - 1 - window)], 1.0 / window);
  if (!(rate < 1.0)) return true;
  const double remaining = std::log(now / target) / -std::log(rate);
  return steps + remaining > kStructuredSteps;
}

}  // namespace quarvel::flowdetail
