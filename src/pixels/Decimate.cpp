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
  return (n + limit - 1) / limit;  // ceil(n / f) <= limit exactly when f >= ceil(n / limit)
}

double BlockCentre(int k, int factor, int n) {
  const long first = static_cast<long>(k) * factor;
  const long last = std::min<long>(first + factor, n) - 1;
  return 0.5 * static_cast<double>(first + last);
}

Matrix<double> BlockMeans(const Matrix<double>& values, int factorRows, int factorColumns, int threads) {
  if (factorRows < 1 || factorColumns < 1) throw std::invalid_argument("block factors must be at least 1");
  const int rows = values.Rows(), columns = values.Columns();
  const int outRows = BlockCount(rows, factorRows), outColumns = BlockCount(columns, factorColumns);
  Matrix<double> out(outRows, outColumns);
  if (out.Count() == 0) return out;
  // A row of blocks reads factorRows rows of the grid: parts of whole block rows.
  ParallelFor(0, outRows, threads, [&](long first, long last, int) {
    std::vector<double> sums(static_cast<size_t>(outColumns));
    std::vector<long> counts(static_cast<size_t>(outColumns));
    for (long br = first; br < last; ++br) {
      std::fill(sums.begin(), sums.end(), 0.0);
      std::fill(counts.begin(), counts.end(), 0);
      const int r0 = static_cast<int>(br * factorRows), r1 = std::min(rows, r0 + factorRows);
      for (int r = r0; r < r1; ++r) {
        const double* row = values.Data() + static_cast<std::int64_t>(r) * columns;
        for (int c = 0; c < columns; ++c) {
          const double v = row[c];
          if (!std::isfinite(v)) continue;
          const int bc = c / factorColumns;
          sums[static_cast<size_t>(bc)] += v;
          ++counts[static_cast<size_t>(bc)];
        }
      }
      for (int bc = 0; bc < outColumns; ++bc)
        out(static_cast<int>(br), bc) = counts[static_cast<size_t>(bc)] > 0
                                            ? sums[static_cast<size_t>(bc)] / static_cast<double>(counts[static_cast<size_t>(bc)])
                                            : std::numeric_limits<double>::quiet_NaN();
    }
  }, 8);
  return out;
}

Decimation Decimate(const Matrix<double>& values, int limit, int threads) {
  Decimation d;
  d.factorRows = BlockFactor(values.Rows(), limit);
  d.factorColumns = BlockFactor(values.Columns(), limit);
  // Extremes per part, joined after: min and max do not depend on the order.
  const long rows = values.Rows();
  const int parts = std::max(1, ResolveThreads(threads));
  std::vector<double> lows(static_cast<size_t>(parts), std::numeric_limits<double>::infinity());
  std::vector<double> highs(static_cast<size_t>(parts), -std::numeric_limits<double>::infinity());
  ParallelFor(0, rows, parts, [&](long first, long last, int part) {
    double lo = lows[static_cast<size_t>(part)], hi = highs[static_cast<size_t>(part)];
    const double* v = values.Data() + first * values.Columns();
    for (long i = 0, n = (last - first) * values.Columns(); i < n; ++i)
      if (std::isfinite(v[i])) {
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
      }
    lows[static_cast<size_t>(part)] = lo;
    highs[static_cast<size_t>(part)] = hi;
  });
  d.low = *std::min_element(lows.begin(), lows.end());
  d.high = *std::max_element(highs.begin(), highs.end());
  if (!(d.high >= d.low)) d.low = d.high = std::numeric_limits<double>::quiet_NaN();
  d.values = d.factorRows == 1 && d.factorColumns == 1 ? values
                                                        : BlockMeans(values, d.factorRows, d.factorColumns, threads);
  return d;
}

}  // namespace quarvel
