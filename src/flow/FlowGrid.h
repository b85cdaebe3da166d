// The grid of both flow problems (internal to the flow layer): the cells'
// transmissivities, the runs of open cells that connectivity is found from,
// and hypre's structured grid, with or without periods. Units and model as
// in Flow.h and Tensor.h.
#pragma once

#include <HYPRE_struct_ls.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "flow/FlowMpi.h"
#include "numerics/Matrix.h"

namespace quarvel::flowdetail {

// Transmissivity a^3/12 of every cell in units of `scale`, row by row, 0
// where closed. Measured against the largest, so neither a^3 nor anything
// built on it under- or overflows.
struct CellGrid {
  int rows = 0;
  int columns = 0;
  std::vector<double> transmissivity;
  double scale = 0.0;    // mm^3: the largest a^3/12; flows in model units are scale * flows here
  double largest = 0.0;  // mm, the largest aperture

  const double* Row(int row) const { return transmissivity.data() + static_cast<std::size_t>(row) * columns; }
};

// One direction's no-flow-sides problem on the map's own grid: the
// transmissivity only of the cells that carry flow, 0 for closed cells and
// for open cells that no open path joins to both the inlet and the outlet.
struct FlowGrid : CellGrid {
  bool alongY = false;  // inlet above row 0, outlet below the last row; else left of column 0, right of the last
  std::int64_t flowingCells = 0;
};

// Rows per part of a parallel pass over rows `columns` wide, so that a part
// is worth handing to another thread.
inline long RowsPerThread(int columns) { return std::max<long>(1, (long{1} << 16) / std::max(1, columns)); }

// Rows per block of a parallel sum: the blocks are fixed and their sums added
// in block order, so the result does not depend on the thread count.
inline int SumBlockRows(int columns) { return std::max(1, (1 << 14) / std::max(1, columns)); }

class LocalCancel;

// Fills every cell of `grid` from `aperture`. threads: as ResolveThreads;
// every count gives the same grid. Left unfinished once `cancelled`.
void FillCellGrid(const Matrix<double>& aperture, int threads, const LocalCancel& cancelled, CellGrid& grid);

// threads: as ResolveThreads; every count gives the same grid. Left
// unfinished once `cancelled`.
FlowGrid MakeFlowGrid(const Matrix<double>& aperture, bool alongY, int threads, const LocalCancel& cancelled);

// The runs of open cells (transmissivity > 0) of a grid, row by row; the
// runs of row r are runs[rowStart[r] .. rowStart[r + 1]). Empty once
// `cancelled`.
struct OpenRuns {
  struct Run {
    int row, first, last;  // columns [first, last)
  };
  std::vector<Run> runs;
  std::vector<std::size_t> rowStart;
};
OpenRuns FindOpenRuns(const CellGrid& grid, const LocalCancel& cancelled);

// Rows between two looks at cancel in a pass over rows on one thread.
constexpr int kRowsPerLook = 64;

// Calls join(i, j, column) for every pair of runs of row r and row `next`
// that share a face, `column` the first column they share.
template <typename Join>
void ForOverlappingRuns(const OpenRuns& o, int r, int next, Join&& join) {
  std::size_t i = o.rowStart[static_cast<std::size_t>(r)], j = o.rowStart[static_cast<std::size_t>(next)];
  const std::size_t iEnd = o.rowStart[static_cast<std::size_t>(r) + 1];
  const std::size_t jEnd = o.rowStart[static_cast<std::size_t>(next) + 1];
  while (i < iEnd && j < jEnd) {
    if (o.runs[i].first < o.runs[j].last && o.runs[j].first < o.runs[i].last)
      join(i, j, std::max(o.runs[i].first, o.runs[j].first));
    if (o.runs[i].last <= o.runs[j].last)
      ++i;
    else
      ++j;
  }
}

// hypre's structured grid, matrix (symmetric storage: the centre and the +x
// and +y couplings) and vectors for one shape and this process's band; with
// periods the last column couples to the first and the last row to the
// first. Made once per solver. Takes the hypre turn to make and destroy them.
struct StructSystem {
  StructSystem(const MpiWorld& world, const Band& band, int rows, int columns, bool periodic);
  ~StructSystem();
  StructSystem(const StructSystem&) = delete;
  StructSystem& operator=(const StructSystem&) = delete;

  MpiWorld world;
  Band band;
  int columns = 0;
  HYPRE_StructGrid grid = nullptr;
  HYPRE_StructStencil stencil = nullptr;
  HYPRE_StructMatrix A = nullptr;
  HYPRE_StructVector hb = nullptr, hx = nullptr;
};

}  // namespace quarvel::flowdetail
