#include "engine/PostProcess.h"

#include <cmath>

namespace quarvel {

// The reference steps (in the tests) use the matrix operations one after
// another; here they are fused into five passes. Each sum, minimum and maximum still runs over the
// elements in storage order from element 0, so every result is the same.
double PostProcessSurfaces(Matrix<double>& top, Matrix<double>& bottom, Matrix<double>& aperture,
                         FractureParameters& parameters) {
  const long count = top.Count();
  double* t = top.Data();
  double* b = bottom.Data();

  double sumTop = t[0], sumBottom = b[0];
  for (long i = 1; i < count; ++i) {
    sumTop += t[i];
    sumBottom += b[i];
  }
  const double meanTop = sumTop / count;
  const double meanBottom = sumBottom / count;
  double squaresTop = 0.0, squaresBottom = 0.0;
  for (long i = 0; i < count; ++i) {
    const double dt = t[i] - meanTop;
    const double db = b[i] - meanBottom;
    squaresTop += dt * dt;
    squaresBottom += db * db;
  }
  const double sdTop = std::sqrt(squaresTop / count);
  const double sdBottom = std::sqrt(squaresBottom / count);

  // Scale both by one factor; the bottom's minimum on the way.
  const double factor = (parameters.standardDeviation * 2) / (sdTop + sdBottom);
  double bottomMin = 0.0;
  for (long i = 0; i < count; ++i) {
    t[i] = factor * t[i];
    b[i] = factor * b[i];
    if (i == 0 || b[i] < bottomMin) bottomMin = b[i];
  }

  // Bottom's lowest point to 0; the smallest top - bottom on the way.
  double gap = 0.0;
  for (long i = 0; i < count; ++i) {
    b[i] = b[i] - bottomMin;
    const double d = t[i] - b[i];
    if (i == 0 || d < gap) gap = d;
  }

  // Top down into contact; aperture and the statistics.
  if (aperture.Rows() != top.Rows() || aperture.Columns() != top.Columns())
    aperture = Matrix<double>(top.Rows(), top.Columns());
  double* ap = aperture.Data();
  double sumAperture = 0.0, topMax = 0.0, bottomMinAfter = 0.0;
  for (long i = 0; i < count; ++i) {
    t[i] = t[i] - gap;
    ap[i] = t[i] - b[i];
    if (i == 0) {
      sumAperture = ap[0];
      topMax = t[0];
      bottomMinAfter = b[0];
    } else {
      sumAperture += ap[i];
      if (t[i] > topMax) topMax = t[i];
      if (b[i] < bottomMinAfter) bottomMinAfter = b[i];
    }
  }
  parameters.meanAperture = sumAperture / count;
  parameters.topMaximum = topMax;
  parameters.bottomMinimum = bottomMinAfter;
  return sdTop + sdBottom;
}

}  // namespace quarvel
