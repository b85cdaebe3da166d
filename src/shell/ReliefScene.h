// What the 3-D view shows, without widgets: the walls and the aperture of
// one grid, reduced for display (pixels/Decimate.h) on the worker that makes
// them, with the extremes of the full grids for the colour scale.
#pragma once

#include <QString>
#include <optional>

#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

struct ReliefSurface {
  Matrix<double> heights;       // mm, the points drawn; NaN where a block held no value
  double low = 0.0, high = 0.0;  // mm, the finite extremes of the full grid (NaN: none)
};

struct ReliefScene {
  QString title;                 // what it shows, as the window heads it
  int rows = 0, columns = 0;     // of the full grid
  int factorRows = 1, factorColumns = 1;  // cells per point drawn along each axis
  double cellSize = 0.0;         // mm
  std::optional<ReliefSurface> top, bottom, aperture;

  bool HasWalls() const { return top.has_value() && bottom.has_value(); }
  int ShownRows() const { return aperture ? aperture->heights.Rows() : 0; }
  int ShownColumns() const { return aperture ? aperture->heights.Columns() : 0; }
  bool Reduced() const { return factorRows > 1 || factorColumns > 1; }
  // Where point (i, j) lies, mm from the first cell's centre: its block's centre.
  double X(int j) const;
  double Y(int i) const;
};

// The scene of an aperture map and, when both are given, its walls, each
// reduced to at most kDisplayVertices points a side. Cancellation is looked
// at between the grids (CancelledError).
ReliefScene MakeReliefScene(const QString& title, const Matrix<double>* top, const Matrix<double>* bottom,
                            const Matrix<double>& aperture, double physicalSize, const Progress& progress);

// "shown at 512 x 512 of 4096 x 4096 points (block means)"; empty when nothing was reduced.
QString ReductionNotice(const ReliefScene& scene);

}  // namespace quarvel
