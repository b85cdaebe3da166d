#include "engine/Synthesis.h"

#include <cmath>

#include "engine/Fourier.h"
#include "engine/GenerationStages.h"
#include "numerics/ErrorReporter.h"
#include "numerics/Parallel.h"

namespace quarvel {

double SpectralAmplitude(double y, double x, double fractalDimension, double anisotropy) {
  if (y == 0 && x == 0) return 0.0;
  const double h = 3 - fractalDimension;
  const double y2 = y * y;
  const double x2 = x * x;
  return std::pow(y2 + x2 / anisotropy / anisotropy, -(h + 1) / 2);
}

namespace {

// Wave numbers in draw order: first (i, j) for i in 0..R/2, j in 0..C/2 (row
// by row), then (l, m) for l in 1..R/2-1, m in 1..C/2-1. `index` below is the
// position in that order.
inline long FirstQuadrantIndex(int i, int j, int c2) { return static_cast<long>(i) * (c2 + 1) + j; }
inline long SecondQuadrantIndex(int l, int m, int r2, int c2) {
  return static_cast<long>(r2 + 1) * (c2 + 1) + static_cast<long>(l - 1) * (c2 - 1) + (m - 1);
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
  const int r2 = rows / 2, c2 = columns / 2;
  const double d = inputs.fractalDimension;
  const double a = inputs.anisotropy;
  // Row wave numbers in units of the column one, 2 pi / Lx: for a square, 1.
  const double yScale = static_cast<double>(columns) / rows;
  if (wall.Rows() != rows || wall.Columns() != columns)
    ReportError("Error!\n Matrix size do not match!", "Press Enter");

  SynthesisWorkspace local;
  SynthesisWorkspace& ws = workspace ? *workspace : local;
  if (ws.spectrum.Rows() != rows || ws.spectrum.Columns() != columns)
    ws.spectrum = Matrix<std::complex<double>>(rows, columns);
  const long draws = static_cast<long>(rows) * columns / 2 + 2;
  ws.phases.resize(draws);
  NextStage(progress);

  // The draws are serial and in the fixed order; everything else is per element.
  long index = 0;
  auto draw = [&](int i, int j) {
    const double y = i * yScale;
    const double k = std::sqrt(y * y + static_cast<double>(j) * j);
    const double f = method.MatchingFraction(k, inputs);
    method.GeneratePhases(f);
    ws.phases[index++] = topWall ? method.TopPhase() : method.BottomPhase();
  };
  for (int i = 0; i <= r2; ++i) {
    for (int j = 0; j <= c2; ++j) draw(i, j);
    progress.Set(static_cast<double>(i) / rows);
    if (progress.Cancelled()) return;
  }
  for (int l = 1; l <= r2 - 1; ++l) {
    for (int m = 1; m <= c2 - 1; ++m) draw(l, m);
    progress.Set(static_cast<double>(l) / rows + 0.5);
    if (progress.Cancelled()) return;
  }

  // Amplitudes are the same for both walls of a run: computed once per (R, C, D, a).
  if (ws.amplitudeRows != rows || ws.amplitudeColumns != columns || ws.amplitudeDimension != d ||
      ws.amplitudeAnisotropy != a || static_cast<long>(ws.amplitudes.size()) != draws) {
    ws.amplitudes.resize(draws);
    SplitRows(0, r2 + 1, ws.threads, [&](int first, int last) {
      for (int i = first; i < last; ++i)
        for (int j = 0; j <= c2; ++j) ws.amplitudes[FirstQuadrantIndex(i, j, c2)] = SpectralAmplitude(i * yScale, j, d, a);
    });
    SplitRows(1, r2, ws.threads, [&](int first, int last) {
      for (int l = first; l < last; ++l)
        for (int m = 1; m <= c2 - 1; ++m)
          ws.amplitudes[SecondQuadrantIndex(l, m, r2, c2)] = SpectralAmplitude(l * yScale, m, d, a);
    });
    ws.amplitudeRows = rows;
    ws.amplitudeColumns = columns;
    ws.amplitudeDimension = d;
    ws.amplitudeAnisotropy = a;
  }

  Matrix<std::complex<double>>& s = ws.spectrum;
  // First quadrant with its conjugate mirror.
  SplitRows(0, r2 + 1, ws.threads, [&](int first, int last) {
    for (int i = first; i < last; ++i)
      for (int j = 0; j <= c2; ++j) {
        const long at = FirstQuadrantIndex(i, j, c2);
        const std::complex<double> c = Element(ws.amplitudes[at], ws.phases[at]);
        s(i, j) = c;
        if (i != 0 && j != 0) s(rows - i, columns - j) = std::conj(c);
      }
  });
  // Second quadrant with its mirror.
  SplitRows(1, r2, ws.threads, [&](int first, int last) {
    for (int l = first; l < last; ++l)
      for (int m = 1; m <= c2 - 1; ++m) {
        const long at = SecondQuadrantIndex(l, m, r2, c2);
        const std::complex<double> c = Element(ws.amplitudes[at], ws.phases[at]);
        s(l, columns - m) = c;
        s(rows - l, m) = std::conj(c);
      }
  });
  // Mirrors of row 0 and column 0, then the self-conjugate points.
  for (int j = 1; j <= c2 - 1; ++j) s(0, columns - j) = std::conj(s(0, j));
  for (int i = 1; i <= r2 - 1; ++i) s(rows - i, 0) = std::conj(s(i, 0));
  s(r2, 0) = {s(r2, 0).real(), 0.0};
  s(0, c2) = {s(0, c2).real(), 0.0};
  s(r2, c2) = {s(r2, c2).real(), 0.0};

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
