// Drainage of a wetting fluid from an aperture map by a non-wetting one at
// low flow rates: invasion percolation through the entry pressures of the
// cells, with trapping of the wetting fluid, the capillary pressure against
// saturation, relative permeabilities from the flow solver on each phase's
// cells, and the fractal dimension of the invaded cluster at breakthrough.
//
// Direction x: the invader enters left of the first column and the wetting
// fluid leaves right of the last; y: above the first row and below the last,
// the map read transposed (ties go to the first cell in row-major order of
// that transposed map).
#pragma once

#include <string>
#include <vector>

#include "drainage/Invasion.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

enum class CapillaryModel {
  Aperture,  // P = 2 gamma cos(theta) / a
  Full,      // plus gamma / R, R the interface's in-plane radius
};

struct DrainageOptions {
  CapillaryModel capillary = CapillaryModel::Full;
  double interfacialTension = 0.072;  // N/m
  double contactAngle = 0.0;          // degrees, of the wetting fluid, [0, 90)
  // Radius (mm) of the disk the in-plane curvature is measured over; 0: the
  // mean aperture of the open cells, and never less than 1.5 cells.
  double curvatureRadius = 0.0;
  bool trapping = true;
  double gravityAngle = 0.0;          // degrees of the flow direction above horizontal
  double densityDifference = 0.0;     // kg/m^3, wetting less non-wetting
  double physicalSize = 100.0;        // mm along the columns; cells are square
  bool computeX = true;
  bool computeY = true;
  int relativePermeabilityPoints = 20;  // saturations at which both phases' flows are solved; 0: none
  double flowTolerance = 1e-10;
  int threads = 0;
};

// Throws std::invalid_argument starting with the field's name
// ("interfacial tension", "contact angle", ...) and saying what is wrong.
void CheckDrainageOptions(const DrainageOptions& options);

struct DrainageDirection {
  bool computed = false;
  long steps = 0;                    // cells invaded by the end
  long breakthroughStep = -1;        // 0 the first; -1: the outlet was never reached
  double saturationAtBreakthrough = 0.0;  // invaded share of the open cells
  double breakthroughPressure = 0.0;      // Pa: the largest entry pressure invaded up to breakthrough
  double trappedFraction = 0.0;      // trapped share of the open cells at the end
  double finalSaturation = 0.0;
  // The drainage curve: the running maximum of the invaded entry pressure
  // against saturation, at the steps where that maximum rises (and the last).
  std::vector<double> capillarySaturation, capillaryPressure;
  // k_r of each phase alone over the whole map's flow, at the chosen steps
  // (saturation 0 first, breakthrough among them).
  std::vector<double> relativeSaturation, relativeWetting, relativeNonwetting;
  double fractalDimension = 0.0;     // box counting at breakthrough; NaN without one
  std::string fractalDimensionReason;  // why it is NaN
  // In the map's orientation: the step each cell was invaded at (0 the
  // first), -1 never; and the phases at breakthrough (the end without one):
  // 1 invaded, 0 wetting, 2 trapped, -1 closed.
  Matrix<double> invasionStep;
  Matrix<double> phases;
};

struct DrainageResult {
  DrainageDirection x, y;
};

// Throws std::invalid_argument for bad options, a map smaller than 2 x 2,
// non-finite apertures, or no open cell on an inlet edge ("no open cell on the
// inlet edge (x)"); CancelledError when cancelled. The relative permeabilities
// need a FlowSession (flow/Flow.h).
DrainageResult RunDrainage(const Matrix<double>& aperture, const DrainageOptions& options, Progress& progress);

// The box-counting dimension of the cells where `inside` is true: the slope
// of log N(s) against log(1/s) for boxes of 4, 8, ... cells up to an eighth of
// the shorter side (at least three sizes, so 128 cells a side; NaN otherwise).
// Boxes of 1 and 2 cells see the lattice, not the cluster.
double BoxCountingDimension(const std::vector<std::uint8_t>& inside, int rows, int columns);

}  // namespace quarvel
