// One band system for both flow problems (internal to the flow layer): the
// cells' conductances over this process's band of rows, the passes over it
// and their sums, the two preconditioners and the PFMG -> BoomerAMG fallback
// around the conjugate-gradient run.
//
// What sets the no-flow-sides problem (Flow.cpp) apart from the periodic one
// (Tensor.cpp) is its boundary policy, the class derived from BandSystem:
//   kPeriodic        the last column links to the first, the last row to the first
//   kSumsPerRow      each row's four running sums are added up before its block's
//                    (the periodic solve's order of additions), or the block's
//   Fixed<System>    the conductance of a cell's faces to a fixed pressure
//   FixedRow(r)      the same for a whole row, or nullptr where a row has none inside
// and, in the band's own data, the pins (a cell held at pressure 0, added
// after the cell's row), the right-hand side and what is measured of the
// pressures, which each caller writes once for its problem.
#pragma once

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/FlowCommon.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Parallel.h"
#include "numerics/Progress.h"

namespace quarvel::flowdetail {

// A cell's part in a solve: it carries flow; its pressure is the one of its
// cluster held at 0.
constexpr std::uint8_t kFlows = 1, kPinned = 2;

// The coupled system's conductances over the band: those of the faces to the
// right of every cell and below it, row 0 of `down` the faces above the band.
// Kept by a solver between solves, so its memory is reused.
struct BandStore {
  std::vector<double> right;
  std::vector<double> down;
};

// A cell's centre coefficient and its couplings to the right and below.
struct Coefficients {
  double centre, right, down;
};

// A cell's links in the model's own system (0 to a cell without flow) and
// its neighbours' columns and rows.
struct Links {
  double left, right, up, down;
  int l, rr, rUp, rDown;
};

// The conjugate-gradient vectors over the band: kept between solves.
struct BandVectors {
  std::vector<double> x, r, p, s;
  // x = 0 over n cells, the others n long. Their first touch takes a while
  // on a large map: done a part at a time, left unfinished once `cancelled`.
  void Reset(std::size_t n, const LocalCancel& cancelled) {
    for (std::vector<double>* v : {&x, &r, &p, &s}) ResizeInParts(*v, n, cancelled);
    if (cancelled()) return;
    std::fill(x.begin(), x.end(), 0.0);
  }
};

// Four running sums over the rows of a block, added up per row or per block
// as the policy has it.
template <bool kPerRow>
struct BlockProduct {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  double block = 0.0;
  void EndRow() {
    if constexpr (kPerRow) {
      block += (s[0] + s[1]) + (s[2] + s[3]);
      s[0] = s[1] = s[2] = s[3] = 0.0;
    }
  }
  double Total() const {
    if constexpr (kPerRow) return block;
    return (s[0] + s[1]) + (s[2] + s[3]);
  }
};

// A band of rows of the map: the passes over it and their sums. Sums are
// taken over fixed blocks of rows, each in row order, and the blocks added
// in order: the same bits for every thread count.
template <typename Boundary>
class BandSystem {
 public:
  // The cells' transmissivities and roles over the whole grid (the
  // transmissivity counts only where the role flows). Fills `store`; the
  // caller may then free the transmissivities, not the roles. Left
  // unfinished once `cancelled`.
  BandSystem(const double* transmissivity, const std::uint8_t* role, int rows, int columns, const Band& band,
             const MpiWorld& world, int threads, const LocalCancel& cancelled, BandStore& store)
      : rows(rows), columns(columns), band(band), world(world), threads(threads), role(role), store(store),
        C(columns), blockRows(SumBlockRows(columns)), blocks((band.Rows() + blockRows - 1) / blockRows),
        blockSums(static_cast<std::size_t>(blocks) * kMostSums), before(static_cast<std::size_t>(C)),
        after(static_cast<std::size_t>(C)), zeros(static_cast<std::size_t>(C)) {
    const std::size_t n = Cells();
    ResizeInParts(store.right, n, cancelled);
    ResizeInParts(store.down, n + C, cancelled);
    if (cancelled()) return;
    auto t = [&](int r, int c) {
      const std::size_t i = static_cast<std::size_t>(r) * C + c;
      return role[i] & kFlows ? transmissivity[i] : 0.0;
    };
    // Cells without flow keep kIdleTransmissivity in the coupled system.
    auto link = [](double a, double b) {
      a = a > 0.0 ? a : kIdleTransmissivity;
      b = b > 0.0 ? b : kIdleTransmissivity;
      return 2.0 * a * b / (a + b);
    };
    auto down = [&](int r, double* out) {
      const int next = r + 1 < rows ? r + 1 : 0;
      if (!kPeriodic && (r < 0 || next == 0)) return std::fill_n(out, C, 0.0), void();
      for (int c = 0; c < C; ++c) out[c] = link(t(r, c), t(next, c));
    };
    if (band.Rows() > 0) down(kPeriodic ? (band.first + rows - 1) % rows : band.first - 1, store.down.data());
    ParallelFor(
        band.first, band.last, threads,
        [&](long first, long last, int) {
          if (cancelled()) return;
          for (int r = static_cast<int>(first); r < last; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
            double* right = store.right.data() + at;
            for (int c = 0; c + 1 < C; ++c) right[c] = link(t(r, c), t(r, c + 1));
            right[C - 1] = kPeriodic ? link(t(r, C - 1), t(r, 0)) : 0.0;
            down(r, store.down.data() + at + C);
          }
        },
        RowsPerThread(C));
    // The pins: a face of the cell to a pressure of 0.
    for (int r = band.first; r < band.last && !cancelled(); ++r)
      for (int c = 0; c < C; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * C + c;
        if (role[i] & kPinned) pins.push_back({i - static_cast<std::size_t>(band.first) * C, 2.0 * transmissivity[i]});
      }
  }

  std::size_t Cells() const { return static_cast<std::size_t>(band.Rows()) * C; }

  bool Flows(int r, int c) const { return role[static_cast<std::size_t>(r) * C + c] & kFlows; }

  // The neighbour before and after i of n, round the ends with periods
  // (without, the faces there are 0).
  static int Before(int i, int n) { return i > 0 ? i - 1 : n - 1; }
  static int After(int i, int n) { return i + 1 < n ? i + 1 : 0; }

  Links ExactAt(int r, int c) const {
    const std::size_t at = static_cast<std::size_t>(r - band.first) * C + c;
    Links k;
    k.l = Before(c, C), k.rr = After(c, C), k.rUp = Before(r, rows), k.rDown = After(r, rows);
    k.left = Flows(r, k.l) ? store.right[at - c + k.l] : 0.0;
    k.right = Flows(r, k.rr) ? store.right[at] : 0.0;
    k.up = Flows(k.rUp, c) ? store.down[at] : 0.0;
    k.down = Flows(k.rDown, c) ? store.down[at + C] : 0.0;
    return k;
  }

  // A cell's row of the coupled system.
  Coefficients CoupledAt(int r, int c) const {
    const std::size_t row = static_cast<std::size_t>(r - band.first) * C;
    const std::size_t at = row + c;
    Coefficients k;
    k.right = store.right[at];
    k.down = store.down[at + C];
    const double left = c > 0 || kPeriodic ? store.right[row + Before(c, C)] : 0.0;
    k.centre = (((left + k.right) + (store.down[at] + k.down)) + Self().template Fixed<System::Coupled>(r, c)) + Pin(at);
    return k;
  }

  // The diagonal of a cell's row of the model's own system.
  double ExactDiagonal(int r, int c, const Links& k) const {
    const std::size_t at = static_cast<std::size_t>(r - band.first) * C + c;
    return (((k.left + k.right) + (k.up + k.down)) + Self().template Fixed<System::Exact>(r, c)) + Pin(at);
  }

  // The pin conductance of band cell `at`, 0 for most.
  double Pin(std::size_t at) const {
    auto k = std::lower_bound(pins.begin(), pins.end(), at, [](const auto& p, std::size_t i) { return p.first < i; });
    return k != pins.end() && k->first == at ? k->second : 0.0;
  }

  // Calls body(r, sums) for the band's rows in parallel, part by part in row
  // order; body adds to its block's kSums sums. Returns this process's sums.
  template <int kSums, typename Body>
  std::array<double, kSums> ForRows(Body&& body) {
    static_assert(kSums <= kMostSums);
    std::fill(blockSums.begin(), blockSums.end(), 0.0);
    ParallelFor(
        0, blocks, threads,
        [&](long firstBlock, long lastBlock, int) {
          for (long k = firstBlock; k < lastBlock; ++k) {
            const int first = band.first + static_cast<int>(k) * blockRows;
            const int last = std::min(band.last, first + blockRows);
            double* sums = blockSums.data() + static_cast<std::size_t>(k) * kSums;
            for (int r = first; r < last; ++r) body(r, sums);
          }
        },
        std::max<long>(1, RowsPerThread(C) / blockRows));
    std::array<double, kSums> total{};
    for (long k = 0; k < blocks; ++k)
      for (int j = 0; j < kSums; ++j)
        total[static_cast<std::size_t>(j)] += blockSums[static_cast<std::size_t>(k) * kSums + j];
    return total;
  }

  // Plain passes over the band's rows, with this process's sum of what
  // `body(at, s)` adds to its four running sums s per row, `at` the row's
  // first cell.
  template <typename Body>
  double ForCells(Body&& body) {
    std::fill(blockSums.begin(), blockSums.end(), 0.0);
    ParallelFor(
        0, blocks, threads,
        [&](long firstBlock, long lastBlock, int) {
          for (long k = firstBlock; k < lastBlock; ++k) {
            const std::size_t first = static_cast<std::size_t>(k) * blockRows * C;
            const std::size_t last = std::min(Cells(), first + static_cast<std::size_t>(blockRows) * C);
            BlockProduct<Boundary::kSumsPerRow> sum;
            for (std::size_t row = first; row < last; row += static_cast<std::size_t>(C)) {
              body(row, sum.s);
              sum.EndRow();
            }
            blockSums[static_cast<std::size_t>(k)] = sum.Total();
          }
        },
        std::max<long>(1, RowsPerThread(C) / blockRows));
    double total = 0.0;
    for (long k = 0; k < blocks; ++k) total += blockSums[static_cast<std::size_t>(k)];
    return total;
  }

  // <r, z> over `count` rows of the band from band row `first`, added up as
  // ForCells does a block.
  double BlockSum(const double* r, const double* z, int first, int count) const {
    BlockProduct<Boundary::kSumsPerRow> sum;
    for (int row = first; row < first + count; ++row) {
      const std::size_t at = static_cast<std::size_t>(row) * C;
      AddRowProducts(r + at, z + at, C, sum.s);
      sum.EndRow();
    }
    return sum.Total();
  }

  // y = A x over the band, and <x, y>: of the coupled system (cells without
  // flow linked by kIdleTransmissivity) or the model's own (cells without
  // flow identity rows); both with the fixed faces and the pins. x's rows
  // next to the band come from the neighbouring processes.
  template <System kSystem>
  double Apply(const double* x, double* y) {
    Exchange(x);
    return Global(ForRows<1>([&](int r, double* sums) {
      const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
      const double* right = store.right.data() + at;
      const double* up = store.down.data() + at;
      const double* down = up + C;
      const double* p = Local(x, r);
      const double* pUp = Local(x, r - 1);
      const double* pDown = Local(x, r + 1);
      double* q = y + at;
      // The ends of the row: neighbours round the ends or none.
      auto pLeft = [&](int c) { return c > 0 ? p[c - 1] : kPeriodic ? p[C - 1] : 0.0; };
      auto pRight = [&](int c) { return c + 1 < C ? p[c + 1] : kPeriodic ? p[0] : 0.0; };
      if constexpr (kSystem == System::Coupled) {
        auto end = [&](int c) {
          const double left = c > 0 || kPeriodic ? right[Before(c, C)] : 0.0;
          const double centre = ((left + right[c]) + (up[c] + down[c])) + Self().template Fixed<kSystem>(r, c);
          return centre * p[c] - (((left * pLeft(c) + right[c] * pRight(c)) + up[c] * pUp[c]) + down[c] * pDown[c]);
        };
        const double* fixed = Self().FixedRow(r);
        if (!fixed) fixed = zeros.data();
        q[0] = end(0);
        for (int c = 1; c + 1 < C; ++c) {
          const double left = right[c - 1];
          double centre = ((left + right[c]) + (up[c] + down[c]));
          if constexpr (!kPeriodic) centre += fixed[c];
          q[c] = centre * p[c] - (((left * p[c - 1] + right[c] * p[c + 1]) + up[c] * pUp[c]) + down[c] * pDown[c]);
        }
        q[C - 1] = end(C - 1);
      } else {
        for (int c = 0; c < C; ++c) {
          if (!Flows(r, c)) {
            q[c] = p[c];
            continue;
          }
          const Links k = ExactAt(r, c);
          const double centre = ((k.left + k.right) + (k.up + k.down)) + Self().template Fixed<kSystem>(r, c);
          q[c] = centre * p[c] - (((k.left * pLeft(c) + k.right * pRight(c)) + k.up * pUp[c]) + k.down * pDown[c]);
        }
      }
      AddPins(at, p, q);
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      AddRowProducts(p, q, C, s);
      sums[0] += (s[0] + s[1]) + (s[2] + s[3]);
    })[0]);
  }

  // Row r of a band vector, or, after Exchange, of the rows next to the band
  // (taken round the map's ends with periods; zero outside the grid without).
  const double* Local(const double* x, int r) const {
    if (kPeriodic && world.size == 1) return x + static_cast<std::size_t>((r + rows) % rows) * C;
    if (r < band.first) return before.data();
    if (r >= band.last) return after.data();
    return x + static_cast<std::size_t>(r - band.first) * C;
  }

  void Exchange(const double* x) {
    if (!kPeriodic)
      ExchangeEdgeRows(world, rows, C, band, x, before.data(), after.data());
    else if (world.size > 1)
      ExchangeWrappedRows(world, rows, C, band, x, before.data(), after.data());
  }

  double Global(double local) const {
    if (world.size > 1) MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, world.comm);
    return local;
  }

  const int rows, columns;
  const Band band;
  const MpiWorld world;
  const int threads;

 protected:
  static constexpr bool kPeriodic = Boundary::kPeriodic;
  static constexpr int kMostSums = 6;

  const Boundary& Self() const { return static_cast<const Boundary&>(*this); }

  const std::uint8_t* role;
  BandStore& store;
  const int C;
  const int blockRows;
  const long blocks;

 private:
  void AddPins(std::size_t at, const double* p, double* q) const {
    auto k = std::lower_bound(pins.begin(), pins.end(), at, [](const auto& pin, std::size_t i) { return pin.first < i; });
    for (; k != pins.end() && k->first < at + static_cast<std::size_t>(C); ++k)
      q[k->first - at] += k->second * p[k->first - at];
  }

  std::vector<double> blockSums;
  std::vector<double> before, after, zeros;
  std::vector<std::pair<std::size_t, double>> pins;  // band cell, conductance; in cell order
};

// The parts an assembly over the band is polled in: as many on every
// process (bands differ in rows), each of at most `cells` cells.
inline long AssemblyParts(int rows, int columns, const MpiWorld& world, long cells, long& rowsPerPart) {
  rowsPerPart = std::max<long>(1, cells / columns);
  long most = 0;
  for (int q = 0; q < world.size; ++q) most = std::max<long>(most, BandOf(rows, q, world.size).Rows());
  return (most + rowsPerPart - 1) / rowsPerPart;
}

// PFMG on the solver's Struct matrix, filled with the coupled system.
template <typename Work>
class StructuredPreconditioner : public Preconditioner {
 public:
  StructuredPreconditioner(StructSystem& solver, const Work& work, SetupWatch& setup) : solver(solver), work(work) {
    const int C = solver.columns;
    const Band& band = solver.band;
    Reserve(work.world, kPfmgBytesPerCell * static_cast<double>(work.Cells()), work.rows, work.columns);
    long chunkRows = 0;
    const long parts = AssemblyParts(work.rows, C, work.world, kAssemblyCells, chunkRows);
    std::vector<double> values(static_cast<std::size_t>(std::min<long>(chunkRows, std::max(1, band.Rows()))) * C * 3);
    for (long part = 0; part < parts; ++part) {
      const int first = band.first + static_cast<int>(part * chunkRows);
      const int last = std::min<int>(band.last, first + static_cast<int>(chunkRows));
      if (first < last) {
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
      setup.Poll(part + 1, parts + 1);
    }
    HYPRE_StructMatrixAssemble(solver.A);
    CheckHypre("the structured assembly");
    setup.Poll(parts + 1, parts + 1);
    HYPRE_StructPFMGCreate(solver.world.comm, &pfmg);
    try {
      ConfigurePfmg(pfmg);
      HYPRE_StructPFMGSetup(pfmg, solver.A, solver.hb, solver.hx);
      CheckHypre("the PFMG setup");
    } catch (...) {
      HYPRE_StructPFMGDestroy(pfmg);  // the destructor does not run for a throwing constructor
      pfmg = nullptr;
      throw;
    }
  }
  ~StructuredPreconditioner() override {
    if (pfmg) HYPRE_StructPFMGDestroy(pfmg);
  }
  StructuredPreconditioner(const StructuredPreconditioner&) = delete;
  StructuredPreconditioner& operator=(const StructuredPreconditioner&) = delete;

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
    // it is in the cache: blocks and sums as ForCells has them.
    const int blockRows = SumBlockRows(C);
    double total = 0.0;
    for (int first = band.first; first < band.last; first += blockRows) {
      const int last = std::min(band.last, first + blockRows);
      const std::size_t at = static_cast<std::size_t>(first - band.first) * C;
      HYPRE_Int lower[2] = {0, first}, upper[2] = {C - 1, last - 1};
      HYPRE_StructVectorGetBoxValues(solver.hx, lower, upper, z + at);
      total += work.BlockSum(r, z, first - band.first, last - first);
    }
    return work.Global(total);
  }

 private:
  StructSystem& solver;
  const Work& work;
  HYPRE_StructSolver pfmg = nullptr;
};

// BoomerAMG on the algebraic (IJ) form of the band's exact system, one
// V-cycle per conjugate-gradient step. On a map 2 cells across with periods,
// both neighbours along it are one cell: their couplings go into one entry.
template <typename Work>
class AlgebraicPreconditioner : public Preconditioner {
 public:
  AlgebraicPreconditioner(Work& work, SetupWatch& setup) : work(work), band(work.band), columns(work.columns) {
    // A cancel or a failure part way through the build leaves no hypre object behind.
    try {
      Build(setup);
    } catch (...) {
      Release();
      throw;
    }
  }
  ~AlgebraicPreconditioner() override { Release(); }
  AlgebraicPreconditioner(const AlgebraicPreconditioner&) = delete;
  AlgebraicPreconditioner& operator=(const AlgebraicPreconditioner&) = delete;

  double Apply(const double* r, double* z) override {
    if (count > 0) HYPRE_IJVectorSetValues(bij, count, indices.data(), r);
    HYPRE_ParVectorSetConstantValues(x, 0.0);
    HYPRE_BoomerAMGSolve(amg, A, b, x);
    CheckHypre("a BoomerAMG cycle");
    if (count > 0) HYPRE_IJVectorGetValues(xij, count, indices.data(), z);
    return work.Global(work.ForCells([&](std::size_t at, double* sum) { AddRowProducts(r + at, z + at, columns, sum); }));
  }

 private:
  void Release() {
    if (amg) HYPRE_BoomerAMGDestroy(amg);
    if (xij) HYPRE_IJVectorDestroy(xij);
    if (bij) HYPRE_IJVectorDestroy(bij);
    if (Aij) HYPRE_IJMatrixDestroy(Aij);
    amg = nullptr;
    xij = bij = nullptr;
    Aij = nullptr;
  }

  void Build(SetupWatch& setup) {
    Reserve(work.world, kBoomerAmgBytesPerCell * static_cast<double>(work.Cells()), work.rows, work.columns);
    const MPI_Comm comm = work.world.comm;
    const HYPRE_BigInt first = static_cast<HYPRE_BigInt>(band.first) * columns;
    const HYPRE_BigInt last = first + static_cast<HYPRE_BigInt>(work.Cells()) - 1;
    count = static_cast<HYPRE_Int>(work.Cells());
    HYPRE_IJMatrixCreate(comm, first, last, first, last, &Aij);
    HYPRE_IJMatrixSetObjectType(Aij, HYPRE_PARCSR);
    std::vector<HYPRE_Int> sizes(static_cast<std::size_t>(count), 5);
    HYPRE_IJMatrixSetRowSizes(Aij, sizes.data());
    HYPRE_IJMatrixInitialize(Aij);
    for (HYPRE_IJVector* v : {&bij, &xij}) {
      HYPRE_IJVectorCreate(comm, first, last, v);
      HYPRE_IJVectorSetObjectType(*v, HYPRE_PARCSR);
      HYPRE_IJVectorInitialize(*v);
    }
    indices.resize(static_cast<std::size_t>(count));
    for (HYPRE_Int i = 0; i < count; ++i) indices[static_cast<std::size_t>(i)] = first + i;
    Assemble(setup);
    HYPRE_IJMatrixAssemble(Aij);
    HYPRE_IJVectorAssemble(bij);
    HYPRE_IJVectorAssemble(xij);
    HYPRE_IJMatrixGetObject(Aij, reinterpret_cast<void**>(&A));
    HYPRE_IJVectorGetObject(bij, reinterpret_cast<void**>(&b));
    HYPRE_IJVectorGetObject(xij, reinterpret_cast<void**>(&x));
    CheckHypre("the algebraic assembly");
    setup.Poll(1, 1);
    HYPRE_BoomerAMGCreate(&amg);
    ConfigureBoomerAmg(amg);
    HYPRE_BoomerAMGSetup(amg, A, b, x);
    CheckHypre("the BoomerAMG setup");
  }

  // Row by row in order: hypre's setters are not for several threads.
  void Assemble(SetupWatch& setup) {
    const int C = columns;
    std::vector<HYPRE_BigInt> cols;
    std::vector<double> values;
    long partRows = 0;
    const long parts = AssemblyParts(work.rows, C, work.world, kAssemblyCells, partRows);
    for (long part = 0; part < parts; ++part) {
      const int from = band.first + static_cast<int>(part * partRows);
      const int to = std::min<int>(band.last, from + static_cast<int>(partRows));
      for (int r = from; r < to; ++r)
        for (int c = 0; c < C; ++c) {
          const HYPRE_BigInt i = static_cast<HYPRE_BigInt>(r) * C + c;
          cols.assign(1, i);
          values.clear();
          if (!work.Flows(r, c)) {
            values.push_back(1.0);  // no flow: pressure 0
          } else {
            const Links k = work.ExactAt(r, c);
            values.push_back(work.ExactDiagonal(r, c, k));
            auto link = [&](double g, HYPRE_BigInt j) {
              if (!(g > 0.0)) return;
              for (std::size_t e = 1; e < cols.size(); ++e)
                if (cols[e] == j) return void(values[e] -= g);
              cols.push_back(j);
              values.push_back(-g);
            };
            link(k.left, static_cast<HYPRE_BigInt>(r) * C + k.l);
            link(k.right, static_cast<HYPRE_BigInt>(r) * C + k.rr);
            link(k.up, static_cast<HYPRE_BigInt>(k.rUp) * C + c);
            link(k.down, static_cast<HYPRE_BigInt>(k.rDown) * C + c);
          }
          HYPRE_Int n = static_cast<HYPRE_Int>(cols.size());
          HYPRE_IJMatrixSetValues(Aij, 1, &n, &i, cols.data(), values.data());
        }
      setup.Poll(part + 1, parts + 1);
    }
  }

  Work& work;
  Band band;
  int columns;
  HYPRE_Int count = 0;
  std::vector<HYPRE_BigInt> indices;
  HYPRE_IJMatrix Aij = nullptr;
  HYPRE_IJVector bij = nullptr, xij = nullptr;
  HYPRE_ParCSRMatrix A = nullptr;
  HYPRE_ParVector b = nullptr, x = nullptr;
  HYPRE_Solver amg = nullptr;
};

// The preconditioners of a band system, which serve further solves on it
// while its coefficients stay (the periodic solve's second gradient).
template <typename Work>
struct Preconditioners {
  std::unique_ptr<StructuredPreconditioner<Work>> structured;
  std::unique_ptr<AlgebraicPreconditioner<Work>> algebraic;
  bool structuredGaveUp = false;
  void Reset() {
    structured.reset();
    algebraic.reset();
    structuredGaveUp = false;
  }
};

// One solve of a band system, as its caller frames it.
struct BandSolve {
  std::string who;     // starts the error messages
  std::string what;    // what was solved, for them: "flow in x"
  double bNorm = 0.0;  // of the right-hand side, > 0
  bool structured = true;  // start with PFMG
  // Restarts go on to a lower target: the iterated system's residual can
  // add up where it differs from the model's (the pins).
  bool tightenOnRestart = false;
  double from = 0.0, to = 1.0;  // the share of the progress this solve has
  // What it gives.
  int iterations = 0;
  double relativeResidual = 0.0;
  std::string solver = "none";
};

// Solves the band system for v.x (0 on entry) by preconditioned conjugate
// gradients: with PFMG first when s.structured, then, in automatic mode,
// with BoomerAMG from where it got to when PFMG stalls or fails. rightSide
// as RunConjugateGradient's; relativeResidual(x) gives the model's own
// relative residual of x. Throws CancelledError, and std::runtime_error
// naming s.who and s.what when no preconditioner reaches the tolerance.
// The preconditioners stay in `m` for another solve of the same system.
template <typename Work, typename RightSide, typename Residual>
void SolveBandSystem(Work& work, StructSystem& grid, Preconditioners<Work>& m, BandVectors& v,
                     const FlowOptions& options, Progress& progress, RightSide rightSide, Residual relativeResidual,
                     BandSolve& s) {
  const MpiWorld& world = work.world;
  auto at = [&](double part) { return s.from + (s.to - s.from) * part; };
  const bool automatic = options.preconditioner == FlowPreconditioner::Automatic;
  const double target = options.tolerance * s.bNorm;
  StepWatch watch(world, progress, at(0.1), at(0.95), s.bNorm, target);
  SetupWatch setup(world, progress, at(0.05), at(0.1));
  s.solver = s.structured ? "PCG + PFMG" : "PCG + BoomerAMG";
  bool startsAtZero = true;
  auto converge = [&](auto system, Preconditioner& pre, int maxSteps, bool watchStall) {
    double runTarget = target;
    for (int restart = 0; restart <= kRestarts; ++restart) {
      const bool fromZero = restart == 0 && startsAtZero;
      if (restart > 0 && s.tightenOnRestart)
        runTarget *= std::clamp(0.5 * options.tolerance / s.relativeResidual, 1e-3, 0.5);
      const bool reached = RunConjugateGradient<decltype(system)::value>(work, pre, watch, rightSide, v.x, v.r, v.p,
                                                                         v.s, work.columns, runTarget, maxSteps,
                                                                         watchStall, fromZero, s.iterations);
      s.relativeResidual = relativeResidual(v.x.data());
      if (!reached) return false;
      if (s.relativeResidual <= options.tolerance) return true;
    }
    return false;
  };
  auto failed = [&](const char* preconditioner) {
    return s.who + ": PCG + " + preconditioner + " got to a relative residual of " + Number(s.relativeResidual) +
           ", not the " + Number(options.tolerance) + " asked for (" + s.what + ")";
  };
  using Coupled = std::integral_constant<System, System::Coupled>;
  using Exact = std::integral_constant<System, System::Exact>;
  bool done = false;
  std::string structuredFailure;
  if (s.structured) {
    try {
      setup.Poll(0, 1);
      if (!m.structured) m.structured = std::make_unique<StructuredPreconditioner<Work>>(grid, work, setup);
      if (CancelledAnywhere(world, progress)) throw CancelledError();
      done = converge(Coupled{}, *m.structured, automatic ? kStructuredSteps : kForcedSteps, automatic);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::runtime_error& e) {
      if (!automatic) throw;
      structuredFailure = e.what();
      v.x.assign(v.x.size(), 0.0);  // whatever a failed cycle left is no start
    }
    if (!done && !automatic) throw std::runtime_error(failed("PFMG"));
    if (!done) {
      m.structured.reset();
      m.structuredGaveUp = true;
      startsAtZero = false;
    }
  }
  if (done) return;
  s.solver = "PCG + BoomerAMG";
  // Cells without flow start at their answer, 0, whatever the structured run
  // left there.
  for (int row = work.band.first; row < work.band.last; ++row)
    for (int c = 0; c < work.columns; ++c) {
      double& value = v.x[static_cast<std::size_t>(row - work.band.first) * work.columns + c];
      if (!work.Flows(row, c) || !std::isfinite(value)) value = 0.0;
    }
  std::string algebraicFailure;
  try {
    setup.Poll(0, 1);
    if (!m.algebraic) m.algebraic = std::make_unique<AlgebraicPreconditioner<Work>>(work, setup);
    if (CancelledAnywhere(world, progress)) throw CancelledError();
    done = converge(Exact{}, *m.algebraic, kForcedSteps, false);
  } catch (const CancelledError&) {
    throw;
  } catch (const std::runtime_error& e) {
    algebraicFailure = e.what();
  }
  if (!done) {
    std::string message = failed("BoomerAMG");
    if (!algebraicFailure.empty()) message += "; " + algebraicFailure;
    if (!structuredFailure.empty()) message += "; before it, " + structuredFailure;
    throw std::runtime_error(message);
  }
}

}  // namespace quarvel::flowdetail
