#include "flow/FlowGrid.h"

#include <algorithm>
#include <cmath>

#include "numerics/Parallel.h"

namespace quarvel::flowdetail {

namespace {

// Keeps the transmissivity of the open cells that open faces join to both
// the inlet and the outlet, zeroes the rest and returns how many it kept.
// Runs of open cells are labelled row by row and runs that share a face
// across rows are joined (union-find): one streaming pass.
std::int64_t KeepFlowingCells(FlowGrid& g) {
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
    ends[find(k)] |= g.alongY ? (runs[k].row == 0 ? inlet : 0) | (runs[k].row == g.rows - 1 ? outlet : 0)
                              : (runs[k].first == 0 ? inlet : 0) | (runs[k].last == g.columns ? outlet : 0);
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

FlowGrid MakeFlowGrid(const Matrix<double>& aperture, bool alongY, int threads) {
  FlowGrid g;
  g.rows = aperture.Rows();
  g.columns = aperture.Columns();
  g.alongY = alongY;
  const std::size_t count = static_cast<std::size_t>(g.rows) * g.columns;
  g.transmissivity.resize(count);
  const double largest = std::max(0.0, aperture.Maximum());
  g.scale = largest * largest * largest / 12.0;
  g.largest = largest;
  const double* a = aperture.Data();
  ParallelFor(
      0, g.rows, threads,
      [&](long first, long last, int) {
        for (std::size_t i = static_cast<std::size_t>(first) * g.columns; i < static_cast<std::size_t>(last) * g.columns;
             ++i) {
          const double x = a[i] / largest;
          g.transmissivity[i] = a[i] > 0.0 ? x * x * x : 0.0;
        }
      },
      RowsPerThread(g.columns));
  g.flowingCells = KeepFlowingCells(g);
  return g;
}

}  // namespace quarvel::flowdetail
