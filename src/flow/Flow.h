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

// Preconditioner of the conjugate-gradient solve. Automatic starts with the
// structured multigrid and switches to the algebraic one, from where it got
// to, when the structured one stalls (contact cutting the open space into
// badly connected pieces). The other two force one of them.
enum class FlowPreconditioner { Automatic, Structured, Algebraic };

struct FlowOptions {
  double physicalSize = 100.0;  // mm, edge of the map along its columns
  bool computeX = true;
  bool computeY = true;
  double tolerance = 1e-10;     // relative residual ||b - Ap|| / ||b|| the solve must reach, in (0, 1)
  bool keepCellFlow = true;     // build the flow-rate maps
  FlowPreconditioner preconditioner = FlowPreconditioner::Automatic;
  int threads = 0;  // for the passes over the map that are ours; 0 = all cores; every count gives the same bits
};

struct DirectionFlow {
  bool computed = false;
  double hydraulicAperture = 0.0;  // mm
  double permeability = 0.0;       // m^2, h^2 / 12
  double transmissivity = 0.0;     // m^3, h^3 / 12
  double totalFlow = 0.0;          // Q, in the model's units (mm^3 conductances, unit pressure drop)
  int iterations = 0;              // conjugate-gradient steps, a stalled first attempt included
  double relativeResidual = 0.0;   // of the returned pressures, recomputed from the model
  std::string solver;              // which preconditioner converged; "none" when nothing can flow
  // Per cell (rows x columns of the aperture map): magnitude of the mean of
  // its face fluxes, same units as Q. Empty unless keepCellFlow, and on
  // every rank but 0 in an MPI job.
  Matrix<double> cellFlow;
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
// for a grid smaller than 2 x 2, a non-finite aperture, a size <= 0 or a
// tolerance outside (0, 1); CancelledError when `progress` is cancelled
// (checked between the phases of a solve and at every conjugate-gradient
// step: within a second up to 2048 x 2048 cells, within a step or a
// multigrid setup, each about a second, at 4096 x 4096); std::runtime_error
// when MPI cannot be started or the solve does not reach the tolerance.
//
// Thread-safe: several threads may call it at once. hypre 2.26 keeps
// process-wide state without locks (its error flag, the timing registry every
// multigrid object registers in, its lazily made handle), so the hypre part
// of every solve runs under one process-wide lock: concurrent calls are safe
// and give the same results as calls one after another, but their solves do
// not overlap. A call waiting for the lock still honours its cancel.
//
// Inside an MPI job (started with mpirun), every process calls this with the
// same map and options, from one thread at a time and in the same order: the
// grid is split over the processes in bands of rows, every process gets the
// same scalar results, and the flow-rate maps are complete on rank 0. Outside
// mpirun it runs as one process. MPI is started on first use (thread level
// MPI_THREAD_SERIALIZED) unless the program started it, and then finalised at
// exit; a program that starts MPI itself with a lower level must call this
// from its main thread only. Starting Open MPI takes a few tens of
// milliseconds, once, and writes environment variables (see StartFlowSolver).
//
// Memory: about 170 bytes per cell at the peak of a solve with the structured
// multigrid (2.7 GiB at 4096 x 4096), twice that once it moves on to the
// algebraic one.
FlowResult ComputeFlow(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);

// Starts MPI and hypre now rather than at the first solve. Open MPI's start
// calls setenv, which is unsafe while another thread reads the environment
// (Qt and Python do): a program with such threads calls this before it hands
// solves to workers, on the thread that reads the environment. Throws as
// ComputeFlow does when MPI cannot start.
void StartFlowSolver();

// This process's rank and the number of processes (0 and 1 outside mpirun).
// Both start MPI as ComputeFlow does; in an MPI job the first call of any of
// the three is made by every process.
int FlowProcessRank();
int FlowProcessCount();

}  // namespace quarvel
