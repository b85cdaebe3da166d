/*
 * Turns a symmetric 2 x 2 tensor into an ellipse centred on a map, then into outline points and
 * axis ends for drawing. EllipseOfTensor does the eigenvalue work; the other two only rotate and
 * shift its result, and return nothing when it is not valid.
 */
#include "pixels/TensorEllipse.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quarvel {

TensorEllipse EllipseOfTensor(double xx, double xy, double yy, int rows, int columns) {
  TensorEllipse e;
  if (!std::isfinite(xx) || !std::isfinite(xy) || !std::isfinite(yy) || rows < 1 || columns < 1) return e;
  const double mean = 0.5 * (xx + yy), half = 0.5 * (xx - yy);
  // The eigenvalues are mean ± radius: xx = 3, yy = 1, xy = 0 gives mean 2 and radius 1, hence 3
  // and 1. The smaller is held at 0 so that the square root below stays real.
  const double radius = std::hypot(half, xy);
  const double major = mean + radius, minor = std::max(0.0, mean - radius);
  if (!(major > 0)) return e;
  e.valid = true;
  e.centreX = 0.5 * columns;
  e.centreY = 0.5 * rows;
  e.semiMajor = kEllipseFill * 0.5 * std::min(rows, columns);
  e.semiMinor = e.semiMajor * std::sqrt(minor / major);
  // atan2 of (+0, negative) is +pi: a diagonal tensor with yy > xx lies at 90, not -90.
  e.angleDegrees = radius > 0 ? 0.5 * std::atan2(xy, half) * (180 / std::numbers::pi) : 0.0;
  // Keeps the angle in (-90, 90], since an axis at -90 is the same line as at 90.
  if (e.angleDegrees <= -90) e.angleDegrees += 180;
  return e;
}

std::vector<std::pair<double, double>> EllipsePoints(const TensorEllipse& e, int count) {
  std::vector<std::pair<double, double>> points;
  if (!e.valid || count < 3) return points;
  const double angle = e.angleDegrees * std::numbers::pi / 180;
  const double c = std::cos(angle), s = std::sin(angle);
  points.reserve(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    // The last point stops one step short of the first, so the caller has to close the outline.
    const double t = 2 * std::numbers::pi * k / count;
    const double u = e.semiMajor * std::cos(t), v = e.semiMinor * std::sin(t);
    points.emplace_back(e.centreX + u * c - v * s, e.centreY + u * s + v * c);
  }
  return points;
}

std::vector<std::pair<double, double>> EllipseAxisEnds(const TensorEllipse& e) {
  if (!e.valid) return {};
  const double angle = e.angleDegrees * std::numbers::pi / 180;
  const double c = std::cos(angle), s = std::sin(angle);
  // The two major ends come first, then the two minor ones.
  return {{e.centreX + e.semiMajor * c, e.centreY + e.semiMajor * s},
          {e.centreX - e.semiMajor * c, e.centreY - e.semiMajor * s},
          {e.centreX - e.semiMinor * s, e.centreY + e.semiMinor * c},
          {e.centreX + e.semiMinor * s, e.centreY - e.semiMinor * c}};
}

}  // namespace quarvel
