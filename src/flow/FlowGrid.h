// One direction's flow problem, turned so that the flow runs along +x
// (internal to the flow layer).
//
// Rows lie across the flow, columns along it: the inlet is the left edge of
// column 0, the outlet the right edge of the last column. Flow in y is the
// aperture map transposed. Units as in Flow.h.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel::flowdetail {

struct OrientedGrid {
  int rows = 0;     // across the flow
  int columns = 0;  // along the flow
  // Transmissivity a^3/12 of every cell that can carry flow, in units of
  // `scale`, row by row; 0 for closed cells and for open cells that no open
  // path joins to both the inlet and the outlet (they carry nothing).
  // Measured against the largest, so neither a^3 nor anything built on it
  // under- or overflows for apertures of any size.
  std::vector<double> transmissivity;
  double scale = 0.0;  // mm^3: the largest a^3/12; flows in model units are scale * flows here
  std::int64_t flowingCells = 0;

  double T(int row, int column) const { return transmissivity[static_cast<std::size_t>(row) * columns + column]; }
};

// Rows per part of a parallel pass over rows `columns` wide, so that a part
// is worth starting a thread for.
inline long RowsPerThread(int columns) { return std::max<long>(1, (long{1} << 16) / std::max(1, columns)); }

// Rows per block of a parallel sum: the blocks are fixed and their sums added
// in block order, so the result does not depend on the thread count.
inline int SumBlockRows(int columns) { return std::max(1, (1 << 14) / std::max(1, columns)); }

// transpose: flow in y (the map's rows become the flow's columns). threads:
// as ResolveThreads; every count gives the same grid.
OrientedGrid MakeOrientedGrid(const Matrix<double>& aperture, bool transpose, int threads = 0);

// Harmonic mean of two cells' transmissivities; 0 when either is closed.
inline double FaceConductance(double a, double b) { return a > 0.0 && b > 0.0 ? 2.0 * a * b / (a + b) : 0.0; }

// Conductances of a cell's four faces. West of column 0 is the inlet and east
// of the last column the outlet (2T, half a cell); across the first and last
// rows nothing flows.
struct CellLinks {
  double west = 0.0, east = 0.0, south = 0.0, north = 0.0;  // south: row - 1, north: row + 1
};

inline CellLinks Links(const OrientedGrid& g, int row, int column) {
  CellLinks l;
  const double t = g.T(row, column);
  if (t <= 0.0) return l;
  l.west = column > 0 ? FaceConductance(g.T(row, column - 1), t) : 2.0 * t;
  l.east = column + 1 < g.columns ? FaceConductance(t, g.T(row, column + 1)) : 2.0 * t;
  l.south = row > 0 ? FaceConductance(g.T(row - 1, column), t) : 0.0;
  l.north = row + 1 < g.rows ? FaceConductance(t, g.T(row + 1, column)) : 0.0;
  return l;
}

// The rows [first, last) that one process owns.
struct Band {
  int first = 0;
  int last = 0;
  int Rows() const { return last - first; }
};

Band BandOf(int rows, int rank, int processes);

// ||b||: the right-hand side is the inlet conductance of every cell of column 0.
double RightHandSideNorm(const OrientedGrid& grid);

// A band's pressures (band.Rows() x columns, not owned) and the rows just
// before and after it, zero outside the grid.
struct BandPressure {
  Band band;
  const double* pressure = nullptr;
  std::vector<double> before, after;
  const double* Row(int row, int columns) const {
    if (row < band.first) return before.data();
    if (row >= band.last) return after.data();
    return pressure + static_cast<std::size_t>(row - band.first) * columns;
  }
};

// Over the band's cells, in the grid's units (multiply flows by scale).
struct BandSums {
  double residualSquared = 0.0;  // sum over cells that carry flow of (net inflow)^2
  double dissipation = 0.0;      // sum over faces of conductance * (pressure drop)^2
};

// Sums over the band; with cellFlow (band.Rows() x columns) also each cell's
// flow rate. The same bits for every thread count.
BandSums SumBand(const OrientedGrid& grid, const BandPressure& pressure, double* cellFlow = nullptr, int threads = 0);

}  // namespace quarvel::flowdetail
