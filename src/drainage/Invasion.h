// Invasion percolation on an aperture map: a non-wetting fluid entering from
// one face drains the wetting fluid, always through the open cell of least
// entry pressure next to what it already holds.
//
// The map is taken as oriented for the direction: the inlet lies left of the
// first column, the outlet right of the last. Ties go to the lower row-major
// index of that orientation, so a run is one fixed sequence.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/Progress.h"

namespace quarvel {

struct InvasionModel {
  // Entry pressure (Pa) of an open cell of aperture a (m):
  //   tension * (2 cosAngle / a + curvature) + gravityGradient * x,
  // x the distance of the cell's centre from the inlet (m). With a curvature
  // radius > 0 the in-plane curvature comes from the invaded share f of the
  // disk of that radius (cells) around the cell: 1 / R = 3 pi (1/2 - f) /
  // (2 radius cellSize), the disk cut by an arc of radius R through its centre.
  double tension = 0.072;     // N/m
  double cosAngle = 1.0;
  double cellSize = 1e-4;     // m
  double curvatureRadius = 0.0;  // cells; 0: the aperture term alone
  double gravityGradient = 0.0;  // Pa/m along the flow
  bool trapping = true;
};

struct InvasionRun {
  int rows = 0, columns = 0;         // as oriented
  std::vector<std::int32_t> order;   // the cell (row-major, oriented) invaded at each step
  std::vector<double> pressure;      // its entry pressure then, Pa
  long breakthrough = -1;            // the step that reached the outlet column; -1 never
  // Per cell: the number of cells invaded when it was trapped (0: trapped
  // from the start), -1 never trapped.
  std::vector<std::int32_t> trappedAfter;
  long openCells = 0;

  // The cells a phase holds after `steps` steps: 1 invaded, 0 defending,
  // 2 trapped, -1 closed.
  std::vector<std::int8_t> Phases(long steps, const std::vector<double>& aperture) const;
};

// `aperture` row-major rows x columns in m (closed where <= 0), oriented as
// above. Cancel is polled every few thousand steps (CancelledError); the
// progress observer sees the fraction of open cells invaded or trapped.
InvasionRun Invade(const std::vector<double>& aperture, int rows, int columns, const InvasionModel& model,
                   Progress& progress);

}  // namespace quarvel
