// A rough aperture map for the flow and transport benchmarks, made here so
// that they do not depend on the generator's output.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel::bench {

// Midpoint displacement (diamond-square) with Hurst exponent 0.8, cropped to
// n x n, shifted so that `contact` of the cells close and scaled to a mean
// aperture of 0.2 mm. Statistically alike at every n, so the step counts
// show how the solver scales.
inline Matrix<double> FractalAperture(int n, double contact, unsigned seed = 12345) {
  int size = 1;
  while (size < n) size *= 2;
  const int m = size + 1;
  std::vector<double> f(static_cast<size_t>(m) * m, 0.0);
  auto at = [&](int r, int c) -> double& { return f[static_cast<size_t>(r) * m + c]; };
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss;
  at(0, 0) = gauss(rng);
  at(0, size) = gauss(rng);
  at(size, 0) = gauss(rng);
  at(size, size) = gauss(rng);
  double amplitude = 1.0;
  for (int step = size; step > 1; step /= 2) {
    const int half = step / 2;
    for (int r = half; r < m; r += step)
      for (int c = half; c < m; c += step)
        at(r, c) =
            0.25 * (at(r - half, c - half) + at(r - half, c + half) + at(r + half, c - half) + at(r + half, c + half)) +
            amplitude * gauss(rng);
    for (int r = 0; r < m; r += half)
      for (int c = (r / half) % 2 == 0 ? half : 0; c < m; c += step) {
        double sum = 0.0;
        int k = 0;
        if (r >= half) sum += at(r - half, c), ++k;
        if (r + half < m) sum += at(r + half, c), ++k;
        if (c >= half) sum += at(r, c - half), ++k;
        if (c + half < m) sum += at(r, c + half), ++k;
        at(r, c) = sum / k + amplitude * gauss(rng);
      }
    amplitude *= std::pow(0.5, 0.8);
  }
  Matrix<double> a(n, n);
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) a(r, c) = at(r, c);
  f = std::vector<double>();
  std::vector<double> sorted(a.Data(), a.Data() + a.Count());
  const auto k = static_cast<std::ptrdiff_t>(contact * (sorted.size() - 1));
  std::nth_element(sorted.begin(), sorted.begin() + k, sorted.end());
  const double level = sorted[static_cast<size_t>(k)];
  double sum = 0.0;
  for (int i = 0; i < a.Count(); ++i) sum += std::max(0.0, a.Data()[i] - level);
  const double scale = 0.2 * a.Count() / sum;
  for (int i = 0; i < a.Count(); ++i) a.Data()[i] = std::max(0.0, (a.Data()[i] - level) * scale);
  return a;
}

}  // namespace quarvel::bench
