// The ellipse that pictures a symmetric 2 x 2 tensor (the transmissivity
// tensor of flow/Tensor.h) over a map of rows x columns cells. No toolkit
// here: the window turns the points into its own polygon.
//
// Coordinates are the map's: x along the columns, y along the rows, one
// unit per cell, (0, 0) the map's top left corner. Rows go down on the
// screen, so an angle from +x towards +y turns clockwise there.
//
// The semi-axes are proportional to the square roots of the principal
// values (the ellipse x . T^-1 x = const): the ratio of the axes is that of
// the flows' speeds under one gradient along either, not of the flows.
#pragma once

#include <utility>
#include <vector>

namespace quarvel {

struct TensorEllipse {
  bool valid = false;           // false when nothing flows (no positive principal value) or a figure is not finite
  double centreX = 0, centreY = 0;
  double semiMajor = 0, semiMinor = 0;  // cells; semiMinor 0 for a tensor that passes flow one way only
  double angleDegrees = 0;      // of the major axis from +x towards +y, in (-90, 90]; 0 for a circle
};

// The share of the half of the map's smaller side that the major semi-axis takes.
inline constexpr double kEllipseFill = 0.8;

// Centred on the map; the major semi-axis kEllipseFill of half the smaller side.
// xx, xy, yy: the tensor in any unit (only their ratios matter).
TensorEllipse EllipseOfTensor(double xx, double xy, double yy, int rows, int columns);

// `count` points around the ellipse (count >= 3), the first at the end of
// the major axis on its positive side; empty for an invalid one.
std::vector<std::pair<double, double>> EllipsePoints(const TensorEllipse& ellipse, int count);

// The two ends of the major axis, then the two of the minor one.
std::vector<std::pair<double, double>> EllipseAxisEnds(const TensorEllipse& ellipse);

}  // namespace quarvel
