// The pressure solve of one direction with hypre (internal to the flow layer).
//
// Conjugate gradients preconditioned by hypre's structured multigrid (PFMG,
// on hypre's Struct grid, this process's band of rows as its box) or by its
// algebraic multigrid (BoomerAMG, on an IJ matrix of the same rows). The
// system has one row per cell: the cell's balance of face fluxes for cells
// that carry flow; for every other cell an identity row (pressure 0) in the
// algebraic system, and in the structured one a cell open with a vanishing
// transmissivity (see HypreSolve.cpp). Either way the matrix is symmetric
// positive definite. Pressures start at 0.
//
// Threading: the caller holds the hypre turn (FlowMpi.h) throughout, and in an
// MPI job every process calls it at the same time with the same grid.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "flow/Flow.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Progress.h"

namespace quarvel::flowdetail {

struct SolveSettings {
  double tolerance = 1e-10;  // relative residual to reach
  FlowPreconditioner preconditioner = FlowPreconditioner::Automatic;
  // Progress of the solve is reported as the residual's fall, mapped onto
  // [progressFrom, progressTo] of `progress`.
  double progressFrom = 0.0;
  double progressTo = 1.0;
  int threads = 0;  // for the conjugate-gradient vector operations; 0 = all cores
};

struct SolveReport {
  int iterations = 0;
  double relativeResidual = 0.0;
  std::string solver;
};

// Relative residual of the band's pressures (band.Rows() x columns),
// recomputed from the model; collective. The last pressures it is given are
// the ones SolvePressure returns.
using ResidualOf = std::function<double(const std::vector<double>& bandPressure)>;

// Returns this process's band of pressures. Throws CancelledError when
// cancelled on any process, std::runtime_error when hypre fails or the
// tolerance is not reached.
std::vector<double> SolvePressure(const OrientedGrid& grid, const Band& band, const MpiWorld& world,
                                  const SolveSettings& settings, const ResidualOf& residualOf, Progress& progress,
                                  SolveReport& report);

}  // namespace quarvel::flowdetail
