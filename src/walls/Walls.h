// Two scanned walls made into a fracture: the top wall turned back over,
// each wall's plane removed, missing points filled, the top wall shifted to
// fit the bottom one, and the two brought into contact.
#pragma once

#include <string>

#include "export/Readers.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

// How the top wall's block was turned over before it was scanned face up.
enum class TopFlip {
  None,     // scanned as it faces the bottom wall (heights as they stand)
  Columns,  // turned about the y axis: columns reversed, heights negated
  Rows,     // turned about the x axis: rows reversed, heights negated
};

struct WallsOptions {
  double spacing = 0.0;        // mm between points, for files that state none
  TopFlip flipTop = TopFlip::None;
  bool detrendPlane = true;    // each wall's least-squares plane removed
  bool align = false;          // the top wall shifted by whole cells to fit best
  double meanAperture = 0.0;   // mm; 0: the walls just touch (least aperture 0)
  double maxMissing = 0.2;     // share of a wall's points that may be missing
  int threads = 0;
};

struct Shift {
  int rows = 0, columns = 0;  // the top wall's cell (r, c) faces the bottom wall's (r - rows, c - columns)
};

struct MeasuredFracture {
  Matrix<double> top, bottom, aperture;  // mm; the overlap when aligned
  double spacing = 0.0;                  // mm
  double missingTop = 0.0, missingBottom = 0.0;  // shares of points filled
  bool aligned = false;
  Shift shift;
};

// Removes the least-squares plane z = a + b c + d r through the finite
// heights (NaN stays NaN).
void RemovePlane(Matrix<double>& heights);

// Fills every NaN with the harmonic function that meets the measured points
// (the discrete Laplace equation, no flux across the map's edges): returns
// how many were filled. Throws std::invalid_argument when none is measured.
long FillMissing(Matrix<double>& heights, Progress& progress);

// The shift of the top wall that leaves the least variance of the aperture
// top - bottom over the overlap, among the shifts whose overlap covers at
// least half of the map; ties go to the smaller shift.
Shift BestShift(const Matrix<double>& top, const Matrix<double>& bottom, int threads, Progress& progress);

// The whole path from two grids of heights. topName and bottomName name the
// walls in messages (the files). Throws std::invalid_argument naming them
// (different shapes or spacings, no spacing, too many points missing, too
// little overlap).
MeasuredFracture MakeMeasuredFracture(HeightGrid top, HeightGrid bottom, const std::string& topName,
                                      const std::string& bottomName, const WallsOptions& options,
                                      Progress& progress);

}  // namespace quarvel
