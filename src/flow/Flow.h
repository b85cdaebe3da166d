// Steady single-phase flow through an aperture map by the local cubic law, and
// its hydraulic aperture.
//
// Model: cells of side d = physicalSize / columns; a cell with aperture a > 0
// has transmissivity T = a^3/12, a cell with a <= 0 is closed (contact). Two
// open neighbours are linked by the harmonic mean 2 Ti Tj / (Ti + Tj); a cell
// of the first or last column (flow in x) links to the inlet or outlet face
// with 2T. Pressure 1 on the inlet face, 0 on the outlet face, no flow across
// the sides. Open cells that no open path joins to the inlet and the outlet
// carry no flow. Q is the total flow through the inlet face and the hydraulic
// aperture h = (12 Q L / W)^(1/3), L and W the domain's length along and across
// the flow in cells. Flow in y is the same along the rows: the inlet is the
// top edge of row 0, the outlet the bottom edge of the last row.
//
// Flows are in the model's units: mm^3 conductances times a unit pressure
// drop. The fluid (FlowOptions::fluid) turns them into real ones: a flow of
// Q mm^3 is Q 1e-9 dP / mu m^3/s.
#pragma once

#include <memory>
#include <string>

#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

// Preconditioner of the conjugate-gradient solve. Automatic starts with the
// structured multigrid and switches to the algebraic one, from where it got
// to, when the structured one stalls or fails (contact cutting the open space
// into badly connected pieces). The other two force one of them.
enum class FlowPreconditioner { Automatic, Structured, Algebraic };

// The fluid and the pressure drop that turn the model's flows into real ones.
// Defaults: water at 20 degrees C, 1 kPa across the sample.
struct Fluid {
  double pressureDrop = 1000.0;  // Pa, inlet to outlet
  double viscosity = 1.002e-3;   // Pa s
  double density = 998.2;        // kg/m^3
};
constexpr double kStandardGravity = 9.80665;  // m/s^2

// Throws std::invalid_argument naming the figure unless each is finite and > 0.
void CheckFluid(const Fluid& fluid);

struct FlowOptions {
  double physicalSize = 100.0;  // mm, edge of the map along its columns
  Fluid fluid;
  bool computeX = true;
  bool computeY = true;
  double tolerance = 1e-10;     // relative residual ||b - Ap|| / ||b|| the solve must reach, in (0, 1)
  bool keepCellFlow = true;     // DirectionFlow::cellFlow
  bool keepPressure = false;    // DirectionFlow::pressure
  bool keepFaceFlow = false;    // DirectionFlow::faceFlowX and faceFlowY
  FlowPreconditioner preconditioner = FlowPreconditioner::Automatic;
  int threads = 0;  // for our passes over the map; 0 = all cores; every count gives the same bits
};

struct DirectionFlow {
  bool computed = false;
  double hydraulicAperture = 0.0;  // mm
  double permeability = 0.0;       // intrinsic permeability k, m^2, h^2 / 12
  double intrinsicTransmissivity = 0.0;  // m^3, k h = h^3 / 12
  double transmissivity = 0.0;     // hydraulic transmissivity, m^2/s, rho g h^3 / (12 mu)
  double conductivity = 0.0;       // hydraulic conductivity, m/s, rho g h^2 / (12 mu)
  double flowRate = 0.0;           // m^3/s under the fluid's pressure drop
  double totalFlow = 0.0;          // Q, model units
  int iterations = 0;              // conjugate-gradient steps, a stalled first attempt included
  double relativeResidual = 0.0;   // of the returned pressures, recomputed from the model
  std::string solver;              // which preconditioner converged; "none" when nothing can flow
  // The maps below are in the map's own orientation and empty unless asked
  // for, and on every rank but 0 in an MPI job.
  // Per cell (rows x columns): magnitude of the mean of its face flows.
  Matrix<double> cellFlow;
  // Per cell (rows x columns): pressure, inlet 1, outlet 0; NaN where the
  // cell carries no flow (closed, or not joined to both inlet and outlet).
  Matrix<double> pressure;
  // Flow through every face, positive along +x (to higher columns) and +y
  // (to higher rows). faceFlowX is rows x (columns + 1): column c is the
  // face on the west of cell c, column `columns` the east edge. faceFlowY is
  // (rows + 1) x columns: row r is the face above cell row r, row `rows` the
  // bottom edge. The flows into and out of every cell that carries flow sum
  // to zero to the solve's tolerance.
  Matrix<double> faceFlowX;
  Matrix<double> faceFlowY;
};

struct FlowResult {
  DirectionFlow x, y;
  // Of the open cells (a > 0), mm; NaN when every cell is closed.
  double arithmeticMean = 0.0;
  double geometricMean = 0.0;
  double harmonicMean = 0.0;
  double contactFraction = 0.0;  // closed cells / all cells
};

// MPI and hypre for the flow solves of a process: a program that solves flow
// makes one in `main` (the Python module at import), before it starts other
// threads. Open MPI's start writes environment variables, which is unsafe
// while another thread reads the environment, and it can only be done once
// in a process. Outside mpirun the process is a job of its own, started in a
// few tens of milliseconds; Open MPI's session folder is removed at the end.
// A program that started MPI itself (at MPI_THREAD_SERIALIZED or above) may
// make one too: it is then used, not finalised.
class FlowSession {
 public:
  // Throws std::runtime_error when MPI cannot start, std::logic_error for a
  // second session in one process.
  FlowSession();
  // Finalises hypre and MPI, unless a solve still runs on another thread.
  ~FlowSession();
  FlowSession(const FlowSession&) = delete;
  FlowSession& operator=(const FlowSession&) = delete;

  // This process's rank and the number of processes (0 and 1 outside mpirun).
  int Rank() const;
  int Processes() const;
  static bool Running();
};

// Solves flow through maps of one shape, as often as asked: hypre's grid,
// matrix and vectors are made once and serve both directions and every map
// of a series (the steps of a closure curve, say). Each solve sets the
// coefficients and the multigrid hierarchy afresh.
//
// Threading: one object is used by one thread at a time; several objects may
// solve at once on different threads. hypre keeps process-wide state without
// locks, so the hypre part of every solve runs under one process-wide lock:
// solves on different objects give the same results as one after another,
// but do not overlap. A solve waiting for the lock still honours its cancel.
// hypre's multigrid runs on one core, our passes over the map on
// FlowOptions::threads.
//
// Inside an MPI job (mpirun), every process makes the same objects and calls
// with the same maps, from one thread at a time and in the same order: the
// grid is split over the processes in bands of rows, every process gets the
// same scalar results, and the maps are complete on rank 0.
//
// Needs a FlowSession (std::logic_error otherwise).
class FlowSolver {
 public:
  FlowSolver(int rows, int columns);
  ~FlowSolver();
  FlowSolver(const FlowSolver&) = delete;
  FlowSolver& operator=(const FlowSolver&) = delete;

  int Rows() const;
  int Columns() const;

  // Solves the asked directions for `aperture` (Rows() x Columns(), mm).
  // Throws std::invalid_argument naming the fault for a grid smaller than
  // 2 x 2 or of another shape, a non-finite aperture, a size <= 0 or a
  // tolerance outside (0, 1); CancelledError when `progress` is cancelled
  // (checked between the phases, after each part of the assembly, between
  // the multigrid's set-up stages and at every conjugate-gradient step);
  // std::runtime_error when the solve does not reach the tolerance. The
  // solver stays usable after any of them.
  //
  // Progress, of each direction's share: 5 % once its grid is made, up to
  // 10 % through the assembly and the multigrid's set-up, the rest along the
  // iterations.
  //
  // Memory: about 130 bytes per cell at the peak of a solve with the
  // structured multigrid, twice that once it moves on to the algebraic one;
  // each kept map costs 8 bytes per cell more.
  FlowResult Solve(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl;
};

// One solve on a solver of its own.
FlowResult ComputeFlow(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);

}  // namespace quarvel
