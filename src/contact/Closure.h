// Closure of a fracture under normal stress: for each stress, where the walls
// touch, how far they have closed and the aperture map under load.
//
// Model: both walls are elastic half-spaces of one rock (Young's modulus E,
// Poisson's ratio nu), pressed together by a mean normal stress. That is a
// rigid flat pressed on one half-space of composite modulus
// E* = E / (2 (1 - nu^2)) across the aperture map, periodic in both
// directions (see contact/ContactSolver.h for the equations and the solver).
// At stress 0 the walls just touch with no pressure: the map is first moved
// rigidly so that its minimum is 0, and the normal closure is counted from
// there. A map from the generator already has minimum 0. With a hardness the
// pressure is capped there: cells at the cap yield, in contact whatever
// their elastic overlap, and the contact fraction stays above stress / H.
//
// Units: E in GPa; stresses and pressures in MPa; lengths in mm.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

struct ClosureOptions {
  double physicalSize = 100.0;  // mm, edge of the map along its columns; cells are square
  double youngModulus = 50.0;   // GPa, > 0
  double poissonRatio = 0.25;   // in (-1, 0.5)
  double tolerance = 1e-8;      // relative error of the contact solution (ContactSolver::Solve), in (0, 1)
  int maxIterations = 20000;    // per stress, > 0; more throws std::runtime_error
  bool keepMaps = true;         // fill ClosureStep::aperture and ::pressure
  int threads = 0;              // threads for the transforms and loops; 0 = all cores; results do not depend on it
  // GPa, finite and > 0: the contact pressure is capped there and cells at
  // the cap yield (elastic-perfectly plastic); every stress must lie below
  // it. None: purely elastic.
  std::optional<double> hardness;
};

struct ClosureStep {
  double stress = 0.0;              // MPa, as asked
  double contactFraction = 0.0;     // cells in contact / all cells
  double meanAperture = 0.0;        // mm, mean of the loaded aperture map (0 in contact)
  double normalClosure = 0.0;       // mm, rigid approach of the walls since they first touched
  double plasticFraction = 0.0;     // cells at the hardness / all cells; 0 without one
  // mm, of the loaded map's flow along columns and rows: NaN here, filled by
  // whoever solves that flow (the pipeline does).
  double hydraulicApertureX = 0.0;
  double hydraulicApertureY = 0.0;
  int iterations = 0;               // solver iterations spent on this stress (0 at stress 0)
  double relativeError = 0.0;       // reached by the solver (<= tolerance)
  Matrix<double> aperture;          // mm, loaded aperture, 0 where in contact; empty unless keepMaps
  Matrix<double> pressure;          // MPa, contact pressure; empty unless keepMaps
};

// A fracture closed step by step under rising stress, each step started from
// the steps before it: the last solution scaled, or the last two extrapolated
// (the first, and the first after stress 0, from scratch).
//
// Thread-safe as objects are: one series is used by one thread at a time,
// several series may run at once. Bit-reproducible: the same map, stresses
// and options give the same bits for every thread count, every run and
// alongside other calls.
class ClosureSeries {
 public:
  // Throws std::invalid_argument naming the quantity for: a grid smaller
  // than 2 x 2, a non-finite aperture, E <= 0, nu outside (-1, 0.5), a
  // physical size <= 0, a tolerance outside (0, 1), maxIterations <= 0, a
  // hardness not finite and > 0.
  ClosureSeries(const Matrix<double>& aperture, const ClosureOptions& options);
  ~ClosureSeries();
  ClosureSeries(const ClosureSeries&) = delete;
  ClosureSeries& operator=(const ClosureSeries&) = delete;

  // The next step, at `stress` (MPa, finite, >= 0, not below the step
  // before and below the hardness: std::invalid_argument otherwise). Progress: the fraction of this
  // step; cancellation is polled every solver iteration and throws
  // CancelledError (the series then starts its next step cold).
  ClosureStep Step(double stress, Progress& progress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// One step per stress (MPa, ascending, >= 0) on one series. `onStep`, if set,
// is called on the calling thread with each step as soon as it is done.
// Progress: fraction of the whole list; cancellation throws CancelledError
// (steps already handed to onStep stand). Throws as ClosureSeries does, and
// std::invalid_argument for unsorted, negative or non-finite stresses, or
// for a stress not below the hardness.
std::vector<ClosureStep> ComputeClosure(const Matrix<double>& aperture, const std::vector<double>& stresses,
                                        const ClosureOptions& options, Progress& progress,
                                        std::function<void(const ClosureStep&)> onStep = {});

// E / (2 (1 - nu^2)), in MPa for E in GPa.
double CompositeModulus(double youngModulus, double poissonRatio);

}  // namespace quarvel
