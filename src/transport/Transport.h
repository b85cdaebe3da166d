// Solute transport through an aperture map: particles carried by the local
// cubic-law flow (flow/Flow.h), with optional molecular diffusion.
//
// Advection is Pollock's semi-analytic tracking: within a cell each velocity
// component varies linearly between its two faces (face flow over the face's
// area, the cell's side d times the cell's own aperture), which gives the
// exit face, point and time of the cell in closed form; there is no time
// step. The path length is the sum of the straight segments from entry to
// exit of every cell crossed (diffusion's jumps are not counted).
//
// Particles start on the inlet face (the west edge for flow in x, the top
// edge for flow in y): flux-weighted, particle i sits at the (i + 0.5) / N
// quantile of the cumulative inflow (linear within an inlet face); uniform,
// evenly over the inlet faces with inflow. No particle starts when nothing
// flows in: all are then lost.
//
// With diffusion Dm > 0 every cell crossing of duration dt is followed by a
// random step N(0, 2 Dm dt) in x and in y, reflected at the sides, the inlet
// and the closed cells (a <= 0 or no flow); a step that passes the outlet
// arrives. A crossing lasts at most d^2 / (2 Dm), the time diffusion takes
// to spread over about a cell: through nearly stagnant cells a particle
// then moves by diffusion a cell at a time, not by one vast jump. Steps end
// at faces, so the arrival times carry a discretisation error of the order
// of a cell over the length (their variance is low by about that share).
// Each particle draws from its own stream (SplitMix64 from its index and the
// seeds, Box-Muller normals), so its result depends only on the seeds and
// its index, never on the thread count.
//
// A particle that cannot reach the outlet within a bound of steps (a
// stagnation point, a loop the solve's tolerance left behind) is lost: its
// arrival time and path length are NaN, it is left out of the statistics and
// counted in TransportDirection::lost.
#pragma once

#include <array>
#include <vector>

#include "flow/Flow.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

enum class Injection { FluxWeighted, Uniform };

struct TransportOptions {
  long particles = 10000;
  Injection injection = Injection::FluxWeighted;
  double diffusion = 0.0;        // molecular diffusion, m^2/s
  double physicalSize = 100.0;   // mm along the columns
  double pressureDrop = 1000.0;  // Pa across the sample
  double viscosity = 1.002e-3;   // Pa s
  int seed1 = 0, seed2 = 0;      // each particle's random stream derives from these and its index
  long keepPaths = 100;          // particles whose paths are kept, spread evenly over the indices
  bool computeX = true, computeY = true;
  // 0 = all cores; every count gives the same bits.
  int threads = 0;
  // Cell crossings (and, with diffusion, random steps) a particle may take
  // before it counts as lost; 0: 1000 + 4 cells + 20 L^2 with diffusion
  // (L the cells along the flow), far above what any particle that can
  // arrive needs.
  long maxSteps = 0;
};

// mm; x along the columns, y along the rows, both from the map's corner.
struct ParticlePath {
  long particle = 0;
  std::vector<double> x, y;
};

struct TransportDirection {
  bool computed = false;
  std::vector<double> startPosition;  // mm along the inlet, per particle
  std::vector<double> arrivalTime;    // s; NaN for a lost particle
  std::vector<double> pathLength;     // mm; NaN for a lost particle
  std::vector<ParticlePath> paths;
  // Particles that did not reach the outlet.
  long lost = 0;
  // Over the particles that arrived; NaN when none did. L is the length of
  // the map along the flow.
  // timeVariance is NaN too when it is beyond the numbers (times beyond 1e154 s).
  double firstArrival = 0, meanTime = 0, timeVariance = 0;  // s, s, s^2
  std::array<double, 5> quantiles{};                        // arrival time at 5, 10, 50, 90, 95 %
  double meanVelocity = 0;                                  // m/s, L / mean time
  double dispersivity = 0;                                  // m, sigma_t^2 L / (2 tbar^2)
  double tortuosity = 0;                                    // mean path length / L
  // Of the flow field alone: the smallest share of the open cells (a > 0)
  // whose flows (each the magnitude of the mean of its face flows) sum to
  // half of all cells' flows; NaN when nothing flows.
  double channelling = 0;
  // Breakthrough: the fraction curveFraction[k] of the arrived particles is
  // out by curveTime[k] (fractions 0, 0.01 .. 0.99, 1).
  std::vector<double> curveFraction, curveTime;
};

struct TransportResult {
  TransportDirection x, y;
};

// The quantile levels of TransportDirection::quantiles.
inline constexpr std::array<double, 5> kTransportQuantiles{0.05, 0.10, 0.50, 0.90, 0.95};

// Bytes this process may still allocate: the system's available memory, and
// the memory cgroup's limit less its use where there is one.
double AvailableMemory();

// Tracks options.particles particles through `aperture` (mm) in each asked
// direction. `flow`: solved for `aperture` with FlowOptions::keepFaceFlow for
// (at least) the asked directions, at options.physicalSize.
//
// Throws std::invalid_argument naming the fault for fewer than 1 particle, a
// negative or non-finite diffusion, a pressure drop or viscosity <= 0, a size
// <= 0, a negative keepPaths, an asked direction the flow has no face flows
// for, shapes that disagree, or a fluid or diffusion whose times would not be
// numbers (naming it); OutOfMemory when the particles' arrays would not fit
// in AvailableMemory(); CancelledError when `progress` is cancelled.
// Progress runs over the particles of the asked directions.
TransportResult TrackParticles(const Matrix<double>& aperture, const FlowResult& flow, const TransportOptions& options,
                               Progress& progress);

}  // namespace quarvel
