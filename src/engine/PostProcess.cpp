#include "engine/PostProcess.h"

#include <array>
#include <cmath>
#include <vector>

#include "numerics/Parallel.h"

namespace quarvel {

// The reference steps (in the tests) use the matrix operations one after
// another; here they are fused into five passes. Each sum still runs over the
// elements in storage order from element 0, and the minima and maxima keep the
// single loop's choice, so every result is the same for any thread count.
namespace {

// Elements per part: large enough that a part's thread start is worth it.
constexpr long kMinPart = 1 << 16;

// A running minimum (or maximum) with the single-thread loop's rule:
// `if (i == 0 || v < m) m = v`. Element 0 seeds it, and a NaN there stays;
// other NaNs never enter. Parts fold their elements (never seeded) and are
// merged in order with the same strict test, so ties keep the first element
// and the result equals the loop's.
using Better = bool (*)(double, double);

struct Extreme {
  double value = 0.0;
  bool seeded = false;
  void Take(double v, bool first, Better better) {
    if (first || (seeded ? better(v, value) : v == v)) {
      value = v;
      seeded = true;
    }
  }
  void Merge(const Extreme& part, Better better) {
    if (part.seeded && (!seeded || better(part.value, value))) {
      value = part.value;
      seeded = true;
    }
  }
};

bool Less(double a, double b) { return a < b; }
bool Greater(double a, double b) { return a > b; }

// body(first, last, extremes) over parts; the parts' extremes merged in order.
template <int K, typename Body>
std::array<Extreme, K> Reduce(long count, int threads, const std::array<Better, K>& better, Body body) {
  std::vector<std::array<Extreme, K>> parts(static_cast<size_t>(ResolveThreads(threads)));
  ParallelFor(
      0, count, threads, [&](long first, long last, int part) { body(first, last, parts[static_cast<size_t>(part)]); },
      kMinPart);
  std::array<Extreme, K> all{};
  for (const auto& part : parts)
    for (int k = 0; k < K; ++k) all[k].Merge(part[k], better[k]);
  return all;
}

}  // namespace

FractureStatistics WallStatistics(const Matrix<double>& top, const Matrix<double>& bottom,
                                  const Matrix<double>& aperture) {
  FractureStatistics s;
  const long count = aperture.Count();
  if (count == 0) return s;
  const double* ap = aperture.Data();
  double sumAperture = ap[0];
  for (long i = 1; i < count; ++i) sumAperture += ap[i];
  s.meanAperture = sumAperture / count;
  s.topMaximum = top.Maximum();
  s.bottomMinimum = bottom.Minimum();
  return s;
}

double PostProcessSurfaces(Matrix<double>& top, Matrix<double>& bottom, Matrix<double>& aperture,
                           double standardDeviation, FractureStatistics& statistics, int threads) {
  const long count = top.Count();
  double* t = top.Data();
  double* b = bottom.Data();
  const Better less = Less;
  const Better greater = Greater;

  double sumTop = t[0], sumBottom = b[0];
  for (long i = 1; i < count; ++i) {
    sumTop += t[i];
    sumBottom += b[i];
  }
  const double meanTop = sumTop / count;
  const double meanBottom = sumBottom / count;
  double squaresTop = 0.0, squaresBottom = 0.0;
  for (long i = 0; i < count; ++i) {
    const double dt = t[i] - meanTop;
    const double db = b[i] - meanBottom;
    squaresTop += dt * dt;
    squaresBottom += db * db;
  }
  const double sdTop = std::sqrt(squaresTop / count);
  const double sdBottom = std::sqrt(squaresBottom / count);

  // Scale both by one factor; the bottom's minimum on the way.
  const double factor = (standardDeviation * 2) / (sdTop + sdBottom);
  const double bottomMin = Reduce<1>(count, threads, std::array<Better, 1>{less},
                                     [&](long first, long last, std::array<Extreme, 1>& m) {
                                       for (long i = first; i < last; ++i) {
                                         t[i] = factor * t[i];
                                         b[i] = factor * b[i];
                                         m[0].Take(b[i], i == 0, less);
                                       }
                                     })[0]
                               .value;

  // Bottom's lowest point to 0; the smallest top - bottom on the way.
  const double gap = Reduce<1>(count, threads, std::array<Better, 1>{less},
                               [&](long first, long last, std::array<Extreme, 1>& m) {
                                 for (long i = first; i < last; ++i) {
                                   b[i] = b[i] - bottomMin;
                                   m[0].Take(t[i] - b[i], i == 0, less);
                                 }
                               })[0]
                         .value;

  // Top down into contact and the aperture (first written here, so its pages
  // are touched by every thread); the extremes on the way, the sum after.
  if (aperture.Rows() != top.Rows() || aperture.Columns() != top.Columns())
    aperture = Matrix<double>(top.Rows(), top.Columns());
  double* ap = aperture.Data();
  const std::array<Extreme, 2> extremes = Reduce<2>(count, threads, std::array<Better, 2>{greater, less},
                                                    [&](long first, long last, std::array<Extreme, 2>& m) {
                                                      for (long i = first; i < last; ++i) {
                                                        t[i] = t[i] - gap;
                                                        ap[i] = t[i] - b[i];
                                                        m[0].Take(t[i], i == 0, greater);
                                                        m[1].Take(b[i], i == 0, less);
                                                      }
                                                    });
  double sumAperture = ap[0];
  for (long i = 1; i < count; ++i) sumAperture += ap[i];
  statistics.meanAperture = sumAperture / count;
  statistics.topMaximum = extremes[0].value;
  statistics.bottomMinimum = extremes[1].value;
  return sdTop + sdBottom;
}

}  // namespace quarvel
