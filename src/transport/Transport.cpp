#include "transport/Transport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "numerics/Memory.h"
#include "random/SplitMix64.h"
#include "numerics/Parallel.h"

namespace quarvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The time a coordinate takes to reach the face it moves to, over `gap`
// cells, at velocity vp now and `face` at that face, a = the velocity's
// change across the cell; infinite when it never gets there (the face's
// velocity is zero or turns it back). Closed form log(face / vp) / a, which
// is 2 gap / |face + vp| atanh(w) / w with w = (face - vp) / (face + vp):
// where the velocity changes little over the cell (nearly always at fine
// resolution) a series in w^2 gives it to rounding without the log, and
// stays exact as the change vanishes.
inline double CrossingTime(double gap, double vp, double face, double a) {
  if (!(face * vp > 0.0)) return kInfinity;
  const double inverse = 1.0 / (face + vp);
  const double w = (face - vp) * inverse;
  if (std::abs(w) < 0.15) {
    // atanh(w) / w = sum of x^n / (2n + 1), x = w^2 < 0.0225: the terms
    // from x^9 on are below 1e-16. Estrin's order, for a short chain.
    const double x = w * w, x2 = x * x, x4 = x2 * x2;
    const double low = (1.0 + x * (1.0 / 3)) + x2 * (1.0 / 5 + x * (1.0 / 7));
    const double high = (1.0 / 9 + x * (1.0 / 11)) + x2 * (1.0 / 13 + x * (1.0 / 15));
    return 2.0 * gap * std::abs(inverse) * ((low + x4 * high) + (x4 * x4) * (1.0 / 17));
  }
  return std::log(face / vp) / a;
}

// How far a coordinate moves in time t per unit of its velocity now, when
// the velocity changes by a across the cell: t (exp(u) - 1) / u with u = a t;
// a series for small u (nearly always), exact to rounding.
inline double Reach(double a, double t) {
  const double u = a * t;
  if (std::abs(u) < 0.1) {
    // (exp(u) - 1) / u = sum of u^n / (n + 1)!: the terms from u^10 on are
    // below 1e-17. Estrin's order.
    const double u2 = u * u, u4 = u2 * u2;
    const double low = (1.0 + u * (1.0 / 2)) + u2 * (1.0 / 6 + u * (1.0 / 24));
    const double middle = (1.0 / 120 + u * (1.0 / 720)) + u2 * (1.0 / 5040 + u * (1.0 / 40320));
    const double high = 1.0 / 362880 + u * (1.0 / 3628800);
    return t * ((low + u4 * middle) + (u4 * u4) * high);
  }
  return t * ((std::exp(u) - 1.0) / u);
}

// Where a coordinate at p with velocity vp is after moving `reach` per unit
// velocity; not kept in the cell. vp = 0 stays put even where the reach
// overflows.
inline double Moved(double p, double vp, double reach) { return vp == 0.0 ? p : p + vp * reach; }

inline double InCell(double p) { return std::clamp(p, 0.0, 1.0); }

// The tracking works in the frame of the flow: `along` from the inlet to the
// outlet, `across` from one no-flow side to the other, lengths in cells. For
// flow in x, along is x and across is y; for flow in y, the other way round.

// Velocities in cells per time unit (Frame::timeUnit seconds): along the flow at a cell's upstream and
// downstream faces, across it at its two side faces (positive from the lower
// to the higher index). Split in two, so that the common step reads only the
// first part.
struct CellAcross {
  double low, high;
  // A particle that comes in through the upstream face with the flow (nearly
  // every step) takes `entryTime` to the downstream face (negative when the
  // flow there runs against it) and moves `entryReach` per unit of its
  // velocity across the flow meanwhile: the same for every particle, so
  // worked out once.
  double entryTime, entryReach;
};

struct CellAlong {
  double up, down;
};

struct Frame {
  bool alongY = false;
  int across = 0, along = 0;          // cells
  double d = 0.0;                     // mm
  std::vector<CellAcross> cells;      // cell (i across, j along) at i * along + j
  std::vector<CellAlong> alongCells;  // the same cells
  std::vector<unsigned char> closed;  // a <= 0 or no flow: diffusion reflects off it
  std::vector<double> inletFlow;      // model units, per inlet face, >= 0
  // Seconds per time unit of the tracking. The velocities are scaled so that
  // the fastest face of the map moves 1 cell per unit: the velocities of
  // very thin or very wide apertures (or of a vast pressure drop) would
  // otherwise underflow or overflow, while the paths and the shape of the
  // arrivals do not depend on the scale at all.
  double timeUnit = 1.0;

  std::size_t At(int i, int j) const { return static_cast<std::size_t>(i) * along + j; }
};

// The fastest face of the map, in model flow per aperture (1 when nothing
// flows).
double FastestFace(const Matrix<double>& aperture, const DirectionFlow& flow) {
  double fastest = 0.0;
  for (int r = 0; r < aperture.Rows(); ++r)
    for (int c = 0; c < aperture.Columns(); ++c)
      if (const double a = aperture(r, c); a > 0.0)
        for (const double q : {flow.faceFlowX(r, c), flow.faceFlowX(r, c + 1), flow.faceFlowY(r, c),
                               flow.faceFlowY(r + 1, c)})
          fastest = std::max(fastest, std::abs(q) / a);
  return fastest > 0.0 && std::isfinite(fastest) ? fastest : 1.0;
}

// Model flow (mm^3 per unit pressure drop) to cells per second in a cell of
// aperture a is Q dp / mu over the face d a, over d: the time unit in which
// the fastest face moves a cell is d^2 mu / (dp fastest) seconds, worked out
// in logarithms when a factor is out of range, as only the result need be a
// number.
double TimeUnit(double d, double fastest, const TransportOptions& options) {
  const double unit = d * d * (options.viscosity / options.pressureDrop) / fastest;
  if (unit >= std::numeric_limits<double>::min() && std::isfinite(unit)) return unit;
  return std::exp(2.0 * std::log(d) + std::log(options.viscosity) - std::log(options.pressureDrop) -
                  std::log(fastest));
}

Frame MakeFrame(const Matrix<double>& aperture, const DirectionFlow& flow, bool alongY,
                const TransportOptions& options) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  Frame f;
  f.alongY = alongY;
  f.across = alongY ? columns : rows;
  f.along = alongY ? rows : columns;
  f.d = options.physicalSize / columns;
  f.cells.resize(static_cast<std::size_t>(rows) * columns);
  f.alongCells.resize(f.cells.size());
  f.closed.resize(f.cells.size());
  f.inletFlow.resize(static_cast<std::size_t>(f.across));
  const Matrix<double>& fx = flow.faceFlowX;
  const Matrix<double>& fy = flow.faceFlowY;
  const double fastest = FastestFace(aperture, flow);
  const double scale = 1.0 / fastest;
  f.timeUnit = TimeUnit(f.d, fastest, options);
  ParallelFor(
      0, rows, options.threads,
      [&](long first, long last, int) {
        for (int r = static_cast<int>(first); r < last; ++r)
          for (int c = 0; c < columns; ++c) {
            const double a = aperture(r, c);
            const double west = fx(r, c), east = fx(r, c + 1), north = fy(r, c), south = fy(r + 1, c);
            const int i = alongY ? c : r, j = alongY ? r : c;
            const bool open = a > 0.0 && (west != 0.0 || east != 0.0 || north != 0.0 || south != 0.0);
            double up = 0.0, down = 0.0, low = 0.0, high = 0.0;
            if (open) {
              const double k = scale / a;
              up = (alongY ? north : west) * k;
              down = (alongY ? south : east) * k;
              low = (alongY ? west : north) * k;
              high = (alongY ? east : south) * k;
              // Only the inlet and the outlet pass flow; what the solve's
              // tolerance leaves elsewhere on the edges must not carry a
              // particle out of the map.
              if (j == 0) up = std::max(0.0, up);
              if (j == f.along - 1) down = std::max(0.0, down);
              if (i == 0) low = 0.0;
              if (i == f.across - 1) high = 0.0;
            }
            // As Step works them out for s = 0.
            const double entryTime = up > 0.0 ? CrossingTime(1.0, up, down, down - up) : -1.0;
            const double entryReach = entryTime >= 0.0 && entryTime < kInfinity ? Reach(high - low, entryTime) : 0.0;
            f.cells[f.At(i, j)] = {low, high, entryTime, entryReach};
            f.alongCells[f.At(i, j)] = {up, down};
            f.closed[f.At(i, j)] = !open;
            if (j == 0) f.inletFlow[static_cast<std::size_t>(i)] = open ? std::max(0.0, alongY ? north : west) : 0.0;
          }
      },
      16);
  return f;
}

// A particle in cell (i across, j along) at (s, t) within it, 0 .. 1.
struct State {
  int i = 0, j = 0;
  double s = 0.0, t = 0.0;
  double time = 0.0;    // s
  double length = 0.0;  // cells
};

enum class StepEnd { Crossed, Within, Stuck };

// A place on the inlet: a face and where along it, 0 .. 1.
struct Inlet {
  int face = 0;
  double fraction = 0.0;
};

// Moves the particle to the face where it leaves its cell and into the next
// cell (which may lie off the map), or, when that takes longer than `cap`,
// for `cap` within the cell. `exitAlong` and `exitAcross` receive the point
// reached, in cells from the map's corner.
//
// Most crossings leave downstream: the time to the face along the flow
// comes first, and only when the particle would have left across the flow
// by then is the time to that face worked out too.
[[gnu::always_inline]] inline StepEnd Step(const Frame& f, State& p, double cap, double& dt, double& exitAlong,
                                           double& exitAcross) {
  const std::size_t at = f.At(p.i, p.j);
  const CellAcross& v = f.cells[at];
  const double aC = v.high - v.low, vC = v.low + aC * p.t;
  const bool entering = p.s == 0.0 && v.entryTime >= 0.0 && v.entryTime <= cap;
  double up = 0.0, down = 0.0, aA = 0.0, vA = 0.0, tA;
  bool forwardA = true;
  auto readAlong = [&] {
    up = f.alongCells[at].up;
    down = f.alongCells[at].down;
    aA = down - up;
    vA = up + aA * p.s;
  };
  if (entering) {
    tA = v.entryTime;
  } else {
    readAlong();
    forwardA = vA > 0.0;
    tA = forwardA ? CrossingTime(1.0 - p.s, vA, down, aA) : CrossingTime(p.s, vA, up, aA);
  }
  const double limit = std::min(tA, cap);
  double s, t;
  int di = 0, dj = 0;
  double across = kInfinity;
  if (limit < kInfinity) across = Moved(p.t, vC, entering ? v.entryReach : Reach(aC, limit));
  double tC = kInfinity;
  bool forwardC = false;
  if (!(across >= 0.0 && across <= 1.0)) {
    if (entering) readAlong();
    forwardC = vC > 0.0;
    tC = forwardC ? CrossingTime(1.0 - p.t, vC, v.high, aC) : CrossingTime(p.t, vC, v.low, aC);
  }
  if (tC < limit) {
    dt = tC;
    s = InCell(Moved(p.s, vA, Reach(aA, tC)));
    t = forwardC ? 1.0 : 0.0;
    di = forwardC ? 1 : -1;
  } else if (limit == kInfinity) {
    return StepEnd::Stuck;  // at a stagnation point
  } else {
    dt = limit;
    t = InCell(across);
    if (tA <= cap) {
      s = forwardA ? 1.0 : 0.0;
      dj = forwardA ? 1 : -1;
    } else {
      s = InCell(Moved(p.s, vA, Reach(aA, cap)));
    }
  }
  p.length += std::sqrt((s - p.s) * (s - p.s) + (t - p.t) * (t - p.t));
  p.time += dt;
  exitAlong = p.j + s;
  exitAcross = p.i + t;
  p.i += di;
  p.j += dj;
  p.s = dj != 0 ? 1.0 - s : s;
  p.t = di != 0 ? 1.0 - t : t;
  return di != 0 || dj != 0 ? StepEnd::Crossed : StepEnd::Within;
}

// A particle's own stream of normal deviates: SplitMix64 from its own state,
// Box-Muller in pairs.
class Normals {
 public:
  explicit Normals(std::uint64_t state) : state(state) {}
  void Pair(double& first, double& second) {
    const double u1 = static_cast<double>((Next() >> 11) + 1) * 0x1p-53;  // (0, 1]
    const double u2 = static_cast<double>(Next() >> 11) * 0x1p-53;        // [0, 1)
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    first = radius * std::cos(angle);
    second = radius * std::sin(angle);
  }

 private:
  std::uint64_t Next() { return SplitMix64Output(state, ++count); }
  std::uint64_t state;
  std::uint64_t count = 0;
};

struct Particle {
  double time = kNaN;    // s
  double length = kNaN;  // mm
};

struct Tracker {
  const Frame& f;
  double dtMax = kInfinity;         // time units: a crossing's cap with diffusion
  double sigmaPerRootSecond = 0.0;  // cells per root time unit: sqrt(2 Dm unit) / d
  long maxSteps = 0;
  const Progress* stop = nullptr;

  // Closed for diffusion: outside the sides, or a cell that carries no flow.
  bool ClosedAt(int i, int j) const { return f.closed[f.At(i, j)] != 0; }

  // A random step of (dAlong, dAcross) cells in pieces of at most half a
  // cell, each reflected at the inlet, the sides and closed cells. True when
  // it leaves through the outlet.
  bool Diffuse(State& p, double dAlong, double dAcross) const {
    const int pieces = static_cast<int>(std::ceil(std::max(std::abs(dAlong), std::abs(dAcross)) * 2.0));
    if (pieces <= 0) return false;
    const double stepAlong = dAlong / pieces, stepAcross = dAcross / pieces;
    for (int k = 0; k < pieces; ++k) {
      double x = p.j + p.s + stepAlong;
      if (x >= f.along) return true;
      int to = static_cast<int>(std::floor(x));
      if (to != p.j) {
        if (x < 0.0 || ClosedAt(p.i, to)) {
          const double face = std::max(p.j, to);
          x = 2.0 * face - x;
        } else {
          p.j = to;
        }
      }
      p.s = std::clamp(x - p.j, 0.0, 1.0);
      x = p.i + p.t + stepAcross;
      to = static_cast<int>(std::floor(x));
      if (to != p.i) {
        if (x < 0.0 || x >= f.across || ClosedAt(to, p.j)) {
          const double face = std::max(p.i, to);
          x = 2.0 * face - x;
        } else {
          p.i = to;
        }
      }
      p.t = std::clamp(x - p.i, 0.0, 1.0);
    }
    return false;
  }

  // The end of a step: arrived, lost off the map, or going on.
  enum class Next { On, Arrived, Lost };
  Next After(const State& p) const {
    if (p.j == f.along) return Next::Arrived;
    // The edges are sanitised, so only a broken field leads off the map.
    if (p.j < 0 || p.i < 0 || p.i >= f.across) return Next::Lost;
    return Next::On;
  }

  // Tracks one particle from the inlet face `start`; with kPath, `path`
  // receives its points (along, across) in cells.
  template <bool kDiffusion, bool kPath>
  Particle Track(Inlet start, Normals* normals, std::vector<double>* alongPath, std::vector<double>* acrossPath) const {
    State p;
    p.i = start.face;
    p.t = start.fraction;
    if constexpr (kPath) alongPath->push_back(0.0), acrossPath->push_back(start.face + start.fraction);
    const double cap = kDiffusion ? dtMax : kInfinity;
    for (long step = 0; step < maxSteps; ++step) {
      if ((step & 0xFFFF) == 0xFFFF && stop->Cancelled()) throw CancelledError();
      double dt, exitAlong, exitAcross;
      if (Step(f, p, cap, dt, exitAlong, exitAcross) == StepEnd::Stuck) return {};
      if constexpr (kPath) alongPath->push_back(exitAlong), acrossPath->push_back(exitAcross);
      const Next next = After(p);
      if (next == Next::Arrived) return {p.time, p.length * f.d};
      if (next == Next::Lost) return {};
      if constexpr (kDiffusion) {
        double a, b;
        normals->Pair(a, b);
        const double sigma = sigmaPerRootSecond * std::sqrt(dt);
        const bool out = Diffuse(p, sigma * a, sigma * b);
        if constexpr (kPath) alongPath->push_back(out ? f.along : p.j + p.s), acrossPath->push_back(p.i + p.t);
        if (out) return {p.time, p.length * f.d};
      }
    }
    return {};
  }
};

// Type 7 quantile of sorted values.
double Quantile(const std::vector<double>& sorted, double p) {
  const double at = p * static_cast<double>(sorted.size() - 1);
  const auto k = static_cast<std::size_t>(std::floor(at));
  if (k + 1 >= sorted.size()) return sorted.back();
  return sorted[k] + (at - static_cast<double>(k)) * (sorted[k + 1] - sorted[k]);
}

// The smallest share of the open cells that carries half the sum of the
// cells' flows (each the magnitude of the mean of its face flows).
double Channelling(const Matrix<double>& aperture, const DirectionFlow& flow) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  std::vector<double> cellFlow;
  cellFlow.reserve(static_cast<std::size_t>(aperture.Count()));
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      if (!(aperture(r, c) > 0.0)) continue;
      const double x = 0.5 * (flow.faceFlowX(r, c) + flow.faceFlowX(r, c + 1));
      const double y = 0.5 * (flow.faceFlowY(r, c) + flow.faceFlowY(r + 1, c));
      cellFlow.push_back(std::hypot(x, y));  // the squares of flows of 1e-200 or 1e200 are not numbers
    }
  if (cellFlow.empty()) return kNaN;
  // As shares of the largest, so that the sum is a number at any scale.
  const double largest = *std::max_element(cellFlow.begin(), cellFlow.end());
  if (!(largest > 0.0)) return kNaN;
  double total = 0.0;
  for (double& q : cellFlow) total += q /= largest;
  // The largest flows first, by halving the candidates with nth_element
  // rather than sorting them all: `before` holds the sum of the flows known
  // to come first, [low, high) those still to place.
  const auto at = [&](std::size_t k) { return cellFlow.begin() + static_cast<std::ptrdiff_t>(k); };
  std::size_t low = 0, high = cellFlow.size();
  double before = 0.0;
  while (high - low > 64) {
    const std::size_t middle = low + (high - low) / 2;
    std::nth_element(at(low), at(middle), at(high), std::greater<>());
    double part = 0.0;
    for (std::size_t k = low; k < middle; ++k) part += cellFlow[k];
    if (before + part >= 0.5 * total) {
      high = middle;
    } else {
      before += part;
      low = middle;
    }
  }
  std::sort(at(low), at(high), std::greater<>());
  std::size_t k = low;
  while (k < high && before < 0.5 * total) before += cellFlow[k++];
  return static_cast<double>(k) / static_cast<double>(cellFlow.size());
}

// The figures of the arrivals, worked out in time units (`unit` seconds
// each) and only then turned into seconds: the squares of times of 1e-180 s
// would not be numbers.
void Summarise(TransportDirection& out, double lengthMm, double unit) {
  std::vector<double> times;
  times.reserve(out.arrivalTime.size());
  double lengths = 0.0;
  for (std::size_t k = 0; k < out.arrivalTime.size(); ++k)
    if (!std::isnan(out.arrivalTime[k])) {
      times.push_back(out.arrivalTime[k]);
      lengths += out.pathLength[k];
    }
  out.lost = static_cast<long>(out.arrivalTime.size() - times.size());
  out.curveFraction.resize(101);
  for (int k = 0; k <= 100; ++k) out.curveFraction[static_cast<std::size_t>(k)] = k / 100.0;
  out.curveTime.assign(out.curveFraction.size(), kNaN);
  if (times.empty()) {
    out.firstArrival = out.meanTime = out.timeVariance = out.meanVelocity = out.dispersivity = out.tortuosity = kNaN;
    out.quantiles.fill(kNaN);
    return;
  }
  const double n = static_cast<double>(times.size());
  double sum = 0.0;
  for (double t : times) sum += t;
  const double mean = sum / n;
  double squares = 0.0;
  for (double t : times) squares += (t - mean) * (t - mean);
  std::sort(times.begin(), times.end());
  const double length = lengthMm * 1e-3;
  const double variance = squares / n;
  out.firstArrival = times.front() * unit;
  out.meanTime = mean * unit;
  // Arrival times beyond 1e154 s can have a variance in s^2 beyond the
  // numbers: NaN then, though every other figure is one.
  out.timeVariance = variance * unit * unit;
  if (!std::isfinite(out.timeVariance)) out.timeVariance = kNaN;
  for (std::size_t k = 0; k < out.quantiles.size(); ++k)
    out.quantiles[k] = Quantile(times, kTransportQuantiles[k]) * unit;
  for (std::size_t k = 0; k < out.curveFraction.size(); ++k)
    out.curveTime[k] = Quantile(times, out.curveFraction[k]) * unit;
  out.meanVelocity = length / mean / unit;
  out.dispersivity = variance / mean * (length / (2.0 * mean));
  out.tortuosity = lengths / n / lengthMm;
  for (double& t : out.arrivalTime) t *= unit;
}

// The particles whose paths are kept: `keep` of `particles`, spread evenly.
std::vector<long> KeptParticles(long particles, long keep) {
  std::vector<long> kept;
  if (keep >= particles) {
    for (long k = 0; k < particles; ++k) kept.push_back(k);
  } else {
    for (long k = 0; k < keep; ++k)
      kept.push_back(static_cast<long>((2 * static_cast<__int128>(k) + 1) * particles / (2 * keep)));
  }
  return kept;
}

TransportDirection TrackDirection(const Matrix<double>& aperture, const DirectionFlow& flow, bool alongY,
                                  const TransportOptions& options, Progress& progress, double from, double to) {
  const Frame f = MakeFrame(aperture, flow, alongY, options);
  const long n = options.particles;
  TransportDirection out;
  out.computed = true;
  out.startPosition.assign(static_cast<std::size_t>(n), kNaN);
  out.arrivalTime.assign(static_cast<std::size_t>(n), kNaN);
  out.pathLength.assign(static_cast<std::size_t>(n), kNaN);

  // The inlet as a cumulative weight over its faces: inflow, or 1 for every
  // face with inflow.
  std::vector<double> cumulative(f.inletFlow.size());
  double total = 0.0;
  for (std::size_t i = 0; i < f.inletFlow.size(); ++i) {
    const double q = f.inletFlow[i];
    total += options.injection == Injection::FluxWeighted ? q : (q > 0.0 ? 1.0 : 0.0);
    cumulative[i] = total;
  }

  const std::vector<long> kept = KeptParticles(n, options.keepPaths);
  if (total > 0.0) out.paths.resize(kept.size());

  Tracker tracker{f};
  const double d = f.d;
  if (options.diffusion > 0.0) {
    // Within a cell crossing diffusion spreads the particle by at most about
    // a cell, so a crossing through a near-stagnant cell does not become one
    // vast random jump.
    const double dMetres = d * 1e-3;
    tracker.dtMax = dMetres * dMetres / (2.0 * options.diffusion) / f.timeUnit;
    tracker.sigmaPerRootSecond = std::sqrt(2.0 * options.diffusion) * std::sqrt(f.timeUnit) / dMetres;
  }
  const double cells = static_cast<double>(f.across) * f.along;
  const double automatic =
      1000.0 + 4.0 * cells + (options.diffusion > 0.0 ? 20.0 * static_cast<double>(f.along) * f.along : 0.0);
  tracker.maxSteps = options.maxSteps > 0 ? options.maxSteps : static_cast<long>(std::min(automatic, 9e18));
  tracker.stop = &progress;
  const std::uint64_t seedState = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(options.seed1)) << 32) |
                                  static_cast<std::uint32_t>(options.seed2);

  // Particle k's place on the inlet.
  auto inletAt = [&](long k) -> Inlet {
    const double target = (static_cast<double>(k) + 0.5) / static_cast<double>(n) * total;
    // The first face whose cumulative weight passes the target: never one
    // without weight.
    auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
    if (it == cumulative.end()) it = std::lower_bound(cumulative.begin(), cumulative.end(), total);
    const auto face = static_cast<int>(it - cumulative.begin());
    const double before = face > 0 ? cumulative[static_cast<std::size_t>(face - 1)] : 0.0;
    const double weight = cumulative[static_cast<std::size_t>(face)] - before;
    return {face, std::clamp((target - before) / weight, 0.0, std::nextafter(1.0, 0.0))};
  };
  auto record = [&](long k, const Particle& p) {
    out.arrivalTime[static_cast<std::size_t>(k)] = p.time;
    out.pathLength[static_cast<std::size_t>(k)] = p.length;
  };
  auto track = [&](long k, Inlet start) {
    Normals normals(SplitMix64Output(seedState, static_cast<std::uint64_t>(k) + 1));
    const auto slot = std::lower_bound(kept.begin(), kept.end(), k);
    std::vector<double>* alongPath = nullptr;
    std::vector<double>* acrossPath = nullptr;
    ParticlePath* path = nullptr;
    if (slot != kept.end() && *slot == k) {
      path = &out.paths[static_cast<std::size_t>(slot - kept.begin())];
      path->particle = k;
      alongPath = alongY ? &path->y : &path->x;
      acrossPath = alongY ? &path->x : &path->y;
    }
    const bool diffusion = options.diffusion > 0.0;
    if (path)
      record(k, diffusion ? tracker.Track<true, true>(start, &normals, alongPath, acrossPath)
                          : tracker.Track<false, true>(start, &normals, alongPath, acrossPath));
    else
      record(k, diffusion ? tracker.Track<true, false>(start, &normals, nullptr, nullptr)
                          : tracker.Track<false, false>(start, &normals, nullptr, nullptr));
    if (path) {
      for (double& v : path->x) v *= d;
      for (double& v : path->y) v *= d;
    }
  };
  // Particles go out in small chunks to whichever part is free, so a part
  // that meets long paths does not hold the rest up; each particle's result
  // is its own whatever part runs it.
  constexpr long kChunk = 64;
  const long chunks = total > 0.0 ? (n + kChunk - 1) / kChunk : 0;
  std::atomic<long> nextChunk{0};
  const int parts = static_cast<int>(std::clamp<long>(ResolveThreads(options.threads), 1, std::max(1L, chunks)));
  ParallelFor(0, parts, parts, [&](long, long, int part) {
    long k = 0, end = 0;
    // The part's next particle, from its chunk or a new one.
    auto take = [&](long& particle) {
      if (k == end) {
        if (progress.Cancelled()) throw CancelledError();
        const long chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunks) return false;
        if (part == 0) progress.Set(from + (to - from) * static_cast<double>(chunk) / static_cast<double>(chunks));
        k = chunk * kChunk;
        end = std::min(n, k + kChunk);
      }
      particle = k++;
      return true;
    };
    for (long particle; take(particle);) {
      const Inlet start = inletAt(particle);
      out.startPosition[static_cast<std::size_t>(particle)] = (start.face + start.fraction) * d;
      track(particle, start);
    }
  });
  if (progress.Cancelled()) throw CancelledError();

  Summarise(out, static_cast<double>(f.along) * d, f.timeUnit);
  out.channelling = Channelling(aperture, flow);
  return out;
}

void Check(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

void CheckFlow(const Matrix<double>& aperture, const DirectionFlow& flow, const char* name) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  Check(flow.computed, std::string("the flow result has no flow in ") + name);
  Check(flow.faceFlowX.Count() > 0 && flow.faceFlowY.Count() > 0,
        std::string("the flow in ") + name + " has no face flows (solve it with keepFaceFlow)");
  Check(flow.faceFlowX.Rows() == rows && flow.faceFlowX.Columns() == columns + 1 && flow.faceFlowY.Rows() == rows + 1 &&
            flow.faceFlowY.Columns() == columns,
        std::string("the face flows in ") + name + " do not fit the aperture map of " + std::to_string(rows) + " x " +
            std::to_string(columns) + " cells");
}

// A number from the first line of a file; -1 when there is none ("max").
double NumberIn(const std::string& path) {
  std::ifstream in(path);
  double value = -1;
  if (!(in >> value)) return -1;
  return value;
}

std::string Gigabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g GB", bytes / 1e9);
  return text;
}

}  // namespace

double AvailableMemory() {
  // What the system has free (reclaimable caches included).
  double available = std::numeric_limits<double>::infinity();
  {
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    double kilobytes = 0;
    std::string unit;
    while (meminfo >> name >> kilobytes >> unit)
      if (name == "MemAvailable:") available = kilobytes * 1024.0;
  }
  // The memory cgroup's limit less its use, v2 ("0::/path") or v1
  // ("N:memory:/path"), in the process's own group or, in a container that
  // shows its group as the root, at the root.
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    const auto first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1), path = line.substr(second + 1);
    const bool v2 = controllers.empty();
    if (!v2 && controllers.find("memory") == std::string::npos) continue;
    const std::string base = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
    for (const std::string& group : {base + path, base}) {
      const double limit = NumberIn(group + (v2 ? "/memory.max" : "/memory.limit_in_bytes"));
      const double used = NumberIn(group + (v2 ? "/memory.current" : "/memory.usage_in_bytes"));
      if (limit > 0 && used >= 0) {
        available = std::min(available, std::max(0.0, limit - used));
        break;
      }
    }
  }
  return available;
}

namespace {

// Refuses a run whose arrays (three numbers a particle, the frame's seven a
// cell, per direction) would not fit in the memory the process may have:
// rather an error now than the kernel's kill halfway.
void CheckMemory(const Matrix<double>& aperture, const TransportOptions& options) {
  const double directions = (options.computeX ? 1.0 : 0.0) + (options.computeY ? 1.0 : 0.0);
  const double bytes = directions * (3.0 * sizeof(double) * static_cast<double>(options.particles) +
                                     (sizeof(CellAcross) + sizeof(CellAlong) + 1.0) * static_cast<double>(aperture.Count()));
  const double available = AvailableMemory();
  if (bytes > available)
    throw OutOfMemory("not enough memory for " + std::to_string(options.particles) + " particles: they need " +
                      Gigabytes(bytes) + ", and the process may have " + Gigabytes(available) +
                      " more (the system's free memory and its memory limit)");
}

std::string Figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", value);
  return text;
}

// Refuses the fluid or the diffusion when the times of the tracking would
// not be numbers: the time unit (what the fastest face takes to cross a
// cell) and a diffusion step must lie well inside the range of doubles, so
// that every arrival time, its square and its sums are numbers too.
void CheckTimeScales(const Matrix<double>& aperture, const DirectionFlow& flow, const TransportOptions& options) {
  constexpr double kShortest = 1e-250, kLongest = 1e250;  // s, and time units
  const double d = options.physicalSize / aperture.Columns();
  const double unit = TimeUnit(d, FastestFace(aperture, flow), options);
  if (!(unit >= kShortest && unit <= kLongest))
    throw std::invalid_argument("the pressure drop " + Figure(options.pressureDrop) + " Pa and the viscosity " +
                                Figure(options.viscosity) + " Pa s move the fastest particles across a cell in about " +
                                Figure(unit) + " s, beyond the range of numbers: " +
                                (unit < kShortest ? "lower the pressure drop or raise the viscosity"
                                                  : "raise the pressure drop or lower the viscosity"));
  if (options.diffusion > 0.0) {
    const double dMetres = d * 1e-3;
    const double step = dMetres * dMetres / 2.0 / options.diffusion;
    if (!(step >= kShortest) || !(step / unit >= kShortest))
      throw std::invalid_argument("the diffusion " + Figure(options.diffusion) +
                                  " m^2/s spreads a particle over a cell in about " + Figure(step) +
                                  " s, too short a time to follow (the flow crosses one in about " + Figure(unit) +
                                  " s): lower the diffusion");
  }
}

}  // namespace

TransportResult TrackParticles(const Matrix<double>& aperture, const FlowResult& flow, const TransportOptions& options,
                               Progress& progress) {
  Check(options.particles >= 1, "particles must be at least 1, not " + std::to_string(options.particles));
  Check(std::isfinite(options.diffusion) && options.diffusion >= 0.0,
        "diffusion must be 0 or more (m^2/s), not " + std::to_string(options.diffusion));
  Check(std::isfinite(options.pressureDrop) && options.pressureDrop > 0.0,
        "pressure drop must be positive (Pa), not " + std::to_string(options.pressureDrop));
  Check(std::isfinite(options.viscosity) && options.viscosity > 0.0,
        "viscosity must be positive (Pa s), not " + std::to_string(options.viscosity));
  Check(std::isfinite(options.physicalSize) && options.physicalSize > 0.0,
        "physical size must be positive (mm), not " + std::to_string(options.physicalSize));
  Check(options.keepPaths >= 0, "kept paths must be 0 or more, not " + std::to_string(options.keepPaths));
  Check(options.maxSteps >= 0, "maximum steps must be 0 or more, not " + std::to_string(options.maxSteps));
  Check(aperture.Rows() >= 1 && aperture.Columns() >= 1, "the aperture map is empty");
  for (int k = 0; k < aperture.Count(); ++k)
    Check(std::isfinite(aperture.Data()[k]), "the aperture map holds a value that is not finite");
  if (options.computeX) CheckFlow(aperture, flow.x, "x");
  if (options.computeY) CheckFlow(aperture, flow.y, "y");
  if (options.computeX) CheckTimeScales(aperture, flow.x, options);
  if (options.computeY) CheckTimeScales(aperture, flow.y, options);
  CheckMemory(aperture, options);

  TransportResult result;
  const int directions = (options.computeX ? 1 : 0) + (options.computeY ? 1 : 0);
  int done = 0;
  progress.Set(0.0);
  if (progress.Cancelled()) throw CancelledError();
  if (options.computeX) {
    result.x = TrackDirection(aperture, flow.x, false, options, progress, 0.0, 1.0 / directions);
    ++done;
  }
  if (options.computeY)
    result.y = TrackDirection(aperture, flow.y, true, options, progress, static_cast<double>(done) / directions, 1.0);
  progress.Set(1.0);
  return result;
}

}  // namespace quarvel
