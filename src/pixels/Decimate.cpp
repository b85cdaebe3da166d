/*
 * Shrinks a grid to block means and finds its finite extremes in the same pass. Decimate picks a
 * factor for each axis, allocates the output only if one of them exceeds 1, and lets Pass fill it.
 * Pass hands whole block rows to threads, each keeping its own extremes, which are joined after
 * the loop. BlockMeans uses the same pass with factors given by the caller and drops the extremes.
 */
#include "pixels/Decimate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Parallel.h"

namespace quarvel {

int BlockFactor(int n, int limit) {
  if (limit < 1) throw std::invalid_argument("the display limit must be at least 1 point, not " + std::to_string(limit));
  if (n <= limit) return 1;
  // For n = 1000 and limit = 512 this is 1511 / 512 = 2, giving 500 blocks.
  return (n + limit - 1) / limit;  // ceil(n / f) <= limit exactly when f >= ceil(n / limit)
}

double BlockCentre(int k, int factor, int n) {
  const long first = static_cast<long>(k) * factor;
  // The last block may be cut short: with n = 10, factor = 4 and k = 2 it holds cells 8 and 9, so
  // its centre is 8.5.
  const long last = std::min<long>(first + factor, n) - 1;
  return 0.5 * static_cast<double>(first + last);
}

namespace {

// One pass over the grid: the block means (when `out` is given) and the
// finite extremes, each part of block rows on a thread of its own. Every
// block is summed row by row, each row's cells in order, whatever the threads.
void Pass(const Matrix<double>& values, int factorRows, int factorColumns, int threads, Matrix<double>* out,
          double& low, double& high) {
  const int rows = values.Rows(), columns = values.Columns();
  const int outRows = BlockCount(rows, factorRows), outColumns = BlockCount(columns, factorColumns);
  const int parts = std::max(1, ResolveThreads(threads));
  // Infinities are neutral in the final join, so a part that gets no rows or meets no finite cell
  // does not affect it.
  std::vector<double> lows(static_cast<size_t>(parts), std::numeric_limits<double>::infinity());
  std::vector<double> highs(static_cast<size_t>(parts), -std::numeric_limits<double>::infinity());
  ParallelFor(0, outRows, parts, [&](long first, long last, int part) {
    std::vector<double> sums(static_cast<size_t>(outColumns));
    std::vector<long> counts(static_cast<size_t>(outColumns));
    // Starts from the part's slot, not from infinity, so a part given more than one range would
    // keep its earlier extremes.
    double lo = lows[static_cast<size_t>(part)], hi = highs[static_cast<size_t>(part)];
    for (long br = first; br < last; ++br) {
      std::fill(sums.begin(), sums.end(), 0.0);
      std::fill(counts.begin(), counts.end(), 0);
      const int r0 = static_cast<int>(br * factorRows), r1 = std::min(rows, r0 + factorRows);
      for (int r = r0; r < r1; ++r) {
        const double* row = values.Data() + static_cast<std::int64_t>(r) * columns;
        for (int bc = 0; bc < outColumns; ++bc) {
          const int c1 = std::min(columns, (bc + 1) * factorColumns);
          // Each row's share is summed apart and then added to the block. Folding the two sums
          // into one would change the rounding, and so the last bits of the means.
          double sum = 0.0;
          long count = 0;
          for (int c = bc * factorColumns; c < c1; ++c) {
            const double v = row[c];
            if (!std::isfinite(v)) continue;
            sum += v;
            ++count;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
          sums[static_cast<size_t>(bc)] += sum;
          counts[static_cast<size_t>(bc)] += count;
        }
      }
      // Without an output matrix the pass serves only to find the extremes.
      if (out)
        for (int bc = 0; bc < outColumns; ++bc) {
          const long n = counts[static_cast<size_t>(bc)];
          (*out)(static_cast<int>(br), bc) = n > 0 ? sums[static_cast<size_t>(bc)] / static_cast<double>(n)
                                                   : std::numeric_limits<double>::quiet_NaN();
        }
    }
    lows[static_cast<size_t>(part)] = lo;
    highs[static_cast<size_t>(part)] = hi;
  }, 8);
  // Extremes do not depend on the order they are joined in.
  low = *std::min_element(lows.begin(), lows.end());
  high = *std::max_element(highs.begin(), highs.end());
  // With no finite cell low is still +infinity and high -infinity, so the test fails and both
  // become NaN.
  if (!(high >= low)) low = high = std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

Matrix<double> BlockMeans(const Matrix<double>& values, int factorRows, int factorColumns, int threads) {
  if (factorRows < 1 || factorColumns < 1) throw std::invalid_argument("block factors must be at least 1");
  Matrix<double> out(BlockCount(values.Rows(), factorRows), BlockCount(values.Columns(), factorColumns));
  if (out.Count() == 0) return out;
  double low, high;
  Pass(values, factorRows, factorColumns, threads, &out, low, high);
  return out;
}

Decimation Decimate(const Matrix<double>& values, int limit, int threads) {
  Decimation d;
  // The factors come before the test for an empty grid, so a bad limit throws even when there are
  // no cells.
  d.factorRows = BlockFactor(values.Rows(), limit);
  d.factorColumns = BlockFactor(values.Columns(), limit);
  if (values.Count() == 0) {
    d.low = d.high = std::numeric_limits<double>::quiet_NaN();
    return d;
  }
  const bool reduce = d.factorRows > 1 || d.factorColumns > 1;
  if (reduce) d.values = Matrix<double>(BlockCount(values.Rows(), d.factorRows), BlockCount(values.Columns(), d.factorColumns));
  Pass(values, d.factorRows, d.factorColumns, threads, reduce ? &d.values : nullptr, d.low, d.high);
  // A grid already within the limit is copied cell for cell, so its non-finite cells stay as they
  // are.
  if (!reduce) d.values = values;
  return d;
}

}  // namespace quarvel
