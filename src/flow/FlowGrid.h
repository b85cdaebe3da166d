// One direction's flow problem on the map's own grid (internal to the flow
// layer). Units and model as in Flow.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel::flowdetail {

struct FlowGrid {
  int rows = 0;
  int columns = 0;
  bool alongY = false;  // inlet above row 0, outlet below the last row; else left of column 0, right of the last
  // Transmissivity a^3/12 of every cell that carries flow, in units of
  // `scale`, row by row; 0 for closed cells and for open cells that no open
  // path joins to both the inlet and the outlet. Measured against the
  // largest, so neither a^3 nor anything built on it under- or overflows.
  std::vector<double> transmissivity;
  double scale = 0.0;    // mm^3: the largest a^3/12; flows in model units are scale * flows here
  double largest = 0.0;  // mm, the largest aperture
  std::int64_t flowingCells = 0;

  const double* Row(int row) const { return transmissivity.data() + static_cast<std::size_t>(row) * columns; }
  // Whether the face above `row` (alongY) or left of `column` (x) is the
  // inlet, and below / right of it the outlet: those link to a fixed pressure.
  bool FixedAt(int row, int column) const {
    return alongY ? row == 0 || row == rows - 1 : column == 0 || column == columns - 1;
  }
};

// Rows per part of a parallel pass over rows `columns` wide, so that a part
// is worth handing to another thread.
inline long RowsPerThread(int columns) { return std::max<long>(1, (long{1} << 16) / std::max(1, columns)); }

// Rows per block of a parallel sum: the blocks are fixed and their sums added
// in block order, so the result does not depend on the thread count.
inline int SumBlockRows(int columns) { return std::max(1, (1 << 14) / std::max(1, columns)); }

// threads: as ResolveThreads; every count gives the same grid.
FlowGrid MakeFlowGrid(const Matrix<double>& aperture, bool alongY, int threads);

// Harmonic mean of two cells' transmissivities; 0 when either is closed.
inline double FaceConductance(double a, double b) { return a > 0.0 && b > 0.0 ? 2.0 * a * b / (a + b) : 0.0; }

}  // namespace quarvel::flowdetail
