#include "flow/HypreSolve.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>
// The Struct vector's layout, and hypre's Krylov solvers over vector
// operations of our own: neither has a public interface.
#include <_hypre_struct_ls.h>
#include <_hypre_struct_mv.h>
#include <krylov.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "numerics/Parallel.h"

namespace quarvel::flowdetail {

namespace {

// Conjugate-gradient steps the structured preconditioner gets in automatic
// mode before it counts as stalled. A whole algebraic solve costs about as
// much as 100 structured steps (N = 1024, 5 % contact: 1.9 s against 18 ms a
// step) and needs about twice the memory, so the structured one gets room for
// the plateaus it crosses but not for a crawl. A forced preconditioner gets
// kForcedSteps.
constexpr int kStructuredSteps = 120;
constexpr int kForcedSteps = 5000;
// Conjugate-gradient restarts from the last pressures when the recursive
// residual hypre tracks drifted from the true one.
constexpr int kRestarts = 4;
// Rows handed to hypre per call during assembly, in cells.
constexpr std::int64_t kAssemblyCells = std::int64_t{1} << 18;

void CheckHypre(const char* stage) {
  const HYPRE_Int error = HYPRE_GetError();
  HYPRE_ClearAllErrors();
  // Not converging within a run's step limit is ours to judge, not hypre's.
  if (error & ~HYPRE_ERROR_CONV)
    throw std::runtime_error(std::string("flow solver: hypre failed in ") + stage + " (error " + std::to_string(error) +
                             ")");
}

// Watches a conjugate-gradient solve from inside its preconditioner: hypre's
// PCG has no callback, but it preconditions once per step, handing over the
// current residual. Stopping is done by leaving the preconditioned residual
// at zero, which PCG takes as a breakdown and ends the run on; so a cancel
// takes effect within one step and no exception crosses hypre's C frames.
// Running PCG in short chunks instead, each restarting from the last
// pressures, throws away its Krylov space: at N = 1024 with 20 % contact,
// chunks of 10 steps took 81 steps and chunks of 5 took 153, against 36.
class StepWatch {
 public:
  enum class Outcome { Running, Stopped, Stalled };

  StepWatch(const MpiWorld& world, Progress& progress, const SolveSettings& settings, double bNorm)
      : world(world), progress(progress), settings(settings), target(settings.tolerance * bNorm) {}

  void BeginRun(bool watchStall) {
    history.clear();
    this->watchStall = watchStall;
    outcome = Outcome::Running;
  }

  // False ends the run. Collective: every process sees the same residual.
  bool Step(double residual) noexcept {
    bool failedHere = false;
    try {
      if (initial < 0.0) initial = residual;
      best = std::min(best, residual);
      history.push_back(best);
      Report(residual);
    } catch (...) {
      error = std::current_exception();
      failedHere = true;
    }
    try {
      if (AnyProcess(world, failedHere || progress.Cancelled())) {
        outcome = Outcome::Stopped;
        return false;
      }
    } catch (...) {
      error = std::current_exception();
      outcome = Outcome::Stopped;
      return false;
    }
    if (watchStall && Stalled()) {
      outcome = Outcome::Stalled;
      return false;
    }
    return true;
  }

  Outcome Result() const { return outcome; }

  // Whether PCG's test will pass: |r| below the tolerance times |b|.
  bool Reached(double residual) const { return residual < target; }

  // After a stopped run: the observer's exception, or CancelledError.
  [[noreturn]] void Rethrow() const {
    if (error) std::rethrow_exception(error);
    throw CancelledError();
  }

 private:
  void Report(double residual) {
    double fall = 1.0;
    if (initial > target && residual > target) fall = std::log(initial / residual) / std::log(initial / target);
    fall = std::clamp(fall, 0.0, 1.0);
    if (fall <= reported) return;
    reported = fall;
    progress.Set(settings.progressFrom + (settings.progressTo - settings.progressFrom) * fall);
  }

  // At the rate the best residual fell over the last `window` steps, would
  // the run need more than its allowance? The window spans the plateaus PCG
  // crosses while it picks up the slow modes around contact.
  bool Stalled() const {
    constexpr int window = 30;
    const int steps = static_cast<int>(history.size()) - 1;
    if (steps >= kStructuredSteps) return true;
    if (steps < window) return false;
    const double now = history[static_cast<size_t>(steps)];
    const double rate = std::pow(now / history[static_cast<size_t>(steps - window)], 1.0 / window);
    if (!(rate < 1.0)) return true;
    const double remaining = std::log(now / target) / -std::log(rate);
    return steps + remaining > kStructuredSteps;
  }

  const MpiWorld& world;
  Progress& progress;
  const SolveSettings& settings;
  const double target;
  double initial = -1.0;
  double best = std::numeric_limits<double>::infinity();
  double reported = -1.0;
  bool watchStall = false;
  std::vector<double> history;  // best residual so far, per step of this run
  Outcome outcome = Outcome::Running;
  std::exception_ptr error;
};

int RowsPerChunk(const OrientedGrid& g) {
  return static_cast<int>(std::max<std::int64_t>(1, kAssemblyCells / g.columns));
}

// ---- Conjugate-gradient vector operations on the run's threads ------------
//
// hypre's PCG is generic over its vector operations, and its Struct interface
// binds it to single-threaded loops: with PFMG itself on one core (Debian's
// hypre has no threads), they were 15 % of a step. These do the same on the
// run's threads. A sum is taken over fixed blocks of rows, added in block
// order, so it does not depend on the thread count.
//
// A step is bound by memory traffic, and PCG calls one operation per pass
// over its vectors. So passes that PCG makes back to back are merged:
// - the product s = A p also takes <s, p>, which PCG asks for next;
// - r -= alpha s is held back until PCG clears s, and one pass then does
//   both and takes <r, r>, which the step watch and PCG ask for next;
// - x += alpha p is held back until PCG turns p into s + beta p, and one pass
//   then does both.
// An operation that touches a vector a held-back update reads or writes first
// carries the held updates out, so every order of calls stays correct.
//
// The operations reach the solve's settings through VectorContext, set on
// the thread that runs PCG for as long as it runs (hypre passes them only the
// vectors).

// y += alpha x, or y *= alpha when x is null.
struct HeldUpdate {
  double alpha = 0.0;
  void* x = nullptr;
  void* y = nullptr;
};

// The system's matrix as rows of its stored couplings: the centre, +x and +y
// (the matrix is symmetric: -x and -y are the neighbours' +x and +y).
struct MatrixView {
  const void* matrix = nullptr;
  double* centre = nullptr;
  double* east = nullptr;
  double* north = nullptr;
  std::ptrdiff_t stride = 0;
};

struct VectorContext {
  int threads = 1;
  // Set when one process holds the whole grid: the product needs no halo
  // exchange then and runs here, on the run's threads.
  MatrixView matrix;
  std::vector<double> blockSums;
  // An inner product PCG is about to ask for, until either vector changes.
  const void* productOf[2] = {nullptr, nullptr};
  double product = 0.0;
  HeldUpdate held[2];
  int heldCount = 0;
};

thread_local VectorContext* tContext = nullptr;

class VectorContextScope {
 public:
  explicit VectorContextScope(VectorContext& context) : previous(tContext) { tContext = &context; }
  ~VectorContextScope() { tContext = previous; }
  VectorContextScope(const VectorContextScope&) = delete;
  VectorContextScope& operator=(const VectorContextScope&) = delete;

 private:
  VectorContext* previous;
};

// The process's box of a Struct vector: `rows` runs of `columns` values,
// `stride` apart (hypre keeps a ghost layer around the box). Empty for a
// process without rows.
struct BoxView {
  double* data = nullptr;
  int columns = 0;
  int rows = 0;
  std::ptrdiff_t stride = 0;
  double* Row(int r) const { return data + r * stride; }
};

BoxView ViewOf(void* vector) {
  auto* v = static_cast<hypre_StructVector*>(vector);
  hypre_BoxArray* boxes = hypre_StructGridBoxes(hypre_StructVectorGrid(v));
  BoxView view;
  if (hypre_BoxArraySize(boxes) == 0) return view;
  hypre_Box* box = hypre_BoxArrayBox(boxes, 0);
  hypre_Box* dataBox = hypre_StructVectorBox(v, 0);
  view.data = hypre_StructVectorBoxData(v, 0) + hypre_BoxIndexRank(dataBox, hypre_BoxIMin(box));
  view.columns = hypre_BoxSizeD(box, 0);
  view.rows = hypre_BoxSizeD(box, 1);
  view.stride = hypre_BoxSizeD(dataBox, 0);
  return view;
}

MatrixView MatrixViewOf(HYPRE_StructMatrix A) {
  auto* m = reinterpret_cast<hypre_StructMatrix*>(A);
  MatrixView view;
  hypre_BoxArray* boxes = hypre_StructGridBoxes(hypre_StructMatrixGrid(m));
  if (hypre_BoxArraySize(boxes) != 1) return view;
  hypre_Box* box = hypre_BoxArrayBox(boxes, 0);
  hypre_Box* dataBox = hypre_BoxArrayBox(hypre_StructMatrixDataSpace(m), 0);
  const HYPRE_Int origin = hypre_BoxIndexRank(dataBox, hypre_BoxIMin(box));
  auto entry = [&](HYPRE_Int dx, HYPRE_Int dy) -> double* {
    hypre_Index offset = {dx, dy, 0};
    double* data = hypre_StructMatrixExtractPointerByIndex(m, 0, offset);
    return data ? data + origin : nullptr;
  };
  view.centre = entry(0, 0);
  view.east = entry(1, 0);
  view.north = entry(0, 1);
  view.stride = hypre_BoxSizeD(dataBox, 0);
  if (view.centre && view.east && view.north) view.matrix = m;
  return view;
}

int Threads() { return tContext ? tContext->threads : 1; }

template <typename Body>
void ForRows(const BoxView& v, Body&& body) {
  ParallelFor(
      0, v.rows, Threads(),
      [&](long first, long last, int) {
        for (long r = first; r < last; ++r) body(static_cast<int>(r));
      },
      RowsPerThread(v.columns));
}

// The sum over this process's rows of rowSum(r, s), which adds row r's terms
// to four running sums s (one is bound by the latency of its additions).
template <typename RowSum>
double BlockSum(const BoxView& v, RowSum&& rowSum) {
  if (v.rows == 0) return 0.0;
  const int blockRows = SumBlockRows(v.columns);
  const int blocks = (v.rows + blockRows - 1) / blockRows;
  std::vector<double> local;
  std::vector<double>& sums = tContext ? tContext->blockSums : local;
  sums.assign(static_cast<std::size_t>(blocks), 0.0);
  ParallelFor(
      0, blocks, Threads(),
      [&](long first, long last, int) {
        for (long k = first; k < last; ++k) {
          const int r1 = std::min(v.rows, static_cast<int>(k + 1) * blockRows);
          double s[4] = {0.0, 0.0, 0.0, 0.0};
          for (int r = static_cast<int>(k) * blockRows; r < r1; ++r) rowSum(r, s);
          sums[static_cast<std::size_t>(k)] = (s[0] + s[1]) + (s[2] + s[3]);
        }
      },
      std::max<long>(1, RowsPerThread(v.columns) / blockRows));
  double total = 0.0;
  for (double s : sums) total += s;
  return total;
}

// Adds sum p[c] q[c] over a row to four running sums s.
void AddRowProducts(const double* p, const double* q, int columns, double* s) {
  int c = 0;
  for (; c + 4 <= columns; c += 4)
    for (int j = 0; j < 4; ++j) s[j] += p[c + j] * q[c + j];
  for (; c < columns; ++c) s[0] += p[c] * q[c];
}

double GlobalSum(double local, void* vector) {
  MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM,
                hypre_StructVectorComm(static_cast<hypre_StructVector*>(vector)));
  return local;
}

void Forget(const void* vector) {
  if (tContext && (tContext->productOf[0] == vector || tContext->productOf[1] == vector))
    tContext->productOf[0] = tContext->productOf[1] = nullptr;
}

void Remember(const void* x, const void* y, double product) {
  if (!tContext) return;
  tContext->productOf[0] = x;
  tContext->productOf[1] = y;
  tContext->product = product;
}

bool Remembered(const void* x, const void* y, double& product) {
  if (!tContext || !tContext->productOf[0]) return false;
  const void* const* of = tContext->productOf;
  if (!((of[0] == x && of[1] == y) || (of[0] == y && of[1] == x))) return false;
  product = tContext->product;
  return true;
}

void ScaleNow(double alpha, void* x) {
  Forget(x);
  const BoxView v = ViewOf(x);
  ForRows(v, [&](int r) {
    double* p = v.Row(r);
    for (int c = 0; c < v.columns; ++c) p[c] *= alpha;
  });
}

void AxpyNow(double alpha, void* x, void* y) {
  Forget(y);
  const BoxView from = ViewOf(x), to = ViewOf(y);
  ForRows(to, [&](int r) {
    const double* p = from.Row(r);
    double* q = to.Row(r);
    for (int c = 0; c < to.columns; ++c) q[c] += alpha * p[c];
  });
}

void SettleAll() {
  if (!tContext) return;
  const int count = std::exchange(tContext->heldCount, 0);
  for (int k = 0; k < count; ++k) {
    const HeldUpdate& u = tContext->held[k];
    if (u.x)
      AxpyNow(u.alpha, u.x, u.y);
    else
      ScaleNow(u.alpha, u.y);
  }
}

// Carries out the held updates before an operation on `a` and `b` when one
// of them reads or writes either.
void Settle(const void* a, const void* b = nullptr) {
  if (!tContext) return;
  for (int k = 0; k < tContext->heldCount; ++k) {
    const HeldUpdate& u = tContext->held[k];
    for (const void* v : {u.x, u.y})
      if (v && (v == a || v == b)) {
        SettleAll();
        return;
      }
  }
}

// Held updates are carried out in the order they came, so holding one more
// needs nothing settled first.
void Hold(double alpha, void* x, void* y) {
  if (tContext->heldCount == 2) SettleAll();
  Forget(y);
  tContext->held[tContext->heldCount++] = HeldUpdate{alpha, x, y};
}

HYPRE_Real InnerProduct(void* x, void* y) {
  Settle(x, y);
  double product = 0.0;
  if (Remembered(x, y, product)) return product;
  const BoxView a = ViewOf(x), b = ViewOf(y);
  return GlobalSum(BlockSum(a, [&](int r, double* s) { AddRowProducts(a.Row(r), b.Row(r), a.columns, s); }), x);
}

// <r, r>, kept for PCG's own request for it.
double MeasureResidual(void* r) {
  const double product = InnerProduct(r, r);
  Remember(r, r, product);
  return product;
}

HYPRE_Int CopyVector(void* x, void* y) {
  Settle(x, y);
  Forget(y);
  const BoxView from = ViewOf(x), to = ViewOf(y);
  ForRows(to, [&](int r) { std::memcpy(to.Row(r), from.Row(r), sizeof(double) * to.columns); });
  return 0;
}

// r += alpha s, then s = 0, in one pass, with <r, r>: PCG's residual update
// and the clearing of the preconditioner's output that follows it. Only when
// that update is the last held one and the earlier ones touch neither vector.
bool MergedResidualUpdate(void* cleared) {
  if (!tContext || tContext->heldCount == 0) return false;
  VectorContext& context = *tContext;
  const HeldUpdate u = context.held[context.heldCount - 1];
  if (u.x != cleared || u.y == cleared) return false;
  for (int k = 0; k + 1 < context.heldCount; ++k)
    for (const void* v : {context.held[k].x, context.held[k].y})
      if (v == u.x || v == u.y) return false;
  --context.heldCount;
  const double alpha = u.alpha;
  const BoxView from = ViewOf(u.x), to = ViewOf(u.y);
  const double norm = BlockSum(to, [&](int r, double* s) {
    double* p = from.Row(r);
    double* q = to.Row(r);
    for (int c = 0; c < to.columns; ++c) {
      q[c] += alpha * p[c];
      p[c] = 0.0;
    }
    AddRowProducts(q, q, to.columns, s);  // the row is still in cache
  });
  Forget(u.x);
  Remember(u.y, u.y, GlobalSum(norm, u.y));
  return true;
}

HYPRE_Int ClearVector(void* x) {
  if (MergedResidualUpdate(x)) return 0;
  Settle(x);
  Forget(x);
  const BoxView v = ViewOf(x);
  ForRows(v, [&](int r) { std::fill_n(v.Row(r), v.columns, 0.0); });
  return 0;
}

HYPRE_Int ScaleVector(HYPRE_Complex alpha, void* x) {
  if (tContext)
    Hold(alpha, nullptr, x);
  else
    ScaleNow(alpha, x);
  return 0;
}

// x += alpha p with the old p, then p = s + beta p, in one pass: the held
// updates PCG ends a step with, [x += alpha p, p *= beta], and its Axpy(1, s, p).
bool MergedDirectionUpdate(HYPRE_Complex one, void* s, void* p) {
  if (!tContext || tContext->heldCount != 2 || one != 1.0 || s == p) return false;
  VectorContext& context = *tContext;
  const HeldUpdate& step = context.held[0];
  const HeldUpdate& scale = context.held[1];
  if (!step.x || step.x != p || step.y == s || step.y == p || scale.x || scale.y != p) return false;
  const double alpha = step.alpha, beta = scale.alpha;
  const BoxView from = ViewOf(s), to = ViewOf(p), x = ViewOf(step.y);
  Forget(step.y);
  Forget(p);
  ForRows(to, [&](int r) {
    const double* z = from.Row(r);
    double* q = to.Row(r);
    double* y = x.Row(r);
    for (int c = 0; c < to.columns; ++c) {
      y[c] += alpha * q[c];
      q[c] = z[c] + beta * q[c];
    }
  });
  context.heldCount = 0;
  return true;
}

HYPRE_Int Axpy(HYPRE_Complex alpha, void* x, void* y) {
  if (MergedDirectionUpdate(alpha, x, y)) return 0;
  if (tContext && x != y) {
    Hold(alpha, x, y);
    return 0;
  }
  Settle(x, y);
  AxpyNow(alpha, x, y);
  return 0;
}

// y = A x on one process's whole grid, and <y, x>.
double OwnProduct(const MatrixView& m, void* x, void* y) {
  const BoxView from = ViewOf(x), to = ViewOf(y);
  const int C = to.columns, R = to.rows;
  auto row = [&]<bool kBelow, bool kAbove>(int r, double* s) {
    const double* d = m.centre + r * m.stride;
    const double* e = m.east + r * m.stride;
    const double* n = m.north + r * m.stride;
    const double* nb = n - m.stride;
    const double* p = from.Row(r);
    const double* below = kBelow ? from.Row(r - 1) : nullptr;
    const double* above = kAbove ? from.Row(r + 1) : nullptr;
    double* q = to.Row(r);
    auto vertical = [&](int c) {
      double v = 0.0;
      if constexpr (kBelow) v += nb[c] * below[c];
      if constexpr (kAbove) v += n[c] * above[c];
      return v;
    };
    // The edges have no west or east neighbour (the east coupling there is 0).
    q[0] = d[0] * p[0] + (C > 1 ? e[0] * p[1] : 0.0) + vertical(0);
    for (int c = 1; c + 1 < C; ++c) q[c] = d[c] * p[c] + e[c] * p[c + 1] + e[c - 1] * p[c - 1] + vertical(c);
    if (C > 1) q[C - 1] = d[C - 1] * p[C - 1] + e[C - 2] * p[C - 2] + vertical(C - 1);
    AddRowProducts(q, p, C, s);
  };
  return BlockSum(to, [&](int r, double* s) {
    const bool below = r > 0, above = r + 1 < R;
    if (below && above)
      row.operator()<true, true>(r, s);
    else if (below)
      row.operator()<true, false>(r, s);
    else if (above)
      row.operator()<false, true>(r, s);
    else
      row.operator()<false, false>(r, s);
  });
}

HYPRE_Int Matvec(void* data, HYPRE_Complex alpha, void* A, void* x, HYPRE_Complex beta, void* y) {
  Settle(x, y);
  Forget(y);
  if (tContext && tContext->matrix.matrix == A && alpha == 1.0 && beta == 0.0 && x != y) {
    Remember(y, x, GlobalSum(OwnProduct(tContext->matrix, x, y), y));
    return 0;
  }
  return hypre_StructKrylovMatvec(data, alpha, A, x, beta, y);
}

// ---- Structured: PFMG on a Struct grid -------------------------------------
//
// PFMG converges several times slower when the cells that carry no flow are
// identity rows cut off from their neighbours than when they stay coupled
// with a vanishing transmissivity (a generated 1024 x 1024 map with 5 %
// contact: 93 against 20 steps; with 20 %: 374 against 50). So the
// structured system gives those cells kIdleTransmissivity (of the largest
// cell's) instead of 0. Flow through them is of that order against the flow
// through the map, far below any tolerance; the residual that must reach the
// tolerance is the exact model's, recomputed by the caller.
constexpr double kIdleTransmissivity = 1e-18;

struct StructPreconditioner {
  HYPRE_StructSolver pfmg = nullptr;
  StepWatch* watch = nullptr;
};

HYPRE_Int StructPreconditionerSetup(HYPRE_StructSolver self, HYPRE_StructMatrix A, HYPRE_StructVector b,
                                    HYPRE_StructVector x) {
  return HYPRE_StructPFMGSetup(reinterpret_cast<StructPreconditioner*>(self)->pfmg, A, b, x);
}

HYPRE_Int StructPreconditionerSolve(HYPRE_StructSolver self, HYPRE_StructMatrix A, HYPRE_StructVector r,
                                    HYPRE_StructVector z) {
  auto* p = reinterpret_cast<StructPreconditioner*>(self);
  const double residual = std::sqrt(MeasureResidual(r));
  if (!p->watch->Step(residual)) return 0;
  // PCG preconditions a step's residual before it tests it: one that passes
  // the test would take a V-cycle for nothing (a fifteenth of a solve at
  // N = 1024). Left at zero, the output ends the run all the same.
  if (p->watch->Reached(residual)) return 0;
  Settle(r, z);
  Forget(z);
  return HYPRE_StructPFMGSolve(p->pfmg, A, r, z);
}

class StructSystem {
 public:
  StructSystem(const OrientedGrid& g, const Band& band, MPI_Comm comm, int threads)
      : band(band), columns(g.columns) {
    vectors.threads = ResolveThreads(threads);
    HYPRE_StructGridCreate(comm, 2, &grid);
    if (band.Rows() > 0) {
      HYPRE_Int lower[2] = {0, band.first}, upper[2] = {g.columns - 1, band.last - 1};
      HYPRE_StructGridSetExtents(grid, lower, upper);
    }
    HYPRE_StructGridAssemble(grid);

    // Symmetric storage: the centre and the +x and +y couplings.
    HYPRE_StructStencilCreate(2, 3, &stencil);
    HYPRE_Int offsets[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (HYPRE_Int e = 0; e < 3; ++e) HYPRE_StructStencilSetElement(stencil, e, offsets[e]);

    HYPRE_StructMatrixCreate(comm, grid, stencil, &A);
    HYPRE_StructMatrixSetSymmetric(A, 1);
    HYPRE_StructMatrixInitialize(A);
    for (HYPRE_StructVector* v : {&b, &x}) {
      HYPRE_StructVectorCreate(comm, grid, v);
      HYPRE_StructVectorInitialize(*v);
    }

    // Written in place, on the run's threads: hypre's setters copy on one
    // thread, from a buffer of ours that costs as much again.
    auto T = [&](int r, int c) { return g.T(r, c) > 0.0 ? g.T(r, c) : kIdleTransmissivity; };
    const MatrixView m = MatrixViewOf(A);
    const BoxView rhs = ViewOf(b), guess = ViewOf(x);
    if (band.Rows() > 0 && !m.matrix) throw std::logic_error("flow solver: unexpected layout of hypre's matrix");
    ParallelFor(
        band.first, band.last, threads,
        [&](long first, long last, int) {
          for (int r = static_cast<int>(first); r < last; ++r) {
            const std::ptrdiff_t row = (r - band.first) * m.stride;
            double* d = m.centre + row;
            double* e = m.east + row;
            double* n = m.north + row;
            double* f = rhs.Row(r - band.first);
            for (int c = 0; c < g.columns; ++c) {
              const double t = T(r, c);
              const double west = c > 0 ? FaceConductance(T(r, c - 1), t) : 2.0 * t;
              const double east = c + 1 < g.columns ? FaceConductance(t, T(r, c + 1)) : 2.0 * t;
              const double south = r > 0 ? FaceConductance(T(r - 1, c), t) : 0.0;
              const double north = r + 1 < g.rows ? FaceConductance(t, T(r + 1, c)) : 0.0;
              d[c] = west + east + south + north;
              e[c] = c + 1 < g.columns ? -east : 0.0;
              n[c] = -north;
              f[c] = c == 0 && g.T(r, c) > 0.0 ? west : 0.0;
            }
            std::fill_n(guess.Row(r - band.first), g.columns, 0.0);
          }
        },
        RowsPerThread(g.columns));
    HYPRE_StructMatrixAssemble(A);
    HYPRE_StructVectorAssemble(b);
    HYPRE_StructVectorAssemble(x);
  }

  ~StructSystem() {
    if (pcg) HYPRE_StructPCGDestroy(pcg);
    if (pfmg) HYPRE_StructPFMGDestroy(pfmg);
    if (x) HYPRE_StructVectorDestroy(x);
    if (b) HYPRE_StructVectorDestroy(b);
    if (A) HYPRE_StructMatrixDestroy(A);
    if (stencil) HYPRE_StructStencilDestroy(stencil);
    if (grid) HYPRE_StructGridDestroy(grid);
  }
  StructSystem(const StructSystem&) = delete;
  StructSystem& operator=(const StructSystem&) = delete;

  void Setup(MPI_Comm comm, double tolerance, StepWatch& watch) {
    HYPRE_StructPFMGCreate(comm, &pfmg);
    HYPRE_StructPFMGSetMaxIter(pfmg, 1);
    HYPRE_StructPFMGSetTol(pfmg, 0.0);
    HYPRE_StructPFMGSetZeroGuess(pfmg);
    // Galerkin coarse operators and weighted Jacobi. Red-black Gauss-Seidel
    // forces PFMG's own coarse operators, which take 5 to 30 times as many
    // steps once there is contact. Skipping relaxation on the levels PFMG
    // finds it can (its default) takes up to a third more steps, but each is
    // cheaper: at N = 1024, 10 to 25 % faster on most maps, 5 % slower on few.
    HYPRE_StructPFMGSetRAPType(pfmg, 0);
    HYPRE_StructPFMGSetRelaxType(pfmg, 1);
    HYPRE_StructPFMGSetNumPreRelax(pfmg, 1);
    HYPRE_StructPFMGSetNumPostRelax(pfmg, 1);
    HYPRE_StructPFMGSetSkipRelax(pfmg, 1);
    preconditioner.pfmg = pfmg;
    preconditioner.watch = &watch;
    int processes = 1;
    MPI_Comm_size(comm, &processes);
    if (processes == 1) vectors.matrix = MatrixViewOf(A);

    // HYPRE_StructPCGCreate's solver with the operations above; hypre's for
    // the rest.
    hypre_PCGFunctions* functions = hypre_PCGFunctionsCreate(
        hypre_StructKrylovCAlloc, hypre_StructKrylovFree, hypre_StructKrylovCommInfo, hypre_StructKrylovCreateVector,
        hypre_StructKrylovDestroyVector, hypre_StructKrylovMatvecCreate, Matvec, hypre_StructKrylovMatvecDestroy,
        InnerProduct, CopyVector, ClearVector, ScaleVector, Axpy, hypre_StructKrylovIdentitySetup,
        hypre_StructKrylovIdentity);
    pcg = static_cast<HYPRE_StructSolver>(hypre_PCGCreate(functions));
    HYPRE_StructPCGSetTol(pcg, tolerance);
    HYPRE_StructPCGSetTwoNorm(pcg, 1);
    HYPRE_StructPCGSetRelChange(pcg, 0);
    HYPRE_StructPCGSetPrecond(pcg, StructPreconditionerSolve, StructPreconditionerSetup,
                              reinterpret_cast<HYPRE_StructSolver>(&preconditioner));
    HYPRE_StructPCGSetup(pcg, A, b, x);
  }

  int Run(int maxSteps) {
    VectorContextScope scope(vectors);
    HYPRE_StructPCGSetMaxIter(pcg, maxSteps);
    HYPRE_StructPCGSolve(pcg, A, b, x);
    SettleAll();
    HYPRE_Int steps = 0;
    HYPRE_StructPCGGetNumIterations(pcg, &steps);
    return steps;
  }

  std::vector<double> Pressure() {
    std::vector<double> p(static_cast<std::size_t>(band.Rows()) * columns);
    if (band.Rows() > 0) {
      HYPRE_Int lower[2] = {0, band.first}, upper[2] = {columns - 1, band.last - 1};
      HYPRE_StructVectorGetBoxValues(x, lower, upper, p.data());
    }
    return p;
  }

 private:
  Band band;
  int columns;
  HYPRE_StructGrid grid = nullptr;
  HYPRE_StructStencil stencil = nullptr;
  HYPRE_StructMatrix A = nullptr;
  HYPRE_StructVector b = nullptr, x = nullptr;
  HYPRE_StructSolver pfmg = nullptr, pcg = nullptr;
  StructPreconditioner preconditioner;
  VectorContext vectors;
};

// ---- Algebraic: BoomerAMG on an IJ matrix ----------------------------------

struct AlgebraicPreconditioner {
  HYPRE_Solver amg = nullptr;
  StepWatch* watch = nullptr;
};

HYPRE_Int AlgebraicPreconditionerSetup(HYPRE_Solver self, HYPRE_ParCSRMatrix A, HYPRE_ParVector b, HYPRE_ParVector x) {
  return HYPRE_BoomerAMGSetup(reinterpret_cast<AlgebraicPreconditioner*>(self)->amg, A, b, x);
}

HYPRE_Int AlgebraicPreconditionerSolve(HYPRE_Solver self, HYPRE_ParCSRMatrix A, HYPRE_ParVector r, HYPRE_ParVector z) {
  auto* p = reinterpret_cast<AlgebraicPreconditioner*>(self);
  HYPRE_Real rr = 0.0;
  HYPRE_ParVectorInnerProd(r, r, &rr);
  if (!p->watch->Step(std::sqrt(rr))) return 0;
  return HYPRE_BoomerAMGSolve(p->amg, A, r, z);
}

class AlgebraicSystem {
 public:
  // start: this band's initial pressures, or empty for zeros.
  AlgebraicSystem(const OrientedGrid& g, const Band& band, MPI_Comm comm, const std::vector<double>& start)
      : first(static_cast<HYPRE_BigInt>(band.first) * g.columns),
        count(static_cast<HYPRE_Int>(static_cast<std::int64_t>(band.Rows()) * g.columns)) {
    const HYPRE_BigInt last = first + count - 1;
    HYPRE_IJMatrixCreate(comm, first, last, first, last, &Aij);
    HYPRE_IJMatrixSetObjectType(Aij, HYPRE_PARCSR);
    std::vector<HYPRE_Int> sizes(static_cast<std::size_t>(count), 5);
    HYPRE_IJMatrixSetRowSizes(Aij, sizes.data());
    HYPRE_IJMatrixInitialize(Aij);
    HYPRE_IJVectorCreate(comm, first, last, &bij);
    HYPRE_IJVectorSetObjectType(bij, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(bij);
    HYPRE_IJVectorCreate(comm, first, last, &xij);
    HYPRE_IJVectorSetObjectType(xij, HYPRE_PARCSR);
    HYPRE_IJVectorInitialize(xij);

    const int C = g.columns;
    const int chunk = RowsPerChunk(g);
    std::vector<HYPRE_Int> ncols;
    std::vector<HYPRE_BigInt> rows, cols;
    std::vector<double> values, rhs, guess;
    for (int r0 = band.first; r0 < band.last; r0 += chunk) {
      const int r1 = std::min(band.last, r0 + chunk);
      ncols.clear();
      rows.clear();
      cols.clear();
      values.clear();
      rhs.clear();
      for (int r = r0; r < r1; ++r)
        for (int c = 0; c < C; ++c) {
          const HYPRE_BigInt i = static_cast<HYPRE_BigInt>(r) * C + c;
          rows.push_back(i);
          const std::size_t before = cols.size();
          cols.push_back(i);
          if (g.T(r, c) <= 0.0) {
            values.push_back(1.0);  // no flow: pressure 0
            rhs.push_back(0.0);
          } else {
            const CellLinks l = Links(g, r, c);
            values.push_back(l.west + l.east + l.south + l.north);
            rhs.push_back(c == 0 ? l.west : 0.0);
            auto link = [&](double conductance, HYPRE_BigInt j) {
              if (conductance > 0.0) {
                cols.push_back(j);
                values.push_back(-conductance);
              }
            };
            if (c > 0) link(l.west, i - 1);
            if (c + 1 < C) link(l.east, i + 1);
            link(l.south, i - C);
            link(l.north, i + C);
          }
          ncols.push_back(static_cast<HYPRE_Int>(cols.size() - before));
        }
      HYPRE_IJMatrixSetValues(Aij, static_cast<HYPRE_Int>(rows.size()), ncols.data(), rows.data(), cols.data(),
                              values.data());
      HYPRE_IJVectorSetValues(bij, static_cast<HYPRE_Int>(rows.size()), rows.data(), rhs.data());
      const std::size_t offset = static_cast<std::size_t>(r0 - band.first) * C;
      guess.assign(rows.size(), 0.0);
      // Cells without flow start at their answer, 0, whatever the start says.
      if (!start.empty())
        for (std::size_t k = 0; k < rows.size(); ++k)
          if (g.transmissivity[static_cast<std::size_t>(rows[k])] > 0.0) guess[k] = start[offset + k];
      HYPRE_IJVectorSetValues(xij, static_cast<HYPRE_Int>(rows.size()), rows.data(), guess.data());
    }
    HYPRE_IJMatrixAssemble(Aij);
    HYPRE_IJVectorAssemble(bij);
    HYPRE_IJVectorAssemble(xij);
    HYPRE_IJMatrixGetObject(Aij, reinterpret_cast<void**>(&A));
    HYPRE_IJVectorGetObject(bij, reinterpret_cast<void**>(&b));
    HYPRE_IJVectorGetObject(xij, reinterpret_cast<void**>(&x));
  }

  ~AlgebraicSystem() {
    if (pcg) HYPRE_ParCSRPCGDestroy(pcg);
    if (amg) HYPRE_BoomerAMGDestroy(amg);
    if (xij) HYPRE_IJVectorDestroy(xij);
    if (bij) HYPRE_IJVectorDestroy(bij);
    if (Aij) HYPRE_IJMatrixDestroy(Aij);
  }
  AlgebraicSystem(const AlgebraicSystem&) = delete;
  AlgebraicSystem& operator=(const AlgebraicSystem&) = delete;

  void Setup(MPI_Comm comm, double tolerance, StepWatch& watch) {
    HYPRE_BoomerAMGCreate(&amg);
    HYPRE_BoomerAMGSetMaxIter(amg, 1);
    HYPRE_BoomerAMGSetTol(amg, 0.0);
    HYPRE_BoomerAMGSetPrintLevel(amg, 0);
    HYPRE_BoomerAMGSetStrongThreshold(amg, 0.25);  // hypre's advice for 2-d problems
    preconditioner.amg = amg;
    preconditioner.watch = &watch;

    HYPRE_ParCSRPCGCreate(comm, &pcg);
    HYPRE_ParCSRPCGSetTol(pcg, tolerance);
    HYPRE_ParCSRPCGSetTwoNorm(pcg, 1);
    HYPRE_ParCSRPCGSetPrintLevel(pcg, 0);
    HYPRE_ParCSRPCGSetPrecond(pcg, AlgebraicPreconditionerSolve, AlgebraicPreconditionerSetup,
                              reinterpret_cast<HYPRE_Solver>(&preconditioner));
    HYPRE_ParCSRPCGSetup(pcg, A, b, x);
  }

  int Run(int maxSteps) {
    HYPRE_ParCSRPCGSetMaxIter(pcg, maxSteps);
    HYPRE_ParCSRPCGSolve(pcg, A, b, x);
    HYPRE_Int steps = 0;
    HYPRE_ParCSRPCGGetNumIterations(pcg, &steps);
    return steps;
  }

  std::vector<double> Pressure() {
    std::vector<double> p(static_cast<std::size_t>(count));
    std::vector<HYPRE_BigInt> indices(static_cast<std::size_t>(count));
    for (HYPRE_Int i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = first + i;
    if (count > 0) HYPRE_IJVectorGetValues(xij, count, indices.data(), p.data());
    return p;
  }

 private:
  HYPRE_BigInt first;
  HYPRE_Int count;
  HYPRE_IJMatrix Aij = nullptr;
  HYPRE_IJVector bij = nullptr, xij = nullptr;
  HYPRE_ParCSRMatrix A = nullptr;
  HYPRE_ParVector b = nullptr, x = nullptr;
  HYPRE_Solver amg = nullptr, pcg = nullptr;
  AlgebraicPreconditioner preconditioner;
};

// Runs PCG on `system` until the true residual is below the tolerance.
// Returns false when a run stalled (watchStall) or used up maxSteps; then
// `pressure` holds where it got to.
template <typename System>
bool Converge(System& system, StepWatch& watch, bool watchStall, int maxSteps, const SolveSettings& settings,
              const ResidualOf& residualOf, std::vector<double>& pressure, SolveReport& report, const char* name) {
  for (int restart = 0; restart <= kRestarts; ++restart) {
    watch.BeginRun(watchStall);
    const int steps = system.Run(maxSteps);
    report.iterations += steps;
    CheckHypre(name);
    if (watch.Result() == StepWatch::Outcome::Stopped) watch.Rethrow();
    pressure = system.Pressure();
    report.relativeResidual = residualOf(pressure);
    if (report.relativeResidual <= settings.tolerance) return true;
    if (watch.Result() == StepWatch::Outcome::Stalled || steps >= maxSteps) return false;
  }
  return false;
}

[[noreturn]] void NotConverged(const SolveReport& report, const SolveSettings& settings) {
  throw std::runtime_error("flow solver: " + report.solver + " got to a relative residual of " +
                           std::to_string(report.relativeResidual) + ", not the " + std::to_string(settings.tolerance) +
                           " asked for");
}

}  // namespace

std::vector<double> SolvePressure(const OrientedGrid& grid, const Band& band, const MpiWorld& world,
                                  const SolveSettings& settings, const ResidualOf& residualOf, Progress& progress,
                                  SolveReport& report) {
  HYPRE_ClearAllErrors();
  StepWatch watch(world, progress, settings, RightHandSideNorm(grid));
  std::vector<double> pressure;
  report = SolveReport{};

  if (settings.preconditioner != FlowPreconditioner::Algebraic) {
    const bool automatic = settings.preconditioner == FlowPreconditioner::Automatic;
    report.solver = "PCG + PFMG";
    StructSystem system(grid, band, world.comm, settings.threads);
    CheckHypre("the structured assembly");
    if (CancelledAnywhere(world, progress)) throw CancelledError();
    system.Setup(world.comm, settings.tolerance, watch);
    CheckHypre("the PFMG setup");
    if (CancelledAnywhere(world, progress)) throw CancelledError();
    if (Converge(system, watch, automatic, automatic ? kStructuredSteps : kForcedSteps, settings, residualOf, pressure,
                 report, "PCG + PFMG"))
      return pressure;
    if (!automatic) NotConverged(report, settings);
  }

  report.solver = "PCG + BoomerAMG";
  AlgebraicSystem system(grid, band, world.comm, pressure);
  CheckHypre("the algebraic assembly");
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  system.Setup(world.comm, settings.tolerance, watch);
  CheckHypre("the BoomerAMG setup");
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  if (!Converge(system, watch, false, kForcedSteps, settings, residualOf, pressure, report, "PCG + BoomerAMG"))
    NotConverged(report, settings);
  return pressure;
}

}  // namespace quarvel::flowdetail
