// Shear: the top wall slid by a displacement along a direction over the
// bottom wall, which stays, and brought back into contact without load.
//
// The top height at a point becomes the old one at that point minus the
// displacement: for k whole cells along x, the columns roll by k. Periodic
// walls roll exactly for whole cells in both directions; otherwise the top is
// shifted in Fourier space (band-limited interpolation; at the Nyquist wave
// number of each axis, which a real wall holds as a cosine, the factor is
// cos(pi s)). Non-periodic walls keep only the part where the two overlap, so
// the map loses the cells the displacement moves out of it; there a sub-cell
// shift interpolates the top linearly between its neighbouring grid points.
//
// In contact: the top is lowered (or lifted) by the smallest top - bottom, so
// the smallest aperture is 0; aperture = (shifted top - that gap) - bottom.
#pragma once

#include <vector>

#include "engine/FractureResult.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

struct ShearOptions {
  double directionDegrees = 0.0;  // 0: along x (the columns), 90: along y (the rows)
  bool periodic = true;           // the walls repeat at their edges
  double physicalSize = 0.0;      // mm along the columns; 0: the fracture's
  int threads = 0;                // 0 = all cores; results do not depend on it
};

struct ShearedMap {
  double displacement = 0.0;     // mm, as asked
  double directionDegrees = 0.0;
  double meanAperture = 0.0;     // mm
  double dilation = 0.0;         // mm, mean aperture minus the unsheared one
  double contactFraction = 0.0;  // cells of aperture <= 0 / all cells
  Matrix<double> aperture;       // mm; rows x columns, fewer for non-periodic walls
};

// Throws std::invalid_argument, naming the fault, for displacements that are
// not finite, negative or not ascending, a direction that is not finite, a
// fracture without walls, or a displacement of the whole sample or more on
// non-periodic walls.
void CheckShear(const FractureResult& fracture, const std::vector<double>& displacements, const ShearOptions& options);

// The fracture's walls sheared by `displacement` mm. A displacement of 0 gives
// the fracture's own aperture, unchanged.
ShearedMap ShearFracture(const FractureResult& fracture, double displacement, const ShearOptions& options,
                         Progress& progress);

// The top wall moved by (shiftRows, shiftColumns) cells over a periodic grid:
// new(r, c) = old(r - shiftRows, c - shiftColumns). Exact rolls for whole
// cells, the Fourier shift otherwise.
Matrix<double> ShiftPeriodic(const Matrix<double>& top, double shiftRows, double shiftColumns, int threads = 0);

}  // namespace quarvel
