// Rectangular and non-periodic walls: the spectrum each is made of, the
// figures the analysis fits to them, and the edges of a cut sample.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <vector>

#include "analysis/Analysis.h"
#include "engine/Fourier.h"
#include "engine/FractureMethod.h"
#include "engine/GenerationRun.h"
#include "engine/Synthesis.h"
#include "random/RandomNumber.h"

using namespace quarvel;

namespace {

FractureResult Generate(int rows, int columns, MethodKind method, double dimension, bool periodic = true,
                        double physicalSize = 100.0, int seed1 = 79975397) {
  GenerationRequest request;
  request.inputs.rows = rows;
  request.inputs.columns = columns;
  request.inputs.fractalDimension = dimension;
  request.inputs.physicalSize = physicalSize;
  request.inputs.periodic = periodic;
  request.choices.method = method;
  request.choices.seed1 = seed1;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed()) << outcome.failure.message;
  return std::move(outcome.fracture);
}

double StandardDeviation(const Matrix<double>& m) {
  double sum = 0, squares = 0;
  for (long i = 0; i < m.Count(); ++i) sum += m.Data()[i];
  const double mean = sum / m.Count();
  for (long i = 0; i < m.Count(); ++i) squares += (m.Data()[i] - mean) * (m.Data()[i] - mean);
  return std::sqrt(squares / m.Count());
}

}  // namespace

// The wall is the inverse transform of a Hermitian spectrum of amplitude
// A(i C / R, j): transformed back, each mode's modulus is R C A, whatever the
// phase. A wrong wave vector, a mode left out or a broken mirror shows here.
TEST(RectangularSynthesis, EveryModeHasTheAmplitudeOfItsWaveVector) {
  struct Case {
    int rows, columns;
    double dimension, anisotropy;
  };
  for (const Case c : {Case{16, 64, 2.3, 1.0}, Case{64, 16, 2.5, 1.0}, Case{32, 8, 2.1, 2.0}, Case{32, 32, 2.2, 0.5}}) {
    GenerationInputs inputs;
    inputs.rows = c.rows;
    inputs.columns = c.columns;
    inputs.fractalDimension = c.dimension;
    inputs.anisotropy = c.anisotropy;
    Progress progress;
    const std::unique_ptr<RandomNumber> top(CreateGenerator(GeneratorKind::ParkMiller));
    const std::unique_ptr<RandomNumber> bottom(CreateGenerator(GeneratorKind::ParkMiller));
    const std::unique_ptr<FractureMethod> method(CreateMethod(MethodKind::Brown, top.get(), bottom.get(), progress));
    method->Initialize(3, 4, c.rows, c.columns);
    Matrix<double> wall(c.rows, c.columns);
    SynthesizeSurface(wall, inputs, *method, true, progress);

    std::vector<double> buffer(2 * static_cast<size_t>(wall.Count()) + 1, 0.0);
    for (long e = 0; e < wall.Count(); ++e) buffer[2 * e + 1] = wall.Data()[e];
    const int dims[3] = {0, c.rows, c.columns};
    FourierTransformInPlace(buffer.data(), dims, 2, +1, progress);
    double largest = 0;
    for (int i = 0; i < c.rows; ++i)
      for (int j = 0; j < c.columns; ++j) {
        const int y = std::min(i, c.rows - i), x = std::min(j, c.columns - j);
        const double expected = SpectralAmplitude(y * double(c.columns) / c.rows, x, c.dimension, c.anisotropy);
        largest = std::max(largest, expected);
        const long at = static_cast<long>(i) * c.columns + j;
        const double modulus = std::abs(std::complex<double>(buffer[2 * at + 1], buffer[2 * at + 2])) / wall.Count();
        // The modes that are their own mirror keep only their real part.
        if ((i == 0 || i == c.rows / 2) && (j == 0 || j == c.columns / 2)) {
          ASSERT_LE(modulus, expected + 1e-12 * largest + 1e-12) << c.rows << " x " << c.columns << " (" << i << ", " << j << ")";
          continue;
        }
        ASSERT_NEAR(modulus, expected, 1e-12 * largest + 1e-12)
            << c.rows << " x " << c.columns << " mode (" << i << ", " << j << ")";
      }
  }
}

// At 256 x 1024 (and turned) the walls keep the asked fractal dimension along
// both directions, the standard deviation and the matching of a square grid.
TEST(RectangularGeneration, DimensionAlongBothDirectionsSpreadAndMatching) {
  struct Case {
    int rows, columns;
    MethodKind method;
    double dimension;
  };
  for (const Case c : {Case{256, 1024, MethodKind::Brown, 2.2}, Case{1024, 256, MethodKind::Vesk, 2.4},
                       Case{256, 1024, MethodKind::Kestle, 2.5}}) {
    const FractureResult f = Generate(c.rows, c.columns, c.method, c.dimension);
    ASSERT_EQ(f.topSurface.Rows(), c.rows);
    ASSERT_EQ(f.topSurface.Columns(), c.columns);
    // Periodic walls of one spectrum have the same spread: each is the one asked.
    EXPECT_NEAR(StandardDeviation(f.topSurface), 1.0, 1e-9);
    EXPECT_NEAR(StandardDeviation(f.bottomSurface), 1.0, 1e-9);

    AnalysisOptions options;
    options.cellSize = f.CellSize();
    options.threads = 2;
    options.generation = GenerationInfo{c.method, f.inputs};
    Progress progress;
    const FractureAnalysis a =
        AnalyseFracture({&f.topSurface, &f.bottomSurface, &f.aperture}, options, progress);
    for (const SurfaceAnalysis* wall : {&a.top, &a.bottom}) {
      EXPECT_NEAR(wall->fitX.dimension, c.dimension, 0.03) << c.rows << " x " << c.columns << " along x";
      EXPECT_NEAR(wall->fitY.dimension, c.dimension, 0.03) << c.rows << " x " << c.columns << " along y";
      EXPECT_NEAR(wall->fit.dimension, c.dimension, 0.03) << c.rows << " x " << c.columns << " rings";
    }
    // Matched well above the mismatch wavelength, unmatched well below it
    // (Kestle's blend matches only in part).
    if (c.method == MethodKind::Kestle) continue;
    const double kc = a.matching.mismatchWavelengthMm;
    double above = 0, below = 0;
    int nAbove = 0, nBelow = 0;
    for (size_t m = 0; m < a.ringWavelengthMm.size(); ++m) {
      if (std::isnan(a.matching.phaseAgreement[m])) continue;
      if (a.ringWavelengthMm[m] > 2 * kc) above += a.matching.phaseAgreement[m], ++nAbove;
      if (a.ringWavelengthMm[m] < kc / 4) below += a.matching.phaseAgreement[m], ++nBelow;
    }
    ASSERT_GT(nAbove, 0);
    ASSERT_GT(nBelow, 10);
    EXPECT_GT(above / nAbove, 0.95) << c.rows << " x " << c.columns;
    EXPECT_LT(std::abs(below / nBelow), 0.1) << c.rows << " x " << c.columns;
  }
}

// A non-periodic wall is the first R rows and C columns of the wall made on
// the grid twice as long each way with the same cell edge, scaled anew.
TEST(NonPeriodicGeneration, IsTheCornerOfTheDoubleGrid) {
  const FractureResult cut = Generate(64, 128, MethodKind::Vesk, 2.3, false, 100.0);
  const FractureResult whole = Generate(128, 256, MethodKind::Vesk, 2.3, true, 200.0);
  for (const auto& [part, all] : {std::pair{&cut.topSurface, &whole.topSurface},
                                  std::pair{&cut.bottomSurface, &whole.bottomSurface}}) {
    // part = s * all + t on the corner, s > 0: fit both from two points, check all.
    const double a0 = (*all)(0, 0), a1 = (*all)(5, 7);
    const double s = ((*part)(5, 7) - (*part)(0, 0)) / (a1 - a0);
    const double t = (*part)(0, 0) - s * a0;
    ASSERT_GT(s, 0);
    for (int r = 0; r < 64; ++r)
      for (int c = 0; c < 128; ++c) ASSERT_NEAR((*part)(r, c), s * (*all)(r, c) + t, 1e-9) << r << ", " << c;
  }
  // Both walls scaled by one factor (which keeps their matching): their mean
  // spread is the one asked, each near it.
  EXPECT_NEAR((StandardDeviation(cut.topSurface) + StandardDeviation(cut.bottomSurface)) / 2, 1.0, 1e-9);
  EXPECT_NEAR(StandardDeviation(cut.topSurface), 1.0, 0.01);
  EXPECT_FALSE(cut.inputs.periodic);
}

// Spectral walls continue from their last column into their first; a cut
// sample does not: its edges are as far apart as the sample is long.
TEST(NonPeriodicGeneration, EdgesDoNotContinueIntoEachOther) {
  for (const bool periodic : {true, false}) {
    const FractureResult f = Generate(128, 256, MethodKind::Brown, 2.2, periodic);
    const Matrix<double>& w = f.topSurface;
    double edge = 0, neighbours = 0;
    for (int r = 0; r < w.Rows(); ++r) {
      edge += std::pow(w(r, w.Columns() - 1) - w(r, 0), 2);
      neighbours += std::pow(w(r, 1) - w(r, 0), 2);
    }
    double edgeRows = 0, neighbourRows = 0;
    for (int c = 0; c < w.Columns(); ++c) {
      edgeRows += std::pow(w(w.Rows() - 1, c) - w(0, c), 2);
      neighbourRows += std::pow(w(1, c) - w(0, c), 2);
    }
    if (periodic) {
      EXPECT_LT(edge / neighbours, 2.0);
      EXPECT_LT(edgeRows / neighbourRows, 2.0);
    } else {
      EXPECT_GT(edge / neighbours, 50.0);
      EXPECT_GT(edgeRows / neighbourRows, 50.0);
    }
  }
}
