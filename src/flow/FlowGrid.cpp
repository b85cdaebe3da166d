#include "flow/FlowGrid.h"

#include <algorithm>
#include <cmath>

namespace quarvel::flowdetail {

namespace {

// Marks (with `bit`) every open cell joined by open faces to an open cell of
// `column`.
void MarkReachable(const OrientedGrid& g, int column, std::uint8_t bit, std::vector<std::uint8_t>& marks,
                   std::vector<std::int32_t>& stack) {
  const int C = g.columns;
  auto visit = [&](std::int64_t cell) {
    if (g.transmissivity[static_cast<std::size_t>(cell)] > 0.0 && !(marks[static_cast<std::size_t>(cell)] & bit)) {
      marks[static_cast<std::size_t>(cell)] |= bit;
      stack.push_back(static_cast<std::int32_t>(cell));
    }
  };
  stack.clear();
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

OrientedGrid MakeOrientedGrid(const Matrix<double>& aperture, bool transpose) {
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
  if (!transpose) {
    const double* a = aperture.Data();
    for (std::size_t i = 0; i < count; ++i) g.transmissivity[i] = cubic(a[i]);
  } else {
    // In tiles, so neither side is walked across whole rows.
    constexpr int tile = 32;
    for (int r0 = 0; r0 < g.rows; r0 += tile)
      for (int c0 = 0; c0 < g.columns; c0 += tile)
        for (int r = r0; r < std::min(r0 + tile, g.rows); ++r)
          for (int c = c0; c < std::min(c0 + tile, g.columns); ++c)
            g.transmissivity[static_cast<std::size_t>(r) * g.columns + c] = cubic(aperture(c, r));
  }

  std::vector<std::uint8_t> marks(count, 0);
  std::vector<std::int32_t> stack;
  MarkReachable(g, 0, 1, marks, stack);
  MarkReachable(g, g.columns - 1, 2, marks, stack);
  for (std::size_t i = 0; i < count; ++i) {
    if (marks[i] == 3)
      ++g.flowingCells;
    else
      g.transmissivity[i] = 0.0;
  }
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

BandSums SumBand(const OrientedGrid& g, const BandPressure& p, double* cellFlow) {
  BandSums sums;
  const int C = g.columns;
  for (int r = p.band.first; r < p.band.last; ++r) {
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
      // Pressure drops across the faces, along +x (west, east) and +row
      // (south, north); inlet at 1, outlet at 0.
      const double dropWest = (c > 0 ? here[c - 1] : 1.0) - pc;
      const double dropEast = pc - (c + 1 < C ? here[c + 1] : 0.0);
      const double dropSouth = l.south > 0.0 ? south[c] - pc : 0.0;
      const double dropNorth = l.north > 0.0 ? pc - north[c] : 0.0;
      const double qWest = l.west * dropWest, qEast = l.east * dropEast;
      const double qSouth = l.south * dropSouth, qNorth = l.north * dropNorth;
      const double net = qWest - qEast + qSouth - qNorth;
      sums.residualSquared += net * net;
      // Each face once: the east and north faces of every cell, and the inlet.
      sums.dissipation += qEast * dropEast + qNorth * dropNorth;
      if (c == 0) sums.dissipation += qWest * dropWest;
      if (cellFlow) {
        const double vx = 0.5 * (qWest + qEast);
        const double vy = 0.5 * (qSouth + qNorth);
        cellFlow[out] = std::sqrt(vx * vx + vy * vy);
      }
    }
  }
  return sums;
}

}  // namespace quarvel::flowdetail
