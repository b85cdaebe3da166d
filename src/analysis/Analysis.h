// Analysis of a fracture: statistics, power spectra, fractal dimension, the
// matching of the two walls and correlation lengths, for the top wall, the
// bottom wall and the aperture, wherever they are given.
//
// Grid: a matrix of rows x columns, element (r, c); x runs along a row (the
// column index), y down a column (the row index). Cells are square with side
// d = cellSize mm, so the sample is Lx = columns * d by Ly = rows * d.
//
// Spectra: each surface, mean removed (and multiplied by a separable periodic
// Hann window w(r) w(c), w(i) = (1 - cos(2 pi i / n)) / 2, when asked), goes
// through a 2-D real-to-complex DFT F. The power spectral density of a mode is
// C = |F|^2 d^2 / (rows * columns * U), in mm^4, U = mean of the squared window
// (1 without one), so that the sum of C / (Lx Ly) over all modes is the
// variance. The mean (0, 0) mode is left out everywhere. The window is for
// data that is not periodic (its edges would leak as k^-2); on periodic walls
// its own leakage flattens steep spectra (D about 0.04 low on 512 x 512).
//
// Rings: a mode (kx, ky) (cycles over Lx and over Ly) has the physical wave
// number k = L * sqrt((kx / Lx)^2 + (ky / Ly)^2), in cycles over L = max(Lx, Ly)
// (the sample's edge on square grids). Ring m holds the modes with
// m - 1/2 <= k < m + 1/2, for m = 1 .. max(rows, columns) / 2 (up to the
// Nyquist wave number; the corner modes beyond it are in no ring). Every such
// ring holds at least one mode. Its wavelength is L / m mm.
//
// Fractal dimension D: a surface whose 2-D spectrum goes as k^(2D - 8) (Hurst
// exponent H = 3 - D). The fit is a least-squares line through the rings'
// geometric means of C against their geometric means of k (means of log C and
// log k over the modes with power; a pure power law stays exactly linear
// whatever a ring's shape), D = (slope + 8) / 2, with the slope's standard
// error halved. Modes with less than 1e-28 of the surface's total power (the
// transform's rounding noise) are left out of the fit and of the phase
// agreement.
//
// The aperture gets no dimension (NaN): where the walls match its spectrum
// falls away, so it follows no single power law.
//
// Directional dimensions: the profile spectrum along x is the mean 1-D PSD of
// the rows, Cx(kx) = sum over ky of C(kx, ky) / Ly, in mm^3 (the same sum of
// the 2-D periodogram, so no further transform); along y likewise of the
// columns. A 2-D spectrum k^(2D - 8) has profiles whose spectrum is
// Cx(kx) ~ integral over ky of (kx^2 + ky^2)^(D - 4) = kx^(2D - 7) * const
// (converges for D < 3.5), also with anisotropy (kx scaled), so
// D = (slope + 7) / 2. Every profile wave number is one point of the line.
// The relation needs wave numbers well below the Nyquist one, where the grid
// cuts the ky sum off: near D = 3 that pulls these fits low (by about 0.015 at
// D = 2.8 on 512 x 512, more along the direction anisotropy stretches). A flat
// profile spectrum (white noise) gives 3.5, the relation's limit.
//
// Default fit band: from the third wave number to a quarter of the Nyquist
// wave number, inclusive: wavelengths from L / 3 down to 8 d for the rings,
// from Lx / 3 (Ly / 3) down to 8 d along x (y). A band override applies the
// same wavelengths to all three fits. A fit needs 3 points.
//
// Matching (both walls): per ring, the phase agreement is the mean over the
// modes with power on both walls of cos(phase_top - phase_bottom) (1 where the
// walls match, about 0 where they are independent); the coherence is
// |sum T B*|^2 / (sum |T|^2 * sum |B|^2) over all modes of the ring.
//
// Correlation length (1/e) along x: the circular autocorrelation of the
// (windowed) surface at lags (l, 0), the inverse DFT of Cx; with a window it
// is divided by the window's own circular autocorrelation at that lag, which
// undoes the window's taper (generated walls are periodic and need neither).
// The first lag l*d where the normalised correlation falls below 1/e,
// interpolated linearly between the lags on either side; searched up to half
// the sample. Along y likewise.
//
// Statistics: population moments; skewness m3 / s^3; kurtosis m4 / s^4 (3 for
// a Gaussian, not the excess). RMS slope along x: the root mean square of the
// forward differences (z(r, c+1) - z(r, c)) / d over the columns - 1 pairs of
// every row (no wrap-around, valid for periodic and measured data alike);
// along y the same down the columns. Dimensionless.
//
// Anything that cannot be computed is NaN, with the reason in `reasons` under
// the value's JSON key (analysis/ReportJson.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/FractureMethod.h"
#include "engine/GenerationInputs.h"
#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

// A wavelength band in mm, longest first.
struct WavelengthBand {
  double longestMm = 0.0;
  double shortestMm = 0.0;
};

// How a generated fracture was made: marks kc and the transition band.
struct GenerationInfo {
  MethodKind method = MethodKind::Brown;
  GenerationInputs inputs;  // physicalSize, mismatchLength, transitionLength, columns are read
};

struct AnalysisOptions {
  double cellSize = 1.0;                     // mm; physical size / columns
  bool hannWindow = false;                   // for non-periodic data (read from files)
  std::optional<WavelengthBand> fitBand;     // replaces the default fit band
  std::optional<GenerationInfo> generation;  // the generation's method and parameters
  int histogramBins = 50;                    // aperture histogram, >= 1
  int threads = 0;                           // worker threads; 0 = all cores; results do not depend on it
};

struct SurfaceStatistics {
  double mean = 0.0;  // mm
  double standardDeviation = 0.0;
  double minimum = 0.0;
  double maximum = 0.0;
  double skewness = 0.0;
  double kurtosis = 0.0;
  double rmsSlopeX = 0.0;
  double rmsSlopeY = 0.0;
};

struct FractalFit {
  double dimension = 0.0;
  double standardError = 0.0;  // of the dimension
  WavelengthBand band;         // the band asked for
  int points = 0;              // rings or wave numbers that entered the line
};

struct Histogram {
  std::vector<double> edgesMm;         // bins + 1 edges, minimum to maximum
  std::vector<std::int64_t> counts;    // the last bin includes the maximum
};

struct SurfaceAnalysis {
  bool present = false;
  SurfaceStatistics statistics;
  FractalFit fit;                   // the rings' 2-D spectrum
  FractalFit fitX, fitY;            // the profile spectra
  double correlationLengthX = 0.0;  // mm
  double correlationLengthY = 0.0;
  std::vector<double> ringPower;    // C per ring, mm^4 (ring m at index m - 1)
  std::vector<double> profilePowerX;  // Cx per kx = 1 .. columns / 2, mm^3
  std::vector<double> profilePowerY;  // Cy per ky = 1 .. rows / 2, mm^3
  std::map<std::string, std::string> reasons;  // why a NaN is NaN, by JSON key
};

struct MatchingAnalysis {
  bool present = false;                  // both walls were given
  std::vector<double> phaseAgreement;    // per ring; NaN where no mode has power on both walls
  std::vector<double> coherence;         // per ring; NaN where a wall has no power in the ring
  double mismatchWaveNumber = 0.0;       // kc, cycles over the generation's physical size
  double mismatchWavelengthMm = 0.0;     // physical size / kc = 2 * mismatch length / pi
  WavelengthBand transitionBandMm;       // VESK: kc -/+ transition length / 2, as wavelengths
  std::map<std::string, std::string> reasons;
};

struct FractureAnalysis {
  int rows = 0;
  int columns = 0;
  double cellSize = 0.0;          // mm
  double ringUnitMm = 0.0;        // L = max(Lx, Ly)
  bool hannWindow = false;
  std::vector<double> ringWavelengthMm;     // L / m
  std::vector<std::int64_t> ringModes;      // modes per ring (both halves of the plane)
  std::vector<double> profileWavelengthXMm;  // Lx / kx
  std::vector<double> profileWavelengthYMm;  // Ly / ky
  SurfaceAnalysis top, bottom, aperture;
  double contactFraction = 0.0;   // aperture cells <= 0 / all cells; NaN without an aperture
  Histogram apertureHistogram;
  MatchingAnalysis matching;
  std::optional<GenerationInfo> generation;
  std::map<std::string, std::string> reasons;  // absent surfaces, by JSON key
};

// The surfaces to analyse, not owned; a null pointer is an absent surface (a
// loaded aperture map has no walls). Those given share one shape.
struct AnalysisInput {
  const Matrix<double>* top = nullptr;
  const Matrix<double>* bottom = nullptr;
  const Matrix<double>* aperture = nullptr;
};

// Runs the whole analysis. Throws std::invalid_argument naming the fault for no
// surface, shapes that differ or are smaller than 2 x 2, a non-finite value, a
// cell size that is not positive, a band whose wavelengths are not
// 0 < shortest < longest, or fewer than one histogram bin; CancelledError when
// `progress` is cancelled (checked between transforms and within their passes).
//
// Thread-safe: several analyses may run at once on different threads.
// Bit-reproducible: the same input and options give the same bits for every
// thread count, every run and alongside any other analysis (transforms by
// numerics/Fft.h; sums over blocks of rows fixed by the shape, added in order).
FractureAnalysis AnalyseFracture(const AnalysisInput& input, const AnalysisOptions& options, Progress& progress);

// The statistics of one surface (see above), without the spectra; `threads`
// as in AnalysisOptions. Skewness and kurtosis are NaN for a flat surface.
// Throws std::invalid_argument for a surface under 2 x 2 or a cell size <= 0.
SurfaceStatistics ComputeStatistics(const Matrix<double>& surface, double cellSize, int threads = 0);

// Cells with aperture <= 0 (contact), counted exactly, over all cells.
// Throws std::invalid_argument for an empty map.
double ContactFraction(const Matrix<double>& aperture);

// `bins` equal bins from the minimum to the maximum value; when all values are
// equal, one bin of zero width holds them all. Throws std::invalid_argument
// for an empty map or fewer than one bin.
Histogram MakeHistogram(const Matrix<double>& surface, int bins);

}  // namespace quarvel
