#include "transport/Transport.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>

#include "engine/Ensemble.h"
#include "numerics/Parallel.h"

namespace quarvel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The tracking works in the frame of the flow: `along` from the inlet to the
// outlet, `across` from one no-flow side to the other, lengths in cells. For
// flow in x, along is x and across is y; for flow in y, the other way round.

// Velocities of one cell in cells per second: along the flow at its upstream
// and downstream faces, across it at its two side faces (positive from the
// lower to the higher index).
struct CellVelocity {
  double up, down, low, high;
};

struct Frame {
  bool alongY = false;
  int across = 0, along = 0;  // cells
  double d = 0.0;             // mm
  std::vector<CellVelocity> cells;  // cell (i across, j along) at i * along + j
  std::vector<unsigned char> closed;  // a <= 0 or no flow: diffusion reflects off it
  std::vector<double> inletFlow;      // model units, per inlet face, >= 0

  std::size_t At(int i, int j) const { return static_cast<std::size_t>(i) * along + j; }
};

Frame MakeFrame(const Matrix<double>& aperture, const DirectionFlow& flow, bool alongY,
                const TransportOptions& options) {
  const int rows = aperture.Rows(), columns = aperture.Columns();
  Frame f;
  f.alongY = alongY;
  f.across = alongY ? columns : rows;
  f.along = alongY ? rows : columns;
  f.d = options.physicalSize / columns;
  f.cells.resize(static_cast<std::size_t>(rows) * columns);
  f.closed.resize(f.cells.size());
  f.inletFlow.resize(static_cast<std::size_t>(f.across));
  const Matrix<double>& fx = flow.faceFlowX;
  const Matrix<double>& fy = flow.faceFlowY;
  // Model flow (mm^3 per unit pressure drop) to cells per second in a cell of
  // aperture a: Q dp / mu over the face d a, over d.
  const double scale = options.pressureDrop / options.viscosity / (f.d * f.d);
  ParallelFor(0, rows, options.threads, [&](long first, long last, int) {
    for (int r = static_cast<int>(first); r < last; ++r)
      for (int c = 0; c < columns; ++c) {
        const double a = aperture(r, c);
        const double west = fx(r, c), east = fx(r, c + 1), north = fy(r, c), south = fy(r + 1, c);
        const int i = alongY ? c : r, j = alongY ? r : c;
        const bool open = a > 0.0 && (west != 0.0 || east != 0.0 || north != 0.0 || south != 0.0);
        CellVelocity v{};
        if (open) {
          const double k = scale / a;
          v = alongY ? CellVelocity{north * k, south * k, west * k, east * k}
                     : CellVelocity{west * k, east * k, north * k, south * k};
          // Only the inlet and the outlet pass flow; what the solve's
          // tolerance leaves elsewhere on the edges must not carry a
          // particle out of the map.
          if (j == 0) v.up = std::max(0.0, v.up);
          if (j == f.along - 1) v.down = std::max(0.0, v.down);
          if (i == 0) v.low = 0.0;
          if (i == f.across - 1) v.high = 0.0;
        }
        f.cells[f.At(i, j)] = v;
        f.closed[f.At(i, j)] = !open;
        if (j == 0) f.inletFlow[static_cast<std::size_t>(i)] = open ? std::max(0.0, alongY ? north : west) : 0.0;
      }
  }, 16);
  return f;
}

// log(1 + z) / z for z > -1: the exit time's factor over the time at the
// entry velocity. A series near 0, where log would lose the digits.
inline double LogRatio(double z) {
  if (std::abs(z) < 1e-3) return 1.0 - z * (1.0 / 2 - z * (1.0 / 3 - z * (1.0 / 4 - z * (1.0 / 5 - z / 6))));
  return std::log(1.0 + z) / z;
}

// (exp(u) - 1) / u: the displacement's factor over that at the entry velocity.
inline double ExpRatio(double u) {
  if (std::abs(u) < 1e-3) return 1.0 + u * (1.0 / 2 + u * (1.0 / 6 + u * (1.0 / 24 + u * (1.0 / 120 + u / 720))));
  return (std::exp(u) - 1.0) / u;
}

// Time to leave [0, 1] for a coordinate at p whose velocity runs linearly
// from v0 at 0 to v1 at 1; infinite when it never does. `forward` tells
// which face.
inline double ExitTime(double p, double v0, double v1, bool& forward) {
  const double a = v1 - v0;
  const double vp = v0 + a * p;
  if (vp > 0.0) {
    forward = true;
    if (v1 <= 0.0) return kInfinity;
    const double gap = 1.0 - p;
    return gap / vp * LogRatio(a * gap / vp);
  }
  if (vp < 0.0) {
    forward = false;
    if (v0 >= 0.0) return kInfinity;
    return p / -vp * LogRatio(-a * p / vp);
  }
  return kInfinity;
}

// Position after time t of a coordinate at p (velocity from v0 to v1).
inline double Advance(double p, double v0, double v1, double t) {
  const double a = v1 - v0;
  const double vp = v0 + a * p;
  if (vp == 0.0) return p;
  return std::clamp(p + vp * t * ExpRatio(a * t), 0.0, 1.0);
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
  double dtMax = kInfinity;  // s: a crossing's cap with diffusion
  double sigmaPerRootSecond = 0.0;  // cells: sqrt(2 Dm) / d
  long maxSteps = 0;
  const Progress* stop = nullptr;

  // Closed for diffusion: outside the sides, or a cell that carries no flow.
  bool ClosedAt(int i, int j) const { return f.closed[f.At(i, j)] != 0; }

  // A random step of (dAlong, dAcross) cells in pieces of at most half a
  // cell, each reflected at the inlet, the sides and closed cells. True when
  // it leaves through the outlet.
  bool Diffuse(int& i, int& j, double& s, double& t, double dAlong, double dAcross) const {
    const int pieces = static_cast<int>(std::ceil(std::max(std::abs(dAlong), std::abs(dAcross)) * 2.0));
    if (pieces <= 0) return false;
    const double stepAlong = dAlong / pieces, stepAcross = dAcross / pieces;
    for (int k = 0; k < pieces; ++k) {
      double p = j + s + stepAlong;
      if (p >= f.along) return true;
      int to = static_cast<int>(std::floor(p));
      if (to != j) {
        if (p < 0.0 || ClosedAt(i, to)) {
          const double face = std::max(j, to);
          p = 2.0 * face - p;
        } else {
          j = to;
        }
      }
      s = std::clamp(p - j, 0.0, 1.0);
      p = i + t + stepAcross;
      to = static_cast<int>(std::floor(p));
      if (to != i) {
        if (p < 0.0 || p >= f.across || ClosedAt(to, j)) {
          const double face = std::max(i, to);
          p = 2.0 * face - p;
        } else {
          i = to;
        }
      }
      t = std::clamp(p - i, 0.0, 1.0);
    }
    return false;
  }

  // Tracks one particle from (i, s = 0, t) at the inlet; `path`, when given,
  // receives its points (along, across) in cells.
  template <bool kDiffusion, bool kPath>
  Particle Track(int i, double t, Normals* normals, std::vector<double>* alongPath,
                 std::vector<double>* acrossPath) const {
    int j = 0;
    double s = 0.0;
    double time = 0.0, length = 0.0;
    if constexpr (kPath) alongPath->push_back(0.0), acrossPath->push_back(i + t);
    for (long step = 0; step < maxSteps; ++step) {
      if ((step & 0xFFFF) == 0xFFFF && stop->Cancelled()) throw CancelledError();
      const CellVelocity& v = f.cells[f.At(i, j)];
      bool forwardAlong = true, forwardAcross = true;
      const double tAlong = ExitTime(s, v.up, v.down, forwardAlong);
      const double tAcross = ExitTime(t, v.low, v.high, forwardAcross);
      double dt = std::min(tAlong, tAcross);
      if constexpr (kDiffusion) dt = std::min(dt, dtMax);
      if (dt == kInfinity) return {};  // at a stagnation point
      const double s0 = s, t0 = t;
      int nextI = i, nextJ = j;
      if (dt == tAlong) {
        s = forwardAlong ? 1.0 : 0.0;
        t = Advance(t, v.low, v.high, dt);
        nextJ += forwardAlong ? 1 : -1;
      } else if (dt == tAcross) {
        t = forwardAcross ? 1.0 : 0.0;
        s = Advance(s, v.up, v.down, dt);
        nextI += forwardAcross ? 1 : -1;
      } else {
        s = Advance(s, v.up, v.down, dt);
        t = Advance(t, v.low, v.high, dt);
      }
      time += dt;
      length += std::sqrt((s - s0) * (s - s0) + (t - t0) * (t - t0));
      if constexpr (kPath) alongPath->push_back(j + s), acrossPath->push_back(i + t);
      if (nextJ == f.along) return {time, length * f.d};
      // The edges are sanitised, so only a broken field leads off the map.
      if (nextJ < 0 || nextI < 0 || nextI >= f.across) return {};
      if (nextJ != j) s = forwardAlong ? 0.0 : 1.0;
      if (nextI != i) t = forwardAcross ? 0.0 : 1.0;
      i = nextI;
      j = nextJ;
      if constexpr (kDiffusion) {
        double a, b;
        normals->Pair(a, b);
        const double sigma = sigmaPerRootSecond * std::sqrt(dt);
        const bool out = Diffuse(i, j, s, t, sigma * a, sigma * b);
        if constexpr (kPath) alongPath->push_back(out ? f.along : j + s), acrossPath->push_back(i + t);
        if (out) return {time, length * f.d};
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
      cellFlow.push_back(std::sqrt(x * x + y * y));
    }
  if (cellFlow.empty()) return kNaN;
  std::sort(cellFlow.begin(), cellFlow.end(), std::greater<>());
  double total = 0.0;
  for (double q : cellFlow) total += q;
  if (!(total > 0.0)) return kNaN;
  double sum = 0.0;
  std::size_t k = 0;
  while (k < cellFlow.size() && sum < 0.5 * total) sum += cellFlow[k++];
  return static_cast<double>(k) / static_cast<double>(cellFlow.size());
}

void Summarise(TransportDirection& out, double lengthMm) {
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
  out.firstArrival = times.front();
  out.meanTime = mean;
  out.timeVariance = squares / n;
  for (std::size_t k = 0; k < out.quantiles.size(); ++k) out.quantiles[k] = Quantile(times, kTransportQuantiles[k]);
  for (std::size_t k = 0; k < out.curveFraction.size(); ++k) out.curveTime[k] = Quantile(times, out.curveFraction[k]);
  out.meanVelocity = length / mean;
  out.dispersivity = out.timeVariance * length / (2.0 * mean * mean);
  out.tortuosity = lengths / n / lengthMm;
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
    tracker.dtMax = dMetres * dMetres / (2.0 * options.diffusion);
    tracker.sigmaPerRootSecond = std::sqrt(2.0 * options.diffusion) / dMetres;
  }
  const double cells = static_cast<double>(f.across) * f.along;
  const double automatic = 1000.0 + 4.0 * cells +
                           (options.diffusion > 0.0 ? 20.0 * static_cast<double>(f.along) * f.along : 0.0);
  tracker.maxSteps = options.maxSteps > 0 ? options.maxSteps
                                          : static_cast<long>(std::min(automatic, 9e18));
  tracker.stop = &progress;
  const std::uint64_t seedState = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(options.seed1)) << 32) |
                                  static_cast<std::uint32_t>(options.seed2);

  auto one = [&](long k) {
    if (!(total > 0.0)) return;
    const double target = (static_cast<double>(k) + 0.5) / static_cast<double>(n) * total;
    // The first face whose cumulative weight passes the target: never one
    // without weight.
    auto it = std::upper_bound(cumulative.begin(), cumulative.end(), target);
    if (it == cumulative.end()) it = std::lower_bound(cumulative.begin(), cumulative.end(), total);
    const auto face = static_cast<int>(it - cumulative.begin());
    const double before = face > 0 ? cumulative[static_cast<std::size_t>(face - 1)] : 0.0;
    const double weight = cumulative[static_cast<std::size_t>(face)] - before;
    const double across = std::clamp((target - before) / weight, 0.0, std::nextafter(1.0, 0.0));
    out.startPosition[static_cast<std::size_t>(k)] = (face + across) * d;
    Normals normals(SplitMix64Output(seedState, static_cast<std::uint64_t>(k) + 1));
    const auto slot = std::lower_bound(kept.begin(), kept.end(), k);
    Particle p;
    if (slot != kept.end() && *slot == k) {
      ParticlePath& path = out.paths[static_cast<std::size_t>(slot - kept.begin())];
      path.particle = k;
      std::vector<double>& alongPath = alongY ? path.y : path.x;
      std::vector<double>& acrossPath = alongY ? path.x : path.y;
      p = options.diffusion > 0.0 ? tracker.Track<true, true>(face, across, &normals, &alongPath, &acrossPath)
                                  : tracker.Track<false, true>(face, across, &normals, &alongPath, &acrossPath);
      for (double& v : path.x) v *= d;
      for (double& v : path.y) v *= d;
    } else {
      p = options.diffusion > 0.0 ? tracker.Track<true, false>(face, across, &normals, nullptr, nullptr)
                                  : tracker.Track<false, false>(face, across, &normals, nullptr, nullptr);
    }
    out.arrivalTime[static_cast<std::size_t>(k)] = p.time;
    out.pathLength[static_cast<std::size_t>(k)] = p.length;
  };

  // Particles go out in small chunks to whichever part is free, so a part
  // that meets long paths does not hold the rest up; each particle's result
  // is its own whatever part runs it.
  constexpr long kChunk = 32;
  const long chunks = (n + kChunk - 1) / kChunk;
  std::atomic<long> next{0};
  const int parts = static_cast<int>(std::min<long>(ResolveThreads(options.threads), chunks));
  ParallelFor(0, parts, parts, [&](long, long, int part) {
    for (long chunk; (chunk = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) {
      if (progress.Cancelled()) throw CancelledError();
      for (long k = chunk * kChunk, end = std::min(n, k + kChunk); k < end; ++k) one(k);
      if (part == 0) progress.Set(from + (to - from) * static_cast<double>(chunk + 1) / static_cast<double>(chunks));
    }
  });
  if (progress.Cancelled()) throw CancelledError();

  Summarise(out, static_cast<double>(f.along) * d);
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
  Check(flow.faceFlowX.Rows() == rows && flow.faceFlowX.Columns() == columns + 1 &&
            flow.faceFlowY.Rows() == rows + 1 && flow.faceFlowY.Columns() == columns,
        std::string("the face flows in ") + name + " do not fit the aperture map of " + std::to_string(rows) +
            " x " + std::to_string(columns) + " cells");
}

}  // namespace

TransportResult TrackParticles(const Matrix<double>& aperture, const FlowResult& flow,
                               const TransportOptions& options, Progress& progress) {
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
