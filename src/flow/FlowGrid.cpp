#include "flow/FlowGrid.h"

#include <algorithm>
#include <cmath>

#include "numerics/Parallel.h"

namespace quarvel::flowdetail {

namespace {

// Rows per part of a pass over the grid, so that a part is worth a thread.
long MinimumRows(int columns) { return std::max<long>(1, (long{1} << 16) / std::max(1, columns)); }

// Marks every open cell joined by open faces to an open cell of `column`.
void MarkReachable(const OrientedGrid& g, int column, std::vector<std::uint8_t>& marks,
                   std::vector<std::int32_t>& stack) {
  const int C = g.columns;
  auto visit = [&](std::int64_t cell) {
    if (g.transmissivity[static_cast<std::size_t>(cell)] > 0.0 && !marks[static_cast<std::size_t>(cell)]) {
      marks[static_cast<std::size_t>(cell)] = 1;
      stack.push_back(static_cast<std::int32_t>(cell));
    }
  };
  for (int r = 0; r < g.rows; ++r) visit(static_cast<std::int64_t>(r) * C + column);
  while (!stack.empty()) {
    const std::int64_t cell = stack.back();
    stack.pop_back();
    const int r = static_cast<int>(cell / C);
    const int c = static_cast<int>(cell % C);
    if (c > 0) visit(cell - 1);
    if (c + 1 < C) visit(cell + 1);
    if (r > 0) visit(cell - C);
    if (r + 1 < g.rows) visit(cell + C);
  }
}

}  // namespace

OrientedGrid MakeOrientedGrid(const Matrix<double>& aperture, bool transpose, int threads) {
  OrientedGrid g;
  g.rows = transpose ? aperture.Columns() : aperture.Rows();
  g.columns = transpose ? aperture.Rows() : aperture.Columns();
  const std::size_t count = static_cast<std::size_t>(g.rows) * g.columns;
  g.transmissivity.resize(count);
  const double largest = std::max(0.0, aperture.Maximum());
  g.scale = largest * largest * largest / 12.0;
  auto cubic = [largest](double a) {
    if (!(a > 0.0)) return 0.0;
    const double x = a / largest;
    return x * x * x;
  };
  // In tiles of rows, so that a transposing pass walks neither side across
  // whole rows.
  constexpr int tile = 32;
  const long tiles = (g.rows + tile - 1) / tile;
  ParallelFor(
      0, tiles, threads,
      [&](long first, long last, int) {
        for (int r0 = static_cast<int>(first) * tile; r0 < std::min<long>(last * tile, g.rows); r0 += tile) {
          const int r1 = std::min(r0 + tile, g.rows);
          if (!transpose) {
            const double* a = aperture.Data();
            for (std::size_t i = static_cast<std::size_t>(r0) * g.columns; i < static_cast<std::size_t>(r1) * g.columns;
                 ++i)
              g.transmissivity[i] = cubic(a[i]);
            continue;
          }
          for (int c0 = 0; c0 < g.columns; c0 += tile)
            for (int r = r0; r < r1; ++r)
              for (int c = c0; c < std::min(c0 + tile, g.columns); ++c)
                g.transmissivity[static_cast<std::size_t>(r) * g.columns + c] = cubic(aperture(c, r));
        }
      },
      std::max<long>(1, MinimumRows(g.columns) / tile));

  // The two flood fills side by side, each with marks of its own. Their
  // stacks are reserved here, on the caller's heap (which may be a huge-page
  // arena), not grown on a helper thread's; untouched, they cost nothing.
  std::vector<std::uint8_t> fromInlet(count, 0), fromOutlet(count, 0);
  std::vector<std::int32_t> inletStack, outletStack;
  inletStack.reserve(count);
  outletStack.reserve(count);
  ParallelFor(0, 2, threads, [&](long first, long last, int) {
    for (long k = first; k < last; ++k) {
      if (k == 0)
        MarkReachable(g, 0, fromInlet, inletStack);
      else
        MarkReachable(g, g.columns - 1, fromOutlet, outletStack);
    }
  });
  std::vector<std::int64_t> flowing(static_cast<std::size_t>(ResolveThreads(threads)), 0);
  ParallelFor(
      0, g.rows, threads,
      [&](long first, long last, int part) {
        std::int64_t n = 0;
        for (std::size_t i = static_cast<std::size_t>(first) * g.columns; i < static_cast<std::size_t>(last) * g.columns;
             ++i) {
          if (fromInlet[i] && fromOutlet[i])
            ++n;
          else
            g.transmissivity[i] = 0.0;
        }
        flowing[static_cast<std::size_t>(part)] = n;
      },
      MinimumRows(g.columns));
  for (std::int64_t n : flowing) g.flowingCells += n;
  return g;
}

Band BandOf(int rows, int rank, int processes) {
  Band b;
  b.first = static_cast<int>(static_cast<std::int64_t>(rows) * rank / processes);
  b.last = static_cast<int>(static_cast<std::int64_t>(rows) * (rank + 1) / processes);
  return b;
}

double RightHandSideNorm(const OrientedGrid& grid) {
  double sum = 0.0;
  for (int r = 0; r < grid.rows; ++r) {
    const double inlet = 2.0 * grid.T(r, 0);
    sum += inlet * inlet;
  }
  return std::sqrt(sum);
}

BandSums SumBand(const OrientedGrid& g, const BandPressure& p, double* cellFlow, int threads) {
  const int C = g.columns;
  // Sums over fixed blocks of rows, added in block order: the same bits for
  // every thread count.
  const int blockRows = std::max(1, (1 << 14) / C);
  const int blocks = (p.band.Rows() + blockRows - 1) / blockRows;
  std::vector<BandSums> partial(static_cast<std::size_t>(blocks));
  ParallelFor(
      0, blocks, threads,
      [&](long firstBlock, long lastBlock, int) {
        for (long k = firstBlock; k < lastBlock; ++k) {
          BandSums sums;
          const int r1 = std::min(p.band.last, p.band.first + static_cast<int>(k + 1) * blockRows);
          for (int r = p.band.first + static_cast<int>(k) * blockRows; r < r1; ++r) {
            const double* south = p.Row(r - 1, C);
            const double* here = p.Row(r, C);
            const double* north = p.Row(r + 1, C);
            for (int c = 0; c < C; ++c) {
              const std::size_t out = static_cast<std::size_t>(r - p.band.first) * C + c;
              if (g.T(r, c) <= 0.0) {
                if (cellFlow) cellFlow[out] = 0.0;
                continue;
              }
              const CellLinks l = Links(g, r, c);
              const double pc = here[c];
              // Pressure drops across the faces, along +x (west, east) and
              // +row (south, north); inlet at 1, outlet at 0.
              const double dropWest = (c > 0 ? here[c - 1] : 1.0) - pc;
              const double dropEast = pc - (c + 1 < C ? here[c + 1] : 0.0);
              const double dropSouth = l.south > 0.0 ? south[c] - pc : 0.0;
              const double dropNorth = l.north > 0.0 ? pc - north[c] : 0.0;
              const double qWest = l.west * dropWest, qEast = l.east * dropEast;
              const double qSouth = l.south * dropSouth, qNorth = l.north * dropNorth;
              const double net = qWest - qEast + qSouth - qNorth;
              sums.residualSquared += net * net;
              // Each face once: the east and north faces of every cell, and
              // the inlet.
              sums.dissipation += qEast * dropEast + qNorth * dropNorth;
              if (c == 0) sums.dissipation += qWest * dropWest;
              if (cellFlow) {
                const double vx = 0.5 * (qWest + qEast);
                const double vy = 0.5 * (qSouth + qNorth);
                cellFlow[out] = std::sqrt(vx * vx + vy * vy);
              }
            }
          }
          partial[static_cast<std::size_t>(k)] = sums;
        }
      },
      std::max<long>(1, MinimumRows(C) / blockRows));
  BandSums total;
  for (const BandSums& s : partial) {
    total.residualSquared += s.residualSquared;
    total.dissipation += s.dissipation;
  }
  return total;
}

}  // namespace quarvel::flowdetail
