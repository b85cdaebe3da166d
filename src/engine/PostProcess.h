// Turns two raw walls into a physical fracture: one common scale factor to the
// requested standard deviation, bottom minimum at 0, walls in contact, aperture.
#pragma once

#include "engine/FractureResult.h"
#include "numerics/Matrix.h"

namespace quarvel {

// All three matrices have the same size (aperture is made to match). Scales
// to `standardDeviation` and writes the three statistics. Returns the sum
// of the two walls' standard deviations before scaling (not finite, or 0, when
// the synthesis gave walls that cannot be scaled). The sums run in element
// order on one thread; the element-wise passes and the minima and maxima
// (exact whatever the order) over `threads` (0: the machine's cores), so the
// bits do not depend on it.
// The statistics of processed walls and their aperture, summed as
// PostProcessSurfaces sums them (the same bits for its walls).
FractureStatistics WallStatistics(const Matrix<double>& top, const Matrix<double>& bottom,
                                  const Matrix<double>& aperture);

double PostProcessSurfaces(Matrix<double>& topSurface, Matrix<double>& bottomSurface, Matrix<double>& aperture,
                           double standardDeviation, FractureStatistics& statistics, int threads = 0);

}  // namespace quarvel
