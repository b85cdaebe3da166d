// A fracture as the rest of the program sees it: the three matrices and what
// is known about how they were made.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/FractureMethod.h"
#include "engine/GenerationInputs.h"
#include "numerics/Matrix.h"
#include "random/RandomNumber.h"

namespace quarvel {

// How a generation here made the fracture, beside its inputs.
struct GenerationChoices {
  int seed1 = 79975397;
  int seed2 = 737375979;
  MethodKind method = MethodKind::Brown;
  GeneratorKind generator = GeneratorKind::ParkMiller;
};

// Of the processed walls (mm). For a map without walls they describe the
// aperture: its mean, its maximum and min(0, its minimum), so that pictures
// of it span its range.
struct FractureStatistics {
  double meanAperture = 0.0;
  double topMaximum = 0.0;
  double bottomMinimum = 0.0;
};

struct FractureResult {
  GenerationInputs inputs;      // meaningful when inputsKnown
  bool inputsKnown = false;     // generated here, or read from a file that records them (.frc)
  std::optional<GenerationChoices> generation;  // when generated here
  FractureStatistics statistics;
  double physicalSize = 0.0;    // mm, along the columns
  // Rows x columns; the walls are empty for a map that holds only an aperture.
  Matrix<double> topSurface;
  Matrix<double> bottomSurface;
  Matrix<double> aperture;

  bool Generated() const { return generation.has_value(); }
  bool HasWalls() const { return topSurface.Count() > 0 && bottomSurface.Count() > 0; }
  // Side of one square cell, mm.
  double CellSize() const { return physicalSize / aperture.Columns(); }
};

// A fracture of an aperture map alone (mm), `physicalSize` mm along its
// columns. Its statistics describe the aperture: its mean, its maximum and
// min(0, its minimum), so that pictures of it span its range.
inline FractureResult ApertureOnly(Matrix<double> aperture, double physicalSize) {
  FractureResult f;
  f.physicalSize = physicalSize;
  f.statistics.meanAperture = aperture.Mean();
  // Values near the largest double overflow the sum, not the mean.
  if (!std::isfinite(f.statistics.meanAperture) && aperture.Count() > 0) {
    const double scale = std::max(std::fabs(aperture.Maximum()), std::fabs(aperture.Minimum()));
    double sum = 0.0;
    for (std::int32_t i = 0; i < aperture.Count(); ++i) sum += aperture.Data()[i] / scale;
    f.statistics.meanAperture = sum / aperture.Count() * scale;
  }
  f.statistics.topMaximum = aperture.Maximum();
  f.statistics.bottomMinimum = std::min(0.0, aperture.Minimum());
  f.aperture = std::move(aperture);
  return f;
}

}  // namespace quarvel
