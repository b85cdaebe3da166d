#include "flow/Tensor.h"

#include <HYPRE.h>
#include <HYPRE_IJ_mv.h>
#include <HYPRE_parcsr_ls.h>
#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "flow/FlowCommon.h"
#include "flow/FlowGrid.h"
#include "flow/FlowMpi.h"
#include "numerics/Parallel.h"

namespace quarvel {

using namespace flowdetail;

namespace {

constexpr const char* kWho = "transmissivity tensor";

// A cell's part in the solve of one gradient: it carries flow, and its
// pressure is the one of its cluster held at 0.
constexpr std::uint8_t kFlows = 1, kPinned = 2;

// PFMG halves one direction per level and stops coarsening altogether at the
// first periodic direction of odd length, leaving relaxation to do what the
// coarse levels would. With isotropic coefficients it takes x and y in turn;
// a map whose coarsest level that way keeps more cells than this starts with
// the algebraic multigrid in automatic mode.
constexpr long kCoarsestCells = 64;

bool StructuredCoarsensFar(int rows, int columns) {
  long n[2] = {columns, rows};
  int d = 0;
  while (n[0] > 1 || n[1] > 1) {
    if (n[d] == 1) d = 1 - d;
    if (n[d] % 2 != 0) break;
    n[d] /= 2;
    d = 1 - d;
  }
  return n[0] * n[1] <= kCoarsestCells;
}

// Both systems (FlowCommon.h) hold every cluster that flows by its pin.

// ---- the map and its clusters -------------------------------------------

struct PeriodicMap {
  int rows = 0;
  int columns = 0;
  // a^3/12 in units of `scale`, row by row, 0 where closed; measured against
  // the largest, as FlowGrid's.
  std::vector<double> transmissivity;
  double scale = 0.0;    // mm^3, the largest a^3/12
  double largest = 0.0;  // mm
  // Per gradient (along x, along y) and cell: kFlows, kFlows | kPinned or 0.
  std::array<std::vector<std::uint8_t>, 2> role;
  std::array<std::int64_t, 2> flowing{0, 0};
};

// Which clusters of open cells carry flow along x and along y, and the cell
// of each whose pressure is held. Runs of open cells are labelled row by row
// and joined across the faces between rows and across the map's edges
// (union-find). Every run keeps where its first cell lies from its parent's
// on the unrolled, endless map; a face that joins a cluster to itself
// closes a loop, and where the loop's two ends lie apart (a whole number of
// periods) is how the cluster wraps around the map. A cluster carries flow
// along a direction when one of its loops wraps with a component along it.
void FindFlowingClusters(PeriodicMap& m) {
  const int R = m.rows, C = m.columns;
  struct Run {
    int row, first, last;  // columns [first, last)
  };
  std::vector<Run> runs;
  std::vector<std::size_t> rowStart(static_cast<std::size_t>(R) + 1);
  for (int r = 0; r < R; ++r) {
    rowStart[static_cast<std::size_t>(r)] = runs.size();
    const double* t = m.transmissivity.data() + static_cast<std::size_t>(r) * C;
    for (int c = 0; c < C;) {
      if (!(t[c] > 0.0)) {
        ++c;
        continue;
      }
      const int first = c;
      while (c < C && t[c] > 0.0) ++c;
      runs.push_back({r, first, c});
    }
  }
  rowStart[static_cast<std::size_t>(R)] = runs.size();

  const std::size_t n = runs.size();
  std::vector<std::size_t> parent(n);
  for (std::size_t k = 0; k < n; ++k) parent[k] = k;
  std::vector<std::int64_t> dx(n, 0), dy(n, 0);
  std::vector<std::uint8_t> wraps(n, 0);  // at the roots: 1 along x, 2 along y
  std::vector<std::size_t> path;
  // The root of k, and where k's first cell lies from the root's.
  auto find = [&](std::size_t k, std::int64_t& ox, std::int64_t& oy) {
    const std::size_t start = k;
    path.clear();
    while (parent[k] != k) {
      path.push_back(k);
      k = parent[k];
    }
    for (std::size_t i = path.size(); i-- > 0;) {
      const std::size_t node = path[i], up = parent[node];
      if (up == k) continue;
      dx[node] += dx[up];
      dy[node] += dy[up];
      parent[node] = k;
    }
    ox = start == k ? 0 : dx[start];
    oy = start == k ? 0 : dy[start];
    return k;
  };
  // A face from column cu of run i to column cv of run j, whose cell lies
  // (ex, ey) from the first.
  auto join = [&](std::size_t i, int cu, std::size_t j, int cv, int ex, int ey) {
    std::int64_t oix, oiy, ojx, ojy;
    const std::size_t ri = find(i, oix, oiy), rj = find(j, ojx, ojy);
    // Where j's root lies from i's, by way of this face.
    const std::int64_t wx = oix + (cu - runs[i].first) + ex - ojx - (cv - runs[j].first);
    const std::int64_t wy = oiy + ey - ojy;
    if (ri == rj) {
      wraps[ri] |= static_cast<std::uint8_t>((wx != 0 ? 1 : 0) | (wy != 0 ? 2 : 0));
    } else if (ri < rj) {
      parent[rj] = ri, dx[rj] = wx, dy[rj] = wy;
      wraps[ri] |= wraps[rj];
    } else {
      parent[ri] = rj, dx[ri] = -wx, dy[ri] = -wy;
      wraps[rj] |= wraps[ri];
    }
  };
  for (int r = 0; r < R; ++r) {
    const std::size_t begin = rowStart[static_cast<std::size_t>(r)], end = rowStart[static_cast<std::size_t>(r) + 1];
    // Across the right edge to the left one.
    if (begin < end && runs[end - 1].last == C && runs[begin].first == 0) join(end - 1, C - 1, begin, 0, 1, 0);
    // Down to the next row, from the last row to the first.
    const int next = r + 1 < R ? r + 1 : 0;
    std::size_t i = begin, j = rowStart[static_cast<std::size_t>(next)];
    const std::size_t jEnd = rowStart[static_cast<std::size_t>(next) + 1];
    while (i < end && j < jEnd) {
      if (runs[i].first < runs[j].last && runs[j].first < runs[i].last) {
        const int c = std::max(runs[i].first, runs[j].first);
        join(i, c, j, c, 0, 1);
      }
      if (runs[i].last <= runs[j].last)
        ++i;
      else
        ++j;
    }
  }

  // The pinned cell of a cluster: its most open one (the first of them), so
  // that the pin is as stiff as the cluster's stiffest links.
  std::vector<std::size_t> pin(n, std::numeric_limits<std::size_t>::max());
  std::vector<double> pinT(n, 0.0);
  std::vector<std::size_t> root(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::int64_t ox, oy;
    root[k] = find(k, ox, oy);
    const Run& run = runs[k];
    const std::size_t at = static_cast<std::size_t>(run.row) * C;
    for (int c = run.first; c < run.last; ++c)
      if (m.transmissivity[at + c] > pinT[root[k]]) {
        pinT[root[k]] = m.transmissivity[at + c];
        pin[root[k]] = at + c;
      }
  }
  for (int d = 0; d < 2; ++d) {
    std::vector<std::uint8_t>& role = m.role[static_cast<std::size_t>(d)];
    role.assign(static_cast<std::size_t>(R) * C, 0);
    const std::uint8_t along = static_cast<std::uint8_t>(1 << d);
    std::int64_t count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (!(wraps[root[k]] & along)) continue;
      const Run& run = runs[k];
      std::fill_n(role.data() + static_cast<std::size_t>(run.row) * C + run.first, run.last - run.first, kFlows);
      count += run.last - run.first;
    }
    for (std::size_t k = 0; k < n; ++k)
      if (root[k] == k && (wraps[k] & along)) role[pin[k]] |= kPinned;
    m.flowing[static_cast<std::size_t>(d)] = count;
  }
}

PeriodicMap MakePeriodicMap(const Matrix<double>& aperture, int threads) {
  PeriodicMap m;
  m.rows = aperture.Rows();
  m.columns = aperture.Columns();
  const std::size_t count = static_cast<std::size_t>(m.rows) * m.columns;
  m.transmissivity.resize(count);
  const double largest = std::max(0.0, aperture.Maximum());
  m.scale = largest * largest * largest / 12.0;
  m.largest = largest;
  const double* a = aperture.Data();
  ParallelFor(
      0, m.rows, threads,
      [&](long first, long last, int) {
        for (std::size_t i = static_cast<std::size_t>(first) * m.columns; i < static_cast<std::size_t>(last) * m.columns;
             ++i) {
          const double x = a[i] / largest;
          m.transmissivity[i] = a[i] > 0.0 ? x * x * x : 0.0;
        }
      },
      RowsPerThread(m.columns));
  FindFlowingClusters(m);
  return m;
}

// The rows just before and after a band, of the periodic grid: row
// band.first - 1 and row band.last, each taken round the map's ends.
// Collective.
void ExchangeWrappedRows(const MpiWorld& world, int rows, int columns, const Band& band, const double* x,
                         double* before, double* after) {
  const std::size_t C = static_cast<std::size_t>(columns);
  if (band.Rows() == 0) return;
  auto owner = [&](int row) {
    for (int q = 0; q < world.size; ++q) {
      const Band b = BandOf(rows, q, world.size);
      if (row >= b.first && row < b.last) return q;
    }
    return world.rank;
  };
  const int previous = owner((band.first + rows - 1) % rows), next = owner(band.last % rows);
  const double* first = x;
  const double* last = x + static_cast<std::size_t>(band.Rows() - 1) * C;
  if (previous == world.rank && next == world.rank) {
    std::copy(last, last + C, before);
    std::copy(first, first + C, after);
    return;
  }
  // My first row goes to `previous`, whose last row comes back; then the
  // other way round.
  MPI_Sendrecv(first, columns, MPI_DOUBLE, previous, 0, after, columns, MPI_DOUBLE, next, 0, world.comm,
               MPI_STATUS_IGNORE);
  MPI_Sendrecv(last, columns, MPI_DOUBLE, next, 1, before, columns, MPI_DOUBLE, previous, 1, world.comm,
               MPI_STATUS_IGNORE);
}

// ---- one gradient's system over a band of rows --------------------------

// The coupled system's conductances over the band: those of the faces to the
// right of every cell (the last column's to the first) and below it (the
// last row's to the first), with row 0 of `down` the faces above the band.
// Kept by the solver between solves, so its memory is reused.
struct BandStore {
  std::vector<double> right;
  std::vector<double> down;
};

// What a solve measures of its pressures, summed over the map.
struct Measured {
  double residualSquared = 0.0;  // of the model's equations, over the cells that carry flow
  double dissipation = 0.0;      // sum over faces of conductance * (pressure drop)^2
  double crossFlow = 0.0;        // the flow across the gradient, over the clusters that flow both ways
  double crossMagnitude = 0.0;   // sum of its terms' magnitudes
  double pressureSquared = 0.0;  // |p'|^2 over the clusters that flow both ways
  double residualBothSquared = 0.0;  // |residual|^2 over them
};

// A band of rows of the periodic map for the gradient along x (0) or y (1):
// the passes over it and their sums. Sums are taken over fixed blocks of
// rows, each in row order, and the blocks added in order: the same bits for
// every thread count.
class PeriodicBand {
 public:
  static constexpr int kSums = 6;

  PeriodicBand(const PeriodicMap& map, int gradient, const Band& band, const MpiWorld& world, int threads,
               BandStore& store)
      : rows(map.rows), columns(map.columns), band(band), world(world), threads(threads), gradient(gradient),
        role(map.role[static_cast<std::size_t>(gradient)].data()),
        other(map.role[static_cast<std::size_t>(1 - gradient)].data()), store(store), C(map.columns),
        blockRows(SumBlockRows(map.columns)), blocks((band.Rows() + blockRows - 1) / blockRows),
        blockSums(static_cast<std::size_t>(blocks) * kSums), before(static_cast<std::size_t>(C)),
        after(static_cast<std::size_t>(C)) {
    const std::size_t n = Cells();
    store.right.resize(n);
    store.down.resize(n + C);
    auto t = [&](int r, int c) {
      const std::size_t i = static_cast<std::size_t>(r) * C + c;
      return role[i] & kFlows ? map.transmissivity[i] : 0.0;
    };
    auto link = [](double a, double b) {
      a = a > 0.0 ? a : kIdleTransmissivity;
      b = b > 0.0 ? b : kIdleTransmissivity;
      return 2.0 * a * b / (a + b);
    };
    auto down = [&](int r, double* out) {
      const int next = r + 1 < rows ? r + 1 : 0;
      for (int c = 0; c < C; ++c) out[c] = link(t(r, c), t(next, c));
    };
    if (band.Rows() > 0) down((band.first + rows - 1) % rows, store.down.data());
    ParallelFor(
        band.first, band.last, threads,
        [&](long first, long last, int) {
          for (int r = static_cast<int>(first); r < last; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
            double* right = store.right.data() + at;
            for (int c = 0; c < C; ++c) right[c] = link(t(r, c), t(r, c + 1 < C ? c + 1 : 0));
            down(r, store.down.data() + at + C);
          }
        },
        RowsPerThread(C));
    // The pins: as a face of the cell to a pressure of 0.
    for (int r = band.first; r < band.last; ++r)
      for (int c = 0; c < C; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * C + c;
        if (role[i] & kPinned) pins.push_back({i - static_cast<std::size_t>(band.first) * C, 2.0 * map.transmissivity[i]});
      }
  }

  std::size_t Cells() const { return static_cast<std::size_t>(band.Rows()) * C; }

  bool Flows(int r, int c) const { return role[static_cast<std::size_t>(r) * C + c] & kFlows; }
  bool FlowsBothWays(int r, int c) const {
    const std::size_t i = static_cast<std::size_t>(r) * C + c;
    return (role[i] & kFlows) && (other[i] & kFlows);
  }
  static int Before(int i, int n) { return i > 0 ? i - 1 : n - 1; }
  static int After(int i, int n) { return i + 1 < n ? i + 1 : 0; }

  // The pin conductance of band cell `at`, 0 for most.
  double Pin(std::size_t at) const {
    auto k = std::lower_bound(pins.begin(), pins.end(), at, [](const auto& p, std::size_t i) { return p.first < i; });
    return k != pins.end() && k->first == at ? k->second : 0.0;
  }

  // A cell's row of the coupled system: its centre and its couplings to the
  // right and below.
  struct Coefficients {
    double centre, right, down;
  };
  Coefficients CoupledAt(int r, int c) const {
    const std::size_t row = static_cast<std::size_t>(r - band.first) * C;
    const std::size_t at = row + c;
    Coefficients k;
    k.right = store.right[at];
    k.down = store.down[at + C];
    const double left = store.right[row + Before(c, C)];
    k.centre = ((left + k.right) + (store.down[at] + k.down)) + Pin(at);
    return k;
  }

  // Row r of a band vector, or, after Exchange, of the rows next to the band
  // (r one before or after it, taken round the map's ends).
  const double* Local(const double* x, int r) const {
    if (world.size == 1) return x + static_cast<std::size_t>((r + rows) % rows) * C;
    if (r < band.first) return before.data();
    if (r >= band.last) return after.data();
    return x + static_cast<std::size_t>(r - band.first) * C;
  }

  void Exchange(const double* x) {
    if (world.size > 1) ExchangeWrappedRows(world, rows, C, band, x, before.data(), after.data());
  }

  double Global(double local) const {
    if (world.size > 1) MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, world.comm);
    return local;
  }

  // The right-hand side of the gradient along x or y: on every cell that
  // carries flow, what the gradient drives in through its faces.
  void RightHandSide(double* b) const {
    ParallelFor(
        band.first, band.last, threads,
        [&](long first, long last, int) {
          for (int r = static_cast<int>(first); r < last; ++r) {
            const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
            const double* right = store.right.data() + at;
            const double* up = store.down.data() + at;
            const double* down = up + C;
            const int rUp = Before(r, rows), rDown = After(r, rows);
            for (int c = 0; c < C; ++c) {
              double v = 0.0;
              if (Flows(r, c)) {
                if (gradient == 0) {
                  const int l = Before(c, C), rr = After(c, C);
                  v = (Flows(r, l) ? right[l] : 0.0) - (Flows(r, rr) ? right[c] : 0.0);
                } else {
                  v = (Flows(rUp, c) ? up[c] : 0.0) - (Flows(rDown, c) ? down[c] : 0.0);
                }
              }
              b[at + c] = v;
            }
          }
        },
        RowsPerThread(C));
  }

  // Calls body(row, k) for the band's rows in parallel, part by part in row
  // order, k the row's block; body adds to the block's kSums sums. Returns
  // this process's sums.
  template <typename Body>
  std::array<double, kSums> ForRows(Body&& body) {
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
      for (int j = 0; j < kSums; ++j) total[static_cast<std::size_t>(j)] += blockSums[static_cast<std::size_t>(k) * kSums + j];
    return total;
  }

  // Plain passes over the band's rows, with this process's sum of what
  // `body` adds to its four running sums per row.
  template <typename Body>
  double ForCells(Body&& body) {
    return ForRows([&](int r, double* sums) {
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      body(static_cast<std::size_t>(r - band.first) * C, s);
      sums[0] += (s[0] + s[1]) + (s[2] + s[3]);
    })[0];
  }

  // y = A x over the band, and <x, y>, of the coupled system (cells without
  // flow linked by kIdleTransmissivity) or the exact one (cells without flow
  // identity rows); both with the pins.
  template <System kSystem>
  double Apply(const double* x, double* y) {
    Exchange(x);
    return Global(ForRows([&](int r, double* sums) {
      const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
      const double* right = store.right.data() + at;
      const double* up = store.down.data() + at;
      const double* down = up + C;
      const double* p = Local(x, r);
      const double* pUp = Local(x, r - 1);
      const double* pDown = Local(x, r + 1);
      double* q = y + at;
      if constexpr (kSystem == System::Coupled) {
        auto edge = [&](int c) {
          const int l = Before(c, C), rr = After(c, C);
          const double left = right[l];
          const double centre = ((left + right[c]) + (up[c] + down[c]));
          return centre * p[c] - (((left * p[l] + right[c] * p[rr]) + up[c] * pUp[c]) + down[c] * pDown[c]);
        };
        q[0] = edge(0);
        for (int c = 1; c + 1 < C; ++c) {
          const double left = right[c - 1];
          const double centre = ((left + right[c]) + (up[c] + down[c]));
          q[c] = centre * p[c] - (((left * p[c - 1] + right[c] * p[c + 1]) + up[c] * pUp[c]) + down[c] * pDown[c]);
        }
        q[C - 1] = edge(C - 1);
      } else {
        const int rUp = Before(r, rows), rDown = After(r, rows);
        for (int c = 0; c < C; ++c) {
          if (!Flows(r, c)) {
            q[c] = p[c];
            continue;
          }
          const int l = Before(c, C), rr = After(c, C);
          const double gl = Flows(r, l) ? right[l] : 0.0, gr = Flows(r, rr) ? right[c] : 0.0;
          const double gu = Flows(rUp, c) ? up[c] : 0.0, gd = Flows(rDown, c) ? down[c] : 0.0;
          q[c] = ((gl + gr) + (gu + gd)) * p[c] - (((gl * p[l] + gr * p[rr]) + gu * pUp[c]) + gd * pDown[c]);
        }
      }
      AddPins(at, p, q);
      double s[4] = {0.0, 0.0, 0.0, 0.0};
      AddRowProducts(p, q, C, s);
      sums[0] += (s[0] + s[1]) + (s[2] + s[3]);
    })[0]);
  }

  // The model's own sums over pressures p' of the band (no pins).
  Measured Measure(const double* u) {
    Exchange(u);
    const double alongX = gradient == 0 ? 1.0 : 0.0, alongY = 1.0 - alongX;
    const std::array<double, kSums> local = ForRows([&](int r, double* sums) {
      const std::size_t at = static_cast<std::size_t>(r - band.first) * C;
      const double* right = store.right.data() + at;
      const double* up = store.down.data() + at;
      const double* down = up + C;
      const double* p = Local(u, r);
      const double* pUp = Local(u, r - 1);
      const double* pDown = Local(u, r + 1);
      const int rUp = Before(r, rows), rDown = After(r, rows);
      for (int c = 0; c < C; ++c) {
        if (!Flows(r, c)) continue;
        const int l = Before(c, C), rr = After(c, C);
        const double gl = Flows(r, l) ? right[l] : 0.0, gr = Flows(r, rr) ? right[c] : 0.0;
        const double gu = Flows(rUp, c) ? up[c] : 0.0, gd = Flows(rDown, c) ? down[c] : 0.0;
        // Pressure drops along +x and +y with the gradient's share.
        const double dropLeft = alongX + p[l] - p[c], dropRight = alongX + p[c] - p[rr];
        const double dropUp = alongY + pUp[c] - p[c], dropDown = alongY + p[c] - pDown[c];
        const double qRight = gr * dropRight, qDown = gd * dropDown;
        const double net = (gl * dropLeft - qRight) + (gu * dropUp - qDown);
        sums[0] += net * net;
        sums[1] += qRight * dropRight + qDown * dropDown;
        if (FlowsBothWays(r, c)) {
          const double across = gradient == 0 ? qDown : qRight;
          sums[2] += across;
          sums[3] += std::abs(across);
          sums[4] += p[c] * p[c];
          sums[5] += net * net;
        }
      }
    });
    std::vector<double> global(local.begin(), local.end());
    SumOverProcesses(world, global);
    Measured m;
    m.residualSquared = global[0];
    m.dissipation = global[1];
    m.crossFlow = global[2];
    m.crossMagnitude = global[3];
    m.pressureSquared = global[4];
    m.residualBothSquared = global[5];
    return m;
  }

  const BandStore& Store() const { return store; }
  // Another gradient over the same cells that carry flow.
  void SetGradient(int g) { gradient = g; }

  const int rows, columns;
  const Band band;
  const MpiWorld world;
  const int threads;
  int gradient;

 private:
  void AddPins(std::size_t at, const double* p, double* q) const {
    auto k = std::lower_bound(pins.begin(), pins.end(), at, [](const auto& pin, std::size_t i) { return pin.first < i; });
    for (; k != pins.end() && k->first < at + static_cast<std::size_t>(C); ++k)
      q[k->first - at] += k->second * p[k->first - at];
  }

  const std::uint8_t* role;
  const std::uint8_t* other;
  BandStore& store;
  const int C;
  const int blockRows;
  const long blocks;
  std::vector<double> blockSums;
  std::vector<double> before, after;
  std::vector<std::pair<std::size_t, double>> pins;  // band cell, conductance; in cell order
};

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

// PFMG on the solver's Struct matrix, filled with the coupled system.
class StructuredPreconditioner : public Preconditioner {
 public:
  StructuredPreconditioner(StructSystem& solver, const PeriodicBand& work) : solver(solver), world(work.world) {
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
                const PeriodicBand::Coefficients k = work.CoupledAt(r, c);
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
    HYPRE_StructPFMGCreate(world.comm, &pfmg);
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
    // it is in the cache: blocks and sums as PeriodicBand::ForRows has them.
    const int blockRows = SumBlockRows(C);
    double total = 0.0;
    for (int first = band.first; first < band.last; first += blockRows) {
      const int last = std::min(band.last, first + blockRows);
      const std::size_t at = static_cast<std::size_t>(first - band.first) * C;
      HYPRE_Int lower[2] = {0, first}, upper[2] = {C - 1, last - 1};
      HYPRE_StructVectorGetBoxValues(solver.hx, lower, upper, z + at);
      double block = 0.0;
      for (int row = first; row < last; ++row) {
        const std::size_t offset = static_cast<std::size_t>(row - band.first) * C;
        double sum[4] = {0.0, 0.0, 0.0, 0.0};
        AddRowProducts(r + offset, z + offset, C, sum);
        block += (sum[0] + sum[1]) + (sum[2] + sum[3]);
      }
      total += block;
    }
    if (world.size > 1) MPI_Allreduce(MPI_IN_PLACE, &total, 1, MPI_DOUBLE, MPI_SUM, world.comm);
    return total;
  }

 private:
  StructSystem& solver;
  MpiWorld world;
  HYPRE_StructSolver pfmg = nullptr;
};

// BoomerAMG on an IJ matrix of the exact system, made when needed.
class PeriodicAlgebraic : public AlgebraicPreconditioner<PeriodicBand> {
 public:
  explicit PeriodicAlgebraic(PeriodicBand& work) : AlgebraicPreconditioner<PeriodicBand>(work) {
    // Row by row in order: hypre's setters are not for several threads. On
    // a map 2 cells across, both neighbours along it are one cell: their
    // couplings are added into one entry.
    const int C = work.columns, R = work.rows;
    const std::vector<double>& right = work.Store().right;
    const std::vector<double>& down = work.Store().down;
    std::vector<HYPRE_BigInt> cols;
    std::vector<double> values;
    for (int r = work.band.first; r < work.band.last; ++r)
      for (int c = 0; c < C; ++c) {
        const std::size_t at = static_cast<std::size_t>(r - work.band.first) * C + c;
        const HYPRE_BigInt i = static_cast<HYPRE_BigInt>(r) * C + c;
        cols.assign(1, i);
        values.clear();
        if (!work.Flows(r, c)) {
          values.push_back(1.0);  // no flow: p' 0
        } else {
          const int l = PeriodicBand::Before(c, C), rr = PeriodicBand::After(c, C);
          const int rUp = PeriodicBand::Before(r, R), rDown = PeriodicBand::After(r, R);
          const double gl = work.Flows(r, l) ? right[at - c + l] : 0.0;
          const double gr = work.Flows(r, rr) ? right[at] : 0.0;
          const double gu = work.Flows(rUp, c) ? down[at] : 0.0;
          const double gd = work.Flows(rDown, c) ? down[at + C] : 0.0;
          values.push_back(((gl + gr) + (gu + gd)) + work.Pin(at));
          auto link = [&](double g, HYPRE_BigInt j) {
            if (!(g > 0.0)) return;
            for (std::size_t k = 1; k < cols.size(); ++k)
              if (cols[k] == j) return void(values[k] -= g);
            cols.push_back(j);
            values.push_back(-g);
          };
          link(gl, static_cast<HYPRE_BigInt>(r) * C + l);
          link(gr, static_cast<HYPRE_BigInt>(r) * C + rr);
          link(gu, static_cast<HYPRE_BigInt>(rUp) * C + c);
          link(gd, static_cast<HYPRE_BigInt>(rDown) * C + c);
        }
        this->SetRow(i, cols, values);
      }
    this->Finish();
  }
};

}  // namespace

// ---- the solver ----------------------------------------------------------

struct PeriodicFlowSolver::Impl {
  int rows, columns;
  MpiWorld world;
  Band band;
  StructSystem hypre;  // made once for the shape
  // The right-hand side and the conjugate-gradient vectors over the band,
  // and the conductances: kept between solves.
  std::vector<double> b, x, r, p, s;
  BandStore store;

  // What the solve of one gradient gives.
  struct GradientResult {
    bool flows = false;
    Measured measured;
    int iterations = 0;
    double relativeResidual = 0.0;
    std::string solver = "none";
  };

  // The preconditioners of one Solve, which serve the second gradient too
  // when it sees the same system.
  struct Preconditioners {
    std::unique_ptr<StructuredPreconditioner> structured;
    std::unique_ptr<PeriodicAlgebraic> algebraic;
    bool structuredGaveUp = false;
    void Reset() {
      structured.reset();
      algebraic.reset();
      structuredGaveUp = false;
    }
  };

  Impl(int rows, int columns);
  ~Impl();

  TransmissivityTensor Solve(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress);
  GradientResult SolveGradient(PeriodicBand& work, const FlowOptions& options, Progress& progress, double from,
                               double to, Preconditioners& m);

  // Runs preconditioned conjugate gradients on `system` from x until the
  // recursive residual reaches `target`; false when the watch judged it
  // stalled or maxSteps ran out. fromZero: x is 0. Adds the steps to `steps`.
  template <System kSystem>
  bool Iterate(PeriodicBand& work, Preconditioner& m, StepWatch& watch, double target, int maxSteps, bool watchStall,
               bool fromZero, int& steps);
};

PeriodicFlowSolver::Impl::Impl(int rows, int columns) : rows(rows), columns(columns), world(SessionWorld()) {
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
  HYPRE_Int periods[2] = {columns, rows};
  HYPRE_StructGridSetPeriodic(h.grid, periods);
  HYPRE_StructGridAssemble(h.grid);
  // Symmetric storage: the centre and the +x and +y couplings (the last
  // column's and row's to the first by the periods).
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
  CheckHypre("making the periodic grid");
}

PeriodicFlowSolver::Impl::~Impl() {
  StructSystem& h = hypre;
  HypreTurn turn = WaitForHypreTurn(world, nullptr);
  if (h.hx) HYPRE_StructVectorDestroy(h.hx);
  if (h.hb) HYPRE_StructVectorDestroy(h.hb);
  if (h.A) HYPRE_StructMatrixDestroy(h.A);
  if (h.stencil) HYPRE_StructStencilDestroy(h.stencil);
  if (h.grid) HYPRE_StructGridDestroy(h.grid);
}

template <System kSystem>
bool PeriodicFlowSolver::Impl::Iterate(PeriodicBand& work, Preconditioner& m, StepWatch& watch, double target,
                                       int maxSteps, bool watchStall, bool fromZero, int& steps) {
  auto right = [&](std::size_t at, int c) { return b[at + c]; };
  return RunConjugateGradient<kSystem>(work, m, watch, right, x, r, p, s, columns, target, maxSteps, watchStall,
                                       fromZero, steps);
}

PeriodicFlowSolver::Impl::GradientResult PeriodicFlowSolver::Impl::SolveGradient(PeriodicBand& work,
                                                                                 const FlowOptions& options,
                                                                                 Progress& progress, double from,
                                                                                 double to, Preconditioners& m) {
  auto at = [&](double part) { return from + (to - from) * part; };
  const char* along = work.gradient == 0 ? "x" : "y";
  const std::size_t n = work.Cells();
  const int C = columns;
  GradientResult g;
  g.flows = true;
  b.resize(n);
  work.RightHandSide(b.data());
  x.assign(n, 0.0);
  r.resize(n);
  p.resize(n);
  s.resize(n);
  const double bNorm = std::sqrt(
      work.Global(work.ForCells([&](std::size_t at, double* sum) { AddRowProducts(b.data() + at, b.data() + at, C, sum); })));
  progress.Set(at(0.05));
  const bool automatic = options.preconditioner == FlowPreconditioner::Automatic;
  const bool structured = options.preconditioner == FlowPreconditioner::Structured ||
                          (automatic && !m.structuredGaveUp && StructuredCoarsensFar(rows, columns));
  g.solver = structured ? "PCG + PFMG" : "PCG + BoomerAMG";
  if (bNorm == 0.0) {
    // Nothing to drive p' (the map is uniform along the gradient): p' = 0.
    g.measured = work.Measure(x.data());
    progress.Set(to);
    return g;
  }
  const double target = options.tolerance * bNorm;
  StepWatch watch(world, progress, at(0.1), at(0.95), bNorm, target);
  bool startsAtZero = true;
  // The iterated system holds each cluster by its pin, the model does not:
  // what is left of the pinned system's residual can add up at the pins. A
  // restart goes on from the pressures to a lower target then.
  auto converge = [&](auto system, Preconditioner& pre, int maxSteps, bool watchStall) {
    double runTarget = target;
    for (int restart = 0; restart <= kRestarts; ++restart) {
      const bool fromZero = restart == 0 && startsAtZero;
      if (restart > 0) runTarget *= std::clamp(0.5 * options.tolerance / g.relativeResidual, 1e-3, 0.5);
      const bool reached =
          Iterate<decltype(system)::value>(work, pre, watch, runTarget, maxSteps, watchStall, fromZero, g.iterations);
      g.measured = work.Measure(x.data());
      g.relativeResidual = std::sqrt(g.measured.residualSquared) / bNorm;
      if (!reached) return false;
      if (g.relativeResidual <= options.tolerance) return true;
    }
    return false;
  };
  using Coupled = std::integral_constant<System, System::Coupled>;
  using Exact = std::integral_constant<System, System::Exact>;
  bool done = false;
  std::string structuredFailure;
  if (structured) {
    try {
      if (!m.structured) m.structured = std::make_unique<StructuredPreconditioner>(hypre, work);
      if (CancelledAnywhere(world, progress)) throw CancelledError();
      done = converge(Coupled{}, *m.structured, automatic ? kStructuredSteps : kForcedSteps, automatic);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::runtime_error& e) {
      if (!automatic) throw;
      structuredFailure = e.what();
      x.assign(n, 0.0);  // whatever a failed cycle left is no start
    }
    if (!done && !automatic)
      throw std::runtime_error(std::string(kWho) + ": PCG + PFMG got to a relative residual of " +
                               Number(g.relativeResidual) + ", not the " + Number(options.tolerance) +
                               " asked for (gradient along " + along + ")");
    if (!done) {
      m.structured.reset();
      m.structuredGaveUp = true;
      startsAtZero = false;
    }
  }
  if (!done) {
    g.solver = "PCG + BoomerAMG";
    // Cells without flow start at their answer, 0, whatever the structured
    // run left there.
    for (int row = band.first; row < band.last; ++row)
      for (int c = 0; c < C; ++c) {
        double& value = x[static_cast<std::size_t>(row - band.first) * C + c];
        if (!work.Flows(row, c) || !std::isfinite(value)) value = 0.0;
      }
    std::string algebraicFailure;
    try {
      if (!m.algebraic) m.algebraic = std::make_unique<PeriodicAlgebraic>(work);
      if (CancelledAnywhere(world, progress)) throw CancelledError();
      done = converge(Exact{}, *m.algebraic, kForcedSteps, false);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::runtime_error& e) {
      algebraicFailure = e.what();
    }
    if (!done) {
      std::string message = std::string(kWho) + ": PCG + BoomerAMG got to a relative residual of " +
                            Number(g.relativeResidual) + ", not the " + Number(options.tolerance) +
                            " asked for (gradient along " + along + ")";
      if (!algebraicFailure.empty()) message += "; " + algebraicFailure;
      if (!structuredFailure.empty()) message += "; before it, " + structuredFailure;
      throw std::runtime_error(message);
    }
  }
  progress.Set(to);
  return g;
}

TransmissivityTensor PeriodicFlowSolver::Impl::Solve(const Matrix<double>& aperture, const FlowOptions& options,
                                                    Progress& progress) {
  progress.Set(0.0);
  // Alone, a cancel can be taken at once; in a job only where all processes look.
  if (world.size == 1 && progress.Cancelled()) throw CancelledError();
  PeriodicMap map = MakePeriodicMap(aperture, options.threads);
  // The usual case: the same clusters carry flow both ways, and one system
  // serves both gradients.
  const bool same = map.role[0] == map.role[1];
  progress.Set(0.02);

  HypreTurn turn = WaitForHypreTurn(world, &progress);
  if (CancelledAnywhere(world, progress)) throw CancelledError();
  Preconditioners m;
  std::unique_ptr<PeriodicBand> work;
  GradientResult result[2];
  for (int d = 0; d < 2; ++d) {
    const double from = 0.02 + 0.49 * d, to = from + 0.49;
    if (map.flowing[static_cast<std::size_t>(d)] == 0) {
      progress.Set(to);
      continue;
    }
    if (!work || !same) {
      m.Reset();
      work.reset();
      work = std::make_unique<PeriodicBand>(map, d, band, world, options.threads, store);
      // What the solves need of the map is in the store now.
      if (same || d == 1) map.transmissivity = std::vector<double>();
    } else {
      work->SetGradient(d);
    }
    result[d] = SolveGradient(*work, options, progress, from, to, m);
  }
  m.Reset();
  // One process needs no MPI from here on; let the next solve in.
  if (world.size == 1) turn.Release();

  // In units of the largest cell's a^3/12, per cell of the map.
  const double cells = static_cast<double>(rows) * columns;
  const Measured& mx = result[0].measured;
  const Measured& my = result[1].measured;
  const double xx = mx.dissipation / cells, yy = my.dissipation / cells;
  const double yx = mx.crossFlow / cells, xy = my.crossFlow / cells;
  // The two off-diagonals differ by <p'x, ry> - <p'y, rx> over the clusters
  // that flow both ways (r the residuals of the model's equations), and by
  // the rounding of their sums.
  const double allowed = (2.0 * (std::sqrt(mx.pressureSquared * my.residualBothSquared) +
                                 std::sqrt(my.pressureSquared * mx.residualBothSquared)) +
                          1e-10 * (mx.crossMagnitude + my.crossMagnitude)) /
                         cells;
  if (!(std::abs(yx - xy) <= allowed))
    throw std::runtime_error(std::string(kWho) + ": the solves along x and y give off-diagonals " +
                             Number(map.scale * yx) + " and " + Number(map.scale * xy) +
                             " mm^3, further apart than their residuals allow");
  const double xySymmetric = 0.5 * (yx + xy);
  const double mean = 0.5 * (xx + yy), radius = std::hypot(0.5 * (xx - yy), xySymmetric);
  const double major = mean + radius, minor = std::max(0.0, mean - radius);

  TransmissivityTensor t;
  t.xx = map.scale * xx;
  t.yy = map.scale * yy;
  t.xy = map.scale * xySymmetric;
  t.yxOfSolveX = map.scale * yx;
  t.xyOfSolveY = map.scale * xy;
  t.major = map.scale * major;
  t.minor = map.scale * minor;
  if (radius > 0.0) {
    t.angleDegrees = 0.5 * std::atan2(2.0 * xySymmetric, xx - yy) * 180.0 / std::numbers::pi;
    if (t.angleDegrees <= -90.0) t.angleDegrees += 180.0;
  }
  // (12 T)^(1/3) with 12 scale = largest^3, without forming the cube.
  t.hydraulicApertureX = map.largest * std::cbrt(xx);
  t.hydraulicApertureY = map.largest * std::cbrt(yy);
  t.hydraulicApertureMajor = map.largest * std::cbrt(major);
  t.hydraulicApertureMinor = map.largest * std::cbrt(minor);
  t.iterations = result[0].iterations + result[1].iterations;
  t.relativeResidual = std::max(result[0].relativeResidual, result[1].relativeResidual);
  const std::string& sx = result[0].solver;
  const std::string& sy = result[1].solver;
  if (!result[0].flows || !result[1].flows || sx == sy)
    t.solver = result[0].flows ? sx : sy;
  else
    t.solver = sx + " (x), " + sy + " (y)";
  progress.Set(1.0);
  return t;
}

PeriodicFlowSolver::PeriodicFlowSolver(int rows, int columns) {
  if (rows < 2 || columns < 2)
    throw std::invalid_argument(std::string(kWho) + ": the aperture map is " + Shape(rows, columns) +
                                " cells; it needs at least 2 x 2");
  impl = std::make_unique<Impl>(rows, columns);
}

PeriodicFlowSolver::~PeriodicFlowSolver() = default;

int PeriodicFlowSolver::Rows() const { return impl->rows; }

int PeriodicFlowSolver::Columns() const { return impl->columns; }

TransmissivityTensor PeriodicFlowSolver::Solve(const Matrix<double>& aperture, const FlowOptions& options,
                                               Progress& progress) {
  Validate(aperture, options, kWho);
  if (aperture.Rows() != impl->rows || aperture.Columns() != impl->columns)
    throw std::invalid_argument(std::string(kWho) + ": the aperture map is " +
                                Shape(aperture.Rows(), aperture.Columns()) + " cells; this solver is for " +
                                Shape(impl->rows, impl->columns));
  return impl->Solve(aperture, options, progress);
}

TransmissivityTensor ComputeTensor(const Matrix<double>& aperture, const FlowOptions& options, Progress& progress) {
  Validate(aperture, options, kWho);
  PeriodicFlowSolver solver(aperture.Rows(), aperture.Columns());
  return solver.Solve(aperture, options, progress);
}

}  // namespace quarvel
