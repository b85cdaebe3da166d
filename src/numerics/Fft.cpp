#include "numerics/Fft.h"

#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Memory.h"
#include "numerics/Parallel.h"

namespace quarvel {
namespace {

// Rows per batch of row transforms.
constexpr int kRowBlock = 8;
// Columns per batch of column transforms. A batch is copied into a compact
// buffer whose rows are one element longer than the batch: with a stride of a
// power of two the column transforms' accesses collide in the cache; 12 wide
// suits the grids from 1024 to 8192 (bench_fft).
constexpr int kColumnBlock = 12;
constexpr int kColumnStride = kColumnBlock + 1;
// Elements per thread below which another thread costs more than it saves.
constexpr long kElementsPerPart = 1L << 15;
// Shapes whose plans are kept (a plan holds O(rows + columns) twiddles).
constexpr std::size_t kCachedShapes = 16;

// Leaked on purpose: plans may be released during static destruction.
std::mutex& PlannerLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Called with the lock held.
void InitialiseOnce() {
  static bool done = false;
  if (done) return;
  // Only so that fftw_plan_with_nthreads(1) below is binding: plans here never
  // use FFTW's threads, whatever another user of FFTW in the process asked.
  if (fftw_init_threads() == 0) throw std::runtime_error("FFTW could not be initialised");
  // Other FFTW users in the process plan without this lock.
  fftw_make_planner_thread_safe();
  done = true;
}

long Blocks(long length, long block) { return (length + block - 1) / block; }

struct FreeBytes {
  void operator()(void* p) const { FreeBlock(p); }
};

template <typename T>
std::unique_ptr<T[], FreeBytes> Scratch(std::size_t count) {
  return std::unique_ptr<T[], FreeBytes>(static_cast<T*>(AllocateFftBytes(count * sizeof(T))));
}

}  // namespace

struct RealFft2d::Plans {
  int rows = 0, columns = 0, half = 0;
  int rowBlock = 0;       // rows per full batch (fewer in the last when rows is not a multiple)
  long scratchStride = 0;  // doubles between the rows of a batch's real buffer
  fftw_plan rowForward = nullptr, rowForwardTail = nullptr;  // r2c: real buffer -> spectrum rows
  fftw_plan rowInverse = nullptr, rowInverseTail = nullptr;  // c2r: spectrum rows -> real buffer
  fftw_plan columnForward = nullptr, columnInverse = nullptr;  // in place on a column buffer; none for 1 row

  Plans(int rows, int columns);
  ~Plans() { Release(); }
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
  void Release();
};

// Called with the lock held. Plans are made on buffers allocated as the ones
// they run on (64-byte aligned), so FFTW's alignment rule for new-array
// execution holds; FFTW_ESTIMATE never touches them.
RealFft2d::Plans::Plans(int rows, int columns)
    : rows(rows), columns(columns), half(columns / 2 + 1), rowBlock(std::min(rows, kRowBlock)) {
  // Whole cache lines per row, and no power-of-two stride between rows.
  scratchStride = (static_cast<long>(columns) + 7) / 8 * 8 + 8;
  const int tail = rows % rowBlock;
  const auto real = Scratch<double>(static_cast<std::size_t>(rowBlock * scratchStride));
  const auto spectrum = Scratch<fftw_complex>(static_cast<std::size_t>(rowBlock) * static_cast<std::size_t>(half));
  const auto column = Scratch<fftw_complex>(static_cast<std::size_t>(rows) * kColumnStride);
  const unsigned flags = FFTW_ESTIMATE | FFTW_DESTROY_INPUT;
  const int n[1] = {columns};
  const int stride = static_cast<int>(scratchStride);
  auto r2c = [&](int count) {
    return fftw_plan_many_dft_r2c(1, n, count, real.get(), nullptr, 1, stride, spectrum.get(), nullptr, 1, half,
                                  flags);
  };
  auto c2r = [&](int count) {
    return fftw_plan_many_dft_c2r(1, n, count, spectrum.get(), nullptr, 1, half, real.get(), nullptr, 1, stride,
                                  flags);
  };
  fftw_plan_with_nthreads(1);
  rowForward = r2c(rowBlock);
  rowInverse = c2r(rowBlock);
  bool made = rowForward && rowInverse;
  if (tail > 0) {
    rowForwardTail = r2c(tail);
    rowInverseTail = c2r(tail);
    made = made && rowForwardTail && rowInverseTail;
  }
  if (rows > 1) {
    const int m[1] = {rows};
    auto c2c = [&](int sign) {
      return fftw_plan_many_dft(1, m, kColumnBlock, column.get(), nullptr, kColumnStride, 1, column.get(), nullptr,
                                kColumnStride, 1, sign, flags);
    };
    columnForward = c2c(FFTW_FORWARD);
    columnInverse = c2c(FFTW_BACKWARD);
    made = made && columnForward && columnInverse;
  }
  if (!made) {
    Release();
    throw std::runtime_error("FFTW could not plan a " + std::to_string(rows) + " x " + std::to_string(columns) +
                             " transform");
  }
}

// Called with the lock held.
void RealFft2d::Plans::Release() {
  for (fftw_plan* plan : {&rowForward, &rowForwardTail, &rowInverse, &rowInverseTail, &columnForward, &columnInverse})
    if (*plan) {
      fftw_destroy_plan(*plan);
      *plan = nullptr;
    }
}

namespace {

struct CachedShape {
  int rows, columns;
  std::shared_ptr<const RealFft2d::Plans> plans;
};

// Most recently used first; under PlannerLock.
std::list<CachedShape>& Cache() {
  static auto* cache = new std::list<CachedShape>;
  return *cache;
}

// The last owner destroys the plans, taking the lock itself.
void DestroyPlans(const RealFft2d::Plans* plans) {
  std::lock_guard<std::mutex> hold(PlannerLock());
  delete plans;
}

std::shared_ptr<const RealFft2d::Plans> PlansFor(int rows, int columns) {
  std::vector<std::shared_ptr<const RealFft2d::Plans>> evicted;  // released after the lock
  std::lock_guard<std::mutex> hold(PlannerLock());
  std::list<CachedShape>& cache = Cache();
  for (auto it = cache.begin(); it != cache.end(); ++it)
    if (it->rows == rows && it->columns == columns) {
      cache.splice(cache.begin(), cache, it);
      return cache.front().plans;
    }
  InitialiseOnce();
  std::shared_ptr<const RealFft2d::Plans> plans(new RealFft2d::Plans(rows, columns), DestroyPlans);
  cache.push_front({rows, columns, plans});
  while (cache.size() > kCachedShapes) {
    evicted.push_back(std::move(cache.back().plans));
    cache.pop_back();
  }
  return plans;
}

bool Overlap(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + bBytes && y < x + aBytes;
}

void CheckLayout(const RealFft2d& fft, const double* real, std::ptrdiff_t realStride, const void* spectrum,
                 const char* what) {
  const std::string name = std::string("RealFft2d::") + what + ": ";
  if (!real || !spectrum) throw std::invalid_argument(name + "null array");
  if (realStride < fft.Columns())
    throw std::invalid_argument(name + "row stride " + std::to_string(realStride) + " is shorter than " +
                                std::to_string(fft.Columns()) + " columns");
  if (reinterpret_cast<std::uintptr_t>(spectrum) % 16 != 0)
    throw std::invalid_argument(name + "the spectrum is not 16-byte aligned");
  const std::size_t realBytes =
      (static_cast<std::size_t>(fft.Rows() - 1) * static_cast<std::size_t>(realStride) + fft.Columns()) *
      sizeof(double);
  const std::size_t spectrumBytes =
      static_cast<std::size_t>(fft.Rows()) * static_cast<std::size_t>(fft.HalfColumns()) * sizeof(fftw_complex);
  const bool inPlace = static_cast<const void*>(real) == spectrum && realStride == 2 * fft.HalfColumns();
  if (!inPlace && Overlap(real, realBytes, spectrum, spectrumBytes))
    throw std::invalid_argument(name + "the arrays overlap other than in FFTW's in-place layout");
}

// The column transforms of a half spectrum, in place, in batches of
// kColumnBlock columns copied into a compact buffer (the last batch padded
// with zeros, so that one plan serves all).
void ColumnPass(const RealFft2d::Plans& p, fftw_plan plan, fftw_complex* spectrum, int threads) {
  if (p.rows == 1) return;  // a transform of length 1 is the identity
  const long rows = p.rows, half = p.half;
  const long blocks = Blocks(half, kColumnBlock);
  ParallelFor(
      0, blocks, threads,
      [&](long first, long last, int) {
        const auto buffer = Scratch<fftw_complex>(static_cast<std::size_t>(rows) * kColumnStride);
        fftw_complex* b = buffer.get();
        for (long block = first; block < last; ++block) {
          const long c0 = block * kColumnBlock;
          const long width = std::min<long>(kColumnBlock, half - c0);
          const std::size_t bytes = static_cast<std::size_t>(width) * sizeof(fftw_complex);
          for (long r = 0; r < rows; ++r) {
            std::memcpy(b + r * kColumnStride, spectrum + r * half + c0, bytes);
            if (width < kColumnBlock)
              std::memset(b + r * kColumnStride + width, 0, (kColumnBlock - width) * sizeof(fftw_complex));
          }
          fftw_execute_dft(plan, b, b);
          for (long r = 0; r < rows; ++r) std::memcpy(spectrum + r * half + c0, b + r * kColumnStride, bytes);
        }
      },
      std::max<long>(1, kElementsPerPart / (rows * kColumnBlock)));
}

}  // namespace

RealFft2d::RealFft2d(int rows, int columns) : rows_(rows), columns_(columns) {
  if (rows < 1 || columns < 1)
    throw std::invalid_argument("RealFft2d: a " + std::to_string(rows) + " x " + std::to_string(columns) +
                                " grid has no transform");
  plans_ = PlansFor(rows, columns);
}

RealFft2d::~RealFft2d() = default;
RealFft2d::RealFft2d(const RealFft2d&) = default;
RealFft2d& RealFft2d::operator=(const RealFft2d&) = default;

void RealFft2d::Forward(const double* in, std::ptrdiff_t realStride, std::complex<double>* out, int threads) const {
  CheckLayout(*this, in, realStride, out, "Forward");
  const Plans& p = *plans_;
  auto* spectrum = reinterpret_cast<fftw_complex*>(out);
  const long rowBlock = p.rowBlock, columns = p.columns, half = p.half, stride = p.scratchStride;
  // Rows: each batch is copied to a buffer first, which also makes the
  // in-place layout safe (a batch writes only the memory it has read).
  ParallelFor(
      0, Blocks(p.rows, rowBlock), threads,
      [&](long first, long last, int) {
        const auto buffer = Scratch<double>(static_cast<std::size_t>(rowBlock * stride));
        double* b = buffer.get();
        for (long block = first; block < last; ++block) {
          const long r0 = block * rowBlock;
          const long count = std::min<long>(rowBlock, p.rows - r0);
          for (long i = 0; i < count; ++i)
            std::memcpy(b + i * stride, in + (r0 + i) * realStride, static_cast<std::size_t>(columns) * sizeof(double));
          fftw_execute_dft_r2c(count == rowBlock ? p.rowForward : p.rowForwardTail, b, spectrum + r0 * half);
        }
      },
      std::max<long>(1, kElementsPerPart / (rowBlock * columns)));
  ColumnPass(p, p.columnForward, spectrum, threads);
}

void RealFft2d::Inverse(std::complex<double>* in, double* out, std::ptrdiff_t realStride, int threads) const {
  CheckLayout(*this, out, realStride, in, "Inverse");
  const Plans& p = *plans_;
  auto* spectrum = reinterpret_cast<fftw_complex*>(in);
  ColumnPass(p, p.columnInverse, spectrum, threads);
  const long rowBlock = p.rowBlock, columns = p.columns, half = p.half, stride = p.scratchStride;
  ParallelFor(
      0, Blocks(p.rows, rowBlock), threads,
      [&](long first, long last, int) {
        const auto buffer = Scratch<double>(static_cast<std::size_t>(rowBlock * stride));
        double* b = buffer.get();
        for (long block = first; block < last; ++block) {
          const long r0 = block * rowBlock;
          const long count = std::min<long>(rowBlock, p.rows - r0);
          fftw_execute_dft_c2r(count == rowBlock ? p.rowInverse : p.rowInverseTail, spectrum + r0 * half, b);
          for (long i = 0; i < count; ++i)
            std::memcpy(out + (r0 + i) * realStride, b + i * stride, static_cast<std::size_t>(columns) * sizeof(double));
        }
      },
      std::max<long>(1, kElementsPerPart / (rowBlock * columns)));
}

const char* FftwVersion() { return fftw_version; }

// Large arrays on huge pages by the one policy of numerics/Memory.h.
void* AllocateFftBytes(std::size_t bytes) { return AllocateBlock(bytes); }

void FreeFftArray::operator()(void* p) const { FreeBlock(p); }

}  // namespace quarvel
