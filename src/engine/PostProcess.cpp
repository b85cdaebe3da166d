#include "engine/PostProcess.h"

namespace quarvel {

void PostProcessSurfaces(Matrix<double>& top, Matrix<double>& bottom, Matrix<double>& aperture,
                         FractureParameters& parameters) {
  const double meanTop = top.Mean();
  const double sdTop = top.StandardDeviation(meanTop);
  const double meanBottom = bottom.Mean();
  const double sdBottom = bottom.StandardDeviation(meanBottom);
  const double factor = (parameters.standardDeviation * 2) / (sdTop + sdBottom);
  top.Scale(factor);
  bottom.Scale(factor);
  bottom.Shift(bottom.Minimum());

  // The minimum of top - bottom, element by element, without a temporary.
  const long count = top.Count();
  const double* t = top.Data();
  const double* b = bottom.Data();
  double gap = t[0] - b[0];
  for (long i = 1; i < count; ++i) {
    const double d = t[i] - b[i];
    if (d < gap) gap = d;
  }
  top.Shift(gap);

  if (aperture.Rows() != top.Rows() || aperture.Columns() != top.Columns())
    aperture = Matrix<double>(top.Rows(), top.Columns());
  double* ap = aperture.Data();
  for (long i = 0; i < count; ++i) ap[i] = t[i] - b[i];

  parameters.meanAperture = aperture.Mean();
  parameters.topMaximum = top.Maximum();
  parameters.bottomMinimum = bottom.Minimum();
}

}  // namespace quarvel
