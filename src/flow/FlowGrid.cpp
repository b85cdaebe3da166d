#include "flow/FlowGrid.h"

#include <algorithm>
#include <cmath>

#include "numerics/Parallel.h"

namespace quarvel::flowdetail {

namespace {

// Keeps the transmissivity of the open cells that open faces join to both
// the inlet (column 0) and the outlet (the last column), zeroes the rest and
// returns how many it kept. Runs of open cells are labelled row by row and
// runs that share a face across rows are joined (union-find): one streaming
// pass, where a flood fill from each side walked every cell through a stack.
std::int64_t KeepFlowingCells(OrientedGrid& g) {
  struct Run {
    int row, first, last;  // columns [first, last)
  };
  std::vector<Run> runs;
  std::vector<std::size_t> rowStart(static_cast<std::size_t>(g.rows) + 1);
  for (int r = 0; r < g.rows; ++r) {
    rowStart[static_cast<std::size_t>(r)] = runs.size();
    const double* t = g.transmissivity.data() + static_cast<std::size_t>(r) * g.columns;
    for (int c = 0; c < g.columns;) {
      if (!(t[c] > 0.0)) {
        ++c;
        continue;
      }
      const int first = c;
      while (c < g.columns && t[c] > 0.0) ++c;
      runs.push_back({r, first, c});
    }
  }
  rowStart[static_cast<std::size_t>(g.rows)] = runs.size();

  std::vector<std::size_t> parent(runs.size());
  for (std::size_t k = 0; k < parent.size(); ++k) parent[k] = k;
  auto find = [&](std::size_t k) {
    while (parent[k] != k) k = parent[k] = parent[parent[k]];
    return k;
  };
  for (int r = 1; r < g.rows; ++r) {
    std::size_t i = rowStart[static_cast<std::size_t>(r - 1)], j = rowStart[static_cast<std::size_t>(r)];
    const std::size_t iEnd = j, jEnd = rowStart[static_cast<std::size_t>(r) + 1];
    while (i < iEnd && j < jEnd) {
      if (runs[i].first < runs[j].last && runs[j].first < runs[i].last) {
        const std::size_t a = find(i), b = find(j);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
      if (runs[i].last <= runs[j].last)
        ++i;
      else
        ++j;
    }
  }

  constexpr std::uint8_t inlet = 1, outlet = 2;
  std::vector<std::uint8_t> ends(runs.size(), 0);
  for (std::size_t k = 0; k < runs.size(); ++k)
    ends[find(k)] |= (runs[k].first == 0 ? inlet : 0) | (runs[k].last == g.columns ? outlet : 0);
  std::int64_t kept = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const Run& run = runs[k];
    if (ends[find(k)] == (inlet | outlet)) {
      kept += run.last - run.first;
      continue;
    }
    double* t = g.transmissivity.data() + static_cast<std::size_t>(run.row) * g.columns;
    std::fill(t + run.first, t + run.last, 0.0);
  }
  return kept;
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
      std::max<long>(1, RowsPerThread(g.columns) / tile));

  g.flowingCells = KeepFlowingCells(g);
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
  const int blockRows = SumBlockRows(C);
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
      std::max<long>(1, RowsPerThread(C) / blockRows));
  BandSums total;
  for (const BandSums& s : partial) {
    total.residualSquared += s.residualSquared;
    total.dissipation += s.dissipation;
  }
  return total;
}

}  // namespace quarvel::flowdetail
