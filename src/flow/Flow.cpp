#include "flow/Flow.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/FlowCommon.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Memory.h"
#include "numerics/Parallel.h"

namespace quarvel {

using namespace flowdetail;

namespace {

constexpr double kMetresPerMillimetre = 1e-3;
constexpr double kCubicMetresPerCubicMillimetre = 1e-9;

// A cell's centre coefficient and its couplings to the right and below.
struct Coefficients {
  double centre, right, down;
};


// What a solve keeps of its grid once the multigrid needs the memory: the
// coupled system's conductances over the band, which cells carry flow, and
// the transmissivities of the cells on the inlet and outlet edges. Kept by
// the solver between solves, so its memory is reused.
struct BandStore {
  std::vector<double> right;        // band rows x columns: face between columns c and c + 1
  std::vector<double> down;         // (band rows + 1) x columns: row 0 the faces above the band
  std::vector<std::uint8_t> flows;  // the whole grid: 1 where a cell carries flow
  std::vector<double> edge;         // inlet edge, then outlet edge
};

// A band of rows of the map: the passes over it and their sums. Sums are
// taken over fixed blocks of rows, each in row order, and the blocks added
// in order: the same bits for every thread count.
class BandWork {
 public:
  // Fills `store` from the grid's transmissivities, which the caller may
  // then free.
  BandWork(const FlowGrid& grid, const Band& band, const MpiWorld& world, int threads, BandStore& store)
      : rows(grid.rows), columns(grid.columns), alongY(grid.alongY), band(band), world(world), threads(threads),
        store(store), C(grid.columns), blockRows(SumBlockRows(grid.columns)),
        blocks((band.Rows() + blockRows - 1) / blockRows), blockSums(static_cast<std::size_t>(blocks)),
        before(static_cast<std::size_t>(C)), after(static_cast<std::size_t>(C)), zeros(static_cast<std::size_t>(C)) {
    const std::size_t n = Cells();
    store.right.resize(n);
    store.down.resize(n + C);
    store.flows.resize(static_cast<std::size_t>(rows) * C);
    const int edgeCells = alongY ? C : rows;
    store.edge.resize(2 * static_cast<std::size_t>(edgeCells));
    for (int k = 0; k < edgeCells; ++k) {
      store.edge[static_cast<std::size_t>(k)] = alongY ? grid.Row(0)[k] : grid.Row(k)[0];
      store.edge[static_cast<std::size_t>(edgeCells + k)] = alongY ? grid.Row(rows - 1)[k] : grid.Row(k)[C - 1];
    }
    ParallelFor(
        0, rows, threads,
        [&](long first, long last, int) {
          for (std::size_t i = static_cast<std::size_t>(first) * C; i < static_cast<std::size_t>(last) * C; ++i)
            store.flows[i] = grid.transmissivity[i] > 0.0;
        },
        RowsPerThread(C));
    auto link = [](double a, double b) {
      a = a > 0.0 ? a : kIdleTransmissivity;
      b = b > 0.0 ? b : kIdleTransmissivity;
      return 2.0 * a * b / (a + b);
    };
    auto down = [&](int r, double* out) {
      if (r < 0 || r + 1 >= rows) return std::fill_n(out, C, 0.0), void();
      const double* t = grid.Row(r);
      const double* next = grid.Row(r + 1);
      for (int c = 0; c < C; ++c) out[c] = link(t[c], next[c]);
    };
    down(band.first - 1, store.down.data());
    ParallelFor(
        band.first, band.last, threads,
        [&](long first, long last, int) {
          for (int r = static_cast<int>(first); r < last; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
            const double* t = grid.Row(r);
            double* right = store.right.data() + at;
            for (int c = 0; c + 1 < C; ++c) right[c] = link(t[c], t[c + 1]);
            right[C - 1] = 0.0;
            down(r, store.down.data() + at + C);
          }
        },
        RowsPerThread(C));
  }

  std::size_t Cells() const { return static_cast<std::size_t>(band.Rows()) * C; }

  bool Flows(int r, int c) const { return store.flows[static_cast<std::size_t>(r) * C + c] != 0; }

  // Calls body(row, right, up, down, k) for the band's rows in parallel,
  // part by part in row order: right[c] is the conductance of the face
  // between columns c and c + 1 (0 after the last), up[c] and down[c] those
  // of the faces to the rows before and after (0 at the edges); k is the
  // row's block. Returns this process's sum of what the calls return.
  // threadsHere: a count of its own for this pass (1: in order, here).
  template <System kSystem, typename Body>
  double ForRows(Body&& body, int threadsHere = 0) {
    std::fill(blockSums.begin(), blockSums.end(), 0.0);
    ParallelFor(
        0, blocks, threadsHere > 0 ? threadsHere : threads,
        [&](long firstBlock, long lastBlock, int) {
          std::vector<double> scratch(kSystem == System::Exact ? 3 * static_cast<std::size_t>(C) : 0);
          const int first = band.first + static_cast<int>(firstBlock) * blockRows;
          const int last = std::min(band.last, band.first + static_cast<int>(lastBlock) * blockRows);
          for (int r = first; r < last; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
            const double* right = store.right.data() + at;
            const double* up = store.down.data() + at;
            const double* down = up + C;
            if constexpr (kSystem == System::Exact) {
              // Faces to a cell without flow carry nothing in the model.
              double* r2 = scratch.data();
              double* u2 = r2 + C;
              double* d2 = u2 + C;
              for (int c = 0; c < C; ++c) {
                const bool here = Flows(r, c);
                r2[c] = here && c + 1 < C && Flows(r, c + 1) ? right[c] : 0.0;
                u2[c] = here && r > 0 && Flows(r - 1, c) ? up[c] : 0.0;
                d2[c] = here && r + 1 < rows && Flows(r + 1, c) ? down[c] : 0.0;
              }
              right = r2;
              up = u2;
              down = d2;
            }
            const std::size_t k = static_cast<std::size_t>((r - band.first) / blockRows);
            blockSums[k] += body(r, right, up, down, k);
          }
        },
        std::max<long>(1, RowsPerThread(C) / blockRows));
    double total = 0.0;
    for (double s : blockSums) total += s;
    return total;
  }

  // Plain passes over the band's rows, with this process's sum of what
  // `body` adds to its four running sums per row.
  template <typename Body>
  double ForCells(Body&& body) {
    std::fill(blockSums.begin(), blockSums.end(), 0.0);
    ParallelFor(
        0, blocks, threads,
        [&](long firstBlock, long lastBlock, int) {
          for (long k = firstBlock; k < lastBlock; ++k) {
            const std::size_t first = static_cast<std::size_t>(k) * blockRows * C;
            const std::size_t last = std::min(Cells(), first + static_cast<std::size_t>(blockRows) * C);
            double s[4] = {0.0, 0.0, 0.0, 0.0};
            for (std::size_t row = first; row < last; row += static_cast<std::size_t>(C)) body(row, s);
            blockSums[static_cast<std::size_t>(k)] = (s[0] + s[1]) + (s[2] + s[3]);
          }
        },
        std::max<long>(1, RowsPerThread(C) / blockRows));
    double total = 0.0;
    for (double s : blockSums) total += s;
    return total;
  }

  // The transmissivity of a cell on the inlet or outlet edge (0 elsewhere).
  double EdgeTransmissivity(int r, int c) const {
    const int cells = alongY ? C : rows;
    const int k = alongY ? c : r;
    if (alongY ? r == 0 : c == 0) return store.edge[static_cast<std::size_t>(k)];
    if (alongY ? r == rows - 1 : c == C - 1) return store.edge[static_cast<std::size_t>(cells + k)];
    return 0.0;
  }

  // Conductance of the fixed-pressure faces of a cell (inlet, outlet).
  template <System kSystem>
  double Fixed(int r, int c) const {
    const int faces = alongY ? (r == 0) + (r == rows - 1) : (c == 0) + (c == C - 1);
    if (faces == 0) return 0.0;
    const double t = EdgeTransmissivity(r, c);
    return faces * 2.0 * (kSystem == System::Coupled && !(t > 0.0) ? kIdleTransmissivity : t);
  }

  // The right-hand side: the inlet's pressure 1 times its conductance.
  double Inlet(int r, int c) const { return (alongY ? r == 0 : c == 0) ? 2.0 * EdgeTransmissivity(r, c) : 0.0; }


  // A cell's row of the coupled system.
  Coefficients CoupledAt(int r, int c) const {
    const std::size_t at = static_cast<std::size_t>(r - band.first) * C + c;
    Coefficients k;
    k.right = store.right[at];
    k.down = store.down[at + C];
    const double left = c > 0 ? store.right[at - 1] : 0.0;
    k.centre = ((left + k.right) + (store.down[at] + k.down)) + Fixed<System::Coupled>(r, c);
    return k;
  }

  // y = A x over the band, and <x, y>. x's rows next to the band come from
  // the neighbouring processes.
  template <System kSystem>
  double Apply(const double* x, double* y) {
    ExchangeEdgeRows(world, rows, C, band, x, before.data(), after.data());
    if constexpr (kSystem == System::Coupled) return Global(ApplyCoupled(x, y));
    return Global(ForRows<kSystem>([&](int r, const double* right, const double* up, const double* down, std::size_t) {
      const double* p = Local(x, r);
      const double* pUp = Local(x, r - 1);
      const double* pDown = Local(x, r + 1);
      double* q = y + static_cast<std::size_t>(r - band.first) * C;
      for (int c = 0; c < C; ++c) {
        if (!Flows(r, c)) {
          q[c] = p[c];
          continue;
        }
        const double left = c > 0 ? right[c - 1] : 0.0;
        const double pLeft = c > 0 ? p[c - 1] : 0.0, pRight = c + 1 < C ? p[c + 1] : 0.0;
        const double centre = ((left + right[c]) + (up[c] + down[c])) + Fixed<kSystem>(r, c);
        q[c] = centre * p[c] - (((left * pLeft + right[c] * pRight) + up[c] * pUp[c]) + down[c] * pDown[c]);
      }
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      AddRowProducts(p, q, C, s);
      return (s[0] + s[1]) + (s[2] + s[3]);
    }));
  }

  // Row r of a band vector, or of the rows next to the band after Apply or
  // ExchangeEdges.
  const double* Local(const double* x, int r) const {
    if (r < band.first) return before.data();
    if (r >= band.last) return after.data();
    return x + static_cast<std::size_t>(r - band.first) * C;
  }

  void ExchangeEdges(const double* x) { ExchangeEdgeRows(world, rows, C, band, x, before.data(), after.data()); }

  double Global(double local) const {
    if (world.size > 1) MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, world.comm);
    return local;
  }

  const int rows, columns;
  const bool alongY;
  const Band band;
  const MpiWorld world;
  const int threads;

 private:
  // Apply<Coupled>, written out for speed: it runs every step.
  double ApplyCoupled(const double* x, double* y) {
    std::fill(blockSums.begin(), blockSums.end(), 0.0);
    ParallelFor(
        0, blocks, threads,
        [&](long firstBlock, long lastBlock, int) {
          std::vector<double> fixedRow(static_cast<std::size_t>(C));
          for (long k = firstBlock; k < lastBlock; ++k) {
            const int r0 = band.first + static_cast<int>(k) * blockRows;
            const int r1 = std::min(band.last, r0 + blockRows);
            double sum = 0.0;
            for (int r = r0; r < r1; ++r) {
              const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
              const double* right = store.right.data() + at;
              const double* up = store.down.data() + at;
              const double* down = up + C;
              const double* p = Local(x, r);
              const double* pUp = Local(x, r - 1);
              const double* pDown = Local(x, r + 1);
              // The inlet and outlet faces: whole rows in y, the end cells in x.
              const double* fixed = zeros.data();
              if (alongY && (r == 0 || r == rows - 1)) {
                for (int c = 0; c < C; ++c) fixedRow[static_cast<std::size_t>(c)] = Fixed<System::Coupled>(r, c);
                fixed = fixedRow.data();
              }
              double* q = y + at;
              auto edge = [&](int c, double left, double pLeft, double pRight) {
                const double centre = ((left + right[c]) + (up[c] + down[c])) + Fixed<System::Coupled>(r, c);
                return centre * p[c] - (((left * pLeft + right[c] * pRight) + up[c] * pUp[c]) + down[c] * pDown[c]);
              };
              q[0] = edge(0, 0.0, 0.0, C > 1 ? p[1] : 0.0);
              for (int c = 1; c + 1 < C; ++c) {
                const double left = right[c - 1];
                const double centre = ((left + right[c]) + (up[c] + down[c])) + fixed[c];
                q[c] = centre * p[c] - (((left * p[c - 1] + right[c] * p[c + 1]) + up[c] * pUp[c]) + down[c] * pDown[c]);
              }
              if (C > 1) q[C - 1] = edge(C - 1, right[C - 2], p[C - 2], 0.0);
              double s[4] = {0.0, 0.0, 0.0, 0.0};
              AddRowProducts(p, q, C, s);
              sum += (s[0] + s[1]) + (s[2] + s[3]);
            }
            blockSums[static_cast<std::size_t>(k)] = sum;
          }
        },
        std::max<long>(1, RowsPerThread(C) / blockRows));
    double total = 0.0;
    for (double s : blockSums) total += s;
    return total;
  }

  BandStore& store;
  const int C;
  const int blockRows;
  const long blocks;
  std::vector<double> blockSums;
  std::vector<double> before, after, zeros;
};

}  // namespace

// ---- the solver ----------------------------------------------------------

namespace {

// hypre's structured objects for one shape and this process's band.
struct StructSystem {
  MpiWorld world;
  Band band;
  int columns = 0;
  HYPRE_StructGrid grid = nullptr;
  HYPRE_StructStencil stencil = nullptr;
  HYPRE_StructMatrix A = nullptr;
  HYPRE_StructVector hb = nullptr, hx = nullptr;
};

}  // namespace

struct FlowSolver::Impl {
  int rows, columns;
  MpiWorld world;
  Band band;
  StructSystem hypre;  // made once for the shape
  // The conjugate-gradient vectors over the band and what a solve keeps of
  // its grid: kept between solves.
  std::vector<double> x, r, p, s;
  BandStore store;

  Impl(int rows, int columns);
  ~Impl();

  DirectionFlow SolveDirection(const Matrix<double>& aperture, bool alongY, const FlowOptions& options,
                               Progress& progress, double from, double to);

  // Runs preconditioned conjugate gradients on `system` from x until the
  // recursive residual reaches `target`; false when the watch judged it
  // stalled or maxSteps ran out. fromZero: x is 0. Adds the steps to `steps`.
  template <System kSystem>
  bool Iterate(BandWork& work, Preconditioner& m, StepWatch& watch, double target, int maxSteps, bool watchStall,
               bool fromZero, int& steps);
};

namespace {

// PFMG on the solver's Struct matrix, filled with the coupled system.
class StructuredPreconditioner : public Preconditioner {
 public:
  StructuredPreconditioner(StructSystem& solver, const BandWork& work) : solver(solver) {
    const int C = solver.columns;
    const Band& band = solver.band;
    Reserve(work.world, kPfmgBytesPerCell * static_cast<double>(work.Cells()), work.rows, work.columns);
    const long chunkRows = std::max<long>(1, kAssemblyCells / C);
    std::vector<double> values(static_cast<std::size_t>(std::min<long>(chunkRows, std::max(1, band.Rows()))) * C * 3);
    for (int first = band.first; first < band.last; first += static_cast<int>(chunkRows)) {
      const int last = std::min<int>(band.last, first + static_cast<int>(chunkRows));
      ParallelFor(
          first, last, work.threads,
          [&](long r0, long r1, int) {
            for (int r = static_cast<int>(r0); r < r1; ++r) {
              double* v = values.data() + static_cast<std::size_t>(r - first) * C * 3;
              for (int c = 0; c < C; ++c) {
                const Coefficients k = work.CoupledAt(r, c);
                v[3 * c] = k.centre;
                v[3 * c + 1] = -k.right;
                v[3 * c + 2] = -k.down;
              }
            }
          },
          RowsPerThread(C));
      HYPRE_Int lower[2] = {0, first}, upper[2] = {C - 1, last - 1};
      HYPRE_Int entries[3] = {0, 1, 2};
      HYPRE_StructMatrixSetBoxValues(solver.A, lower, upper, 3, entries, values.data());
    }
    HYPRE_StructMatrixAssemble(solver.A);
    CheckHypre("the structured assembly");

    HYPRE_StructPFMGCreate(solver.world.comm, &pfmg);
    ConfigurePfmg(pfmg);
    HYPRE_StructPFMGSetup(pfmg, solver.A, solver.hb, solver.hx);
    CheckHypre("the PFMG setup");
  }
  ~StructuredPreconditioner() override {
    if (pfmg) HYPRE_StructPFMGDestroy(pfmg);
  }

  double Apply(const double* r, double* z) override {
    const Band& band = solver.band;
    const int C = solver.columns;
    if (band.Rows() > 0) {
      HYPRE_Int lower[2] = {0, band.first}, upper[2] = {C - 1, band.last - 1};
      HYPRE_StructVectorSetBoxValues(solver.hb, lower, upper, const_cast<double*>(r));
    }
    HYPRE_StructPFMGSolve(pfmg, solver.A, solver.hb, solver.hx);
    CheckHypre("a PFMG cycle");
    // Taken out a block of rows at a time, and <r, z> over the block while
    // it is in the cache: blocks and sums as BandWork::ForCells has them.
    const int blockRows = SumBlockRows(C);
    double total = 0.0;
    for (int first = band.first; first < band.last; first += blockRows) {
      const int last = std::min(band.last, first + blockRows);
      const std::size_t at = static_cast<std::size_t>(first - band.first) * C;
      HYPRE_Int lower[2] = {0, first}, upper[2] = {C - 1, last - 1};
      HYPRE_StructVectorGetBoxValues(solver.hx, lower, upper, z + at);
      double sum[4] = {0.0, 0.0, 0.0, 0.0};
      for (int row = first; row < last; ++row) {
        const std::size_t offset = static_cast<std::size_t>(row - band.first) * C;
        AddRowProducts(r + offset, z + offset, C, sum);
      }
      total += (sum[0] + sum[1]) + (sum[2] + sum[3]);
    }
    if (solver.world.size > 1) MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_DOUBLE, MPI_SUM, solver.world.comm);
    return total;
  }

 private:
  StructSystem& solver;
  HYPRE_StructSolver pfmg = nullptr;
};

// BoomerAMG on an IJ matrix of the exact system, made when needed.
class BandAlgebraic : public AlgebraicPreconditioner<BandWork> {
 public:
  explicit BandAlgebraic(BandWork& work) : AlgebraicPreconditioner<BandWork>(work) {
    // Row by row in order: hypre's setters are not for several threads.
    const int C = work.columns;
    std::vector<HYPRE_BigInt> cols;
    std::vector<double> values;
    work.ForRows<System::Exact>(
        [&](int r, const double* right, const double* up, const double* down, std::size_t) {
      for (int c = 0; c < C; ++c) {
        const HYPRE_BigInt i = static_cast<HYPRE_BigInt>(r) * C + c;
        cols.assign(1, i);
        values.clear();
        if (!work.Flows(r, c)) {
          values.push_back(1.0);  // no flow: pressure 0
        } else {
          const double left = c > 0 ? right[c - 1] : 0.0;
          values.push_back(((left + right[c]) + (up[c] + down[c])) + work.Fixed<System::Exact>(r, c));
          auto link = [&](double g, HYPRE_BigInt j) {
            if (g > 0.0) {
              cols.push_back(j);
              values.push_back(-g);
            }
          };
          link(left, i - 1);
          link(right[c], i + 1);
          link(up[c], i - C);
          link(down[c], i + C);
        }
        this->SetRow(i, cols, values);
      }
      return 0.0;
        },
        1);
    this->Finish();
  }
};

// The sums of the model's own system over a band of pressures, and the
// maps asked for.
struct Measured {
  double residualSquared = 0.0;  // sum over cells that carry flow of (net inflow)^2
  double dissipation = 0.0;      // sum over faces of conductance * (pressure drop)^2
};

struct BandMaps {
  std::vector<double> cellFlow, pressure, faceX, faceY, lastFaceY;
};

Measured Measure(BandWork& work, const double* x, BandMaps* maps) {
  const Band& band = work.band;
  const int C = work.columns;
  work.ExchangeEdges(x);
  auto row = [&](int r) { return work.Local(x, r); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two sums in one pass: each block's dissipation goes to its own slot.
  std::vector<double> dissipation(static_cast<std::size_t>((band.Rows() + SumBlockRows(C) - 1) / SumBlockRows(C)));
  Measured m;
  m.residualSquared = work.Global(work.ForRows<System::Exact>([&](int r, const double* right, const double* up,
                                                                  const double* down, std::size_t k) {
    const double* p = row(r);
    const double* pUp = row(r - 1);
    const double* pDown = row(r + 1);
    const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
    double residual = 0.0, dissipated = 0.0;
    for (int c = 0; c < C; ++c) {
      double gLeft = c > 0 ? right[c - 1] : 0.0, gRight = right[c], gUp = up[c], gDown = down[c];
      // The fixed-pressure faces: inlet at 1, outlet at 0.
      double pLeft = c > 0 ? p[c - 1] : 0.0, pRight = c + 1 < C ? p[c + 1] : 0.0;
      double pAbove = pUp[c], pBelow = pDown[c];
      const bool flows = work.Flows(r, c);
      if (flows) {
        const double t = work.EdgeTransmissivity(r, c);
        if (work.alongY) {
          if (r == 0) gUp = 2.0 * t, pAbove = 1.0;
          if (r == work.rows - 1) gDown = 2.0 * t, pBelow = 0.0;
        } else {
          if (c == 0) gLeft = 2.0 * t, pLeft = 1.0;
          if (c == C - 1) gRight = 2.0 * t, pRight = 0.0;
        }
      }
      const double dropLeft = pLeft - p[c], dropRight = p[c] - pRight;
      const double dropUp = pAbove - p[c], dropDown = p[c] - pBelow;
      const double qLeft = gLeft * dropLeft, qRight = gRight * dropRight;
      const double qUp = gUp * dropUp, qDown = gDown * dropDown;
      if (flows) {
        const double net = qLeft - qRight + qUp - qDown;
        residual += net * net;
        // Each face once: the right and lower faces of every cell, and the
        // inlet's.
        dissipated += qRight * dropRight + qDown * dropDown;
        if (c == 0) dissipated += qLeft * dropLeft;
        if (r == 0) dissipated += qUp * dropUp;
      }
      if (!maps) continue;
      if (!maps->cellFlow.empty())
        maps->cellFlow[at + c] =
            flows ? std::sqrt(0.25 * ((qLeft + qRight) * (qLeft + qRight) + (qUp + qDown) * (qUp + qDown))) : 0.0;
      if (!maps->pressure.empty()) maps->pressure[at + c] = flows ? p[c] : nan;
      if (!maps->faceX.empty()) {
        double* f = maps->faceX.data() + static_cast<std::size_t>(r - band.first) * (C + 1);
        f[c] = flows ? qLeft : 0.0;
        if (c == C - 1) f[C] = flows ? qRight : 0.0;
      }
      if (!maps->faceY.empty()) {
        maps->faceY[at + c] = flows ? qUp : 0.0;
        if (r == work.rows - 1) maps->lastFaceY[static_cast<std::size_t>(c)] = flows ? qDown : 0.0;
      }
    }
    dissipation[k] += dissipated;
    return residual;
  }));
  double total = 0.0;
  for (double d : dissipation) total += d;
  std::vector<double> global{total};
  SumOverProcesses(work.world, global);
  m.dissipation = global[0];
  return m;
}

}  // namespace

FlowSolver::Impl::Impl(int rows, int columns) : rows(rows), columns(columns), world(SessionWorld()) {
  band = BandOf(rows, world.rank, world.size);
  StructSystem& h = hypre;
  h.world = world;
  h.band = band;
  h.columns = columns;
  HypreTurn turn = WaitForHypreTurn(world, nullptr);
  Reserve(world, kStructBytesPerCell * band.Rows() * columns, rows, columns);
  HYPRE_StructGridCreate(world.comm, 2, &h.grid);
  if (band.Rows() > 0) {
    HYPRE_Int lower[2] = {0, band.first}, upper[2] = {columns - 1, band.last - 1};
    HYPRE_StructGridSetExtents(h.grid, lower, upper);
  }
  HYPRE_StructGridAssemble(h.grid);
  // Symmetric storage: the centre and the +x and +y couplings.
  HYPRE_StructStencilCreate(2, 3, &h.stencil);
  HYPRE_Int offsets[3][2] = {{0, 0}, {1, 0}, {0, 1}};
  for (HYPRE_Int e = 0; e < 3; ++e) HYPRE_StructStencilSetElement(h.stencil, e, offsets[e]);
  HYPRE_StructMatrixCreate(world.comm, h.grid, h.stencil, &h.A);
  HYPRE_StructMatrixSetSymmetric(h.A, 1);
  HYPRE_StructMatrixInitialize(h.A);
  for (HYPRE_StructVector* v : {&h.hb, &h.hx}) {
    HYPRE_StructVectorCreate(world.comm, h.grid, v);
    HYPRE_StructVectorInitialize(*v);
    HYPRE_StructVectorAssemble(*v);
  }
  CheckHypre("making the grid");
}

FlowSolver::Impl::~Impl() {
  StructSystem& h = hypre;
  HypreTurn turn = WaitForHypreTurn(world, nullptr);
  if (h.hx) HYPRE_StructVectorDestroy(h.hx);
  if (h.hb) HYPRE_StructVectorDestroy(h.hb);
  if (h.A) HYPRE_StructMatrixDestroy(h.A);
  if (h.stencil) HYPRE_StructStencilDestroy(h.stencil);
  if (h.grid) HYPRE_StructGridDestroy(h.grid);
}

template <System kSystem>
bool FlowSolver::Impl::Iterate(BandWork& work, Preconditioner& m, StepWatch& watch, double target, int maxSteps,
                               bool watchStall, bool fromZero, int& steps) {
  const int C = columns;
  auto inlet = [&](std::size_t at, int c) { return work.Inlet(band.first + static_cast<int>(at / C), c); };
  return RunConjugateGradient<kSystem>(work, m, watch, inlet, x, r, p, s, C, target, maxSteps, watchStall, fromZero,
                                       steps);
}

DirectionFlow FlowSolver::Impl::SolveDirection(const Matrix<double>& aperture, bool alongY, const FlowOptions& options,
                                               Progress& progress, double from, double to) {
  auto at = [&](double part) { return from + (to - from) * part; };
  // Alone, a cancel can be taken at once; in a job only where all processes look.
  if (world.size == 1 && progress.Cancelled()) throw CancelledError();
  FlowGrid grid = MakeFlowGrid(aperture, alongY, options.threads);
  BandWork work(grid, band, world, options.threads, store);
  // What the solve needs of the grid is in the store now; the multigrid is
  // about to need the memory.
  grid.transmissivity = std::vector<double>();
  const std::size_t n = work.Cells();
  progress.Set(at(0.05));

  HypreTurn turn = WaitForHypreTurn(world, &progress);
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  x.assign(n, 0.0);
  r.resize(n);
  p.resize(n);
  s.resize(n);
  DirectionFlow flow;
  flow.computed = true;
  flow.solver = "none";
  double relativeResidual = 0.0;
  if (grid.flowingCells > 0) {
    double bb = 0.0;
    for (int i = 0; i < (alongY ? columns : rows); ++i) {
      const double b = alongY ? work.Inlet(0, i) : work.Inlet(i, 0);
      bb += b * b;
    }
    const double bNorm = std::sqrt(bb);
    const double target = options.tolerance * bNorm;
    StepWatch watch(world, progress, at(0.1), at(0.95), bNorm, target);
    bool startsAtZero = true;
    auto converge = [&](auto system, Preconditioner& m, int maxSteps, bool watchStall) {
      for (int restart = 0; restart <= kRestarts; ++restart) {
        const bool fromZero = restart == 0 && startsAtZero;
        const bool reached =
            Iterate<decltype(system)::value>(work, m, watch, target, maxSteps, watchStall, fromZero, flow.iterations);
        relativeResidual = std::sqrt(Measure(work, x.data(), nullptr).residualSquared) / bNorm;
        if (!reached) return false;
        if (relativeResidual <= options.tolerance) return true;
      }
      return false;
    };
    using Coupled = std::integral_constant<System, System::Coupled>;
    using Exact = std::integral_constant<System, System::Exact>;
    bool done = false;
    std::string structuredFailure;
    if (options.preconditioner != FlowPreconditioner::Algebraic) {
      const bool automatic = options.preconditioner == FlowPreconditioner::Automatic;
      flow.solver = "PCG + PFMG";
      try {
        StructuredPreconditioner m(hypre, work);
        if (CancelledAnywhere(world, progress)) throw CancelledError();
        done = converge(Coupled{}, m, automatic ? kStructuredSteps : kForcedSteps, automatic);
      } catch (const CancelledError&) {
        throw;
      } catch (const std::runtime_error& e) {
        if (!automatic) throw;
        structuredFailure = e.what();
        x.assign(n, 0.0);  // whatever a failed cycle left is no start
      }
      if (!done && !automatic)
        throw std::runtime_error("flow solver: PCG + PFMG got to a relative residual of " + Number(relativeResidual) +
                                 ", not the " + Number(options.tolerance) + " asked for (flow in " +
                                 (alongY ? "y" : "x") + ")");
    }
    if (!done) {
      flow.solver = "PCG + BoomerAMG";
      startsAtZero = false;
      // Cells without flow start at their answer, 0, whatever the structured
      // run left there.
      for (int row = band.first; row < band.last; ++row)
        for (int c = 0; c < columns; ++c) {
          double& value = x[static_cast<std::size_t>(row - band.first) * columns + c];
          if (!work.Flows(row, c) || !std::isfinite(value)) value = 0.0;
        }
      std::string algebraicFailure;
      try {
        BandAlgebraic m(work);
        if (CancelledAnywhere(world, progress)) throw CancelledError();
        done = converge(Exact{}, m, kForcedSteps, false);
      } catch (const CancelledError&) {
        throw;
      } catch (const std::runtime_error& e) {
        algebraicFailure = e.what();
      }
      if (!done) {
        std::string message = "flow solver: PCG + BoomerAMG got to a relative residual of " +
                              Number(relativeResidual) + ", not the " + Number(options.tolerance) + " asked for (flow in " +
                              (alongY ? "y" : "x") + ")";
        if (!algebraicFailure.empty()) message += "; " + algebraicFailure;
        if (!structuredFailure.empty()) message += "; before it, " + structuredFailure;
        throw std::runtime_error(message);
      }
    }
  }
  // One process needs no MPI from here on; let the next solve in.
  if (world.size == 1) turn.Release();

  BandMaps maps;
  if (options.keepCellFlow) maps.cellFlow.resize(n);
  if (options.keepPressure) maps.pressure.resize(n);
  if (options.keepFaceFlow) {
    maps.faceX.resize(static_cast<std::size_t>(band.Rows()) * (grid.columns + 1));
    maps.faceY.resize(n);
    maps.lastFaceY.assign(static_cast<std::size_t>(grid.columns), 0.0);
  }
  const Measured m = Measure(work, x.data(), &maps);
  // Q as the dissipation sum(G dp^2) / dp^2 rather than the inlet flux: equal
  // for the exact pressures, but its error is quadratic in theirs, not linear.
  flow.totalFlow = grid.scale * m.dissipation;
  flow.relativeResidual = relativeResidual;
  const double length = alongY ? grid.rows : grid.columns, width = alongY ? grid.columns : grid.rows;
  // h^3 = 12 Q L / W with 12 scale = largest^3, without forming the cube.
  flow.hydraulicAperture = grid.largest * std::cbrt(m.dissipation * length / width);
  const double h = flow.hydraulicAperture * kMetresPerMillimetre;
  flow.permeability = h * h / 12.0;
  flow.intrinsicTransmissivity = h * h * h / 12.0;
  const double weight = options.fluid.density * kStandardGravity / options.fluid.viscosity;
  flow.transmissivity = weight * flow.intrinsicTransmissivity;
  flow.conductivity = weight * flow.permeability;
  flow.flowRate = flow.totalFlow * kCubicMetresPerCubicMillimetre * options.fluid.pressureDrop / options.fluid.viscosity;

  auto gather = [&](std::vector<double>& band, int rowsOf, int columnsOf, bool scaled) {
    if (scaled)
      for (double& q : band) q *= grid.scale;
    Matrix<double> whole;
    if (world.rank == 0) whole = Matrix<double>(rowsOf, columnsOf);
    GatherBands(world, rows, columnsOf, band.data(), whole.Data());
    band = std::vector<double>();
    return whole;
  };
  if (options.keepCellFlow) flow.cellFlow = gather(maps.cellFlow, rows, columns, true);
  if (options.keepPressure) flow.pressure = gather(maps.pressure, rows, columns, false);
  if (options.keepFaceFlow) {
    flow.faceFlowX = gather(maps.faceX, rows, columns + 1, true);
    Matrix<double> faceY = gather(maps.faceY, rows, columns, true);
    for (double& q : maps.lastFaceY) q *= grid.scale;
    SumOverProcesses(world, maps.lastFaceY);
    if (world.rank == 0) {
      flow.faceFlowY = Matrix<double>(rows + 1, columns);
      std::copy(faceY.Data(), faceY.Data() + faceY.Count(), flow.faceFlowY.Data());
      std::copy(maps.lastFaceY.begin(), maps.lastFaceY.end(), flow.faceFlowY.Data() + faceY.Count());
    }
  }
  progress.Set(to);
  return flow;
}

namespace {

void Statistics(const Matrix<double>& aperture, int threads, FlowResult& result) {
  const int C = aperture.Columns();
  const int blockRows = SumBlockRows(C);
  const long blocks = (aperture.Rows() + blockRows - 1) / blockRows;
  struct Sums {
    double sum = 0.0, logSum = 0.0, inverseSum = 0.0;
    std::int64_t open = 0;
  };
  std::vector<Sums> parts(static_cast<std::size_t>(blocks));
  ParallelFor(
      0, blocks, threads,
      [&](long first, long last, int) {
        for (long k = first; k < last; ++k) {
          Sums& s = parts[static_cast<std::size_t>(k)];
          const std::size_t begin = static_cast<std::size_t>(k) * blockRows * C;
          const std::size_t end = std::min(static_cast<std::size_t>(aperture.Count()), begin + static_cast<std::size_t>(blockRows) * C);
          for (std::size_t i = begin; i < end; ++i) {
            const double a = aperture.Data()[i];
            if (!(a > 0.0)) continue;
            ++s.open;
            s.sum += a;
            s.logSum += std::log(a);
            s.inverseSum += 1.0 / a;
          }
        }
      },
      std::max<long>(1, RowsPerThread(C) / blockRows));
  Sums total;
  for (const Sums& s : parts) {
    total.sum += s.sum;
    total.logSum += s.logSum;
    total.inverseSum += s.inverseSum;
    total.open += s.open;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(total.open);
  result.arithmeticMean = total.open ? total.sum / n : nan;
  result.geometricMean = total.open ? std::exp(total.logSum / n) : nan;
  result.harmonicMean = total.open ? n / total.inverseSum : nan;
  result.contactFraction = static_cast<double>(aperture.Count() - total.open) / aperture.Count();
}

}  // namespace

FlowSolver::FlowSolver(int rows, int columns) {
  if (rows < 2 || columns < 2)
    throw std::invalid_argument("flow: the aperture map is " + Shape(rows, columns) + " cells; it needs at least 2 x 2");
  impl = std::make_unique<Impl>(rows, columns);
}

FlowSolver::~FlowSolver() = default;

int FlowSolver::Rows() const { return impl->rows; }

int FlowSolver::Columns() const { return impl->columns; }

FlowResult FlowSolver::Solve(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options, "flow");
  if (aperture.Rows() != impl->rows || aperture.Columns() != impl->columns)
    throw std::invalid_argument("flow: the aperture map is " + Shape(aperture.Rows(), aperture.Columns()) +
                                " cells; this solver is for " + Shape(impl->rows, impl->columns));
  progress.Set(0.0);
  FlowResult result;
  Statistics(aperture, options.threads, result);
  const int directions = (options.computeX ? 1 : 0) + (options.computeY ? 1 : 0);
  int done = 0;
  auto share = [&](int k) { return static_cast<double>(k) / directions; };
  if (options.computeX) {
    result.x = impl->SolveDirection(aperture, false, options, progress, share(done), share(done + 1));
    ++done;
  }
  if (options.computeY) result.y = impl->SolveDirection(aperture, true, options, progress, share(done), share(done + 1));
  progress.Set(1.0);
  return result;
}

FlowResult ComputeFlow(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options, "flow");
  FlowSolver solver(aperture.Rows(), aperture.Columns());
  return solver.Solve(aperture, options, progress);
}

void CheckFluid(const Fluid& fluid) {
  for (const auto& [value, name] : {std::pair{fluid.pressureDrop, "pressure drop (Pa)"},
                                    std::pair{fluid.viscosity, "viscosity (Pa s)"},
                                    std::pair{fluid.density, "fluid density (kg/m^3)"}})
    if (!(value > 0.0) || !std::isfinite(value))
      throw std::invalid_argument(std::string("flow: the ") + name + " must be a finite number > 0, not " + Number(value));
}

}  // namespace quarvel
