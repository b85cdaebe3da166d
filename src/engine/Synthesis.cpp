#include "engine/Synthesis.h"

#include <cmath>
#include <stdexcept>

#include "engine/Fourier.h"
#include "engine/GenerationStages.h"
#include "numerics/ErrorReporter.h"
#include "numerics/Parallel.h"

namespace quarvel {

double SpectralAmplitude(int i, int j, double fractalDimension, double anisotropy) {
  if (i == 0 && j == 0) return 0.0;
  const double h = 3 - fractalDimension;
  const double i2 = i * i;
  const double j2 = j * j;
  return std::pow(i2 + j2 / anisotropy / anisotropy, -(h + 1) / 2);
}

namespace {

// Wave numbers in draw order: first (i, j) for i, j in 0..N/2 (row by row),
// then (l, m) for l, m in 1..N/2-1. `index` below is the position in that order.
inline long FirstQuadrantIndex(int i, int j, int n2) { return static_cast<long>(i) * (n2 + 1) + j; }
inline long SecondQuadrantIndex(int l, int m, int n2) {
  return static_cast<long>(n2 + 1) * (n2 + 1) + static_cast<long>(l - 1) * (n2 - 1) + (m - 1);
}

inline std::complex<double> Element(double amplitude, double phase) {
  const double phi = 2 * kPi * phase;
  return {amplitude * std::cos(phi), amplitude * std::sin(phi)};
}

// Rows of a pass whose elements are independent, over the run's threads.
template <typename Work>
void SplitRows(int first, int last, int threads, Work work) {
  ParallelFor(
      first, last, threads, [&](long a, long b, int) { work(static_cast<int>(a), static_cast<int>(b)); }, 8);
}

}  // namespace

void SynthesizeSurface(Matrix<double>& wall, const GenerationInputs& inputs, FractureMethod& method, bool topWall,
                       Progress& progress, SynthesisWorkspace* workspace) {
  progress.Set(0.0);
  if (progress.Cancelled()) return;
  const int rows = inputs.rows, columns = inputs.columns;
  // The draw order (which fixes the bits) and the transform are a square's.
  if (rows != columns) throw std::invalid_argument("walls are synthesised square: rows and columns must be equal");
  const int n = rows;
  const int n2 = n / 2;
  const double d = inputs.fractalDimension;
  const double a = inputs.anisotropy;
  if (wall.Rows() != rows || wall.Columns() != columns)
    ReportError("Error!\n Matrix size do not match!", "Press Enter");

  SynthesisWorkspace local;
  SynthesisWorkspace& ws = workspace ? *workspace : local;
  if (ws.spectrum.Rows() != rows || ws.spectrum.Columns() != columns)
    ws.spectrum = Matrix<std::complex<double>>(rows, columns);
  const long draws = static_cast<long>(n) * n / 2 + 2;
  ws.phases.resize(draws);
  NextStage(progress);

  // The draws are serial and in the fixed order; everything else is per element.
  long index = 0;
  auto draw = [&](int i, int j) {
    const double k = std::sqrt(static_cast<double>(i * i + j * j));
    const double f = method.MatchingFraction(k, inputs);
    method.GeneratePhases(f);
    ws.phases[index++] = topWall ? method.TopPhase() : method.BottomPhase();
  };
  for (int i = 0; i <= n2; ++i) {
    for (int j = 0; j <= n2; ++j) draw(i, j);
    progress.Set(static_cast<double>(i) / n);
    if (progress.Cancelled()) return;
  }
  for (int l = 1; l <= n2 - 1; ++l) {
    for (int m = 1; m <= n2 - 1; ++m) draw(l, m);
    progress.Set(static_cast<double>(l) / n + 0.5);
    if (progress.Cancelled()) return;
  }

  // Amplitudes are the same for both walls of a run: computed once per (N, D, a).
  if (ws.amplitudeResolution != n || ws.amplitudeDimension != d || ws.amplitudeAnisotropy != a ||
      static_cast<long>(ws.amplitudes.size()) != draws) {
    ws.amplitudes.resize(draws);
    SplitRows(0, n2 + 1, ws.threads, [&](int first, int last) {
      for (int i = first; i < last; ++i)
        for (int j = 0; j <= n2; ++j) ws.amplitudes[FirstQuadrantIndex(i, j, n2)] = SpectralAmplitude(i, j, d, a);
    });
    SplitRows(1, n2, ws.threads, [&](int first, int last) {
      for (int l = first; l < last; ++l)
        for (int m = 1; m <= n2 - 1; ++m) ws.amplitudes[SecondQuadrantIndex(l, m, n2)] = SpectralAmplitude(l, m, d, a);
    });
    ws.amplitudeResolution = n;
    ws.amplitudeDimension = d;
    ws.amplitudeAnisotropy = a;
  }

  Matrix<std::complex<double>>& s = ws.spectrum;
  // First quadrant with its conjugate mirror.
  SplitRows(0, n2 + 1, ws.threads, [&](int first, int last) {
    for (int i = first; i < last; ++i)
      for (int j = 0; j <= n2; ++j) {
        const long at = FirstQuadrantIndex(i, j, n2);
        const std::complex<double> c = Element(ws.amplitudes[at], ws.phases[at]);
        s(i, j) = c;
        if (i != 0 && j != 0) s(n - i, n - j) = std::conj(c);
      }
  });
  // Second quadrant with its mirror.
  SplitRows(1, n2, ws.threads, [&](int first, int last) {
    for (int l = first; l < last; ++l)
      for (int m = 1; m <= n2 - 1; ++m) {
        const long at = SecondQuadrantIndex(l, m, n2);
        const std::complex<double> c = Element(ws.amplitudes[at], ws.phases[at]);
        s(l, n - m) = c;
        s(n - l, m) = std::conj(c);
      }
  });
  // Mirrors of row 0 and column 0, then the self-conjugate points.
  for (int j = 1; j <= n2 - 1; ++j) s(0, n - j) = std::conj(s(0, j));
  for (int i = 1; i <= n2 - 1; ++i) s(n - i, 0) = std::conj(s(i, 0));
  s(n2, 0) = {s(n2, 0).real(), 0.0};
  s(0, n2) = {s(0, n2).real(), 0.0};
  s(n2, n2) = {s(n2, n2).real(), 0.0};

  NextStage(progress);
  TransformSpectrum(s, progress, ws.threads);

  if (wall.Rows() != rows || wall.Columns() != columns) wall = Matrix<double>(rows, columns);
  const std::complex<double>* in = s.Data();
  double* out = wall.Data();
  // Over the threads: at large N this is where the wall's pages are first touched.
  SplitRows(0, rows, ws.threads, [&](int first, int last) {
    for (long e = static_cast<long>(first) * columns; e < static_cast<long>(last) * columns; ++e) out[e] = in[e].real();
  });
}

}  // namespace quarvel
