// A faster schedule of the radix-2 transform in Fourier.cpp that keeps every bit:
// - the twiddle factors of each stage come from the same recurrence, computed
//   once per call instead of once per pass;
// - butterflies of one stage are independent, so the row pass does one row at
//   a time and the column pass works on strips of columns copied (in
//   bit-reversed row order) into a contiguous buffer;
// - each butterfly evaluates the same expressions in the same order; vector
//   code only puts independent butterflies side by side and never fuses a
//   multiply with an add (the engine is built with -ffp-contract=off, and the
//   AVX kernels are compiled for AVX without FMA).
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "engine/Fourier.h"
#include "numerics/Parallel.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUARVEL_X86 1
#endif

namespace quarvel {
namespace {

using Complex = std::complex<double>;

// Twiddles for length n: stage with half-size h (1, 2, 4, ... n/2) keeps its
// h factors at [h, 2h). Stored as separate real and imaginary arrays.
struct Twiddles {
  std::vector<double> re, im;
  Twiddles(int n, int sign) : re(n), im(n) {
    for (int h = 1; h < n; h <<= 1) {
      const double theta = sign * 6.28318530717959 / (2 * h);
      double wtemp = std::sin(0.5 * theta);
      const double wpr = -2.0 * wtemp * wtemp;
      const double wpi = std::sin(theta);
      double wr = 1.0, wi = 0.0;
      for (int m = 0; m < h; ++m) {
        re[h + m] = wr;
        im[h + m] = wi;
        wtemp = wr;
        wr = wr * wpr - wi * wpi + wr;
        wi = wi * wpr + wtemp * wpi + wi;
      }
    }
  }
};

inline int BitReverse(int i, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
  return r;
}

// One butterfly: the same expressions, in the same order, as the reference transform.
inline void ButterflyScalar(double* a, double* b, double wr, double wi) {
  const double tempr = wr * b[0] - wi * b[1];
  const double tempi = wr * b[1] + wi * b[0];
  b[0] = a[0] - tempr;
  b[1] = a[1] - tempi;
  a[0] = a[0] + tempr;
  a[1] = a[1] + tempi;
}

// Scalar kernels (portable fallback) ------------------------------------------

void RowStagesScalar(double* x, int n, const Twiddles& tw) {
  for (int h = 1; h < n; h <<= 1) {
    for (int m = 0; m < h; ++m) {
      const double wr = tw.re[h + m], wi = tw.im[h + m];
      for (int i = m; i < n; i += 2 * h) ButterflyScalar(x + 2 * i, x + 2 * (i + h), wr, wi);
    }
  }
}

// Strip of `width` complex columns, rows contiguous at stride `width`.
void StripStagesScalar(double* s, int n, int width, const Twiddles& tw) {
  for (int h = 1; h < n; h <<= 1) {
    for (int m = 0; m < h; ++m) {
      const double wr = tw.re[h + m], wi = tw.im[h + m];
      for (int i = m; i < n; i += 2 * h) {
        double* a = s + 2L * i * width;
        double* b = s + 2L * (i + h) * width;
        for (int c = 0; c < width; ++c) ButterflyScalar(a + 2 * c, b + 2 * c, wr, wi);
      }
    }
  }
}

#ifdef QUARVEL_X86
// SSE2 kernels: one complex per register. wr*b - wi*b' is formed as
// wr*b + (-(wi*b')), which is the same IEEE result as the subtraction.
inline void ButterflySse(double* a, double* b, __m128d wr, __m128d wi, __m128d signLow) {
  const __m128d vb = _mm_loadu_pd(b);
  const __m128d va = _mm_loadu_pd(a);
  const __m128d p = _mm_mul_pd(wr, vb);                                  // wr*br, wr*bi
  const __m128d q = _mm_mul_pd(wi, _mm_shuffle_pd(vb, vb, 1));           // wi*bi, wi*br
  const __m128d t = _mm_add_pd(p, _mm_xor_pd(q, signLow));               // tempr, tempi
  _mm_storeu_pd(b, _mm_sub_pd(va, t));
  _mm_storeu_pd(a, _mm_add_pd(va, t));
}

void RowStagesSse(double* x, int n, const Twiddles& tw) {
  const __m128d signLow = _mm_set_pd(0.0, -0.0);
  for (int h = 1; h < n; h <<= 1) {
    for (int m = 0; m < h; ++m) {
      const __m128d wr = _mm_set1_pd(tw.re[h + m]), wi = _mm_set1_pd(tw.im[h + m]);
      for (int i = m; i < n; i += 2 * h) ButterflySse(x + 2 * i, x + 2 * (i + h), wr, wi, signLow);
    }
  }
}

void StripStagesSse(double* s, int n, int width, const Twiddles& tw) {
  const __m128d signLow = _mm_set_pd(0.0, -0.0);
  for (int h = 1; h < n; h <<= 1) {
    for (int m = 0; m < h; ++m) {
      const __m128d wr = _mm_set1_pd(tw.re[h + m]), wi = _mm_set1_pd(tw.im[h + m]);
      for (int i = m; i < n; i += 2 * h) {
        double* a = s + 2L * i * width;
        double* b = s + 2L * (i + h) * width;
        for (int c = 0; c < width; ++c) ButterflySse(a + 2 * c, b + 2 * c, wr, wi, signLow);
      }
    }
  }
}

// AVX kernels: two complexes per register, no FMA.
__attribute__((target("avx"))) inline void ButterflyAvx(double* a, double* b, __m256d wr, __m256d wi,
                                                         __m256d signLow) {
  const __m256d vb = _mm256_loadu_pd(b);
  const __m256d va = _mm256_loadu_pd(a);
  const __m256d p = _mm256_mul_pd(wr, vb);
  const __m256d q = _mm256_mul_pd(wi, _mm256_permute_pd(vb, 0b0101));
  const __m256d t = _mm256_add_pd(p, _mm256_xor_pd(q, signLow));
  _mm256_storeu_pd(b, _mm256_sub_pd(va, t));
  _mm256_storeu_pd(a, _mm256_add_pd(va, t));
}

__attribute__((target("avx"))) void RowStagesAvx(double* x, int n, const Twiddles& tw) {
  const __m256d signLow = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  // h = 1: every butterfly uses (1, 0); done per complex.
  {
    const __m128d wr = _mm_set1_pd(tw.re[1]), wi = _mm_set1_pd(tw.im[1]);
    const __m128d s2 = _mm_set_pd(0.0, -0.0);
    for (int i = 0; i < n; i += 2) ButterflySse(x + 2 * i, x + 2 * (i + 1), wr, wi, s2);
  }
  // h >= 2: neighbouring twiddles m, m+1 act on neighbouring complexes.
  for (int h = 2; h < n; h <<= 1) {
    for (int m = 0; m < h; m += 2) {
      const __m256d wr = _mm256_set_pd(tw.re[h + m + 1], tw.re[h + m + 1], tw.re[h + m], tw.re[h + m]);
      const __m256d wi = _mm256_set_pd(tw.im[h + m + 1], tw.im[h + m + 1], tw.im[h + m], tw.im[h + m]);
      for (int i = m; i < n; i += 2 * h) ButterflyAvx(x + 2 * i, x + 2 * (i + h), wr, wi, signLow);
    }
  }
}

__attribute__((target("avx"))) void StripStagesAvx(double* s, int n, int width, const Twiddles& tw) {
  const __m256d signLow = _mm256_set_pd(0.0, -0.0, 0.0, -0.0);
  for (int h = 1; h < n; h <<= 1) {
    for (int m = 0; m < h; ++m) {
      const __m256d wr = _mm256_set1_pd(tw.re[h + m]), wi = _mm256_set1_pd(tw.im[h + m]);
      for (int i = m; i < n; i += 2 * h) {
        double* a = s + 2L * i * width;
        double* b = s + 2L * (i + h) * width;
        for (int c = 0; c < width; c += 2) ButterflyAvx(a + 2 * c, b + 2 * c, wr, wi, signLow);
      }
    }
  }
}

bool CpuHasAvx() {
  static const bool has = __builtin_cpu_supports("avx");
  return has;
}
#endif

enum class Kernel { Scalar, Sse, Avx };

Kernel ChooseKernel(const FastFourierOptions& options) {
#ifdef QUARVEL_X86
  if (options.allowAvx && CpuHasAvx()) return Kernel::Avx;
  return Kernel::Sse;
#else
  (void)options;
  return Kernel::Scalar;
#endif
}

void RowStages(Kernel k, double* x, int n, const Twiddles& tw) {
#ifdef QUARVEL_X86
  if (n >= 4 && k == Kernel::Avx) return RowStagesAvx(x, n, tw);
  if (k != Kernel::Scalar) return RowStagesSse(x, n, tw);
#endif
  (void)k;
  RowStagesScalar(x, n, tw);
}

void StripStages(Kernel k, double* s, int n, int width, const Twiddles& tw) {
#ifdef QUARVEL_X86
  if (k == Kernel::Avx && width % 2 == 0) return StripStagesAvx(s, n, width, tw);
  if (k != Kernel::Scalar) return StripStagesSse(s, n, width, tw);
#endif
  (void)k;
  StripStagesScalar(s, n, width, tw);
}

// One direction's transforms: length, twiddles and bit-reversed order.
struct Direction {
  Direction(int n, int sign) : n(n), tw(n, sign), reversed(n) {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    for (int i = 0; i < n; ++i) reversed[i] = BitReverse(i, bits);
  }
  int n;
  Twiddles tw;
  std::vector<int> reversed;
};

struct Pass {
  Complex* data;
  int rows, columns;
  Kernel kernel;
  const Direction* alongRows;     // the transforms of each row, length columns
  const Direction* alongColumns;  // of each column, length rows
  Progress* progress;
  std::atomic<bool>* stop;
};

bool ShouldStop(const Pass& p) {
  if (p.progress && p.progress->Cancelled()) p.stop->store(true, std::memory_order_relaxed);
  return p.stop->load(std::memory_order_relaxed);
}

// Rows [first, last): bit-reverse each row, then its butterflies.
void RowPass(const Pass& p, int first, int last, bool report) {
  const int n = p.columns;
  const std::vector<int>& reversed = p.alongRows->reversed;
  for (int r = first; r < last; ++r) {
    if (report && p.progress)
      p.progress->Set(0.5 * (2.0 * (r - first) * (p.rows / double(last - first)) + 1) / (2.0 * p.rows));
    if (ShouldStop(p)) return;
    Complex* row = p.data + static_cast<long>(r) * n;
    for (int i = 0; i < n; ++i) {
      const int j = reversed[i];
      if (i < j) std::swap(row[i], row[j]);
    }
    RowStages(p.kernel, reinterpret_cast<double*>(row), n, p.alongRows->tw);
  }
}

constexpr int kStripWidth = 32;  // complex columns per strip: a strip of a large grid stays within L2

// Columns [first, last): strips copied in bit-reversed row order, transformed, copied back.
void ColumnPass(const Pass& p, int first, int last, bool report) {
  const int rows = p.rows, columns = p.columns;
  const std::vector<int>& reversed = p.alongColumns->reversed;
  std::vector<Complex> strip(static_cast<size_t>(rows) * kStripWidth);
  for (int c0 = first; c0 < last; c0 += kStripWidth) {
    const int width = std::min(kStripWidth, last - c0);
    if (report && p.progress)
      p.progress->Set(0.5 + (2.0 * (c0 - first) * (columns / double(last - first)) * columns + 1) /
                                (4.0 * columns * columns));
    if (ShouldStop(p)) return;
    for (int r = 0; r < rows; ++r) {
      const Complex* src = p.data + static_cast<long>(r) * columns + c0;
      Complex* dst = strip.data() + static_cast<long>(reversed[r]) * width;
      std::copy(src, src + width, dst);
    }
    StripStages(p.kernel, reinterpret_cast<double*>(strip.data()), rows, width, p.alongColumns->tw);
    for (int r = 0; r < rows; ++r) {
      const Complex* src = strip.data() + static_cast<long>(r) * width;
      std::copy(src, src + width, p.data + static_cast<long>(r) * columns + c0);
    }
  }
}


}  // namespace

bool FastFourierTransform2D(Complex* data, int rows, int columns, int sign, Progress* progress,
                            const FastFourierOptions& options) {
  if (rows < 2 || columns < 2) return !(progress && progress->Cancelled());
  const Direction alongRows(columns, sign);
  // A square's two directions are the same.
  std::optional<Direction> own;
  if (rows != columns) own.emplace(rows, sign);
  const Direction& alongColumns = own ? *own : alongRows;
  std::atomic<bool> stop{false};
  const Pass pass{data, rows, columns, ChooseKernel(options), &alongRows, &alongColumns, progress, &stop};

  // Rows split in bands; columns in whole strips, so every strip keeps its
  // width whatever the thread count. Only the caller's part reports progress.
  ParallelFor(
      0, rows, options.threads, [&](long first, long last, int part) { RowPass(pass, first, last, part == 0); },
      kStripWidth);
  if (stop) return false;
  const long strips = (columns + kStripWidth - 1) / kStripWidth;
  ParallelFor(0, strips, options.threads, [&](long first, long last, int part) {
    ColumnPass(pass, static_cast<int>(first * kStripWidth),
               static_cast<int>(std::min<long>(last * kStripWidth, columns)), part == 0);
  });
  return !stop;
}

}  // namespace quarvel
