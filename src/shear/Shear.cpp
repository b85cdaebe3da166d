/*
 * Slides one wall of a fracture over the other and measures the aperture left once they touch
 * again. ShearFracture validates its input through CheckShear, turns millimetres and degrees into
 * a shift in rows and columns, moves the top wall, closes the gap and derives the statistics from
 * the resulting map. Periodic walls go through ShiftPeriodic and keep their size; other walls are
 * cut to their overlap and interpolated. CheckShear and ShearFracture compute the cell size,
 * direction and overlap with the same formulas, so a change to one has to be made in the other as
 * well.
 */
#include "shear/Shear.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Fft.h"
#include "numerics/Parallel.h"

namespace quarvel {
namespace {

constexpr double kTwoPi = 6.283185307179586476925;  // not the generator's truncated pi

// Formats a value for the error messages with at most six significant digits, so 1234567 reads
// 1.23457e+06. The longest such text is well inside the 32 bytes.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// The direction's unit vector, exact along the axes (cos 90 degrees is not 0
// in doubles, and a stray 1e-17 of a cell would cost a Fourier shift). The
// angle is reduced to one turn first (exactly, by fmod): a vast angle times
// 2 pi would lose every digit, and 1e308 degrees would overflow.
void Direction(double degrees, double& alongX, double& alongY) {
  const double reduced = std::fmod(degrees, 360.0);
  // Negative angles are lifted by one turn just for the comparison with the axes: -90 becomes 270
  // and gives exactly (0, -1). -360 becomes 360 and misses the list, but the cosine and sine of
  // its zero remainder are exact anyway.
  const double turn = reduced + (degrees < 0 ? 360.0 : 0.0);
  if (turn == 0.0 || turn == 90.0 || turn == 180.0 || turn == 270.0) {
    alongX = turn == 0.0 ? 1.0 : turn == 180.0 ? -1.0 : 0.0;
    alongY = turn == 90.0 ? 1.0 : turn == 270.0 ? -1.0 : 0.0;
    return;
  }
  alongX = std::cos(reduced * kTwoPi / 360.0);
  alongY = std::sin(reduced * kTwoPi / 360.0);
}

// The comparison is exact, without a tolerance: a shift of 3.000000000001 cells counts as
// fractional and takes the Fourier path.
bool Whole(double s) { return std::floor(s) == s; }

// Rows (or columns) r with r - shift inside [0, n - 1].
struct Span {
  long first, last;  // inclusive
  // Zero or negative when nothing overlaps: a shift of 12 on 10 rows gives first 12, last 9 and a
  // count of -2. CheckShear relies on this to refuse such a displacement.
  long Count() const { return last - first + 1; }
};
Span Overlap(double shift, long n) {
  return {std::max(0L, static_cast<long>(std::ceil(shift))),
          std::min(n - 1, static_cast<long>(std::floor(static_cast<double>(n - 1) + shift)))};
}

// The matrix must hold at least one cell, because the first one is read before the loop.
double Mean(const Matrix<double>& m) {
  const double* a = m.Data();
  double sum = a[0];
  for (long i = 1; i < m.Count(); ++i) sum += a[i];
  return sum / static_cast<double>(m.Count());
}

// Linear interpolation of `m` at (y, x), inside the grid; a whole coordinate
// reads its own row or column only.
double Interpolate(const Matrix<double>& m, double y, double x) {
  const long r = static_cast<long>(std::floor(y)), c = static_cast<long>(std::floor(x));
  const double fy = y - static_cast<double>(r), fx = x - static_cast<double>(c);
  auto at = [&](long i, long j) { return m(static_cast<int>(i), static_cast<int>(j)); };
  // The neighbour is read only when its weight is not zero. On the last column x is whole, and
  // reading c + 1 there would leave the grid; the early return below does the same for the last
  // row.
  const double top = fx == 0.0 ? at(r, c) : (1 - fx) * at(r, c) + fx * at(r, c + 1);
  if (fy == 0.0) return top;
  const double below = fx == 0.0 ? at(r + 1, c) : (1 - fx) * at(r + 1, c) + fx * at(r + 1, c + 1);
  return (1 - fy) * top + fy * below;
}

}  // namespace

// Whole shifts copy cells and stay exact to the bit; if either axis has a fraction, both axes go
// through the spectrum together.
Matrix<double> ShiftPeriodic(const Matrix<double>& top, double shiftRows, double shiftColumns, int threads) {
  const int rows = top.Rows(), columns = top.Columns();
  // A whole period moves nothing.
  shiftRows = std::fmod(shiftRows, static_cast<double>(rows));
  shiftColumns = std::fmod(shiftColumns, static_cast<double>(columns));
  Matrix<double> out(rows, columns);
  if (Whole(shiftRows) && Whole(shiftColumns)) {
    // fmod keeps the sign, so a shift may still be negative here. Adding one period before the
    // remainder gives a roll from 0 to rows - 1: with 8 rows, -3 becomes 5, and new row 0 then
    // reads old row 3.
    const long kr = (static_cast<long>(shiftRows) + rows) % rows, kc = (static_cast<long>(shiftColumns) + columns) % columns;
    ParallelFor(0, rows, threads, [&](long first, long last, int) {
      for (long r = first; r < last; ++r) {
        const double* from = top.Data() + ((r - kr + rows) % rows) * columns;
        double* to = out.Data() + r * columns;
        for (long c = 0; c < columns; ++c) to[c] = from[(c - kc + columns) % columns];
      }
    });
    return out;
  }
  const RealFft2d fft(rows, columns);
  const int half = fft.HalfColumns();
  // Holds rows x half values row by row, so wave number (r, kx) sits at r * half + kx. Columns
  // beyond half are the conjugates of stored ones, as the transform of real data is symmetric.
  FftArray<std::complex<double>> spectrum = AllocateFftArray<std::complex<double>>(static_cast<size_t>(rows) * half);
  fft.Forward(top.Data(), columns, spectrum.get(), threads);
  // A real grid holds the Nyquist wave number of an even axis as a cosine:
  // shifted, it can only keep its cosine part.
  std::vector<std::complex<double>> alongColumns(static_cast<size_t>(half)), alongRows(static_cast<size_t>(rows));
  // Moving a wave by s cells turns its phase by -2 pi k s / n. The factor of a mode is the product
  // of one row and one column factor, so two short tables replace a sine and cosine per mode.
  for (int kx = 0; kx < half; ++kx)
    alongColumns[kx] = columns % 2 == 0 && kx == columns / 2
                           ? std::complex<double>(std::cos(0.5 * kTwoPi * shiftColumns), 0.0)
                           : std::polar(1.0, -kTwoPi * kx * shiftColumns / columns);
  for (int r = 0; r < rows; ++r) {
    // The upper half of the rows stands for negative wave numbers: with 8 rows, row 5 is -3. For a
    // fractional shift the phases of 5 and -3 differ, and using 5 would break the symmetry a real
    // result needs.
    const int ky = r <= rows / 2 ? r : r - rows;
    alongRows[r] = rows % 2 == 0 && r == rows / 2 ? std::complex<double>(std::cos(0.5 * kTwoPi * shiftRows), 0.0)
                                                  : std::polar(1.0, -kTwoPi * ky * shiftRows / rows);
  }
  // The only scaling in this function; it is folded into the phase product to save another pass
  // over the grid.
  const double scale = 1.0 / (static_cast<double>(rows) * columns);
  ParallelFor(0, rows, threads, [&](long first, long last, int) {
    for (long r = first; r < last; ++r)
      for (int kx = 0; kx < half; ++kx) spectrum[r * half + kx] *= alongRows[r] * alongColumns[kx] * scale;
  });
  fft.Inverse(spectrum.get(), out.Data(), columns, threads);
  return out;
}

// ShearFracture passes a single displacement, so the order and duplicate tests only matter to
// callers that check a whole list here first.
void CheckShear(const FractureResult& fracture, const std::vector<double>& displacements,
                const ShearOptions& options) {
  if (!fracture.HasWalls())
    throw std::invalid_argument("shear needs both walls, and this fracture has only an aperture");
  if (!std::isfinite(options.directionDegrees))
    throw std::invalid_argument("the direction " + Number(options.directionDegrees) + " degrees is not a number");
  if (displacements.empty()) throw std::invalid_argument("no displacement given");
  const double size = options.physicalSize > 0 ? options.physicalSize : fracture.physicalSize;
  // The cell size comes from the columns alone and is used for the rows too, so cells are taken as
  // square.
  const double cell = size / fracture.aperture.Columns();
  double alongX, alongY;
  Direction(options.directionDegrees, alongX, alongY);
  for (size_t i = 0; i < displacements.size(); ++i) {
    const double u = displacements[i];
    if (!std::isfinite(u) || u < 0)
      throw std::invalid_argument("displacement " + Number(u) + " mm is not a number >= 0");
    // Tested before the order so that a repeated value gets its own message; together the two
    // tests demand strictly ascending values.
    if (i > 0 && u == displacements[i - 1])
      throw std::invalid_argument("displacement " + Number(u) + " mm is given twice");
    if (i > 0 && u < displacements[i - 1])
      throw std::invalid_argument("the displacements must be in ascending order");
    if (!options.periodic) {
      // With 10 columns of 1 mm, a slide of 8 mm along x keeps columns 8 and 9 and passes, while
      // 8.5 mm keeps only column 9 and is refused.
      const double rows = Overlap(u * alongY / cell, fracture.aperture.Rows()).Count();
      const double columns = Overlap(u * alongX / cell, fracture.aperture.Columns()).Count();
      if (rows < 2 || columns < 2)
        throw std::invalid_argument("displacement " + Number(u) +
                                    " mm leaves the walls less than two cells of overlap: they do not repeat, and the sample is " +
                                    Number(size) + " x " + Number(size * fracture.aperture.Rows() /
                                                                  fracture.aperture.Columns()) +
                                    " mm");
    }
  }
}

// Cancellation is looked at before the work and again once the walls are in place, and leaves by
// throwing CancelledError; a shift already running is not interrupted.
ShearedMap ShearFracture(const FractureResult& fracture, double displacement, const ShearOptions& options,
                         Progress& progress) {
  CheckShear(fracture, {displacement}, options);
  progress.Set(0.0);
  if (progress.Cancelled()) throw CancelledError();
  ShearedMap out;
  out.displacement = displacement;
  out.directionDegrees = options.directionDegrees;
  const double unsheared = Mean(fracture.aperture);
  const double size = options.physicalSize > 0 ? options.physicalSize : fracture.physicalSize;
  const double cell = size / fracture.aperture.Columns();
  double alongX, alongY;
  Direction(options.directionDegrees, alongX, alongY);
  const double shiftRows = displacement * alongY / cell, shiftColumns = displacement * alongX / cell;
  // No shift, or whole periods of periodic walls: the fracture as it is.
  const bool unmoved = options.periodic ? std::fmod(shiftRows, fracture.aperture.Rows()) == 0.0 &&
                                              std::fmod(shiftColumns, fracture.aperture.Columns()) == 0.0
                                        : displacement == 0.0;
  if (unmoved) {
    // The aperture is copied without closing any gap, so the dilation comes out as 0 even if the
    // unsheared walls do not touch.
    out.aperture = fracture.aperture;
  } else {
    Matrix<double> top, bottom;
    if (options.periodic) {
      top = ShiftPeriodic(fracture.topSurface, shiftRows, shiftColumns, options.threads);
      bottom = fracture.bottomSurface;
    } else {
      const Span rows = Overlap(shiftRows, fracture.aperture.Rows());
      const Span columns = Overlap(shiftColumns, fracture.aperture.Columns());
      top = Matrix<double>(static_cast<int>(rows.Count()), static_cast<int>(columns.Count()));
      bottom = Matrix<double>(top.Rows(), top.Columns());
      for (long r = rows.first; r <= rows.last; ++r)
        for (long c = columns.first; c <= columns.last; ++c) {
          // The map starts at (0, 0) again, so its first cell lies over the bottom wall's cell
          // (rows.first, columns.first).
          const int i = static_cast<int>(r - rows.first), j = static_cast<int>(c - columns.first);
          top(i, j) = Interpolate(fracture.topSurface, static_cast<double>(r) - shiftRows,
                                  static_cast<double>(c) - shiftColumns);
          bottom(i, j) = fracture.bottomSurface(static_cast<int>(r), static_cast<int>(c));
        }
    }
    if (progress.Cancelled()) throw CancelledError();
    // The gap must be known for the whole map before any aperture is written. Differences of 0.3,
    // 0.5 and 0.2 give a gap of 0.2 and apertures of about 0.1, 0.3 and 0; a negative gap lifts
    // the top instead.
    double gap = std::numeric_limits<double>::infinity();
    for (long e = 0; e < top.Count(); ++e) gap = std::min(gap, top.Data()[e] - bottom.Data()[e]);
    out.aperture = Matrix<double>(top.Rows(), top.Columns());
    for (long e = 0; e < top.Count(); ++e) out.aperture.Data()[e] = (top.Data()[e] - gap) - bottom.Data()[e];
  }
  out.meanAperture = Mean(out.aperture);
  out.dilation = out.meanAperture - unsheared;
  // Each comparison adds 0 or 1, so 5 closed cells of 200 give a fraction of 0.025.
  long closed = 0;
  for (long e = 0; e < out.aperture.Count(); ++e) closed += out.aperture.Data()[e] <= 0.0;
  out.contactFraction = static_cast<double>(closed) / static_cast<double>(out.aperture.Count());
  progress.Set(1.0);
  return out;
}

}  // namespace quarvel
