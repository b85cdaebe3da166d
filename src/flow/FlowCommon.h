// What the no-flow-sides solve (Flow.cpp) and the periodic one (Tensor.cpp)
// share: input checks, hypre's errors and memory, the multigrid settings and
// the watch over a conjugate-gradient run (internal to the flow layer).
#pragma once

#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <limits>
#include <string>
#include <vector>

#include "flow/Flow.h"
#include "flow/FlowMpi.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel::flowdetail {

// Conjugate-gradient steps the structured preconditioner gets in automatic
// mode before it counts as stalled: a whole algebraic solve costs about as
// much as a hundred structured steps and twice the memory, so the structured
// one gets room for the plateaus it crosses but not for a crawl. A forced
// preconditioner gets kForcedSteps.
constexpr int kStructuredSteps = 120;
constexpr int kForcedSteps = 5000;
// Restarts from the last pressures when the recursive residual drifted from
// the true one.
constexpr int kRestarts = 4;
// PFMG converges several times slower when the cells that carry no flow are
// identity rows cut off from their neighbours than when they stay coupled
// with a vanishing transmissivity. So the structured system gives those
// cells this transmissivity (of the largest cell's) instead of 0. Flow
// through them is of that order against the flow through the map, far below
// any tolerance; the residual that must reach the tolerance is the exact
// model's, recomputed at the end.
constexpr double kIdleTransmissivity = 1e-18;
// Cells handed to hypre per call while its matrix is filled.
constexpr long kAssemblyCells = 1L << 16;

// What hypre's structures take per cell, beyond ours: the Struct grid's
// matrix and vectors, the multigrid hierarchy, the algebraic system and its
// hierarchy.
constexpr double kStructBytesPerCell = 48.0;
constexpr double kPfmgBytesPerCell = 200.0;
constexpr double kBoomerAmgBytesPerCell = 320.0;

std::string Number(double v);

inline std::string Shape(int rows, int columns) { return std::to_string(rows) + " x " + std::to_string(columns); }

// Throws std::invalid_argument naming the fault, the message starting with
// `who`: a map smaller than 2 x 2, a non-finite aperture, apertures out of
// the range whose cubes a double holds, a size <= 0, a tolerance outside (0, 1).
void Validate(const Matrix<double>& aperture, const FlowOptions& options, const char* who);

// Throws std::runtime_error naming `stage` when hypre flagged an error.
void CheckHypre(const char* stage);

// Whether `bytes` more can be had on every process, asked before hypre
// allocates them: hypre does not survive an allocation that fails. The block
// is not touched. Throws OutOfMemory naming the map. Collective.
void Reserve(const MpiWorld& world, double bytes, int rows, int columns);

// Adds sum p[c] q[c] over a row to four running sums s (one is bound by the
// latency of its additions).
inline void AddRowProducts(const double* p, const double* q, int columns, double* s) {
  int c = 0;
  for (; c + 4 <= columns; c += 4)
    for (int j = 0; j < 4; ++j) s[j] += p[c + j] * q[c + j];
  for (; c < columns; ++c) s[0] += p[c] * q[c];
}

// PFMG as one V-cycle of a preconditioner, and BoomerAMG likewise.
void ConfigurePfmg(HYPRE_StructSolver pfmg);
void ConfigureBoomerAmg(HYPRE_Solver amg);

// z = M^-1 r over the band, for one step; returns <r, z>.
class Preconditioner {
 public:
  virtual ~Preconditioner() = default;
  virtual double Apply(const double* r, double* z) = 0;
};

// Follows the residual of a conjugate-gradient run: progress, cancellation
// and the judgement that the structured preconditioner stalled.
class StepWatch {
 public:
  StepWatch(const MpiWorld& world, Progress& progress, double from, double to, double initial, double target)
      : world(world), progress(progress), from(from), to(to), initial(initial), target(target) {}

  void BeginRun() { history.clear(); }

  // Reports the residual; throws CancelledError or the observer's exception
  // (on every process at once in a job). True when the run should give up.
  bool Step(double residual, bool watchStall);

 private:
  void Report(double residual);
  bool Stalled() const;

  const MpiWorld& world;
  Progress& progress;
  const double from, to, initial, target;
  double best = std::numeric_limits<double>::infinity();
  double reported = -1.0;
  std::vector<double> history;  // best residual so far, per step of this run
};

}  // namespace quarvel::flowdetail
