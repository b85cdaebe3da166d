/*
 * Turns two scanned height maps, with NaN for missing points, into a pair of facing walls and the
 * aperture between them. MakeMeasuredFracture checks the input, then flips the top wall, removes
 * planes, fills holes, looks for the best whole-cell shift, cuts both walls to their overlap and
 * sets the offset between them. The order matters: the plane fit skips NaN, while the shift search
 * and the contact step need complete maps. Bad input ends in std::invalid_argument and a cancelled
 * run in CancelledError.
 */
#include "walls/Walls.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <vector>

#include "numerics/Fft.h"

namespace quarvel {
namespace {

[[noreturn]] void Refuse(const std::string& what) { throw std::invalid_argument(what); }

std::string Text(double v) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

// A block turned over shows its surface mirrored and upside down, so the heights change order and
// sign: with Columns the row 1 2 3 becomes -3 -2 -1. A second matrix is needed because reversing
// in place would read cells already overwritten. NaN stays NaN.
void Flip(Matrix<double>& m, TopFlip flip) {
  if (flip == TopFlip::None) return;
  Matrix<double> out(m.Rows(), m.Columns());
  for (int r = 0; r < m.Rows(); ++r)
    for (int c = 0; c < m.Columns(); ++c)
      out(r, c) = -(flip == TopFlip::Columns ? m(r, m.Columns() - 1 - c) : m(m.Rows() - 1 - r, c));
  m = std::move(out);
}

double MissingShare(const Matrix<double>& m) {
  long missing = 0;
  for (int i = 0; i < m.Count(); ++i) missing += std::isnan(m.Data()[i]);
  return static_cast<double>(missing) / m.Count();
}

// A first guess for the holes: block means, coarser until none is empty,
// carried back down.
void GuessHoles(Matrix<double>& m) {
  const int rows = m.Rows(), columns = m.Columns();
  if (rows * columns <= 1) return;
  // Rounding up gives an odd last row or column a block of its own: 5 x 5 goes to 3 x 3, 2 x 2 and
  // 1 x 1.
  Matrix<double> coarse((rows + 1) / 2, (columns + 1) / 2);
  bool holes = false;
  for (int r = 0; r < coarse.Rows(); ++r)
    for (int c = 0; c < coarse.Columns(); ++c) {
      double sum = 0.0;
      int n = 0;
      for (int dr = 0; dr < 2; ++dr)
        for (int dc = 0; dc < 2; ++dc) {
          const int rr = 2 * r + dr, cc = 2 * c + dc;
          if (rr < rows && cc < columns && !std::isnan(m(rr, cc))) {
            sum += m(rr, cc);
            ++n;
          }
        }
      coarse(r, c) = n ? sum / n : std::numeric_limits<double>::quiet_NaN();
      holes = holes || n == 0;
    }
  // The coarse map must be complete before it is read back below. As FillMissing refuses a map
  // without any measured point, the recursion meets a block with a value at 1 x 1 at the latest.
  if (holes) GuessHoles(coarse);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (std::isnan(m(r, c))) m(r, c) = coarse(r / 2, c / 2);
}

}  // namespace

void RemovePlane(Matrix<double>& h) {
  // Normal equations about the centre, where they are well conditioned.
  const double r0 = (h.Rows() - 1) / 2.0, c0 = (h.Columns() - 1) / 2.0;
  // Sums over the measured cells only. On a map without holes sc, sr and scr cancel about the
  // centre (three columns give -1 + 0 + 1), and the constant term is simply the mean height.
  double n = 0, sz = 0, sc = 0, sr = 0, scc = 0, srr = 0, scr = 0, szc = 0, szr = 0;
  for (int r = 0; r < h.Rows(); ++r)
    for (int c = 0; c < h.Columns(); ++c) {
      const double z = h(r, c);
      if (std::isnan(z)) continue;
      const double x = c - c0, y = r - r0;
      n += 1;
      sz += z;
      sc += x;
      sr += y;
      scc += x * x;
      srr += y * y;
      scr += x * y;
      szc += z * x;
      szr += z * y;
    }
  if (n < 3) return;
  // Solve [n sc sr; sc scc scr; sr scr srr] [a b d] = [sz szc szr] by Cramer's rule.
  const double m[3][3] = {{n, sc, sr}, {sc, scc, scr}, {sr, scr, srr}};
  const double v[3] = {sz, szc, szr};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  if (d == 0.0) return;  // points on one line: no plane to remove
  double coefficient[3];
  for (int k = 0; k < 3; ++k) {
    double t[3][3];
    // Column k is replaced by the right-hand side; the ratio of the two determinants is then the
    // k-th unknown.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[i][j] = j == k ? v[i] : m[i][j];
    coefficient[k] = det(t) / d;
  }
  for (int r = 0; r < h.Rows(); ++r)
    for (int c = 0; c < h.Columns(); ++c)
      h(r, c) -= coefficient[0] + coefficient[1] * (c - c0) + coefficient[2] * (r - r0);
}

// Numbers the holes, takes GuessHoles' values as a start and solves for all holes together.
// Measured cells are never written.
long FillMissing(Matrix<double>& h, Progress& progress) {
  const int rows = h.Rows(), columns = h.Columns();
  // index leads from a cell to its number among the holes, with -1 for a measured cell; holes
  // leads back. Cells are numbered row by row, which neighbours relies on when it divides by
  // columns.
  std::vector<std::int32_t> holes, index(static_cast<size_t>(h.Count()), -1);
  for (int i = 0; i < h.Count(); ++i)
    if (std::isnan(h.Data()[i])) {
      index[i] = static_cast<std::int32_t>(holes.size());
      holes.push_back(i);
    }
  if (holes.empty()) return 0;
  if (static_cast<int>(holes.size()) == h.Count()) Refuse("no point of the wall is measured");
  GuessHoles(h);
  // Conjugate gradients on the holes alone: degree * u_i - sum of hole
  // neighbours = sum of measured neighbours, preconditioned by the degree.
  const size_t n = holes.size();
  std::vector<double> x(n), b(n, 0.0), degree(n, 0.0), res(n), z(n), p(n), q(n);
  // Neighbours beyond the edge are left out instead of being given a value, which is how the
  // no-flux edge enters: a corner has degree 2, an edge cell 3 and an inner cell 4.
  auto neighbours = [&](std::int32_t cell, auto&& f) {
    const int r = cell / columns, c = cell % columns;
    if (c > 0) f(cell - 1);
    if (c + 1 < columns) f(cell + 1);
    if (r > 0) f(cell - columns);
    if (r + 1 < rows) f(cell + columns);
  };
  for (size_t k = 0; k < n; ++k) {
    x[k] = h.Data()[holes[k]];
    neighbours(holes[k], [&](std::int32_t j) {
      degree[k] += 1.0;
      // Measured neighbours are known and go to the right-hand side; apply handles the others. A
      // lone hole among 1, 2, 3 and 6 has degree 4 and b = 12, hence the height 3.
      if (index[j] < 0) b[k] += h.Data()[j];
    });
  }
  // Multiplies by the matrix without storing it. out must not be the same vector as v, whose
  // entries are still read after out[k] is written.
  auto apply = [&](const std::vector<double>& v, std::vector<double>& out) {
    for (size_t k = 0; k < n; ++k) {
      double s = degree[k] * v[k];
      neighbours(holes[k], [&](std::int32_t j) {
        if (index[j] >= 0) s -= v[index[j]];
      });
      out[k] = s;
    }
  };
  auto dot = [&](const std::vector<double>& u, const std::vector<double>& v) {
    double s = 0.0;
    for (size_t k = 0; k < n; ++k) s += u[k] * v[k];
    return s;
  };
  apply(x, q);
  for (size_t k = 0; k < n; ++k) res[k] = b[k] - q[k];
  const double bNorm = std::sqrt(dot(b, b)) + 1e-300;
  for (size_t k = 0; k < n; ++k) z[k] = res[k] / degree[k];
  p = z;
  double rz = dot(res, z);
  // The residual is measured against the right-hand side, so the accuracy does not depend on the
  // unit of height. After 20000 rounds the values reached so far are kept.
  for (int iteration = 0; iteration < 20000 && std::sqrt(dot(res, res)) > 1e-10 * bNorm; ++iteration) {
    // A cancelled run leaves the first guess in the holes, because the solution is written back
    // only at the end.
    if (iteration % 16 == 0 && progress.Cancelled()) throw CancelledError();
    apply(p, q);
    // The divisor is positive: every group of holes touches a measured cell, which makes the
    // matrix positive definite, and p is not zero while a residual is left.
    const double alpha = rz / dot(p, q);
    for (size_t k = 0; k < n; ++k) {
      x[k] += alpha * p[k];
      res[k] -= alpha * q[k];
      z[k] = res[k] / degree[k];
    }
    const double next = dot(res, z);
    for (size_t k = 0; k < n; ++k) p[k] = z[k] + next / rz * p[k];
    rz = next;
  }
  for (size_t k = 0; k < n; ++k) h.Data()[holes[k]] = x[k];
  return static_cast<long>(n);
}

// The variance of top - bottom splits into sums of each wall, their squares and their product. The
// transform gives the product sum for all shifts at once, and the tables give the others in four
// reads per shift. Both maps must be free of NaN, which would spread through all of these sums.
Shift BestShift(const Matrix<double>& top, const Matrix<double>& bottom, int threads, Progress& progress) {
  const int rows = top.Rows(), columns = top.Columns();
  // Padding by half a side keeps every shift whose overlap is half the map
  // free of the transform's wrap-around.
  const int pr = rows + rows / 2 + 1, pc = columns + columns / 2 + 1;
  const RealFft2d fft(pr, pc);
  const size_t half = static_cast<size_t>(pr) * fft.HalfColumns();
  const double meanTop = top.Mean(), meanBottom = bottom.Mean();
  // Taking a constant off each wall does not change the variance of their difference, but keeps
  // the sums small and so loses fewer digits.
  auto padded = [&](const Matrix<double>& m, double mean) {
    std::vector<double> out(static_cast<size_t>(pr) * pc, 0.0);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) out[static_cast<size_t>(r) * pc + c] = m(r, c) - mean;
    return out;
  };
  std::vector<std::complex<double>> ft(half), fb(half);
  {
    const std::vector<double> t = padded(top, meanTop), b = padded(bottom, meanBottom);
    fft.Forward(t.data(), pc, ft.data(), threads);
    fft.Forward(b.data(), pc, fb.data(), threads);
  }
  if (progress.Cancelled()) throw CancelledError();
  // With the bottom wall conjugated, entry (dr, dc) of the inverse is the sum of top(r + dr, c +
  // dc) * bottom(r, c), the same sense of shift as in the loop below.
  for (size_t k = 0; k < half; ++k) ft[k] *= std::conj(fb[k]);
  std::vector<double> cross(static_cast<size_t>(pr) * pc);
  fft.Inverse(ft.data(), cross.data(), pc, threads);
  const double scale = 1.0 / (static_cast<double>(pr) * pc);

  // Summed-area tables of the centred heights and their squares.
  auto table = [&](const Matrix<double>& m, double mean, bool squares) {
    std::vector<double> s(static_cast<size_t>(rows + 1) * (columns + 1), 0.0);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c) {
        const double v = m(r, c) - mean;
        // Each entry holds the sum over the cells above and to the left. The extra first row and
        // column stay 0, so box needs no special case at the edges.
        s[static_cast<size_t>(r + 1) * (columns + 1) + c + 1] = (squares ? v * v : v) +
                                                               s[static_cast<size_t>(r) * (columns + 1) + c + 1] +
                                                               s[static_cast<size_t>(r + 1) * (columns + 1) + c] -
                                                               s[static_cast<size_t>(r) * (columns + 1) + c];
      }
    return s;
  };
  const std::vector<double> st = table(top, meanTop, false), stt = table(top, meanTop, true);
  const std::vector<double> sb = table(bottom, meanBottom, false), sbb = table(bottom, meanBottom, true);
  auto box = [&](const std::vector<double>& s, int r0, int r1, int c0, int c1) {
    auto at = [&](int r, int c) { return s[static_cast<size_t>(r) * (columns + 1) + c]; };
    return at(r1, c1) - at(r0, c1) - at(r1, c0) + at(r0, c0);
  };

  Shift best;
  double bestVariance = std::numeric_limits<double>::infinity();
  long bestSize = 0;
  const double needed = 0.5 * static_cast<double>(rows) * columns;
  for (int dr = -rows / 2; dr <= rows / 2; ++dr)
    for (int dc = -columns / 2; dc <= columns / 2; ++dc) {
      const double overlap = static_cast<double>(rows - std::abs(dr)) * (columns - std::abs(dc));
      // On a 10 x 10 map the shift (2, 3) overlaps in 8 x 7 = 56 cells and counts, while (3, 3)
      // leaves 49 and is skipped.
      if (overlap < needed) continue;
      // Top cells [r0 + dr, r1 + dr) face bottom cells [r0, r1).
      const int r0 = std::max(0, -dr), r1 = std::min(rows, rows - dr);
      const int c0 = std::max(0, -dc), c1 = std::min(columns, columns - dc);
      const double t = box(st, r0 + dr, r1 + dr, c0 + dc, c1 + dc), tt = box(stt, r0 + dr, r1 + dr, c0 + dc, c1 + dc);
      const double b = box(sb, r0, r1, c0, c1), bb = box(sbb, r0, r1, c0, c1);
      // Negative shifts sit at the far end of the padded array: with 100 rows pr is 151, and dr =
      // -1 is read from row 150.
      const double tb = cross[static_cast<size_t>((dr + pr) % pr) * pc + (dc + pc) % pc] * scale;
      const double variance = (tt - 2.0 * tb + bb) / overlap - ((t - b) / overlap) * ((t - b) / overlap);
      const long size = static_cast<long>(dr) * dr + static_cast<long>(dc) * dc;
      // The relative margin of 1e-12 treats variances that differ only by rounding as ties, which
      // go to the shift nearer to zero.
      if (variance < bestVariance * (1.0 - 1e-12) || (variance <= bestVariance * (1.0 + 1e-12) && size < bestSize)) {
        bestVariance = variance;
        bestSize = size;
        best = {dr, dc};
      }
    }
  return best;
}

MeasuredFracture MakeMeasuredFracture(HeightGrid top, HeightGrid bottom, const std::string& topName,
                                      const std::string& bottomName, const WallsOptions& options, Progress& progress) {
  if (top.heights.Rows() != bottom.heights.Rows() || top.heights.Columns() != bottom.heights.Columns())
    Refuse(topName + " and " + bottomName + ": the walls differ in shape (" + std::to_string(top.heights.Rows()) +
           " x " + std::to_string(top.heights.Columns()) + " and " + std::to_string(bottom.heights.Rows()) + " x " +
           std::to_string(bottom.heights.Columns()) + ")");
  if (top.heights.Rows() < 2 || top.heights.Columns() < 2) Refuse(topName + ": a wall needs 2 x 2 points at least");
  // A spacing stated in the file wins over the option.
  const double spacingTop = top.spacing > 0 ? top.spacing : options.spacing;
  const double spacingBottom = bottom.spacing > 0 ? bottom.spacing : options.spacing;
  // Written as a negation so that NaN is refused as well.
  if (!(spacingTop > 0) || !std::isfinite(spacingTop))
    Refuse(topName + ": the file states no spacing; give one (mm)");
  if (!(spacingBottom > 0) || !std::isfinite(spacingBottom))
    Refuse(bottomName + ": the file states no spacing; give one (mm)");
  if (std::abs(spacingTop - spacingBottom) > 1e-9 * std::max(spacingTop, spacingBottom))
    Refuse(topName + " and " + bottomName + ": the walls differ in spacing (" + Text(spacingTop) + " and " +
           Text(spacingBottom) + " mm)");

  MeasuredFracture out;
  out.spacing = spacingTop;
  // Counted here because no NaN is left once the holes are filled.
  out.missingTop = MissingShare(top.heights);
  out.missingBottom = MissingShare(bottom.heights);
  for (const auto& [share, name] : {std::pair{out.missingTop, topName}, std::pair{out.missingBottom, bottomName}}) {
    if (share >= 1.0) Refuse(name + ": no point of the wall is measured");
    if (share > options.maxMissing)
      Refuse(name + ": " + Text(100.0 * share) + " % of the points are missing (at most " +
             Text(100.0 * options.maxMissing) + " % can be filled)");
  }
  Flip(top.heights, options.flipTop);
  if (options.detrendPlane) {
    RemovePlane(top.heights);
    RemovePlane(bottom.heights);
  }
  FillMissing(top.heights, progress);
  FillMissing(bottom.heights, progress);

  const int rows = top.heights.Rows(), columns = top.heights.Columns();
  if (options.align) {
    out.shift = BestShift(top.heights, bottom.heights, options.threads, progress);
    out.aligned = true;
  }
  const int dr = out.shift.rows, dc = out.shift.columns;
  // With 10 rows and dr = 2, bottom rows 0 to 7 face top rows 2 to 9; with dr = -2, bottom rows 2
  // to 9 face top rows 0 to 7. Without alignment the shift is 0 and the whole map is kept.
  const int r0 = std::max(0, -dr), r1 = std::min(rows, rows - dr);
  const int c0 = std::max(0, -dc), c1 = std::min(columns, columns - dc);
  out.top = Matrix<double>(r1 - r0, c1 - c0);
  out.bottom = Matrix<double>(r1 - r0, c1 - c0);
  for (int r = r0; r < r1; ++r)
    for (int c = c0; c < c1; ++c) {
      out.top(r - r0, c - c0) = top.heights(r + dr, c + dc);
      out.bottom(r - r0, c - c0) = bottom.heights(r, c);
    }

  // Into contact: the top wall lowered until the least aperture is 0, or
  // placed so that the mean of the open apertures (overlaps closed) is asked.
  Matrix<double> gap(out.top.Rows(), out.top.Columns());
  for (int i = 0; i < gap.Count(); ++i) gap.Data()[i] = out.top.Data()[i] - out.bottom.Data()[i];
  // Added to each gap, this brings the smallest to 0: a least gap of -0.3 gives a lift of 0.3.
  double lift = -gap.Minimum();
  if (options.meanAperture > 0.0) {
    auto meanAt = [&](double offset) {
      double s = 0.0;
      for (int i = 0; i < gap.Count(); ++i) s += std::max(0.0, gap.Data()[i] + offset);
      return s / gap.Count();
    };
    // The mean rises with the offset, so bisection works. At lo all gaps are closed; at hi each is
    // at least the mean asked for. Gaps 0 and 1 with a mean of 0.25 start from -1 and 0.25 and end
    // at -0.5, which leaves 0 and 0.5.
    double lo = -gap.Maximum(), hi = lift + options.meanAperture;
    for (int i = 0; i < 200 && hi - lo > 1e-15 * std::max(1.0, std::abs(hi)); ++i) {
      const double mid = 0.5 * (lo + hi);
      (meanAt(mid) < options.meanAperture ? lo : hi) = mid;
    }
    lift = hi;
  }
  out.top.Shift(-lift);
  out.aperture = Matrix<double>(gap.Rows(), gap.Columns());
  for (int i = 0; i < gap.Count(); ++i) out.aperture.Data()[i] = std::max(0.0, gap.Data()[i] + lift);
  return out;
}

}  // namespace quarvel
