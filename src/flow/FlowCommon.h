// What the no-flow-sides solve (Flow.cpp) and the periodic one (Tensor.cpp)
// share below their band system (FlowBand.h): input checks, hypre's errors
// and memory, the multigrid settings, the watches over the set-up and over a
// conjugate-gradient run, and the run itself (internal to the flow layer).
#pragma once

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "flow/Flow.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Matrix.h"
#include "numerics/Parallel.h"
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

// Whether this process was asked to cancel, for the passes made before the
// hypre turn, where no MPI may be used: such a pass leaves the rest of its
// work once it sees a cancel (polled per part, cheaply). Alone, the caller
// then throws; in a job the collective look that comes before the pass's
// results are used throws on every process.
class LocalCancel {
 public:
  explicit LocalCancel(const Progress* progress = nullptr) : progress(progress) {}
  bool operator()() const { return progress && progress->Cancelled(); }
  void ThrowIfAlone(const MpiWorld& world) const {
    if (world.size == 1 && (*this)()) throw CancelledError();
  }

 private:
  const Progress* progress;
};

// Resizes v to n. What it adds is first touched (zeroed) here, which takes
// a while on a large map: a part at a time, left short once `cancelled`.
template <typename T>
void ResizeInParts(std::vector<T>& v, std::size_t n, const LocalCancel& cancelled) {
  constexpr std::size_t part = std::size_t{1} << 20;
  if (v.size() < n) v.reserve(n);
  while (v.size() < n && !cancelled()) v.resize(std::min(n, v.size() + part));
  if (v.size() > n) v.resize(n);
}

// Calls report() (which may Set progress and so run the observer), then
// throws the observer's exception or CancelledError if any process has one
// or is cancelled; on every process at once in a job. Collective.
template <typename Report>
void ReportOrCancel(const MpiWorld& world, Progress& progress, Report&& report) {
  std::exception_ptr failure;
  try {
    report();
  } catch (...) {
    failure = std::current_exception();
  }
  if (AnyProcess(world, failure != nullptr || progress.Cancelled())) {
    if (failure) std::rethrow_exception(failure);
    throw CancelledError();
  }
}

// The set-up of a preconditioner (assembly, then the multigrid hierarchy),
// reported over [from, to] of the progress and polled for cancel between its
// parts, so that a cancel need not wait for the whole set-up. Never reports
// less than was reported before (a fallback's set-up comes after steps).
class SetupWatch {
 public:
  SetupWatch(const MpiWorld& world, Progress& progress, double from, double to)
      : world(world), progress(progress), from(from), to(to) {}

  // `done` of `parts` are done. Collective: every process calls it as often.
  void Poll(long done, long parts) {
    const double f = from + (to - from) * static_cast<double>(done) / static_cast<double>(std::max(1L, parts));
    ReportOrCancel(world, progress, [&] {
      if (f > progress.Fraction()) progress.Set(f);
    });
  }

  const MpiWorld& world;

 private:
  Progress& progress;
  const double from, to;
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

// Which system: the structured preconditioner's, where cells without flow
// keep kIdleTransmissivity, or the model's own, where they are identity rows.
enum class System { Coupled, Exact };

// Preconditioned conjugate gradients on `kSystem` from x until the recursive
// residual reaches `target`; false when the watch judged it stalled or
// maxSteps ran out. rightSide(at, c): b at cell at + c, `at` the first cell
// of a row of the band. fromZero: x is 0. Adds the steps to `steps`.
// Work gives Cells(), threads, Apply<kSystem>(in, out) (returning <in, out>),
// ForCells and Global over the processes; r, p and s are its scratch.
template <System kSystem, typename Work, typename RightSide>
bool RunConjugateGradient(Work& work, Preconditioner& m, StepWatch& watch, RightSide rightSide,
                          std::vector<double>& x, std::vector<double>& r, std::vector<double>& p,
                          std::vector<double>& s, int columns, double target, int maxSteps, bool watchStall,
                          bool fromZero, int& steps) {
  const std::size_t n = work.Cells();
  const int C = columns;
  // r = b - A x; x = 0 at the first start.
  if (!fromZero) work.template Apply<kSystem>(x.data(), s.data());
  double rr = work.Global(work.ForCells([&](std::size_t at, double* sum) {
    for (int c = 0; c < C; ++c) r[at + c] = rightSide(at, c) - (fromZero ? 0.0 : s[at + c]);
    AddRowProducts(r.data() + at, r.data() + at, C, sum);
  }));
  watch.BeginRun();
  if (std::sqrt(rr) <= target) return true;
  double rz = 0.0, alpha = 0.0;
  // x += alpha p of the step before, for all of x (reads p, which the step
  // changes after the preconditioner).
  auto advance = [&](long first, long last) {
    for (long i = first; i < last; ++i) x[static_cast<std::size_t>(i)] += alpha * p[static_cast<std::size_t>(i)];
  };
  bool converged = false;
  for (int k = 0; k < maxSteps && !converged; ++k) {
    // z = M^-1 r, kept in s until p takes it. hypre's cycle runs on one core:
    // the last step's update of x goes beside it.
    double rzNew = 0.0;
    ParallelFor(0, k > 0 ? 2 : 1, work.threads, [&](long first, long last, int) {
      for (long job = first; job < last; ++job)
        if (job == 0)
          rzNew = m.Apply(r.data(), s.data());
        else
          advance(0, static_cast<long>(n));
    });
    const double beta = k == 0 ? 0.0 : rzNew / rz;
    rz = rzNew;
    ParallelFor(
        0, static_cast<long>(n), work.threads,
        [&](long first, long last, int) {
          double* pp = p.data();
          const double* z = s.data();
          if (k == 0)
            std::copy(z + first, z + last, pp + first);
          else
            for (long i = first; i < last; ++i) pp[i] = z[i] + beta * pp[i];
        },
        RowsPerThread(C) * C);
    const double ps = work.template Apply<kSystem>(p.data(), s.data());
    alpha = rz / ps;
    rr = work.Global(work.ForCells([&](std::size_t at, double* sum) {
      double* ra = r.data() + at;
      const double* sa = s.data() + at;
      for (int c = 0; c < C; ++c) ra[c] -= alpha * sa[c];
      AddRowProducts(ra, ra, C, sum);
    }));
    ++steps;
    const double residual = std::sqrt(rr);
    if (!std::isfinite(residual)) break;
    const bool giveUp = watch.Step(residual, watchStall);
    converged = residual <= target;
    if (giveUp && !converged) break;
  }
  if (alpha != 0.0)
    ParallelFor(
        0, static_cast<long>(n), work.threads, [&](long first, long last, int) { advance(first, last); },
        RowsPerThread(C) * C);
  return converged;
}

}  // namespace quarvel::flowdetail
