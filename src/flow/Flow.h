// Steady single-phase flow through an aperture map by the local cubic law, and
// its hydraulic aperture.
//
// Model: cells of side d = physicalSize / columns; a cell with aperture a > 0
// has transmissivity T = a^3/12, a cell with a <= 0 is closed (contact). Two
// open neighbours are linked by the harmonic mean 2 Ti Tj / (Ti + Tj); a cell
// of the first or last column (flow in x) links to the inlet or outlet face
// with 2T. Pressure 1 on the inlet face, 0 on the outlet face, no flow across
// the sides. Open cells that no open path joins to the inlet or the outlet
// carry no flow. Q is the total flow through the inlet face and the hydraulic
// aperture h = (12 Q L / W)^(1/3), L and W the domain's length along and across
// the flow in cells. Flow in y is the same with rows and columns exchanged
// (inlet: the top edge of row 0).
#pragma once

#include <string>

#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

struct FlowOptions {
  double physicalSize = 100.0;  // mm, edge of the map along its columns
  bool computeX = true;
  bool computeY = true;
  double tolerance = 1e-10;     // relative residual the solve must reach
  bool keepCellFlow = true;     // build the flow-rate maps
};

struct DirectionFlow {
  bool computed = false;
  double hydraulicAperture = 0.0;  // mm
  double permeability = 0.0;       // m^2, h^2 / 12
  double transmissivity = 0.0;     // m^3, h^3 / 12
  double totalFlow = 0.0;          // Q, in the model's units (mm^3 conductances, unit pressure drop)
  int iterations = 0;
  double relativeResidual = 0.0;
  std::string solver;              // which preconditioner converged
  Matrix<double> cellFlow;         // per cell: magnitude of the mean of its face fluxes
};

struct FlowResult {
  DirectionFlow x, y;
  // Of the open cells (a > 0), mm; NaN when every cell is closed.
  double arithmeticMean = 0.0;
  double geometricMean = 0.0;
  double harmonicMean = 0.0;
  double contactFraction = 0.0;  // closed cells / all cells
};

// Solves the asked directions. Throws std::invalid_argument naming the fault
// for a grid smaller than 2 x 2, a non-finite aperture or a size <= 0, and
// CancelledError when `progress` is cancelled (checked within a second).
//
// Thread-safe: several threads may solve at once. Inside an MPI job (started
// with mpirun), every process calls this with the same map: the grid is split
// over the processes, every process gets the same scalar results, and the
// flow-rate maps are complete on rank 0. Outside mpirun it runs as one
// process; MPI is started on first use and finalised at exit.
FlowResult ComputeFlow(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);

// This process's rank and the number of processes (0 and 1 outside mpirun).
int FlowProcessRank();
int FlowProcessCount();

}  // namespace quarvel
