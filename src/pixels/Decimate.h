// Grids reduced for display: blocks of cells replaced by their mean, so that
// a 3-D view draws at most kDisplayVertices vertices along each side. No
// toolkit here.
#pragma once

#include "numerics/Matrix.h"

namespace quarvel {

// What a surface view draws along each side at most.
inline constexpr int kDisplayVertices = 512;

// The block edge along an axis of n cells for at most `limit` blocks: the
// smallest f with ceil(n / f) <= limit (1 when n <= limit).
int BlockFactor(int n, int limit);
// Blocks along an axis of n cells: ceil(n / factor).
inline int BlockCount(int n, int factor) { return (n + factor - 1) / factor; }
// Where block k lies along an axis of n cells, in cells: the mean index of
// its cells (the last block holds the cells left, perhaps fewer).
double BlockCentre(int k, int factor, int n);

// The means of blocks of factorRows x factorColumns cells; the last blocks of
// an axis that the factor does not divide hold the cells left. Cells that are
// not finite are left out of their block's mean; a block of none finite is
// NaN. Each block is summed in one fixed order: no bit depends on `threads`.
Matrix<double> BlockMeans(const Matrix<double>& values, int factorRows, int factorColumns, int threads = 0);

struct Decimation {
  Matrix<double> values;  // within limit x limit
  int factorRows = 1, factorColumns = 1;
  // The finite extremes of the whole grid (NaN when none is finite): the
  // blocks' means lie within them, and a colour scale should span them.
  double low = 0.0, high = 0.0;
};

// `values` brought within limit x limit points by BlockMeans, each axis by
// its own factor; a grid within the limit comes back as it is (factors 1).
// Throws std::invalid_argument for a limit below 1.
Decimation Decimate(const Matrix<double>& values, int limit = kDisplayVertices, int threads = 0);

}  // namespace quarvel
