// Normal contact of a rigid flat with a periodic elastic half-space whose
// initial gap to the flat is a given map: the pressure and the rigid approach
// that carry a mean normal stress. Used by ComputeClosure (contact/Closure.h).
//
// Model: square cells of side `cellSize` (mm) on a periodic rows x columns
// grid. A pressure field p (MPa) displaces the surface by u with
// u~(q) = 2 p~(q) / (E* |q|) for every wave vector q != 0 and no mean part
// (E* the composite modulus in MPa, q in rad/mm). The loaded gap is
// gap = g - approach + u. Solution: p >= 0, gap >= 0, p * gap = 0 cell by
// cell, mean(p) = the asked stress. Solved by the constrained conjugate
// gradient of Polonsky and Keer (Wear 231, 1999).
//
// With a hardness H (MPa) the surface is elastic-perfectly plastic: p <= H
// too, and a cell at H yields, so its gap may be negative (the overlap is
// taken up plastically); only cells with 0 < p < H must close to gap 0.
// Cells at H leave the conjugate directions as cells at 0 do, unless their
// gap opens (then they unload); the load is balanced on the elastic cells.
//
// Threading: one object is used by one thread at a time; several objects may
// solve at once on different threads. `threads` caps the helper threads of
// one object (0 = all cores); results do not depend on it (transforms by
// numerics/Fft.h, sums per row added in row order).
#pragma once

#include <functional>
#include <limits>
#include <memory>

#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

class ContactSolver {
 public:
  // `gap` (mm, finite, its minimum 0: the walls touch) is copied. Makes the
  // kernel (and the transforms' plans the first time a shape is seen in the
  // process, in milliseconds); holds about 9 doubles per cell. `hardness`
  // (MPa, > 0; infinite: purely elastic) caps the pressure; every stress
  // solved must then lie below it.
  ContactSolver(const Matrix<double>& gap, double cellSize, double compositeModulus, int threads,
                double hardness = std::numeric_limits<double>::infinity());
  ~ContactSolver();
  ContactSolver(const ContactSolver&) = delete;
  ContactSolver& operator=(const ContactSolver&) = delete;

  struct Outcome {
    int iterations = 0;
    double relativeError = 0.0;  // as defined for Solve, at the end
  };

  // Brings the state to mean pressure `stress` (MPa, >= 0). After an earlier
  // Solve the start is warm: that solution scaled to the new stress, or, with
  // two earlier solutions, extrapolated from them. After construction,
  // Reset() or stress 0 the start is cold (uniform pressure). Stops when the
  // relative error is <= tolerance: the larger of sum(p |gap|) over the cells
  // in contact / (sum(p) w) and the deepest interpenetration of a cell out of
  // contact / w (with a hardness, the widest gap of a cell at H too), w the
  // standard deviation of the gap map (1 mm when flat).
  // Throws CancelledError when cancelled (polled every iteration) and
  // std::runtime_error after maxIterations without convergence; either leaves
  // the state cold. `fraction`, if set, gets the estimated completion 0 .. 1.
  Outcome Solve(double stress, double tolerance, int maxIterations, Progress& progress,
                const std::function<void(double)>& fraction = {});

  // Forgets the state: the next Solve starts cold.
  void Reset();

  // The state of the last Solve (zero pressure before any).
  double Approach() const { return approach_; }  // mm, rigid closure from first touch
  // Loaded gap (mm, 0 where in contact) and pressure (MPa); either may be
  // null. A cell is in contact when it carries pressure or its gap is <= 0.
  // Returns the fraction of cells in contact; `meanGap` gets the mean of the
  // loaded gap map.
  double LoadedState(Matrix<double>* gap, Matrix<double>* pressure, double& meanGap) const;
  // The fraction of cells at the hardness (0 without one).
  double PlasticFraction() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  double approach_ = 0.0;
  double lastError_ = 0.0;
};

}  // namespace quarvel
