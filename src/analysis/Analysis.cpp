/*
 * Turns height maps of a fracture's walls and aperture into statistics, power spectra, fractal
 * fits, correlation lengths and a measure of how the walls match. AnalyseFracture checks the
 * input, fixes the grid, windows and bands in a Context, then takes each surface through
 * statistics, window and transform. GatherSpectra reduces the half planes to sums per ring, column
 * and row, from which the Fill functions derive the results. The statistics must come before the
 * transform, which subtracts their mean, and before the fits, which ask whether the surface is
 * flat. Sums are gathered per row or per fixed block and added in order, so the thread count does
 * not change them. A value that cannot be had is NaN, with its cause in a map of reasons.
 */
#include "analysis/Analysis.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/HalfSpectrum.h"
#include "numerics/FixedBlocks.h"
#include "numerics/Parallel.h"

namespace quarvel {
namespace {

using analysis_detail::HalfSpectrum;

// Marks a result that cannot be had. It spreads through later arithmetic, so ToFit and
// FillMatching can test the end value and write the reason there.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 6.28318530717958647692;
// With two points the line passes through both and the n - 2 in FitLine's error is zero, so three
// is the fewest that yields an error.
constexpr int kFitPointsNeeded = 3;
// Band edges are compared with a little slack so that a wavelength on an edge
// (L / 64 against 8 d) is not lost to rounding.
constexpr double kBandSlack = 1e-9;
// A mode with less than this part of a surface's total power is the
// transform's rounding noise (about 1e-32 of it), not signal.
constexpr double kNoiseFloor = 1e-28;
// Rows per part below which splitting a pass over threads does not pay.
constexpr long kRowsPerPart = 16;
// Blocks of rows whose spectral sums are gathered apart and then added in
// block order, whatever the thread count; each holds the per-ring and
// per-column sums, so their number is kept small.
constexpr long kSpectralBlocks = 16;

// to_chars writes the shortest text that reads back as the same double, which fits in 32
// characters. It adds no terminating zero, so the string is cut at the returned end.
std::string Number(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string Shape(const Matrix<double>& m) { return std::to_string(m.Rows()) + " x " + std::to_string(m.Columns()); }

// ---- Input checks ----

struct NamedSurface {
  const char* name;
  const Matrix<double>* matrix;
};

// Throws std::invalid_argument at the first fault. The later code relies on what holds after it:
// at least one surface, one common shape, finite values and a positive cell size.
void Validate(const AnalysisInput& input, const AnalysisOptions& options) {
  const NamedSurface surfaces[] = {{"top wall", input.top}, {"bottom wall", input.bottom}, {"aperture", input.aperture}};
  const NamedSurface* first = nullptr;
  for (const NamedSurface& s : surfaces) {
    if (!s.matrix) continue;
    // Slopes need a neighbour in both directions, and ComputeStatistics divides by rows - 1 and
    // columns - 1.
    if (s.matrix->Rows() < 2 || s.matrix->Columns() < 2)
      throw std::invalid_argument(std::string("analysis: the ") + s.name + " is " + Shape(*s.matrix) +
                                  "; at least 2 x 2 is needed");
    // The first surface present sets the shape that the later ones are compared with, and is the
    // one named in the message.
    if (!first) {
      first = &s;
    } else if (s.matrix->Rows() != first->matrix->Rows() || s.matrix->Columns() != first->matrix->Columns()) {
      throw std::invalid_argument(std::string("analysis: the ") + first->name + " is " + Shape(*first->matrix) +
                                  " but the " + s.name + " is " + Shape(*s.matrix));
    }
    // One NaN or infinity would reach the mean and through it every mode, so the whole map is read
    // before any work starts.
    const Matrix<double>& m = *s.matrix;
    for (int r = 0; r < m.Rows(); ++r)
      for (int c = 0; c < m.Columns(); ++c)
        if (!std::isfinite(m(r, c)))
          throw std::invalid_argument(std::string("analysis: the ") + s.name + " has a non-finite value at row " +
                                      std::to_string(r) + ", column " + std::to_string(c));
  }
  if (!first) throw std::invalid_argument("analysis: no surface given");
  // Written as !(x > 0) so that NaN is refused too; infinity passes that test and needs the second
  // one.
  if (!(options.cellSize > 0) || !std::isfinite(options.cellSize))
    throw std::invalid_argument("analysis: the cell size " + Number(options.cellSize) + " mm is not positive");
  if (options.fitBand) {
    const WavelengthBand& b = *options.fitBand;
    // The shortest needs no finiteness test of its own: it must lie below the longest, which is
    // finite.
    if (!(b.shortestMm > 0) || !(b.longestMm > b.shortestMm) || !std::isfinite(b.longestMm))
      throw std::invalid_argument("analysis: the fit band [" + Number(b.longestMm) + ", " + Number(b.shortestMm) +
                                  "] mm is not 0 < shortest < longest");
  }
  if (options.histogramBins < 1)
    throw std::invalid_argument("analysis: " + std::to_string(options.histogramBins) + " histogram bins");
}

// ---- Geometry of the half plane ----

struct Grid {
  // half counts the stored kx columns, 0 to columns / 2. The columns left out are conjugates of
  // stored ones, since the heights are real.
  int rows = 0, columns = 0, half = 0;
  double d = 0, lx = 0, ly = 0, l = 0;
  // Rings count cycles over the longer side. On 100 rows by 200 columns sx is 1 and sy is 2: one
  // cycle over the short side would be two over the long one.
  double sx = 0, sy = 0;  // kx, ky to ring units
  int rings = 0;          // ring m = 1 .. rings

  Grid(int rows, int columns, double cellSize) : rows(rows), columns(columns), half(columns / 2 + 1), d(cellSize) {
    lx = columns * d;
    ly = rows * d;
    const int longest = std::max(rows, columns);
    l = longest * d;
    sx = static_cast<double>(longest) / columns;
    sy = static_cast<double>(longest) / rows;
    // The highest wave number along either axis lands on this ring when the side is even. Modes in
    // the corners of the plane lie beyond it and belong to no ring.
    rings = longest / 2;
  }
  // The transform's row order puts negative wave numbers last: with 8 rows, 0 to 4 stay as they
  // are, 5 becomes -3 and 7 becomes -1.
  int SignedKy(int r) const { return r <= rows / 2 ? r : r - rows; }
  // A stored column stands for itself and its conjugate, except kx = 0 and
  // the Nyquist column, which hold both halves themselves.
  double Weight(int kx) const { return (kx == 0 || (columns % 2 == 0 && kx == columns / 2)) ? 1.0 : 2.0; }
};

// A band whose longest is below its shortest takes in nothing. DefaultBand gives such a band for a
// side under 24 cells: 20 cells make 6.67 d against 8 d.
bool InBand(double wavelength, const WavelengthBand& band) {
  return wavelength >= band.shortestMm * (1 - kBandSlack) && wavelength <= band.longestMm * (1 + kBandSlack);
}

// The default band of a spectrum whose wave numbers count cycles over `length`.
WavelengthBand DefaultBand(double length, double cellSize) { return {length / 3, 8 * cellSize}; }

// ---- Windows ----

std::vector<double> HannWindow(int n, bool on) {
  // With the window off the weights stay 1, so callers multiply without asking. The cosine is
  // divided by n, not n - 1, which suits a periodic transform: n = 4 gives 0, 0.5, 1, 0.5.
  std::vector<double> w(static_cast<size_t>(n), 1.0);
  if (on)
    for (int i = 0; i < n; ++i) w[static_cast<size_t>(i)] = 0.5 * (1 - std::cos(kTwoPi * i / n));
  return w;
}

// The share of power the window leaves. AnalyseFracture divides by it so that windowed and plain
// spectra have the same scale; for the four weights 0, 0.5, 1, 0.5 it is 0.375.
double MeanSquare(const std::vector<double>& w) {
  double s = 0;
  for (double v : w) s += v * v;
  return s / static_cast<double>(w.size());
}

// Circular autocorrelation of the window at lag l.
double WindowCorrelation(const std::vector<double>& w, int lag) {
  // The lag must not be negative, as the remainder would then index before the start. Each call
  // costs n steps.
  const int n = static_cast<int>(w.size());
  double s = 0;
  for (int i = 0; i < n; ++i) s += w[static_cast<size_t>(i)] * w[static_cast<size_t>((i + lag) % n)];
  return s;
}

// ---- Statistics ----

struct MomentSums {
  // Sums over one row of the powers of the deviation from the mean and of the squared steps
  // between neighbours; the cell size enters only at the end of ComputeStatistics.
  double m2 = 0, m3 = 0, m4 = 0, slopeX = 0, slopeY = 0;
};

// ---- Spectral sums over the half plane ----

struct RingCell {
  // power takes in every mode of the ring, while the log sums take only modes in the fit range and
  // above the floor. Hence the log sums carry a weight of their own.
  double power = 0;      // sum of weight * C
  double logPower = 0;   // sums over the modes with power, for the fit
  double logK = 0;
  double logWeight = 0;
};

// cosine counts each mode alike whatever its power, while cross, top and bottom let strong modes
// dominate. The two measures of matching need separate sums.
struct MatchCell {
  double cosine = 0, cosineWeight = 0;
  double cross = 0, top = 0, bottom = 0;
};

// What one pass over the spectra of one or two surfaces gathers.
struct SpectralSums {
  std::vector<double> modes;                 // per ring
  std::vector<std::vector<RingCell>> rings;  // per surface, per ring
  std::vector<std::vector<double>> column;   // per surface: sum over ky of C, per kx
  std::vector<std::vector<double>> row;      // per surface: sum over stored kx of C, per ky index
  std::vector<std::vector<double>> rowDoubled;  // the same over the columns of weight 2
  std::vector<MatchCell> match;              // per ring

  // row and rowDoubled are left out on purpose: each row belongs to one block, so GatherSpectra
  // keeps them once in the total and not in every block.
  void Resize(int surfaces, const Grid& g, bool matching) {
    // The index is the ring number itself. Slot 0 stays empty, because the zero mode is skipped
    // and any other mode has k of at least 1.
    const size_t ringCount = static_cast<size_t>(g.rings) + 1;
    modes.assign(ringCount, 0.0);
    rings.assign(static_cast<size_t>(surfaces), std::vector<RingCell>(ringCount));
    column.assign(static_cast<size_t>(surfaces), std::vector<double>(static_cast<size_t>(g.half), 0.0));
    if (matching) match.assign(ringCount, MatchCell{});
  }
  // Both sides must have been resized with the same arguments, as the loops take their lengths
  // from this one. Without matching, match is empty and its loop does nothing.
  void Add(const SpectralSums& o) {
    for (size_t m = 0; m < modes.size(); ++m) modes[m] += o.modes[m];
    for (size_t s = 0; s < rings.size(); ++s) {
      for (size_t m = 0; m < rings[s].size(); ++m) {
        RingCell& a = rings[s][m];
        const RingCell& b = o.rings[s][m];
        a.power += b.power;
        a.logPower += b.logPower;
        a.logK += b.logK;
        a.logWeight += b.logWeight;
      }
      for (size_t k = 0; k < column[s].size(); ++k) column[s][k] += o.column[s][k];
    }
    for (size_t m = 0; m < match.size(); ++m) {
      MatchCell& a = match[m];
      const MatchCell& b = o.match[m];
      a.cosine += b.cosine;
      a.cosineWeight += b.cosineWeight;
      a.cross += b.cross;
      a.top += b.top;
      a.bottom += b.bottom;
    }
  }
};

// Reports a span of the total work and stops when cancelled.
class Steps {
 public:
  // Keeps a reference, so the Progress must outlive it. total is in the same units of work that
  // Within and Done are given.
  Steps(Progress& progress, double total) : progress(progress), total(total) {}
  void Check() const {
    if (progress.Cancelled()) throw CancelledError();
  }
  // Within the current step (fraction 0 .. 1 of `units`).
  void Within(double units, double fraction) { progress.Set((done + units * fraction) / total); }
  // Moves the base from which Within counts, so it is called once a step is complete. The minimum
  // keeps rounding from reporting more than 1, and a cancel between two steps is noticed here.
  void Done(double units) {
    done += units;
    progress.Set(std::min(1.0, done / total));
    Check();
  }

 private:
  Progress& progress;
  double total;
  double done = 0;
};

// One pass over the half planes of `spectra` (one surface, or two walls with
// their matching). Logs are gathered for rings fitFirst .. fitLast, over the
// modes above the surface's floor of C.
SpectralSums GatherSpectra(const std::vector<const HalfSpectrum*>& spectra, const std::vector<double>& floors,
                           const Grid& g, double normalisation, int fitFirst, int fitLast, int threads, Steps& steps,
                           double units) {
  const int surfaces = static_cast<int>(spectra.size());
  // Two spectra are taken as top and bottom wall, in that order. The local arrays below have two
  // places, so no more than two surfaces may be passed.
  const bool matching = surfaces == 2;
  // The split is made from the row count and a constant, not from the thread count; this is what
  // keeps the rounding of the sums the same.
  const FixedBlocks blocks(0, g.rows, kSpectralBlocks);
  std::vector<SpectralSums> blockSums(static_cast<size_t>(blocks.Count()));
  SpectralSums total;
  total.Resize(surfaces, g, matching);
  // Sized before the threads start: they write straight into these vectors, each to its own rows,
  // and a resize during the pass would move the memory under them.
  total.row.assign(static_cast<size_t>(surfaces), std::vector<double>(static_cast<size_t>(g.rows), 0.0));
  total.rowDoubled = total.row;

  std::atomic<long> rowsDone{0};  // by all threads, for the progress shown by the calling one
  blocks.ForEach(
      threads,
      [&](long block, long first, long last, int part) {
        SpectralSums& sums = blockSums[static_cast<size_t>(block)];
        sums.Resize(surfaces, g, matching);
        for (long r = first; r < last; ++r) {
          steps.Check();
          // Relaxed order is enough, because the counter only feeds the progress shown and no
          // other data depends on it.
          const long done = rowsDone.fetch_add(1, std::memory_order_relaxed);
          if (part == 0) steps.Within(units, static_cast<double>(done) / static_cast<double>(g.rows));
          const double b = g.sy * g.SignedKy(static_cast<int>(r));
          // The second pointer is null for a single surface; it is read only under s < surfaces or
          // matching.
          const std::complex<double>* f[2] = {spectra[0]->SpectrumRow(static_cast<int>(r)),
                                              matching ? spectra[1]->SpectrumRow(static_cast<int>(r)) : nullptr};
          double rowPower[2] = {0, 0}, rowDoubled[2] = {0, 0};
          // The zero mode is skipped: it has no wavelength, its log would be infinite, and it
          // holds only what the mean leaves over. The column and row sums therefore lack it too.
          for (int kx = (r == 0 ? 1 : 0); kx < g.half; ++kx) {
            const double a = g.sx * kx;
            const double k = std::sqrt(a * a + b * b);
            // Rounds to the nearest ring, so ring m covers k from m - 0.5 up to but not including
            // m + 0.5. With a = 3 and b = 2, k is 3.61 and the mode goes to ring 4.
            const int m = static_cast<int>(std::floor(k + 0.5));
            const double w = g.Weight(kx);
            // On an 8 x 8 map there are 4 rings, and the corner mode (4, 4) has k = 5.66. It is in
            // no ring but still counts in the column and row sums, which run over whole lines.
            const bool inRing = m <= g.rings;
            // A range of 1 to 0 holds no ring; the aperture's pass uses it to skip the logs.
            const bool inFit = m >= fitFirst && m <= fitLast;
            const double logK = inFit ? std::log(k) : 0.0;
            if (inRing) sums.modes[static_cast<size_t>(m)] += w;
            double power[2] = {0, 0};
            for (int s = 0; s < surfaces; ++s) {
              const double c = std::norm(f[s][kx]) * normalisation;
              power[s] = c;
              sums.column[static_cast<size_t>(s)][static_cast<size_t>(kx)] += c;
              rowPower[s] += c;
              // The exact comparison works because Weight returns the literals 1.0 and 2.0 and
              // nothing between. This sum is what FillSpectralResults needs to add the missing
              // conjugate half.
              if (w == 2.0) rowDoubled[s] += c;
              if (!inRing) continue;
              RingCell& cell = sums.rings[static_cast<size_t>(s)][static_cast<size_t>(m)];
              cell.power += w * c;
              // Strictly above the floor, so that a floor of 0, as a flat surface has, still keeps
              // log(0) out.
              if (inFit && c > floors[static_cast<size_t>(s)]) {
                cell.logPower += w * std::log(c);
                cell.logK += w * logK;
                cell.logWeight += w;
              }
            }
            if (matching && inRing) {
              MatchCell& cell = sums.match[static_cast<size_t>(m)];
              const std::complex<double> t = f[0][kx], bt = f[1][kx];
              // Re(T B*); over a whole ring the imaginary parts cancel in conjugate pairs.
              const double cross = (t.real() * bt.real() + t.imag() * bt.imag()) * normalisation;
              cell.cross += w * cross;
              cell.top += w * power[0];
              cell.bottom += w * power[1];
              // The cosine of the phase difference means nothing where one wall has only rounding
              // noise, so both must exceed their floors. Equal modes give 1, opposite ones -1, and
              // a quarter turn 0.
              if (power[0] > floors[0] && power[1] > floors[1]) {
                cell.cosine += w * cross / std::sqrt(power[0] * power[1]);
                cell.cosineWeight += w;
              }
            }
          }
          for (int s = 0; s < surfaces; ++s) {
            // Written to the shared total from several threads without a lock: no other block has
            // this row.
            total.row[static_cast<size_t>(s)][static_cast<size_t>(r)] = rowPower[s];
            total.rowDoubled[static_cast<size_t>(s)][static_cast<size_t>(r)] = rowDoubled[s];
          }
        }
      },
      std::max<long>(1, kRowsPerPart * blocks.Count() / std::max(1, g.rows)));
  // Added in block order: the same sums for every thread count.
  for (const SpectralSums& b : blockSums) total.Add(b);
  return total;
}

// ---- Fits ----

struct Line {
  // An early return from FitLine leaves both at NaN, and points still tells how many there were,
  // for the message in ToFit.
  double slope = kNaN, slopeError = kNaN;
  int points = 0;
};

// Least squares with equal weights; x and y must be of equal length. For x = 0, 1, 2 and y = 0, 1,
// 3 the slope is 3 / 2 = 1.5, the squared residuals add to 1/6 and the error is sqrt(1/6 / 1 / 2)
// = 0.29.
Line FitLine(const std::vector<double>& x, const std::vector<double>& y) {
  Line line;
  const size_t n = x.size();
  line.points = static_cast<int>(n);
  if (n < static_cast<size_t>(kFitPointsNeeded)) return line;
  double mx = 0, my = 0;
  for (size_t i = 0; i < n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < n; ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  // When all x are equal there is no slope to find; the negated test also stops on NaN.
  if (!(sxx > 0)) return line;
  line.slope = sxy / sxx;
  double residuals = 0;
  for (size_t i = 0; i < n; ++i) {
    const double e = y[i] - my - line.slope * (x[i] - mx);
    residuals += e * e;
  }
  // Two degrees of freedom are used up by the mean and the slope, hence n - 2.
  line.slopeError = std::sqrt(residuals / static_cast<double>(n - 2) / sxx);
  return line;
}

// D from a slope of 2D - offset, with its reason when it cannot be had.
FractalFit ToFit(const Line& line, double offset, const WavelengthBand& band, bool flat, const char* what,
                 const std::string& key, std::map<std::string, std::string>& reasons) {
  FractalFit fit;
  fit.band = band;
  fit.points = line.points;
  // A map this short has no wave numbers between the band's ends; a band
  // printed the wrong way round would look like one.
  if (band.longestMm < band.shortestMm) {
    // The key must begin with fractal_dimension. From fractal_dimension_x this leaves _x, and the
    // reason is filed under fit_band_x_mm.
    const std::string suffix = key.substr(std::string("fractal_dimension").size());
    reasons["fit_band" + suffix + "_mm"] = "the map is too short here for a fit band: a third of its length (" +
                                           Number(band.longestMm) + " mm) is below eight cells (" +
                                           Number(band.shortestMm) + " mm)";
    fit.band = {kNaN, kNaN};
  }
  // A slope of -3.6 with an offset of 8 gives D = 2.2. The offset is exact, so the error is simply
  // halved with the slope's.
  fit.dimension = (line.slope + offset) / 2;
  fit.standardError = line.slopeError / 2;
  // The line had too few points or no spread. Flatness is named first, since it is the cause of
  // the missing points.
  if (std::isnan(fit.dimension)) {
    const std::string why = flat ? "flat surface: no power to fit"
                                 : std::to_string(line.points) + " " + what + " with power in the fit band; " +
                                       std::to_string(kFitPointsNeeded) + " are needed";
    reasons[key] = why;
    reasons[key + "_error"] = why;
  }
  return fit;
}

// A profile spectrum's fit: points k = 1 .. count at wavelength length / k.
FractalFit FitProfile(const std::vector<double>& power, double length, const WavelengthBand& band, bool flat,
                      const std::string& key, std::map<std::string, std::string>& reasons) {
  // Entry i holds wave number i + 1, as wave number 0 is not stored. Entries without power are
  // passed over, for they have no log.
  std::vector<double> x, y;
  for (size_t i = 0; i < power.size(); ++i) {
    const double k = static_cast<double>(i + 1);
    if (InBand(length / k, band) && power[i] > 0) {
      x.push_back(std::log(k));
      y.push_back(std::log(power[i]));
    }
  }
  // The offset is 7 and not 8 as for rings, because a profile's spectrum falls one power less
  // steeply than the surface's. D = 2.2 means a slope of -3.6 over rings and -2.6 along a profile.
  return ToFit(FitLine(x, y), 7.0, band, flat, "wave numbers", key, reasons);
}

// The 1/e length of a circular autocorrelation given by its even spectrum
// half (0 .. n/2), corrected for the window; NaN when it never falls that low.
double CorrelationLength(const std::vector<double>& halfSpectrum, int n, const std::vector<double>& window,
                         bool windowed, double cellSize, const std::string& key, const char* direction, bool flat,
                         std::map<std::string, std::string>& reasons) {
  // Without power r[0] would be 0 and the ratio below 0 / 0.
  if (flat) {
    reasons[key] = "flat surface";
    return kNaN;
  }
  const std::vector<double> r = analysis_detail::EvenInverseTransform(halfSpectrum, n);
  const double w0 = windowed ? WindowCorrelation(window, 0) : 1.0;
  // Normalised to 1 at lag 0, so the scale of the inverse transform cancels. The window makes the
  // correlation fall by itself; dividing by the window's own correlation takes that out. Where
  // that is 0 nothing can be said, and NaN ends the search.
  auto rho = [&](int lag) {
    const double wl = windowed ? WindowCorrelation(window, lag) : 1.0;
    return wl > 0 ? (r[static_cast<size_t>(lag)] / wl) / (r[0] / w0) : kNaN;
  };
  const double threshold = std::exp(-1.0);
  double previous = 1.0;
  // Lags beyond n / 2 only mirror the earlier ones, the correlation being circular.
  for (int lag = 1; lag <= n / 2; ++lag) {
    const double now = rho(lag);
    if (std::isnan(now)) break;
    // Interpolates between the last lag at or above 1/e and the first below, so the divisor is
    // positive. With 0.5 at lag 4 and 0.3 at lag 5 the length is 4 + 0.132 / 0.2 = 4.66 cells.
    if (now < threshold) return cellSize * ((lag - 1) + (previous - threshold) / (previous - now));
    previous = now;
  }
  reasons[key] = std::string("the correlation along ") + direction + " stays above 1/e up to half the sample";
  return kNaN;
}

// ---- One surface ----

// Mean removed, windowed, into the transform's rows; then transformed.
void LoadAndTransform(const Matrix<double>& z, double mean, const std::vector<double>& wr,
                      const std::vector<double>& wc, HalfSpectrum& spectrum, int threads) {
  // Both windows are applied in one multiplication per cell, and all rows must be loaded before
  // Transform runs.
  const int columns = z.Columns();
  ParallelFor(
      0, z.Rows(), threads,
      [&](long first, long last, int) {
        for (long r = first; r < last; ++r) {
          double* out = spectrum.RealRow(static_cast<int>(r));
          const double* in = z.Data() + r * columns;
          const double rowWeight = wr[static_cast<size_t>(r)];
          for (int c = 0; c < columns; ++c) out[c] = (in[c] - mean) * rowWeight * wc[static_cast<size_t>(c)];
        }
      },
      kRowsPerPart);
  spectrum.Transform(threads);
}

// What stays the same for every surface of one analysis; filled by AnalyseFracture and only read
// afterwards.
struct Context {
  Grid grid;
  AnalysisOptions options;
  std::vector<double> wr = {}, wc = {};
  double normalisation = 0;  // |F|^2 to C
  WavelengthBand ringBand = {}, bandX = {}, bandY = {};
  // Starts as an empty range, which it remains when no ring falls in the band.
  int fitFirst = 1, fitLast = 0;
};

// No fractal dimension for an aperture: where the walls match, its spectrum
// falls away, so it follows no single power law.
void NoDimension(SurfaceAnalysis& out) {
  // Overwrites fits already made, so FillSpectralResults calls it after them. The fit bands stay,
  // and so does a reason given for a missing band.
  const char* why = "given for the walls only: the aperture's spectrum follows no single power law";
  out.fit.dimension = out.fitX.dimension = out.fitY.dimension = kNaN;
  out.fit.standardError = out.fitX.standardError = out.fitY.standardError = kNaN;
  out.fit.points = out.fitX.points = out.fitY.points = 0;
  for (const char* suffix : {"", "_x", "_y"}) {
    out.reasons[std::string("fractal_dimension") + suffix] = why;
    out.reasons[std::string("fractal_dimension") + suffix + "_error"] = why;
  }
}

// s is the surface's place in the sums, not a fixed wall: a bottom wall given alone has place 0.
// out.statistics must already be filled.
void FillSpectralResults(SurfaceAnalysis& out, const SpectralSums& sums, int s, const Context& ctx, bool wall) {
  const Grid& g = ctx.grid;
  const auto& rings = sums.rings[static_cast<size_t>(s)];
  const auto& column = sums.column[static_cast<size_t>(s)];
  const auto& row = sums.row[static_cast<size_t>(s)];
  const auto& rowDoubled = sums.rowDoubled[static_cast<size_t>(s)];
  const bool flat = out.statistics.maximum == out.statistics.minimum;

  out.ringPower.assign(static_cast<size_t>(g.rings), 0.0);
  std::vector<double> x, y;
  for (int m = 1; m <= g.rings; ++m) {
    const RingCell& cell = rings[static_cast<size_t>(m)];
    // No ring is empty, so the divisor is not zero: along the longer side the wave numbers are
    // whole ring units, and mode m on that axis lies in ring m.
    out.ringPower[static_cast<size_t>(m - 1)] = cell.power / sums.modes[static_cast<size_t>(m)];
    if (cell.logWeight > 0) {
      // The point is the weighted mean of the logs, not the log of the mean power, so a few strong
      // modes do not decide the ring's height in the fit.
      x.push_back(cell.logK / cell.logWeight);
      y.push_back(cell.logPower / cell.logWeight);
    }
  }
  out.fit = ToFit(FitLine(x, y), 8.0, ctx.ringBand, flat, "rings", "fractal_dimension", out.reasons);

  // Profile spectra: two-sided values at +k; Cx = sum over ky of C / Ly.
  out.profilePowerX.resize(static_cast<size_t>(g.columns / 2));
  for (int kx = 1; kx <= g.columns / 2; ++kx) out.profilePowerX[static_cast<size_t>(kx - 1)] = column[static_cast<size_t>(kx)] / g.ly;
  std::vector<double> halfY(static_cast<size_t>(g.rows / 2 + 1));
  // row holds only the stored half of a line of constant ky. The other half consists of
  // conjugates, whose power stands in the row of -ky: with 8 rows, ky = 3 adds the doubled columns
  // of row 5. The remainder sends ky = 0 back to row 0.
  for (int ky = 0; ky <= g.rows / 2; ++ky)
    halfY[static_cast<size_t>(ky)] = row[static_cast<size_t>(ky)] + rowDoubled[static_cast<size_t>((g.rows - ky) % g.rows)];
  out.profilePowerY.resize(static_cast<size_t>(g.rows / 2));
  for (int ky = 1; ky <= g.rows / 2; ++ky) out.profilePowerY[static_cast<size_t>(ky - 1)] = halfY[static_cast<size_t>(ky)] / g.lx;
  out.fitX = FitProfile(out.profilePowerX, g.lx, ctx.bandX, flat, "fractal_dimension_x", out.reasons);
  out.fitY = FitProfile(out.profilePowerY, g.ly, ctx.bandY, flat, "fractal_dimension_y", out.reasons);
  // Must follow the three fits, which would otherwise put their dimensions back.
  if (!wall) NoDimension(out);

  // Needs no folding as halfY does: each stored column was already summed over all ky, positive
  // and negative.
  const std::vector<double> halfX(column.begin(), column.end());
  const bool windowed = ctx.options.hannWindow;
  out.correlationLengthX = CorrelationLength(halfX, g.columns, ctx.wc, windowed, g.d, "correlation_length_x_mm", "x",
                                             flat, out.reasons);
  out.correlationLengthY = CorrelationLength(halfY, g.rows, ctx.wr, windowed, g.d, "correlation_length_y_mm", "y",
                                             flat, out.reasons);
}

void FillStatistics(SurfaceAnalysis& out, const Matrix<double>& z, const Context& ctx) {
  out.present = true;
  out.statistics = ComputeStatistics(z, ctx.grid.d, ctx.options.threads);
  if (std::isnan(out.statistics.skewness)) {
    out.reasons["skewness"] = "flat surface";
    out.reasons["kurtosis"] = "flat surface";
  }
}

void FillMatching(MatchingAnalysis& out, const SpectralSums& sums, const Grid& g) {
  out.present = true;
  out.phaseAgreement.resize(static_cast<size_t>(g.rings));
  out.coherence.resize(static_cast<size_t>(g.rings));
  bool noPhase = false, noCoherence = false;
  for (int m = 1; m <= g.rings; ++m) {
    const MatchCell& c = sums.match[static_cast<size_t>(m)];
    const double phase = c.cosineWeight > 0 ? c.cosine / c.cosineWeight : kNaN;
    // Lies between 0 and 1. Walls that are equal up to a factor give 1 even when the factor is
    // negative; the phase agreement tells the sign.
    const double coherence = (c.top > 0 && c.bottom > 0) ? c.cross * c.cross / (c.top * c.bottom) : kNaN;
    out.phaseAgreement[static_cast<size_t>(m - 1)] = phase;
    out.coherence[static_cast<size_t>(m - 1)] = coherence;
    noPhase = noPhase || std::isnan(phase);
    noCoherence = noCoherence || std::isnan(coherence);
  }
  if (noPhase) out.reasons["phase_agreement"] = "null where no mode of the ring has power on both walls";
  if (noCoherence) out.reasons["coherence"] = "null where a wall has no power in the ring";
}

// Starts from NaN so that each early return leaves the rest missing, with a reason under its key.
void FillGeneration(MatchingAnalysis& out, const std::optional<GenerationInfo>& generation) {
  out.mismatchWaveNumber = out.mismatchWavelengthMm = kNaN;
  out.transitionBandMm = {kNaN, kNaN};
  const char* transitionKey = "transition_band_mm";
  if (!generation) {
    for (const char* key : {"mismatch_wave_number", "mismatch_wavelength_mm", transitionKey})
      out.reasons[key] = "the generation's parameters were not given";
    return;
  }
  const GenerationInputs& p = generation->inputs;
  const double kc = MismatchWaveNumber(p);
  if (!(kc > 0) || !std::isfinite(kc) || !(p.physicalSize > 0)) {
    for (const char* key : {"mismatch_wave_number", "mismatch_wavelength_mm", transitionKey})
      out.reasons[key] = "the generation's physical size and mismatch length give no mismatch wave number";
    return;
  }
  out.mismatchWaveNumber = kc;
  // Wave numbers here count cycles over the physical size: 100 mm at wave number 20 is 5 mm.
  out.mismatchWavelengthMm = p.physicalSize / kc;
  if (generation->method != MethodKind::Vesk) {
    out.reasons[transitionKey] = "only the VESK method has a transition band";
    return;
  }
  // The band of the method's matching fraction, in its wave-number units.
  const double t = p.transitionLength;
  // High wave numbers are short waves, so the ends change places. With 100 mm, kc = 20 and t = 10
  // the band runs from wave number 15 to 25, that is from 6.67 mm down to 4 mm.
  const double low = kc - t / 2, high = kc + t / 2;
  out.transitionBandMm.shortestMm = p.physicalSize / high;
  // At or below wave number 0 the longest wavelength stays NaN, while the shortest is still given.
  if (low > 0)
    out.transitionBandMm.longestMm = p.physicalSize / low;
  else
    out.reasons[transitionKey] = "the transition band reaches wave number 0: it has no longest wavelength";
}

}  // namespace

// Goes over the map twice: the deviations need the mean, which is known only after the first pass.
SurfaceStatistics ComputeStatistics(const Matrix<double>& z, double cellSize, int threads) {
  const int rows = z.Rows(), columns = z.Columns();
  if (rows < 2 || columns < 2) throw std::invalid_argument("statistics: the surface is " + Shape(z));
  if (!(cellSize > 0)) throw std::invalid_argument("statistics: the cell size " + Number(cellSize) + " mm");
  // Converted before multiplying, so that a large map does not overflow int.
  const double count = static_cast<double>(rows) * columns;
  // Sums per row, added in row order: the same for every thread count.
  struct Range {
    double sum = 0, min = std::numeric_limits<double>::infinity(), max = -std::numeric_limits<double>::infinity();
  };
  std::vector<Range> ranges(static_cast<size_t>(rows));
  ParallelFor(
      0, rows, threads,
      [&](long first, long last, int) {
        for (long r = first; r < last; ++r) {
          Range s;
          const double* v = z.Data() + r * columns;
          for (int c = 0; c < columns; ++c) {
            s.sum += v[c];
            s.min = std::min(s.min, v[c]);
            s.max = std::max(s.max, v[c]);
          }
          ranges[static_cast<size_t>(r)] = s;
        }
      },
      kRowsPerPart);
  Range all;
  for (const Range& s : ranges) {
    all.sum += s.sum;
    all.min = std::min(all.min, s.min);
    all.max = std::max(all.max, s.max);
  }
  SurfaceStatistics out;
  out.minimum = all.min;
  out.maximum = all.max;
  // A constant surface keeps its value exactly and has no shape.
  const bool flat = all.min == all.max;
  // The sum of many equal values divided by their count can miss the value by rounding, and the
  // deviations would then be noise instead of 0.
  out.mean = flat ? all.min : all.sum / count;

  std::vector<MomentSums> moments(static_cast<size_t>(rows));
  ParallelFor(
      0, rows, threads,
      [&](long first, long last, int) {
        for (long r = first; r < last; ++r) {
          MomentSums s;
          const double* v = z.Data() + r * columns;
          for (int c = 0; c < columns; ++c) {
            const double e = v[c] - out.mean, e2 = e * e;
            s.m2 += e2;
            s.m3 += e2 * e;
            s.m4 += e2 * e2;
            // The last column has no right neighbour and the last row none below. The map is not
            // wrapped round here, though the transform treats it as periodic.
            if (c + 1 < columns) s.slopeX += (v[c + 1] - v[c]) * (v[c + 1] - v[c]);
            if (r + 1 < rows) s.slopeY += (v[c + columns] - v[c]) * (v[c + columns] - v[c]);
          }
          moments[static_cast<size_t>(r)] = s;
        }
      },
      kRowsPerPart);
  MomentSums m;
  for (const MomentSums& s : moments) {
    m.m2 += s.m2;
    m.m3 += s.m3;
    m.m4 += s.m4;
    m.slopeX += s.slopeX;
    m.slopeY += s.slopeY;
  }
  // Divided by the count, not count - 1: the variance of the map itself, which the power over all
  // modes is measured against.
  const double variance = flat ? 0.0 : m.m2 / count;
  out.standardDeviation = std::sqrt(variance);
  out.skewness = flat ? kNaN : (m.m3 / count) / (variance * out.standardDeviation);
  // The plain fourth moment ratio, 3 for a normal distribution, with nothing subtracted.
  out.kurtosis = flat ? kNaN : (m.m4 / count) / (variance * variance);
  // Divided by the number of neighbour pairs: 3 rows by 4 columns have 9 pairs along x and 8 along
  // y.
  out.rmsSlopeX = std::sqrt(m.slopeX / (rows * (columns - 1.0))) / cellSize;
  out.rmsSlopeY = std::sqrt(m.slopeY / ((rows - 1.0) * columns)) / cellSize;
  return out;
}

double ContactFraction(const Matrix<double>& aperture) {
  if (aperture.Count() == 0) throw std::invalid_argument("contact fraction: the aperture map is empty");
  std::int64_t closed = 0;
  const double* a = aperture.Data();
  // Zero counts as closed, and so does a negative aperture: 0, -0.1, 0.2 and 0.3 give a fraction
  // of 0.5.
  for (std::int64_t i = 0; i < aperture.Count(); ++i) closed += a[i] <= 0 ? 1 : 0;
  return static_cast<double>(closed) / static_cast<double>(aperture.Count());
}

Histogram MakeHistogram(const Matrix<double>& z, int bins) {
  if (bins < 1) throw std::invalid_argument("histogram: fewer than one bin");
  if (z.Count() == 0) throw std::invalid_argument("histogram: the map is empty");
  Histogram h;
  const double* v = z.Data();
  const std::int64_t count = z.Count();
  double low = v[0], high = v[0];
  for (std::int64_t i = 1; i < count; ++i) {
    low = std::min(low, v[i]);
    high = std::max(high, v[i]);
  }
  // A constant map has no width to divide, so it gets one bin holding everything, whatever number
  // of bins was asked for. Callers must take the number from counts.
  if (low == high) {
    h.edgesMm = {low, high};
    h.counts = {count};
    return h;
  }
  h.counts.assign(static_cast<size_t>(bins), 0);
  h.edgesMm.resize(static_cast<size_t>(bins) + 1);
  const double width = (high - low) / bins;
  for (int b = 0; b < bins; ++b) h.edgesMm[static_cast<size_t>(b)] = low + b * width;
  // Set outright, because low + bins * width may miss the maximum by rounding.
  h.edgesMm.back() = high;
  for (std::int64_t i = 0; i < count; ++i) {
    // A bin holds its lower edge but not its upper one, except the last, which also takes the
    // maximum. From 0 to 10 in 5 bins, 4 goes to bin 2 and 10 would go to bin 5 but is put in bin
    // 4.
    const int b = std::min(bins - 1, static_cast<int>((v[i] - low) / width));
    ++h.counts[static_cast<size_t>(b)];
  }
  return h;
}

FractureAnalysis AnalyseFracture(const AnalysisInput& input, const AnalysisOptions& options, Progress& progress) {
  Validate(input, options);
  // Any surface will do for the grid, since Validate has made sure that there is one and that
  // their shapes agree.
  const Matrix<double>& any = input.top ? *input.top : input.bottom ? *input.bottom : *input.aperture;
  Context ctx{Grid(any.Rows(), any.Columns(), options.cellSize), options};
  const Grid& g = ctx.grid;
  ctx.wr = HannWindow(g.rows, options.hannWindow);
  ctx.wc = HannWindow(g.columns, options.hannWindow);
  const double u = options.hannWindow ? MeanSquare(ctx.wr) * MeanSquare(ctx.wc) : 1.0;
  // Scaled so that the power over all modes adds up to variance times area; floorOf depends on
  // this.
  ctx.normalisation = g.d * g.d / (static_cast<double>(g.rows) * g.columns * u);
  ctx.ringBand = options.fitBand ? *options.fitBand : DefaultBand(g.l, g.d);
  ctx.bandX = options.fitBand ? *options.fitBand : DefaultBand(g.lx, g.d);
  ctx.bandY = options.fitBand ? *options.fitBand : DefaultBand(g.ly, g.d);
  // The wavelength falls as m grows, so the rings in the band follow one another and two ends
  // describe them. For 512 cells the default band reaches from 170.67 d to 8 d, which is rings 3
  // to 64.
  for (int m = 1; m <= g.rings; ++m) {
    if (!InBand(g.l / m, ctx.ringBand)) continue;
    if (ctx.fitFirst > ctx.fitLast) ctx.fitFirst = m;
    ctx.fitLast = m;
  }

  FractureAnalysis out;
  out.rows = g.rows;
  out.columns = g.columns;
  out.cellSize = g.d;
  out.ringUnitMm = g.l;
  out.hannWindow = options.hannWindow;
  out.generation = options.generation;
  for (int m = 1; m <= g.rings; ++m) out.ringWavelengthMm.push_back(g.l / m);
  for (int k = 1; k <= g.columns / 2; ++k) out.profileWavelengthXMm.push_back(g.lx / k);
  for (int k = 1; k <= g.rows / 2; ++k) out.profileWavelengthYMm.push_back(g.ly / k);

  // Units of work: a transform counts 3, a pass over data or spectra 1.
  const int walls = (input.top ? 1 : 0) + (input.bottom ? 1 : 0);
  // Five per surface: one for statistics, three for the transform and one for the spectral pass.
  // Both walls and an aperture make 15. The sizes given to Done below must add up to this.
  const double total = walls * 5.0 + (input.aperture ? 5.0 : 0.0);
  Steps steps(progress, total);
  progress.Set(0.0);
  steps.Check();

  // At most two spectra are held at once, as they are large; the aperture later reuses the first.
  std::unique_ptr<HalfSpectrum> first, second;
  auto transformed = [&](const Matrix<double>& z, SurfaceAnalysis& surface, std::unique_ptr<HalfSpectrum>& buffer) {
    // Comes first because the transform subtracts the mean found here.
    FillStatistics(surface, z, ctx);
    steps.Done(1);
    if (!buffer) buffer = std::make_unique<HalfSpectrum>(g.rows, g.columns);
    LoadAndTransform(z, surface.statistics.mean, ctx.wr, ctx.wc, *buffer, options.threads);
    steps.Done(3);
  };

  // The walls together, so that their matching needs no second pass.
  std::vector<const HalfSpectrum*> wallSpectra;
  std::vector<SurfaceAnalysis*> wallResults;
  std::vector<double> floors;
  // The total of C over all modes is variance * Lx * Ly.
  auto floorOf = [&](const SurfaceAnalysis& s) {
    return kNoiseFloor * std::pow(s.statistics.standardDeviation, 2) * g.lx * g.ly;
  };
  if (input.top) {
    transformed(*input.top, out.top, first);
    wallSpectra.push_back(first.get());
    wallResults.push_back(&out.top);
    floors.push_back(floorOf(out.top));
  }
  if (input.bottom) {
    // Top and bottom must be held together for the pass that follows, so the bottom may take the
    // first buffer only when there is no top.
    std::unique_ptr<HalfSpectrum>& buffer = input.top ? second : first;
    transformed(*input.bottom, out.bottom, buffer);
    wallSpectra.push_back(buffer.get());
    wallResults.push_back(&out.bottom);
    floors.push_back(floorOf(out.bottom));
  }
  if (walls > 0) {
    const SpectralSums sums = GatherSpectra(wallSpectra, floors, g, ctx.normalisation, ctx.fitFirst, ctx.fitLast,
                                            options.threads, steps, walls);
    // Drops the empty slot 0, so that entry m - 1 belongs to ring m as in the other ring results.
    out.ringModes.assign(sums.modes.begin() + 1, sums.modes.end());
    for (size_t s = 0; s < wallResults.size(); ++s) FillSpectralResults(*wallResults[s], sums, static_cast<int>(s), ctx, true);
    if (walls == 2) FillMatching(out.matching, sums, g);
    steps.Done(walls);
  }
  // Given back before the aperture's work. The walls' results are complete by now, so the first
  // buffer may be overwritten as well.
  second.reset();

  if (input.aperture) {
    transformed(*input.aperture, out.aperture, first);
    out.contactFraction = ContactFraction(*input.aperture);
    out.apertureHistogram = MakeHistogram(*input.aperture, options.histogramBins);
    const SpectralSums sums =
        GatherSpectra({first.get()}, {0.0}, g, ctx.normalisation, 1, 0, options.threads, steps, 1);  // no logs
    // The number of modes in a ring depends on the grid alone, so the aperture supplies it only
    // when no wall did.
    if (out.ringModes.empty()) out.ringModes.assign(sums.modes.begin() + 1, sums.modes.end());
    FillSpectralResults(out.aperture, sums, 0, ctx, false);
    steps.Done(1);
  } else {
    out.contactFraction = kNaN;
    out.reasons["aperture"] = "no aperture given";
  }
  if (!input.top) out.reasons["top"] = "no top wall given";
  if (!input.bottom) out.reasons["bottom"] = "no bottom wall given";
  if (walls < 2) {
    out.matching.reasons["phase_agreement"] = "needs both walls";
    out.matching.reasons["coherence"] = "needs both walls";
  }
  // Runs whichever surfaces were given, as it needs only the generation's parameters.
  FillGeneration(out.matching, options.generation);
  progress.Set(1.0);
  return out;
}

}  // namespace quarvel
