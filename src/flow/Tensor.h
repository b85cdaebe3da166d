// The 2 x 2 transmissivity tensor of an aperture map taken as one period of
// an endless, periodic fracture.
//
// Model: the cells, their transmissivity a^3/12 (mm^3; closed where a <= 0)
// and the harmonic-mean links of Flow.h, with the map repeated in x and in y:
// the last column links to the first, the last row to the first. Coordinates:
// x along the columns, y along the rows (increasing row), one cell long each
// (cells are square, so the tensor does not depend on their size). A mean
// pressure gradient g is imposed as p = -g.x + p', p' periodic; the flow
// through the map, averaged over its whole area (closed cells included), is
// then -T g. T's first column is the mean flow under a unit gradient along
// -x, its second under one along -y.
//
// A cluster of open cells carries flow along a direction only where it
// wraps around the map with a component along it; clusters that do not
// (pockets, and channels that close on themselves across the other edge)
// carry none and are left out of that direction's solve, as is one pressure
// per cluster that flows (pinned to 0: the periodic system fixes pressures
// only up to a constant per cluster).
//
// Orientation: a map turned by 90 degrees, its row r becoming column
// rows - 1 - r, gives xx and yy swapped and xy of opposite sign; the major
// axis's angle is measured from +x towards +y, so on the screen (rows going
// down) it turns clockwise.
#pragma once

#include <memory>
#include <string>

#include "flow/Flow.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

struct TransmissivityTensor {
  // mm^3, in the units of the cells' a^3/12: mean flow per unit width =
  // -T * (mean pressure gradient). xy is the symmetric part of the two
  // off-diagonals the solves give (below).
  double xx = 0, xy = 0, yy = 0;
  double major = 0, minor = 0;  // principal values, major >= minor
  double angleDegrees = 0;      // of the major axis from +x towards +y, in (-90, 90]; 0 when isotropic
  // (12 T)^(1/3), mm, of xx, yy, major and minor.
  double hydraulicApertureX = 0, hydraulicApertureY = 0, hydraulicApertureMajor = 0, hydraulicApertureMinor = 0;
  int iterations = 0;            // conjugate-gradient steps of both solves
  double relativeResidual = 0;   // the larger of the two solves', of the model's own equations
  std::string solver;            // the preconditioner(s) that converged; "none" when nothing can flow
  // The off-diagonal as each solve gives it: the mean flow in y under the
  // gradient along x, and in x under the one along y. They agree for the
  // exact pressures; Solve checks that they agree as closely as the solves'
  // residuals allow before it takes their mean.
  double yxOfSolveX = 0, xyOfSolveY = 0;
};

// Solves the tensor of maps of one shape, as often as asked: hypre's grid,
// matrix and vectors are made once and serve both gradients and every map of
// a series. When the same clusters carry flow in x and in y (the usual case)
// one matrix and one multigrid hierarchy serve both solves.
//
// Options: tolerance, preconditioner and threads as for FlowSolver (the
// structured multigrid needs periods with enough factors of 2; sizes whose
// multigrid would stop on a large grid go to the algebraic one from the
// start in automatic mode); physicalSize is checked but does not enter (the
// tensor of square cells does not depend on their size); computeX, computeY
// and the kept maps do not apply.
//
// Threading: one object is used by one thread at a time; several objects may
// solve at once on different threads. hypre keeps process-wide state without
// locks, so the hypre part of every solve runs under the same process-wide
// lock as FlowSolver's: solves on different objects, of either kind, give the
// same results as one after another, but do not overlap. A solve waiting for
// the lock still honours its cancel. hypre's multigrid runs on one core, our
// passes over the map on FlowOptions::threads; every count gives the same
// bits.
//
// Inside an MPI job (mpirun), every process makes the same objects and calls
// with the same maps, from one thread at a time and in the same order: the
// grid is split over the processes in bands of rows and every process gets
// the same tensor.
//
// Needs a FlowSession (std::logic_error otherwise).
class PeriodicFlowSolver {
 public:
  PeriodicFlowSolver(int rows, int columns);
  ~PeriodicFlowSolver();
  PeriodicFlowSolver(const PeriodicFlowSolver&) = delete;
  PeriodicFlowSolver& operator=(const PeriodicFlowSolver&) = delete;

  int Rows() const;
  int Columns() const;

  // The tensor of `aperture` (Rows() x Columns(), mm). Throws
  // std::invalid_argument naming the fault for a grid smaller than 2 x 2 or
  // of another shape, a non-finite aperture, a size <= 0 or a tolerance
  // outside (0, 1); CancelledError when `progress` is cancelled (checked
  // between the phases, after each part of the assembly, between the
  // multigrid's set-up stages and at every conjugate-gradient step);
  // std::runtime_error when a solve does not reach the tolerance. The solver
  // stays usable after any of them.
  //
  // Progress: 2 % once the clusters are found; then each gradient's share
  // of 49 % as a direction's in FlowSolver::Solve.
  //
  // Memory: about 170 bytes per cell at the peak with the structured
  // multigrid, twice that once it moves on to the algebraic one.
  TransmissivityTensor Solve(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// One solve on a solver of its own.
TransmissivityTensor ComputeTensor(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);

}  // namespace quarvel
