#include "contact/ContactSolver.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Fft.h"
#include "numerics/Parallel.h"

namespace quarvel {
namespace {

using RealBlock = FftArray<double>;
using ComplexBlock = FftArray<std::complex<double>>;

// Element loops: at least this many cells per thread; fewer cost more in
// thread start-up than they save.
constexpr long kCellsPerPart = 32768;

}  // namespace

struct ContactSolver::Impl {
  int rows, columns, halfColumns;
  long cells, spectrumCells;
  int threads;
  long minRows;
  double errorScale;  // w of the relative error, mm
  double hardness;    // MPa, the cap on p; infinite when none
  bool capped;        // a finite hardness

  // g gap, p pressure, u = K p, t direction, q = K t after a linear step,
  // before: the solution of the stress before the last, for extrapolation.
  RealBlock g, p, u, t, q, before, kernel;
  ComplexBlock spectrum;
  RealFft2d fft;  // real field -> spectrum, and back (destroying the spectrum)

  bool warm = false;  // p, u solve `stress`
  double stress = 0.0;
  bool hasBefore = false;  // `before` solves `stressBefore`
  double stressBefore = 0.0;

  // Per-row partial results, combined in row order: a result does not depend
  // on how rows are split over threads.
  std::vector<double> rowA, rowB, rowC, rowD, rowE, rowF;
  std::vector<long> rowCount;
  std::vector<char> rowFlag;

  Impl(const Matrix<double>& gap, double cellSize, double modulus, int threadsWanted, double hardnessCap);

  template <typename Body>
  void ForRows(Body&& body) {
    ParallelFor(
        0, rows, threads,
        [&](long first, long last, int) {
          for (long r = first; r < last; ++r) body(r);
        },
        minRows);
  }
  // Sums of per-row parts in row order: the same for every thread count.
  static double Sum(const std::vector<double>& parts) {
    double sum = 0.0;
    for (double v : parts) sum += v;
    return sum;
  }

  // With the spectrum of t: returns sum(t K t), by Parseval over the half
  // spectrum, and leaves the spectrum of K t.
  double EnergyThenApplyKernel();
  // u = K p from scratch.
  void ComputeDisplacement();
  // p and u for a new stress from the last solutions; returns the factor
  // still to apply to both.
  double WarmStart(double target);
  // Whether `target` closes every cell: the walls then meet everywhere, the
  // gap is 0, u = mean(g) - g and p = target + K^-1 u, which holds exactly
  // when no pressure comes out negative. Then p, u and `approach` are that
  // state. Scratch in t and q.
  bool FullContact(double target, double& approach);
  void ColdStart(double target);
  // With a hardness: brings the load to `load` (sum of p) by scaling the
  // cells below H by one factor, those that reach H held there, the cells at
  // H kept; or, when the cells at H alone carry more, by scaling every cell
  // down; or, when even every cell in contact at H falls short, by sharing
  // the rest among the open cells. p alone: u is left to the caller.
  void CapLoad(double load);
};

ContactSolver::Impl::Impl(const Matrix<double>& gap, double cellSize, double modulus, int threadsWanted,
                          double hardnessCap)
    : rows(gap.Rows()),
      columns(gap.Columns()),
      halfColumns(gap.Columns() / 2 + 1),
      cells(static_cast<long>(gap.Rows()) * gap.Columns()),
      spectrumCells(static_cast<long>(gap.Rows()) * (gap.Columns() / 2 + 1)),
      threads(ResolveThreads(threadsWanted)),
      minRows(std::max<long>(1, kCellsPerPart / gap.Columns())),
      hardness(hardnessCap),
      capped(std::isfinite(hardnessCap)),
      fft(gap.Rows(), gap.Columns()),
      rowA(rows),
      rowB(rows),
      rowC(rows),
      rowD(rows),
      rowE(rows),
      rowF(rows),
      rowCount(rows),
      rowFlag(rows) {
  const auto n = static_cast<size_t>(cells);
  g = AllocateFftArray<double>(n);
  p = AllocateFftArray<double>(n);
  u = AllocateFftArray<double>(n);
  t = AllocateFftArray<double>(n);
  q = AllocateFftArray<double>(n);
  before = AllocateFftArray<double>(n);
  kernel = AllocateFftArray<double>(static_cast<size_t>(spectrumCells));
  spectrum = AllocateFftArray<std::complex<double>>(static_cast<size_t>(spectrumCells));

  std::copy(gap.Data(), gap.Data() + cells, g.get());
  double sum = 0.0;
  for (long i = 0; i < cells; ++i) sum += g[i];
  const double mean = sum / static_cast<double>(cells);
  double squares = 0.0;
  for (long i = 0; i < cells; ++i) squares += (g[i] - mean) * (g[i] - mean);
  errorScale = std::sqrt(squares / static_cast<double>(cells));
  if (!(errorScale > 0.0)) errorScale = 1.0;

  // 2 / (E* |q|), over the cell count for the unnormalised round trip. q = 0
  // is the rigid approach, not a displacement.
  const double dqx = 2.0 * std::numbers::pi / (columns * cellSize);
  const double dqy = 2.0 * std::numbers::pi / (rows * cellSize);
  for (int r = 0; r < rows; ++r) {
    const int ky = r <= rows / 2 ? r : r - rows;
    for (int c = 0; c < halfColumns; ++c) {
      const double qx = c * dqx, qy = ky * dqy;
      kernel[static_cast<long>(r) * halfColumns + c] =
          (r == 0 && c == 0) ? 0.0 : 2.0 / (modulus * std::sqrt(qx * qx + qy * qy)) / static_cast<double>(cells);
    }
  }
  std::fill(p.get(), p.get() + cells, 0.0);
  std::fill(u.get(), u.get() + cells, 0.0);
  std::fill(t.get(), t.get() + cells, 0.0);
}

double ContactSolver::Impl::EnergyThenApplyKernel() {
  std::complex<double>* s = spectrum.get();
  const double* k = kernel.get();
  const int nyquist = columns % 2 == 0 ? columns / 2 : -1;
  ForRows([&](long r) {
    double row = 0.0;
    for (int c = 0; c < halfColumns; ++c) {
      const long i = r * halfColumns + c;
      const double e = k[i] * (s[i].real() * s[i].real() + s[i].imag() * s[i].imag());
      row += (c == 0 || c == nyquist) ? e : 2.0 * e;  // the other half holds the conjugates
      s[i] = {s[i].real() * k[i], s[i].imag() * k[i]};
    }
    rowA[r] = row;
  });
  return Sum(rowA);
}

void ContactSolver::Impl::ComputeDisplacement() {
  fft.Forward(p.get(), columns, spectrum.get(), threads);
  EnergyThenApplyKernel();
  fft.Inverse(spectrum.get(), u.get(), columns, threads);
}

void ContactSolver::Impl::ColdStart(double target) {
  std::fill(p.get(), p.get() + cells, target);
  std::fill(u.get(), u.get() + cells, 0.0);  // a uniform pressure only moves the flat
  std::fill(t.get(), t.get() + cells, 0.0);
}

double ContactSolver::Impl::WarmStart(double target) {
  double* const pressure = p.get();
  double* const older = before.get();
  if (!hasBefore) {
    // One solution known: scaled to the new stress.
    std::copy(pressure, pressure + cells, older);
    hasBefore = true;
    stressBefore = stress;
    return target / stress;
  }
  // Two known: extrapolated along their difference, which carries the
  // growth of the contact a scaled solution lacks (fewer iterations).
  const double ahead = (target - stress) / (stress - stressBefore);
  ForRows([&](long r) {
    double load = 0.0;
    for (long i = r * columns; i < (r + 1) * columns; ++i) {
      const double last = pressure[i];
      pressure[i] = std::min(std::max(0.0, last + ahead * (last - older[i])), hardness);
      older[i] = last;
      load += pressure[i];
    }
    rowA[r] = load;
  });
  stressBefore = stress;
  const double load = Sum(rowA);
  if (capped) return 1.0;  // the caller balances the load and makes u
  ComputeDisplacement();
  return target * static_cast<double>(cells) / load;
}

bool ContactSolver::Impl::FullContact(double target, double& approach) {
  double* const full = t.get();
  ForRows([&](long r) {
    double row = 0.0;
    for (long i = r * columns; i < (r + 1) * columns; ++i) row += g[i];
    rowA[r] = row;
  });
  const double mean = Sum(rowA) / static_cast<double>(cells);
  ForRows([&](long r) {
    for (long i = r * columns; i < (r + 1) * columns; ++i) full[i] = mean - g[i];
  });
  fft.Forward(full, columns, spectrum.get(), threads);
  // K^-1 is the kernel's reciprocal; the round trip of the transforms
  // multiplies by the cell count once more than K's does.
  const double roundTrip = static_cast<double>(cells) * static_cast<double>(cells);
  std::complex<double>* sp = spectrum.get();
  const double* k = kernel.get();
  ForRows([&](long r) {
    for (long i = r * halfColumns; i < (r + 1) * halfColumns; ++i)
      sp[i] = k[i] > 0.0 ? sp[i] / (k[i] * roundTrip) : 0.0;
  });
  double* const pressure = q.get();
  fft.Inverse(sp, pressure, columns, threads);
  ForRows([&](long r) {
    double lowest = 0.0, highest = 0.0;
    for (long i = r * columns; i < (r + 1) * columns; ++i) {
      pressure[i] += target;
      lowest = std::min(lowest, pressure[i]);
      highest = std::max(highest, pressure[i]);
    }
    rowA[r] = lowest;
    rowB[r] = highest;
  });
  if (*std::min_element(rowA.begin(), rowA.end()) < 0.0) return false;
  if (*std::max_element(rowB.begin(), rowB.end()) > hardness) return false;  // some cells yield
  std::copy(pressure, pressure + cells, p.get());
  std::copy(full, full + cells, u.get());
  std::fill(full, full + cells, 0.0);
  approach = mean;
  return true;
}

void ContactSolver::Impl::CapLoad(double load) {
  double* const pressure = p.get();
  const double cap = hardness;
  // Cells held at H (at H already, or reaching it at `factor`), the load of
  // the others and the count of open cells.
  auto count = [&](double factor, long& held, double& free, long& open) {
    ForRows([&](long r) {
      long n = 0, zero = 0;
      double sum = 0.0;
      for (long i = r * columns; i < (r + 1) * columns; ++i) {
        if (pressure[i] == cap || pressure[i] * factor >= cap)
          ++n;
        else
          sum += pressure[i];
        zero += pressure[i] == 0.0;
      }
      rowCount[r] = n;
      rowA[r] = sum;
      rowC[r] = static_cast<double>(zero);
    });
    held = 0;
    for (long n : rowCount) held += n;
    free = Sum(rowA);
    open = static_cast<long>(Sum(rowC));
  };
  long held = 0, open = 0;
  double free = 0.0;
  count(1.0, held, free, open);
  const double rest = load - cap * static_cast<double>(held);
  if (!(rest > 0.0)) {
    // The cells at H alone carry too much: all come down below H.
    const double factor = load / (free + cap * static_cast<double>(held));
    ForRows([&](long r) {
      for (long i = r * columns; i < (r + 1) * columns; ++i) pressure[i] *= factor;
    });
    return;
  }
  const long touching = cells - open;
  if (!(cap * static_cast<double>(touching) > load)) {
    // Even all at H the cells in contact fall short (after a long first
    // step): they are held at H and the open cells share the rest, to be
    // shed again where they do not touch.
    const double share = (load - cap * static_cast<double>(touching)) / static_cast<double>(open);
    ForRows([&](long r) {
      for (long i = r * columns; i < (r + 1) * columns; ++i) pressure[i] = pressure[i] > 0.0 ? cap : share;
    });
    return;
  }
  // The set held at H only grows with the factor, so a factor found with a
  // smaller set is a lower bound: a few rounds settle it.
  double factor = rest / free;
  for (int round = 0; round < 100; ++round) {
    long more = 0, unused = 0;
    double left = 0.0;
    count(factor, more, left, unused);
    if (more == held || !(left > 0.0)) break;
    held = more;
    factor = (load - cap * static_cast<double>(held)) / left;
  }
  ForRows([&](long r) {
    for (long i = r * columns; i < (r + 1) * columns; ++i)
      pressure[i] = pressure[i] == cap || pressure[i] * factor >= cap ? cap : pressure[i] * factor;
  });
}

ContactSolver::ContactSolver(const Matrix<double>& gap, double cellSize, double compositeModulus, int threads,
                             double hardness)
    : impl_(std::make_unique<Impl>(gap, cellSize, compositeModulus, threads, hardness)) {}

ContactSolver::~ContactSolver() = default;

void ContactSolver::Reset() {
  Impl& s = *impl_;
  std::fill(s.p.get(), s.p.get() + s.cells, 0.0);
  std::fill(s.u.get(), s.u.get() + s.cells, 0.0);
  s.warm = s.hasBefore = false;
  s.stress = s.stressBefore = 0.0;
  approach_ = 0.0;
}

// An iteration costs one r2c of the direction t, whose spectrum gives the
// exact line search (Parseval) and, times the kernel, that of K t; then one
// c2r: of K t, to move u by the step, or, when the step clipped pressures (not
// a linear change), of K p, to make u afresh from the r2c of p. The clipped
// part is known only after the line search, and K spreads it over every cell,
// so it needs a forward transform of its own: a direct sum over the clipped
// cells would be cheaper only below about ten of them, and a clipped step on
// a large map clips far more (bench_contact). Three passes over the cells;
// their sums are taken per row, in row order.
ContactSolver::Outcome ContactSolver::Solve(double stress, double tolerance, int maxIterations, Progress& progress,
                                            const std::function<void(double)>& fraction) {
  Impl& s = *impl_;
  if (stress <= 0.0) {
    Reset();
    if (fraction) fraction(1.0);
    return {};
  }
  if (!(stress < s.hardness))
    throw std::invalid_argument("contact: stress " + std::to_string(stress) + " MPa is not below the hardness");
  if (s.warm && stress == s.stress) {
    if (fraction) fraction(1.0);
    return {0, lastError_};
  }
  // At a stress far beyond the walls' stiffness every cell touches: known
  // in closed form, where the iterations would crawl towards it.
  if (double approach = 0.0; s.FullContact(stress, approach)) {
    approach_ = approach;
    lastError_ = 0.0;
    s.warm = true;
    s.stress = stress;
    s.hasBefore = false;
    if (fraction) fraction(1.0);
    return {0, 0.0};
  }
  double* const g = s.g.get();
  double* const p = s.p.get();
  double* const u = s.u.get();
  double* const t = s.t.get();
  double* const q = s.q.get();
  const long columns = s.columns;
  const double cells = static_cast<double>(s.cells);
  const double cap = s.hardness;
  const bool capped = s.capped;

  // Pending work on p and u, done by the first pass of the next iteration:
  // u += increment * q, then p and u times scale.
  double scale = 1.0, increment = 0.0;
  if (s.warm) {
    scale = s.WarmStart(stress);
    if (capped) {
      // A scaled or extrapolated start would push cells past H.
      scale = 1.0;
      s.CapLoad(stress * cells);
      s.ComputeDisplacement();
    }
  } else {
    s.ColdStart(stress);
    s.hasBefore = false;
  }
  s.warm = false;          // until this solve completes
  bool exact = true;       // u was last made from p by transforms, not by increments
  bool conjugate = false;  // t holds the last direction
  double previousNorm = 1.0;
  double reference = approach_;  // the last approach; sums about it lose no digits
  double firstError = -1.0, shown = 0.0;
  double approach = 0.0, error = 0.0;
  int iterations = 0;
  for (;;) {
    // Pass 1: the pending work. The approach is the mean of g + u over the
    // elastic contact (0 < p < H), where the gap must vanish; the norm of the gap there
    // and its product with the last direction come from sums about the last
    // approach, so that the pass need not wait for the new one.
    s.ForRows([&](long r) {
      double sum = 0.0, squares = 0.0, sumT = 0.0, projection = 0.0;
      long count = 0;
      for (long i = r * columns; i < (r + 1) * columns; ++i) {
        if (increment != 0.0) u[i] += increment * q[i];
        if (scale != 1.0) {
          p[i] *= scale;
          u[i] *= scale;
        }
        if (p[i] > 0.0 && p[i] < cap) {
          const double h = g[i] + u[i] - reference;
          sum += h;
          squares += h * h;
          sumT += t[i];
          projection += h * t[i];
          ++count;
        }
      }
      s.rowA[r] = sum;
      s.rowB[r] = squares;
      s.rowC[r] = sumT;
      s.rowD[r] = projection;
      s.rowCount[r] = count;
    });
    scale = 1.0;
    increment = 0.0;
    long inContact = 0;
    for (long count : s.rowCount) inContact += count;
    if (inContact == 0) throw std::logic_error("contact: the load was lost");
    const double moved = Impl::Sum(s.rowA) / static_cast<double>(inContact);
    approach = reference + moved;
    reference = approach;
    const double squares = Impl::Sum(s.rowB);
    const double norm = squares - static_cast<double>(inContact) * moved * moved;
    const double sumT = Impl::Sum(s.rowC);
    const double projection = Impl::Sum(s.rowD) - moved * sumT;

    // The direction: on the contact the gap plus beta times the last
    // direction, centred so that a step keeps the load. Interpenetrating
    // cells join with their gap: the step gives them the pressure
    // -step * gap of Polonsky and Keer's rule, and the line search sees them.
    // Unlike the paper, conjugacy survives a growing contact (half the
    // iterations on rough maps); it is dropped when the direction would not
    // descend, or when the norm above lost most of its digits.
    double beta = conjugate && norm > 1e-9 * squares ? norm / previousNorm : 0.0;
    if (norm + beta * projection <= 0.0) beta = 0.0;
    const double shift = beta * sumT / static_cast<double>(inContact);

    // Pass 2: the direction, and with the gap r = g + u - approach the error:
    // on the contact sum(p |r|), off it the deepest interpenetration.
    s.ForRows([&](long r) {
      double along = 0.0, exactNorm = 0.0, weighted = 0.0, deepest = 0.0;
      for (long i = r * columns; i < (r + 1) * columns; ++i) {
        const double gap = g[i] + u[i] - approach;
        double direction = 0.0;
        if (p[i] > 0.0 && p[i] < cap) {
          direction = gap + beta * t[i] - shift;
          exactNorm += gap * gap;
          weighted += p[i] * std::abs(gap);
        } else if (p[i] < cap) {
          if (gap < 0.0) {
            direction = gap;
            deepest = std::max(deepest, -gap);
          }
        } else if (gap > 0.0) {
          // At H with the gap open: unloads.
          direction = gap;
          deepest = std::max(deepest, gap);
        }
        t[i] = direction;
        along += gap * direction;
      }
      s.rowA[r] = along;
      s.rowB[r] = exactNorm;
      s.rowC[r] = weighted;
      s.rowD[r] = deepest;
    });
    const double along = Impl::Sum(s.rowA);
    previousNorm = Impl::Sum(s.rowB);
    error =
        std::max(Impl::Sum(s.rowC) / (stress * cells), *std::max_element(s.rowD.begin(), s.rowD.end())) / s.errorScale;

    if (fraction) {
      // Errors fall about geometrically: progress by the logarithm.
      if (firstError < 0.0) firstError = std::max(error, tolerance);
      const double done =
          firstError > tolerance ? std::log(firstError / error) / std::log(firstError / tolerance) : 1.0;
      shown = std::max(shown, std::clamp(done, 0.0, 1.0));
      fraction(shown);
    }
    if (error <= tolerance) {
      if (exact) break;
      // Increments may have drifted: judge once more on u made afresh (the
      // direction just made is dropped).
      s.ComputeDisplacement();
      exact = true;
      conjugate = false;
      continue;
    }
    if (progress.Cancelled()) {
      Reset();
      throw CancelledError();
    }
    if (iterations >= maxIterations) {
      Reset();
      throw std::runtime_error("contact: no convergence at " + std::to_string(stress) + " MPa in " +
                               std::to_string(iterations) + " iterations (relative error " + std::to_string(error) +
                               ")");
    }

    s.fft.Forward(t, columns, s.spectrum.get(), s.threads);
    const double energy = s.EnergyThenApplyKernel();  // the spectrum now holds that of K t
    if (!(energy > 0.0) || !(along > 0.0)) throw std::logic_error("contact: the direction does not descend");
    double step = along / energy;  // exact line search

    // Pass 3: the step; pressures that went negative are set to 0, those
    // above H to H. With a hardness, also the count of cells at H, the
    // largest pressure below it and the count of cells in contact; and a
    // step that leaves too few cells in contact to carry the load at H is
    // halved: the load could then only be put back on open cells, which
    // throws the solution far off (and can cycle). The pressures before the
    // step are kept in q, free until the transform after this pass.
    double* const saved = q;
    for (int tries = 0;; ++tries) {
      s.ForRows([&](long r) {
        double load = 0.0, highest = 0.0;
        long held = 0, touching = 0;
        bool clipped = false, grown = false;
        for (long i = r * columns; i < (r + 1) * columns; ++i) {
          if (capped) {
            if (tries == 0)
              saved[i] = p[i];
            else
              p[i] = saved[i];
          }
          if (t[i] != 0.0) {
            grown = grown || p[i] == 0.0 || p[i] == cap;
            const double next = p[i] - step * t[i];
            clipped = clipped || next < 0.0 || next > cap;
            p[i] = std::min(std::max(next, 0.0), cap);
          }
          load += p[i];
          if (capped) {
            if (p[i] < cap)
              highest = std::max(highest, p[i]);
            else
              ++held;
            touching += p[i] > 0.0;
          }
        }
        s.rowA[r] = load;
        s.rowB[r] = highest;
        s.rowE[r] = static_cast<double>(touching);
        s.rowCount[r] = held;
        s.rowFlag[r] = static_cast<char>(clipped | (grown << 1));
      });
      if (!capped || tries == 40 || cap * Impl::Sum(s.rowE) > stress * cells) break;
      step *= 0.5;
    }
    bool clipped = std::any_of(s.rowFlag.begin(), s.rowFlag.end(), [](char f) { return f & 1; });
    const bool grown = std::any_of(s.rowFlag.begin(), s.rowFlag.end(), [](char f) { return f & 2; });
    // Clipped and new cells change the load; other steps keep it.
    if (clipped || grown) {
      scale = stress * cells / Impl::Sum(s.rowA);
      if (capped) {
        long held = 0;
        for (long n : s.rowCount) held += n;
        const double highest = *std::max_element(s.rowB.begin(), s.rowB.end());
        if (held > 0 || highest * scale > cap) {
          // Not one factor for all: balanced on the elastic cells, u afresh.
          scale = 1.0;
          s.CapLoad(stress * cells);
          clipped = true;
        }
      }
    }
    if (!clipped) {
      // A linear step: u moves by -step K t (one transform instead of two).
      s.fft.Inverse(s.spectrum.get(), q, columns, s.threads);
      increment = -step;
      exact = false;
    } else {
      s.ComputeDisplacement();
      exact = true;
    }
    conjugate = true;
    ++iterations;
  }
  approach_ = approach;
  lastError_ = error;
  s.warm = true;
  s.stress = stress;
  return {iterations, error};
}

double ContactSolver::LoadedState(Matrix<double>* gap, Matrix<double>* pressure, double& meanGap) const {
  const Impl& s = *impl_;
  if (gap && (gap->Rows() != s.rows || gap->Columns() != s.columns)) *gap = Matrix<double>(s.rows, s.columns);
  if (pressure && (pressure->Rows() != s.rows || pressure->Columns() != s.columns))
    *pressure = Matrix<double>(s.rows, s.columns);
  std::vector<double> rowSum(s.rows);
  std::vector<long> rowContact(s.rows);
  const double approach = approach_;
  const long columns = s.columns;
  ParallelFor(
      0, s.rows, s.threads,
      [&](long first, long last, int) {
        for (long r = first; r < last; ++r) {
          double sum = 0.0;
          long contact = 0;
          for (long i = r * columns; i < (r + 1) * columns; ++i) {
            double open = s.g[i] + s.u[i] - approach;
            if (s.p[i] > 0.0 || open <= 0.0) {
              open = 0.0;
              ++contact;
            }
            sum += open;
            if (gap) gap->Data()[i] = open;
            if (pressure) pressure->Data()[i] = s.p[i];
          }
          rowSum[r] = sum;
          rowContact[r] = contact;
        }
      },
      s.minRows);
  long contact = 0;
  for (long c : rowContact) contact += c;
  meanGap = Impl::Sum(rowSum) / static_cast<double>(s.cells);
  return static_cast<double>(contact) / static_cast<double>(s.cells);
}

double ContactSolver::PlasticFraction() const {
  const Impl& s = *impl_;
  if (!s.capped) return 0.0;
  std::vector<long> rowHeld(s.rows);
  const long columns = s.columns;
  ParallelFor(
      0, s.rows, s.threads,
      [&](long first, long last, int) {
        for (long r = first; r < last; ++r) {
          long held = 0;
          for (long i = r * columns; i < (r + 1) * columns; ++i) held += s.p[i] == s.hardness;
          rowHeld[r] = held;
        }
      },
      s.minRows);
  long held = 0;
  for (long n : rowHeld) held += n;
  return static_cast<double>(held) / static_cast<double>(s.cells);
}

}  // namespace quarvel
