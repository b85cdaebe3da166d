// The analysis against known answers: cosines (one ring, known power and
// correlation), white noise (flat spectrum, D = 4), walls from the generator
// (their D, their matching), hand-made maps (statistics, contact, histogram),
// the same bits for every thread count, and the JSON read back, also under a
// decimal-comma locale.
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/Analysis.h"
#include "analysis/ReportJson.h"
#include "engine/GenerationRun.h"

using namespace quarvel;
using nlohmann::json;

namespace {

constexpr double kPiExact = 3.14159265358979323846;
const double kInvE = std::exp(-1.0);

// Calls value row by row, each cell once. Noise relies on this order to get the same map from the
// same seed.
template <typename F>
Matrix<double> Make(int rows, int columns, F value) {
  Matrix<double> m(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) m(r, c) = value(r, c);
  return m;
}

// The first row sets the width, so there must be at least one row and no later row may be shorter.
Matrix<double> FromRows(const std::vector<std::vector<double>>& rows) {
  return Make(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()),
              [&](int r, int c) { return rows[static_cast<size_t>(r)][static_cast<size_t>(c)]; });
}

// offset + A cos(2 pi (kx c / columns + ky r / rows) + 0.3)
Matrix<double> Cosine(int rows, int columns, int kx, int ky, double amplitude, double offset) {
  return Make(rows, columns, [&](int r, int c) {
    return offset + amplitude * std::cos(2 * kPiExact * (static_cast<double>(kx) * c / columns +
                                                         static_cast<double>(ky) * r / rows) + 0.3);
  });
}

// The engine's sequence is fixed by the standard, but the normal distribution's is not, so another
// standard library may give other values. Tests should therefore rest on statistical bounds, not
// on single heights.
Matrix<double> Noise(int rows, int columns, double sigma, unsigned seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<double> normal(0.0, sigma);
  return Make(rows, columns, [&](int, int) { return normal(random); });
}

// Divides by the number of cells, not by one less: the ring powers are expected to add up to
// exactly this variance.
double Variance(const Matrix<double>& m) {
  double sum = 0, squares = 0;
  for (int i = 0; i < m.Count(); ++i) sum += m.Data()[i];
  const double mean = sum / m.Count();
  for (int i = 0; i < m.Count(); ++i) squares += (m.Data()[i] - mean) * (m.Data()[i] - mean);
  return squares / m.Count();
}

FractureAnalysis Analyse(const AnalysisInput& input, const AnalysisOptions& options = {}) {
  Progress progress;
  return AnalyseFracture(input, options, progress);
}

// The wall takes the place of the top one, so its results are found under top.
FractureAnalysis AnalyseOne(const Matrix<double>& wall, const AnalysisOptions& options = {}) {
  return Analyse({&wall, nullptr, nullptr}, options);
}

// One fracture from the generator (the only use of the run API here).
FractureResult Generate(MethodKind method, int n, double dimension, double anisotropy = 1.0) {
  GenerationRequest request;
  request.inputs.SetResolution(n);
  request.inputs.fractalDimension = dimension;
  request.inputs.anisotropy = anisotropy;
  request.choices.method = method;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  // Without this throw, a failed run would show up later as puzzling analysis results instead of
  // its own message.
  if (!outcome.Completed()) throw std::runtime_error("generation failed: " + outcome.failure.message);
  return std::move(outcome.fracture);
}

// Hands the generator's own method and inputs to the analysis, which needs them for the mismatch
// wave number. The result must hold its generation record, as it is dereferenced here.
AnalysisOptions OptionsFor(const FractureResult& f) {
  AnalysisOptions options;
  options.cellSize = f.CellSize();
  options.generation = GenerationInfo{f.generation->method, f.inputs};
  return options;
}

FractureAnalysis AnalyseGenerated(const FractureResult& f) {
  return Analyse({&f.topSurface, &f.bottomSurface, &f.aperture}, OptionsFor(f));
}

// What the 1/e search gives for the exact correlation cos(2 pi k l / n).
double CosineCorrelationLength(int n, int k, double cellSize) {
  double previous = 1.0;
  for (int lag = 1; lag <= n / 2; ++lag) {
    const double now = std::cos(2 * kPiExact * k * lag / n);
    // Interpolates linearly between the last lag above 1/e and the first below. For n = 64 and k =
    // 2 the cosine is 0.3827 at lag 6 and 0.1951 at lag 7, which gives about 6.08 cells. The exact
    // crossing of the curve would not do as the expected value, since the search sees whole lags
    // only.
    if (now < kInvE) return cellSize * ((lag - 1) + (previous - kInvE) / (previous - now));
    previous = now;
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// Every null (or array holding one) in every object has a "<key>_reason" string.
void ExpectReasonsForNulls(const json& value, const std::string& path) {
  if (value.is_object()) {
    for (const auto& [key, element] : value.items()) {
      bool holdsNull = element.is_null();
      if (element.is_array())
        for (const json& e : element) holdsNull = holdsNull || e.is_null();
      if (holdsNull) {
        const std::string reason = key + "_reason";
        EXPECT_TRUE(value.contains(reason) && value[reason].is_string() && !value[reason].get<std::string>().empty())
            << path << "/" << key << " is null without a reason";
      }
      ExpectReasonsForNulls(element, path + "/" + key);
    }
  } else if (value.is_array()) {
    for (const json& e : value) ExpectReasonsForNulls(e, path + "[]");
  }
}

}  // namespace

// ---- Statistics, contact and histogram of hand-made maps ----

TEST(AnalysisStatistics, HandMadeMapMatchesHandComputedValues) {
  // Values 1 2 4 / 0 3 8: mean 3, deviations -2 -1 1 / -3 0 5.
  const Matrix<double> map = FromRows({{1, 2, 4}, {0, 3, 8}});
  const double d = 0.5;
  // The squared deviations 4 + 1 + 1 + 9 + 0 + 25 add up to 40 over 6 cells. In the same way the
  // cubes add up to 90 and the fourth powers to 724.
  const double variance = 40.0 / 6;
  const SurfaceStatistics s = ComputeStatistics(map, d);
  EXPECT_DOUBLE_EQ(s.mean, 3.0);
  EXPECT_DOUBLE_EQ(s.standardDeviation, std::sqrt(variance));
  EXPECT_DOUBLE_EQ(s.minimum, 0.0);
  EXPECT_DOUBLE_EQ(s.maximum, 8.0);
  EXPECT_DOUBLE_EQ(s.skewness, (90.0 / 6) / std::pow(variance, 1.5));
  EXPECT_DOUBLE_EQ(s.kurtosis, (724.0 / 6) / (variance * variance));
  // Forward differences: along x 1 2 3 5, along y -1 1 4.
  EXPECT_DOUBLE_EQ(s.rmsSlopeX, std::sqrt(39.0 / 4) / d);
  // Three differences, not six: the last row has no row after it, and nothing wraps round to the
  // first. Along x the last column drops out likewise, which leaves four.
  EXPECT_DOUBLE_EQ(s.rmsSlopeY, std::sqrt(18.0 / 3) / d);

  // The same numbers through the whole analysis, as an aperture.
  AnalysisOptions options;
  options.cellSize = d;
  const FractureAnalysis a = Analyse({nullptr, nullptr, &map}, options);
  EXPECT_DOUBLE_EQ(a.aperture.statistics.kurtosis, s.kurtosis);
  EXPECT_DOUBLE_EQ(a.aperture.statistics.rmsSlopeY, s.rmsSlopeY);
  // Only the single 0 among the six cells counts as contact.
  EXPECT_DOUBLE_EQ(a.contactFraction, 1.0 / 6);
}

// The smallest positive double must still count as open and -1e-300 as closed, so any tolerance
// around zero would fail here. The fractions are compared exactly as well.
TEST(AnalysisStatistics, ContactFractionCountsCellsAtOrBelowZeroExactly) {
  const double tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* name;
    std::vector<std::vector<double>> map;
    double expected;
  } cases[] = {
      {"no contact", {{1, 2}, {3, tiny}}, 0.0},
      {"zero and negative zero touch", {{0.0, -0.0}, {1, 2}}, 0.5},
      {"negative overlap touches", {{-1e-300, 5}, {5, 5}, {5, 5}}, 1.0 / 6},
      {"all closed", {{0, -1}, {-2, 0}}, 1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(ContactFraction(FromRows(c.map)), c.expected) << c.name;
}

TEST(AnalysisStatistics, HistogramBinsEveryCellOnce) {
  // Five bins over 0 to 9 are 1.8 wide, so 0 and 1 share the first and 8 and 9 the last. The
  // maximum lies on the last edge and must be counted in the last bin, not beyond it.
  const Histogram h = MakeHistogram(Make(2, 5, [](int r, int c) { return r * 5.0 + c; }), 5);  // 0 .. 9
  EXPECT_EQ(h.counts, (std::vector<std::int64_t>{2, 2, 2, 2, 2}));
  ASSERT_EQ(h.edgesMm.size(), 6u);
  EXPECT_DOUBLE_EQ(h.edgesMm[0], 0.0);
  EXPECT_DOUBLE_EQ(h.edgesMm[1], 1.8);
  EXPECT_EQ(h.edgesMm[5], 9.0) << "the last edge is the maximum itself";

  // A flat map has no range to divide into ten bins; it gets a single bin of zero width holding
  // all nine cells.
  const Histogram flat = MakeHistogram(Make(3, 3, [](int, int) { return 0.25; }), 10);
  EXPECT_EQ(flat.counts, (std::vector<std::int64_t>{9}));
  EXPECT_EQ(flat.edgesMm, (std::vector<double>{0.25, 0.25}));
}

// ---- Spectra with known answers ----

TEST(AnalysisSpectrum, CosineLandsInItsRingWithItsVariance) {
  const double amplitude = 2.0, d = 0.25;
  const struct {
    const char* name;
    int rows, columns, kx, ky;
    bool window;
    // The wave number is scaled by the longer side over the cosine's own side and rounded: 4
    // cycles over 48 rows on a grid 96 wide give 4 * 96 / 48 = 8, and (2, 2) has length 2.83 and
    // lands in ring 3.
    int ring;  // cycles over the longer side
  } cases[] = {
      {"along x", 64, 64, 5, 0, false, 5},
      {"oblique 3-4-5", 64, 64, 3, 4, false, 5},
      {"along y on a wide grid", 48, 96, 0, 4, false, 8},
      {"along x on a tall grid", 50, 30, 3, 0, false, 5},
      {"odd sizes", 63, 65, 4, 0, false, 4},
      {"diagonal, between rings", 64, 64, 2, 2, false, 3},
      {"Nyquist column", 64, 64, 32, 0, false, 32},
      {"Hann window", 64, 64, 8, 0, true, 8},
      {"Hann window, oblique", 64, 64, 3, 4, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisOptions options;
    options.cellSize = d;
    options.hannWindow = c.window;
    const Matrix<double> map = Cosine(c.rows, c.columns, c.kx, c.ky, amplitude, 7.0);
    const FractureAnalysis a = AnalyseOne(map, options);
    const double area = c.rows * d * c.columns * d;
    // Rings run from 1 to half the longer side, and ring m is stored at index m - 1.
    ASSERT_EQ(a.top.ringPower.size(), static_cast<size_t>(std::max(c.rows, c.columns) / 2));
    ASSERT_EQ(a.ringModes.size(), a.top.ringPower.size());
    EXPECT_NEAR(a.ringWavelengthMm[static_cast<size_t>(c.ring - 1)], std::max(c.rows, c.columns) * d / c.ring, 1e-12);
    // Variance of each ring: its mean density times its modes over the area.
    double total = 0, near = 0;
    for (size_t i = 0; i < a.top.ringPower.size(); ++i) {
      const double variance = a.top.ringPower[i] * static_cast<double>(a.ringModes[i]) / area;
      total += variance;
      const int m = static_cast<int>(i) + 1;
      // The Hann window spreads a single wave onto its direct neighbours, so with it the rings on
      // either side are counted too.
      if (c.window ? std::abs(m - c.ring) <= 1 : m == c.ring) near += variance;
    }
    // A^2 / 2, except at the Nyquist wave number, where only the cosine's real part survives.
    const double expected = Variance(map);
    EXPECT_NEAR(total, expected, 1e-9 * expected);
    EXPECT_NEAR(near, expected, 1e-9 * expected) << "power outside the cosine's ring";
  }
}

// Each profile spectrum may hold power at one wave number only. With A = 1.5 the quarter is
// 0.5625, and the sides of 32 and 24 mm make the peaks 18 along x and 13.5 along y; all other
// entries must vanish.
TEST(AnalysisSpectrum, CosineProfileSpectraHoldAQuarterOfTheSquaredAmplitude) {
  const double amplitude = 1.5, d = 0.5;
  const int rows = 48, columns = 64;
  const double lx = columns * d, ly = rows * d;
  const struct {
    int kx, ky;
  } cases[] = {{5, 0}, {0, 5}, {3, 4}, {3, -4}, {7, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kx " << c.kx << " ky " << c.ky);
    AnalysisOptions options;
    options.cellSize = d;
    const FractureAnalysis a = AnalyseOne(Cosine(rows, columns, c.kx, c.ky, amplitude, 0.0), options);
    // Cx(kx) = (A/2)^2 Lx for each sign of kx (a cosine along y sits at kx = 0,
    // which is not listed); likewise along y.
    const double quarter = amplitude * amplitude / 4;
    // Index i holds wave number i + 1. For a cosine along y no index matches kx = 0, so the whole
    // list is expected to be 0.
    for (size_t i = 0; i < a.top.profilePowerX.size(); ++i)
      EXPECT_NEAR(a.top.profilePowerX[i], static_cast<int>(i) + 1 == c.kx ? quarter * lx : 0.0, 1e-9) << "kx " << i + 1;
    for (size_t i = 0; i < a.top.profilePowerY.size(); ++i)
      EXPECT_NEAR(a.top.profilePowerY[i], static_cast<int>(i) + 1 == std::abs(c.ky) ? quarter * ly : 0.0, 1e-9)
          << "ky " << i + 1;
    // Index 4 is wave number 5: 32 / 5 = 6.4 mm along x and 24 / 5 = 4.8 mm along y.
    EXPECT_NEAR(a.profileWavelengthXMm[4], lx / 5, 1e-12);
    EXPECT_NEAR(a.profileWavelengthYMm[4], ly / 5, 1e-12);
    // A cosine fills one ring: no line to fit, whatever the rounding noise.
    EXPECT_TRUE(std::isnan(a.top.fit.dimension));
    // Checks only a part of the message, so its wording may change around the number of rings
    // needed.
    EXPECT_NE(a.top.reasons.at("fractal_dimension").find("3 are needed"), std::string::npos);
  }
  // Rings of a square grid: 1 holds (+-1, 0), (0, +-1) and the diagonals (k = 1.41);
  // 2 holds (+-2, 0), (0, +-2) and the eight (1, 2) modes (k = 2.24), not (2, 2).
  const FractureAnalysis square = AnalyseOne(Cosine(64, 64, 1, 0, 1.0, 0.0));
  EXPECT_EQ(square.ringModes[0], 8);
  EXPECT_EQ(square.ringModes[1], 12);
}

// The window flag does not enter the expected length, so windowing must leave the correlation
// length as it is. The offset of 3 checks that the mean is removed first; otherwise the
// correlation would not fall like the cosine.
TEST(AnalysisSpectrum, CosineCorrelationLengthIsWhereCosineFallsToOneOverE) {
  const double d = 0.2;
  const struct {
    int columns, kx;
    bool window;
  } cases[] = {{64, 2, false}, {64, 2, true}, {128, 3, false}, {100, 4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.columns << " k " << c.kx << " window " << c.window);
    AnalysisOptions options;
    options.cellSize = d;
    options.hannWindow = c.window;
    const FractureAnalysis a = AnalyseOne(Cosine(32, c.columns, c.kx, 0, 1.0, 3.0), options);
    EXPECT_NEAR(a.top.correlationLengthX, CosineCorrelationLength(c.columns, c.kx, d), 1e-9);
    // Constant down the columns: the correlation never falls.
    EXPECT_TRUE(std::isnan(a.top.correlationLengthY));
    EXPECT_NE(a.top.reasons.at("correlation_length_y_mm").find("above 1/e"), std::string::npos);
  }
}

TEST(AnalysisSpectrum, WhiteNoiseIsFlatWithDimensionFour) {
  const double sigma = 1.5, d = 0.2;
  const Matrix<double> noise = Noise(512, 512, sigma, 20240611);
  AnalysisOptions options;
  options.cellSize = d;
  const FractureAnalysis a = AnalyseOne(noise, options);
  // White noise spreads its variance evenly over all modes, which gives each the density variance
  // times cell area. The measured deviation is used instead of sigma, so the chance error of this
  // one map cancels out.
  const double perMode = std::pow(a.top.statistics.standardDeviation * d, 2);
  // Starts at ring 3, the first that the fit uses as well.
  for (size_t i = 2; i < a.top.ringPower.size(); ++i) {
    // A ring's mean over modes/2 independent exponential values.
    const double tolerance = 5 / std::sqrt(a.ringModes[i] / 2.0);
    EXPECT_NEAR(a.top.ringPower[i] / perMode, 1.0, tolerance) << "ring " << i + 1;
  }
  EXPECT_NEAR(a.top.fit.dimension, 4.0, 0.05);  // P ~ k^0 = k^(2D - 8)
  EXPECT_LT(a.top.fit.standardError, 0.05);
  // 512 / 8 = 64 is the last ring, so 3 to 64 make 62 points.
  EXPECT_EQ(a.top.fit.points, 62) << "rings 3 .. 512 / 8";
  // A flat profile spectrum is the limit of k^(2D - 7): D = 3.5.
  EXPECT_NEAR(a.top.fitX.dimension, 3.5, 0.05);
  EXPECT_NEAR(a.top.fitY.dimension, 3.5, 0.05);
}

// Carries the dimension through generator and analysis and back. Both walls are checked, by rings
// and by profiles in each direction, and an anisotropy of 2 must not change the exponent.
TEST(AnalysisSpectrum, GeneratedWallsGiveTheirFractalDimension) {
  const struct {
    double dimension, anisotropy;
  } cases[] = {{2.2, 1.0}, {2.5, 1.0}, {2.8, 1.0}, {2.5, 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "D " << c.dimension << " anisotropy " << c.anisotropy);
    const FractureResult f = Generate(MethodKind::Brown, 512, c.dimension, c.anisotropy);
    const FractureAnalysis a = AnalyseGenerated(f);
    for (const SurfaceAnalysis* wall : {&a.top, &a.bottom}) {
      EXPECT_NEAR(wall->fit.dimension, c.dimension, 0.03);
      EXPECT_LT(wall->fit.standardError, 0.03);
      EXPECT_NEAR(wall->fitX.dimension, c.dimension, 0.03) << "profiles go as k^(2D - 7)";
      EXPECT_NEAR(wall->fitY.dimension, c.dimension, 0.03);
    }
    // The side is 100 mm: the default band runs from ring 3, at 33.3 mm, down to eight cells, 8 *
    // 100 / 512 = 1.5625 mm or ring 64.
    EXPECT_NEAR(a.top.fit.band.longestMm, 100.0 / 3, 1e-9);
    EXPECT_NEAR(a.top.fit.band.shortestMm, 8 * 100.0 / 512, 1e-9);
    EXPECT_TRUE(std::isnan(a.aperture.fit.dimension)) << "walls only";
  }
}

TEST(AnalysisSpectrum, HannWindowTamesTheEdgesOfACrop) {
  // A crop of a periodic wall is not periodic: its edges jump, and a jump's
  // spectrum, k^-2 along a profile, would read as D = 2.5 there.
  const FractureResult f = Generate(MethodKind::Brown, 1024, 2.2);
  // Rows 100 to 611 and columns 300 to 811 stay inside the 1024 cells of the wall, and no edge of
  // the crop meets its periodic partner.
  const Matrix<double> crop = Make(512, 512, [&](int r, int c) { return f.topSurface(r + 100, c + 300); });
  AnalysisOptions options;
  options.cellSize = f.CellSize();
  const FractureAnalysis bare = AnalyseOne(crop, options);
  // Shows that the edges really do spoil the unwindowed fit. If this stopped holding, the windowed
  // checks below would no longer say anything about the window.
  EXPECT_GT(bare.top.fitX.dimension, 2.4);
  EXPECT_GT(bare.top.fitY.dimension, 2.4);
  options.hannWindow = true;
  const FractureAnalysis windowed = AnalyseOne(crop, options);
  EXPECT_NEAR(windowed.top.fit.dimension, 2.2, 0.05);
  EXPECT_NEAR(windowed.top.fitX.dimension, 2.2, 0.08);
  EXPECT_NEAR(windowed.top.fitY.dimension, 2.2, 0.08);
}

TEST(AnalysisSpectrum, FitBandOverrideSelectsItsRings) {
  const FractureResult f = Generate(MethodKind::Brown, 256, 2.4);
  AnalysisOptions options = OptionsFor(f);
  // The band is given longest wavelength first. 100 / 20 and 100 / 5 are the end rings, and both
  // are included, hence 16 points.
  options.fitBand = WavelengthBand{20.0, 5.0};  // L = 100 mm: rings 5 .. 20
  const FractureAnalysis a = Analyse({&f.topSurface, nullptr, nullptr}, options);
  EXPECT_EQ(a.top.fit.points, 16);
  EXPECT_EQ(a.top.fitX.points, 16);
  EXPECT_NEAR(a.top.fit.dimension, 2.4, 0.03);
  // The band asked for is reported as it was given, not moved to the nearest ring.
  EXPECT_EQ(a.top.fit.band.longestMm, 20.0);
  // 100 / 15 = 6.67, so ring 7 is already too short. Two points cannot support a fit, yet their
  // number is still reported.
  options.fitBand = WavelengthBand{20.0, 15.0};  // rings 5 and 6 only
  const FractureAnalysis narrow = Analyse({&f.topSurface, nullptr, nullptr}, options);
  EXPECT_TRUE(std::isnan(narrow.top.fit.dimension));
  EXPECT_EQ(narrow.top.fit.points, 2);
}

// ---- Matching ----

TEST(AnalysisMatching, ScaledCopiesAgreeEverywhere) {
  const struct {
    int rows, columns;
    double factor, agreement;
  } cases[] = {{64, 64, 1.0, 1.0}, {45, 50, 2.5, 1.0}, {33, 31, 1.0, 1.0}, {40, 64, -1.0, -1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << " x " << c.columns << " factor " << c.factor);
    const Matrix<double> top = Noise(c.rows, c.columns, 1.0, 7);
    // The added 4 shifts only the mean, which belongs to no ring.
    const Matrix<double> bottom = Make(c.rows, c.columns, [&](int r, int col) { return c.factor * top(r, col) + 4; });
    const FractureAnalysis a = Analyse({&top, &bottom, nullptr});
    ASSERT_TRUE(a.matching.present);
    // Odd and unequal sides are among the cases, where the half spectrum has no Nyquist column or
    // the rings follow the longer side.
    ASSERT_EQ(a.matching.phaseAgreement.size(), static_cast<size_t>(std::max(c.rows, c.columns) / 2));
    for (size_t i = 0; i < a.matching.phaseAgreement.size(); ++i) {
      EXPECT_NEAR(a.matching.phaseAgreement[i], c.agreement, 1e-12) << "ring " << i + 1;
      EXPECT_NEAR(a.matching.coherence[i], 1.0, 1e-12) << "ring " << i + 1;
    }
  }
}

// Walls are to match at waves longer than the mismatch length and to be independent at shorter
// ones. Brown switches at kc, while VESK has a transition band about it, which the case limits of
// -5 and 5 leave out.
TEST(AnalysisMatching, GeneratedWallsMatchBelowTheMismatchWaveNumberOnly) {
  const struct {
    MethodKind method;
    double matchedBelow, independentAbove;  // in wave numbers, from kc and t = 10
  } cases[] = {{MethodKind::Brown, 0, 0}, {MethodKind::Vesk, -5, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(MethodName(c.method));
    const FractureResult f = Generate(c.method, 512, 2.5);
    const FractureAnalysis a = AnalyseGenerated(f);
    // About 10.47 cycles over the side, which corresponds to a wavelength of 100 / 10.47 = 9.55
    // mm.
    const double kc = 100 * kPiExact / (2 * 15);  // physical size 100, mismatch 15
    EXPECT_NEAR(a.matching.mismatchWaveNumber, kc, 1e-9);
    EXPECT_NEAR(a.matching.mismatchWavelengthMm, 2 * 15 / kPiExact, 1e-9);
    double sum = 0;
    int count = 0;
    for (size_t i = 0; i < a.matching.phaseAgreement.size(); ++i) {
      const double m = static_cast<double>(i + 1);
      // A ring collects wave numbers up to half a unit above its own, and another half is kept as
      // a margin. Brown is therefore checked on rings 1 to 9 and VESK on 1 to 4; the rings between
      // the two conditions are not checked.
      if (m + 0.5 < kc + c.matchedBelow - 0.5) {
        EXPECT_GE(a.matching.phaseAgreement[i], 0.99) << "ring " << m;
        EXPECT_GE(a.matching.coherence[i], 0.99) << "ring " << m;
      } else if (m >= 2 * (kc + c.independentAbove) && m <= 128) {
        // One ring of independent phases can stray from 0 by chance, so the bound is wide here and
        // only the average over all these rings is held to 0.05.
        EXPECT_LT(std::abs(a.matching.phaseAgreement[i]), 0.5) << "ring " << m;
        sum += a.matching.phaseAgreement[i];
        ++count;
      }
    }
    // Rings 21 to 128 qualify for Brown and 31 to 128 for VESK. The check keeps the average below
    // from resting on a handful of rings or dividing by 0.
    ASSERT_GT(count, 50);
    EXPECT_LT(std::abs(sum / count), 0.05) << "independent phases agree about 0 on average";
  }
}

TEST(AnalysisMatching, MismatchAndTransitionBandFromTheParameters) {
  GenerationInputs p;  // physical size 100, mismatch 15, transition 10
  p.SetResolution(64);
  // With kc at 10.47 and a transition of 10, the band runs from 5.47 to 15.47, or 18.3 mm down to
  // 6.5 mm. A transition of 30 would start at -4.53, where no wavelength exists, so the longest
  // end is NaN.
  const double kc = 100 * kPiExact / 30;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    MethodKind method;
    double transition, longest, shortest;
  } cases[] = {
      {"VESK", MethodKind::Vesk, 10, 100 / (kc - 5), 100 / (kc + 5)},
      {"VESK band reaching 0", MethodKind::Vesk, 30, nan, 100 / (kc + 15)},
      {"Brown has no band", MethodKind::Brown, 10, nan, nan},
      {"Kestle et al has no band", MethodKind::Kestle, 10, nan, nan},
  };
  // The heights do not matter here. Only an aperture is given, which shows that the mismatch and
  // the band come from the parameters and do not need the walls.
  const Matrix<double> map = Noise(8, 8, 1.0, 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnalysisOptions options;
    // p is shared by the cases, so the transition must be set before p goes into the options.
    p.transitionLength = c.transition;
    options.generation = GenerationInfo{c.method, p};
    const FractureAnalysis a = Analyse({nullptr, nullptr, &map}, options);
    EXPECT_NEAR(a.matching.mismatchWavelengthMm, 30 / kPiExact, 1e-9);
    const WavelengthBand& band = a.matching.transitionBandMm;
    for (const auto& [got, want] : {std::pair{band.longestMm, c.longest}, std::pair{band.shortestMm, c.shortest}}) {
      // NaN compares unequal to everything, itself included, so a missing end needs a check of its
      // own.
      if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_NEAR(got, want, 1e-9);
    }
    // One missing end is enough to call for a reason, and a complete band must not carry one.
    const bool incomplete = std::isnan(c.longest) || std::isnan(c.shortest);
    EXPECT_EQ(a.matching.reasons.count("transition_band_mm"), incomplete ? 1u : 0u);
  }
}

// ---- Degenerate input, errors, progress, threads ----

TEST(AnalysisEdges, FlatAndTinySurfacesGiveReasonsNotNumbers) {
  // The mean of 256 equal values must come out as exactly 0.7. A last-digit error would leave tiny
  // deviations, and skewness and kurtosis would then be quotients of rounding noise instead of
  // NaN.
  const Matrix<double> flat = Make(16, 16, [](int, int) { return 0.7; });
  const FractureAnalysis a = AnalyseOne(flat);
  EXPECT_EQ(a.top.statistics.standardDeviation, 0.0);
  EXPECT_EQ(a.top.statistics.mean, 0.7);
  for (double v : {a.top.statistics.skewness, a.top.statistics.kurtosis, a.top.fit.dimension, a.top.fitX.dimension,
                   a.top.correlationLengthX, a.top.correlationLengthY})
    EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(a.top.reasons.at("skewness"), "flat surface");
  EXPECT_NE(a.top.reasons.at("fractal_dimension").find("flat"), std::string::npos);
  for (double p : a.top.ringPower) EXPECT_EQ(p, 0.0);

  // The smallest grid accepted: it has a single ring, too few for a fit, but the matching must
  // still report that ring.
  const Matrix<double> tiny = FromRows({{1, 2}, {3, 5}});
  const FractureAnalysis t = Analyse({&tiny, &tiny, &tiny});
  EXPECT_EQ(t.ringWavelengthMm.size(), 1u);
  EXPECT_TRUE(std::isnan(t.top.fit.dimension));
  EXPECT_EQ(t.matching.phaseAgreement.size(), 1u);
  ExpectReasonsForNulls(json::parse(DumpJson(AnalysisToJson(t))), "");

  // Three rows by a thousand: across, no band fits between its ends; along,
  // the usual one. Never a band the wrong way round.
  const Matrix<double> thin = Make(3, 1000, [](int r, int c) { return std::sin(0.1 * c + r); });
  AnalysisOptions options;
  options.cellSize = 0.1;
  const FractureAnalysis n = Analyse({nullptr, nullptr, &thin}, options);
  // Three rows of 0.1 mm make 0.3 mm, so ring 3 is at 0.1 mm, shorter than the eight-cell end at
  // 0.8 mm. Along x the side is 100 mm and the band runs from 33.3 to 0.8 mm.
  EXPECT_TRUE(std::isnan(n.aperture.fitY.band.longestMm) && std::isnan(n.aperture.fitY.band.shortestMm));
  EXPECT_NE(n.aperture.reasons.at("fit_band_y_mm").find("too short"), std::string::npos);
  EXPECT_GT(n.aperture.fitX.band.longestMm, n.aperture.fitX.band.shortestMm);
  ExpectReasonsForNulls(json::parse(DumpJson(AnalysisToJson(n))), "");
}

TEST(AnalysisEdges, InvalidInputIsRefusedWithTheFaultNamed) {
  const Matrix<double> good = Noise(8, 8, 1.0, 1), other = Noise(8, 9, 1.0, 1), thin = Noise(1, 8, 1.0, 1);
  Matrix<double> withNan = good, withInf = good;
  // The message is expected to count from 0, so this cell is named as row 3, column 4.
  withNan(3, 4) = std::nan("");
  withInf(0, 0) = std::numeric_limits<double>::infinity();
  AnalysisOptions ok;
  // Changes one thing in a copy of valid options, so each case has a single fault and its message
  // cannot come from another check.
  auto with = [&](auto change) {
    AnalysisOptions o = ok;
    change(o);
    return o;
  };
  const struct {
    const char* name;
    AnalysisInput input;
    AnalysisOptions options;
    // A part of the message that names the fault, for the shapes case the odd one's size.
    const char* message;
  } cases[] = {
      {"nothing", {}, ok, "no surface"},
      {"one row", {&thin, nullptr, nullptr}, ok, "at least 2 x 2"},
      {"shapes differ", {&good, &other, nullptr}, ok, "8 x 9"},
      {"NaN", {nullptr, nullptr, &withNan}, ok, "row 3, column 4"},
      {"infinity", {&good, &withInf, nullptr}, ok, "bottom wall has a non-finite"},
      {"zero cell", {&good}, with([](AnalysisOptions& o) { o.cellSize = 0; }), "cell size"},
      {"NaN cell", {&good}, with([](AnalysisOptions& o) { o.cellSize = std::nan(""); }), "cell size"},
      {"reversed band", {&good}, with([](AnalysisOptions& o) { o.fitBand = WavelengthBand{1, 2}; }), "fit band"},
      {"band at 0", {&good}, with([](AnalysisOptions& o) { o.fitBand = WavelengthBand{2, 0}; }), "fit band"},
      {"no bins", {&good}, with([](AnalysisOptions& o) { o.histogramBins = 0; }), "bins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Progress progress;
    try {
      AnalyseFracture(c.input, c.options, progress);
      // Reached only if nothing was thrown. Exceptions of other types are not caught below and
      // fail the test by themselves.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(AnalysisEdges, ProgressRisesToOneAndCancelStops) {
  const FractureResult f = Generate(MethodKind::Brown, 128, 2.5);
  const AnalysisInput input{&f.topSurface, &f.bottomSurface, &f.aperture};

  Progress progress;
  std::vector<double> seen;
  // Records each reported fraction; the list must rise without a step back and end at exactly 1.
  progress.observer = [&](double fraction) { seen.push_back(fraction); };
  AnalyseFracture(input, OptionsFor(f), progress);
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 1.0);

  Progress before;
  // Cancelled before the start, so the analysis has to look at the flag even when no work has been
  // done.
  before.Cancel();
  EXPECT_THROW(AnalyseFracture(input, OptionsFor(f), before), CancelledError);

  // The stop goes to the parent while the analysis is given only the child, so the child has to
  // ask its parent. Acting from the observer puts the stop in the middle of the work without any
  // timing.
  Progress parent, midway(&parent);  // an ensemble's stop reaches the analysis
  midway.observer = [&](double fraction) {
    if (fraction > 0.4) parent.Cancel();
  };
  EXPECT_THROW(AnalyseFracture(input, OptionsFor(f), midway), CancelledError);
  // The run must have ended early, not been thrown away after its last step.
  EXPECT_LT(midway.Fraction(), 1.0);
}

TEST(AnalysisEdges, ConcurrentAnalysesAgreeWithOneAtATime) {
  const FractureResult f = Generate(MethodKind::Vesk, 128, 2.3);
  AnalysisOptions options = OptionsFor(f);
  options.threads = 1;
  const AnalysisInput input{&f.topSurface, &f.bottomSurface, &f.aperture};
  // Made before any worker starts, with a single thread, so it is free of whatever the concurrent
  // runs might do to each other.
  const std::string alone = DumpJson(AnalysisToJson(Analyse(input, options)));

  // Sized before the threads start, so each worker writes an element of its own without a lock,
  // and the vector never moves its strings.
  std::vector<std::string> results(4);
  std::vector<std::thread> workers;
  for (size_t i = 0; i < results.size(); ++i)
    workers.emplace_back([&, i] {
      AnalysisOptions mine = options;
      mine.hannWindow = i % 2 == 1;  // different plans in flight at once
      const FractureAnalysis a = Analyse(input, mine);
      // A windowed result would differ from the reference for good reason, so it is dropped; those
      // runs serve only to disturb the plain ones.
      results[i] = mine.hannWindow ? std::string() : DumpJson(AnalysisToJson(a));
    });
  // All workers must have ended before their results are read.
  for (std::thread& t : workers) t.join();
  EXPECT_EQ(results[0], alone);
  EXPECT_EQ(results[2], alone);

  // Two threads for each analysis: the same bits as one.
  options.threads = 2;
  EXPECT_EQ(DumpJson(AnalysisToJson(Analyse(input, options))), alone);
}

// Each case is compared with its own run on one thread. The second case has unequal sides, one of
// them odd, with a window, its own fit band and no bottom wall, so the work is divided differently
// from the square one.
TEST(AnalysisEdges, BitIdenticalForEveryThreadCountAndEveryRun) {
  // Grids large enough that 2, 3 and 4 threads split the transforms and the
  // sums. The JSON writes every number in its shortest exact form, so equal
  // text is equal bits.
  const FractureResult f = Generate(MethodKind::Vesk, 512, 2.4);
  // A smooth wave plus a scrambled ripple, fixed by formula so that no generator is involved. The
  // integer part stays in range: at its largest it is 516 * 7919 + 599 * 104729, about 66.8
  // million.
  const Matrix<double> crop = Make(517, 600, [](int r, int c) {
    return 0.2 * std::sin(0.05 * r * r / 517.0 + 0.031 * c) + 1e-3 * ((r * 7919 + c * 104729) % 1009);
  });
  const Matrix<double> noise = Noise(517, 600, 0.1, 21);
  AnalysisOptions windowed;
  windowed.cellSize = 0.05;
  windowed.hannWindow = true;
  windowed.fitBand = WavelengthBand{10.0, 0.5};
  // Holds pointers to the maps above, which must therefore outlive the list of cases.
  struct Case {
    const char* name;
    AnalysisInput input;
    AnalysisOptions options;
  };
  const std::vector<Case> cases = {{"generated walls and aperture", {&f.topSurface, &f.bottomSurface, &f.aperture}, OptionsFor(f)},
                                   {"rectangular crop, windowed", {&crop, nullptr, &noise}, windowed}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    AnalysisOptions options = k.options;
    options.threads = 1;
    const std::string reference = DumpJson(AnalysisToJson(Analyse(k.input, options)));
    // One thread is tried again although it made the reference, and each count runs twice, so a
    // result that depends on earlier runs is caught as well.
    for (int threads : {1, 2, 3, 4}) {
      options.threads = threads;
      for (int run = 0; run < 2; ++run)
        EXPECT_EQ(DumpJson(AnalysisToJson(Analyse(k.input, options))), reference)
            << threads << " threads, run " << run;
    }
  }
}

// ---- JSON ----

TEST(AnalysisJson, ParsedBackHoldsTheFixedKeysAndValues) {
  const FractureResult f = Generate(MethodKind::Vesk, 128, 2.5);
  const FractureAnalysis a = AnalyseGenerated(f);
  // Indentation must not affect what is read back, so this dump uses it while the thread tests use
  // the compact form.
  const json j = json::parse(DumpJson(AnalysisToJson(a), 2));

  for (const char* surface : {"top", "bottom", "aperture"}) {
    SCOPED_TRACE(surface);
    ASSERT_TRUE(j.at(surface).is_object());
    for (const char* key : {"mean", "std", "min", "max", "skewness", "kurtosis", "fractal_dimension", "fit_band_mm"})
      EXPECT_TRUE(j.at(surface).contains(key)) << key;
    EXPECT_EQ(j.at(surface).at("fit_band_mm").size(), 2u);
  }
  // Compared for equality, not nearness: each number has to survive the way through text without
  // losing a bit.
  EXPECT_EQ(j["top"]["mean"].get<double>(), a.top.statistics.mean);
  EXPECT_EQ(j["bottom"]["kurtosis"].get<double>(), a.bottom.statistics.kurtosis);
  EXPECT_EQ(j["top"]["fractal_dimension"].get<double>(), a.top.fit.dimension);
  // The longest wavelength comes first, in the same order as in WavelengthBand.
  EXPECT_EQ(j["top"]["fit_band_mm"][0].get<double>(), a.top.fit.band.longestMm);
  EXPECT_EQ(j["top"]["fit_band_mm"][1].get<double>(), a.top.fit.band.shortestMm);
  EXPECT_EQ(j["aperture"]["contact_fraction"].get<double>(), a.contactFraction);
  // Only walls get a dimension, so the key is present but null, and the walk at the end asks for
  // its reason.
  EXPECT_TRUE(j["aperture"]["fractal_dimension"].is_null());
  EXPECT_EQ(j["aperture"]["histogram"]["counts"].get<std::vector<std::int64_t>>(), a.apertureHistogram.counts);

  const json& spectrum = j.at("spectrum");
  const size_t rings = spectrum.at("wavelength_mm").size();
  // 128 cells give 64 rings, and every per-ring list must have that length so that entries can be
  // paired by index.
  EXPECT_EQ(rings, 64u);
  for (const char* surface : {"top", "bottom", "aperture"}) EXPECT_EQ(spectrum.at(surface).size(), rings) << surface;
  EXPECT_EQ(spectrum["top"][9].get<double>(), a.top.ringPower[9]);

  const json& matching = j.at("matching");
  EXPECT_EQ(matching.at("wavelength_mm").size(), rings);
  EXPECT_EQ(matching.at("phase_agreement").size(), rings);
  EXPECT_EQ(matching.at("coherence").size(), rings);
  EXPECT_EQ(matching["phase_agreement"][0].get<double>(), a.matching.phaseAgreement[0]);
  EXPECT_EQ(matching.at("mismatch_wavelength_mm").get<double>(), a.matching.mismatchWavelengthMm);
  EXPECT_EQ(matching.at("transition_band_mm").size(), 2u);
  EXPECT_EQ(matching.at("method"), "VESK");
  ExpectReasonsForNulls(j, "");
}

// Given an aperture alone, the report keeps its shape: keys for the walls stay and hold null, so a
// reader need not test whether they exist.
TEST(AnalysisJson, AbsentWallsAreNullWithReasons) {
  const Matrix<double> aperture = Noise(32, 32, 1.0, 5);
  const json j = json::parse(DumpJson(AnalysisToJson(Analyse({nullptr, nullptr, &aperture}))));
  EXPECT_TRUE(j["top"].is_null());
  EXPECT_TRUE(j["bottom"].is_null());
  EXPECT_TRUE(j["spectrum"]["top"].is_null());
  EXPECT_TRUE(j["matching"]["phase_agreement"].is_null());
  EXPECT_EQ(j["matching"]["phase_agreement_reason"], "needs both walls");
  EXPECT_TRUE(j["matching"]["mismatch_wavelength_mm"].is_null());
  // These options name no generation, so the mismatch is null, and the transition band is left out
  // altogether.
  EXPECT_FALSE(j["matching"].contains("transition_band_mm"));
  EXPECT_TRUE(j["aperture"].is_object());
  ExpectReasonsForNulls(j, "");
}

TEST(AnalysisJson, DumpNeverWritesNonFiniteNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // A braced list whose entries are all pairs led by a string becomes an object; the one under b
  // stays an array. This puts a stray value both directly under a key and inside a list.
  const json stray = {{"a", std::nan("")}, {"b", {1.5, inf, -inf}}, {"c", {{"d", 2.0}}}};
  const json back = json::parse(DumpJson(stray));
  EXPECT_TRUE(back["a"].is_null());
  EXPECT_EQ(back["b"], json({1.5, nullptr, nullptr}));
  EXPECT_EQ(back["c"]["d"].get<double>(), 2.0);
}

// printf and its relatives follow the global locale, so a dump built on them would write 0,5 and
// break the JSON. The same analysis is written under both locales and must give the same text.
TEST(AnalysisJson, NumbersKeepTheDecimalPointUnderACommaLocale) {
  const Matrix<double> map = Noise(16, 16, 1.0, 9);
  AnalysisOptions options;
  options.cellSize = 0.5;
  const FractureAnalysis a = Analyse({&map, nullptr, &map}, options);
  const std::string inC = DumpJson(AnalysisToJson(a));

  const char* previous = std::setlocale(LC_ALL, nullptr);
  // Copied because the next setlocale call may overwrite the string that the pointer refers to.
  const std::string saved = previous ? previous : "C";
  // setup.sh installs this locale; without it the test would prove nothing.
  ASSERT_TRUE(std::setlocale(LC_ALL, "de_DE.UTF-8")) << "de_DE.UTF-8 locale not installed";
  // Formatted while the locale is active, to prove that the comma is really in force during the
  // dump.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 1.25);
  const std::string underComma = DumpJson(AnalysisToJson(a));
  // Parsed before the locale is put back, so reading is tested under the comma too.
  const json parsed = json::parse(underComma);
  // Restored ahead of the checks, so that a failing one cannot leave the comma locale to later
  // tests.
  std::setlocale(LC_ALL, saved.c_str());

  EXPECT_STREQ(probe, "1,25") << "the locale really uses a decimal comma";
  EXPECT_EQ(underComma, inC);
  EXPECT_NE(underComma.find("\"cell_size_mm\":0.5"), std::string::npos);
  EXPECT_EQ(parsed["top"]["std"].get<double>(), a.top.statistics.standardDeviation);
}
