// 2-D real discrete Fourier transforms whose bits depend on the data alone:
// not on the thread count, the run, the caller's memory layout or what else
// the process transforms at the same time (on one machine and FFTW build:
// FFTW picks its SIMD code by processor). The one place FFTW is used.
//
// Definitions, for a grid of rows x columns reals z(r, c):
//   Forward  F(ky, kx) = sum over r, c of z(r, c) exp(-2 pi i (ky r / rows + kx c / columns))
//   Inverse  z(r, c)   = sum over ky, kx of F(ky, kx) exp(+2 pi i (ky r / rows + kx c / columns))
// unnormalised both ways: Inverse(Forward(z)) = rows * columns * z. Only the
// half spectrum kx = 0 .. columns / 2 is stored (the rest are its conjugates,
// F(ky, kx) = conj F(-ky, -kx)): rows x HalfColumns() complex values, row by
// row, row ky holding ky for ky <= rows / 2 and ky - rows above.
//
// How: FFTW plans made with FFTW_ESTIMATE (chosen from the shape alone, never
// by timing) and run without FFTW's threads; a 2-D transform is batches of
// 1-D transforms, rows then columns (columns then rows for Inverse), the
// batches cut in blocks fixed by the shape. Each block always goes through the
// same plan on buffers of the same alignment, so every value comes out of the
// same operations whichever thread runs it. `threads` (0 = all cores) only
// spreads the blocks over threads (numerics/Parallel.h).
//
// Caveat: FFTW takes wisdom of a finer planning mode over its estimate. Bits
// hold as long as nothing else in the process imports wisdom or plans the
// same batched 1-D problems with FFTW_MEASURE or finer (nothing here does).
//
// Threading: any number of threads may make and use RealFft2d objects at once,
// one object too (Forward and Inverse are const), on arrays of their own; a
// call returns when done. Plans are made under one lock (FFTW's planner is
// not thread-safe) and cached per shape; executing them needs no lock.
//
// Ownership and memory: the arrays are the caller's; an object holds only a
// share of its shape's plans (copies share them). A call takes a buffer of
// 8 rows and one of 12 columns per thread, nothing the size of the grid.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>
#include <new>

namespace quarvel {

class RealFft2d {
 public:
  // Throws std::invalid_argument unless rows >= 1 and columns >= 1;
  // std::runtime_error when FFTW cannot plan. Cheap once the shape is cached.
  RealFft2d(int rows, int columns);
  ~RealFft2d();
  RealFft2d(const RealFft2d&);
  RealFft2d& operator=(const RealFft2d&);

  int Rows() const { return rows_; }
  int Columns() const { return columns_; }
  int HalfColumns() const { return columns_ / 2 + 1; }

  // `in`: rows x columns reals, row r at in + r * realStride (realStride >=
  // columns; left unchanged); `out`: the half spectrum, rows x HalfColumns().
  // `out` must be 16-byte aligned (as new, malloc and fftw_malloc give). The
  // two may be the same memory only in FFTW's in-place layout: in == (double*)
  // out with realStride = 2 * HalfColumns(); otherwise they must not overlap.
  // Throws std::invalid_argument when these do not hold.
  void Forward(const double* in, std::ptrdiff_t realStride, std::complex<double>* out, int threads = 0) const;

  // `in`: the half spectrum of a real grid, 16-byte aligned; destroyed. Any
  // change to a Forward result that keeps column kx = 0 (and, for even
  // columns, kx = columns / 2) conjugate-symmetric in ky stays one.
  // `out`: rows x columns reals, row r at out + r * realStride. Layout rules
  // as for Forward.
  void Inverse(std::complex<double>* in, double* out, std::ptrdiff_t realStride, int threads = 0) const;

  struct Plans;  // internal: FFTW plans of one shape

 private:
  int rows_, columns_;
  std::shared_ptr<const Plans> plans_;
};

// Memory for transforms and the fields around them: `count` elements of T
// (trivial types such as double and std::complex<double>), uninitialised,
// aligned to 64 bytes and on 2 MiB pages where the kernel offers them (a
// first touch of small pages can cost more than a transform). Throws
// std::bad_alloc.
struct FreeFftArray {
  void operator()(void* p) const;
};
template <typename T>
using FftArray = std::unique_ptr<T[], FreeFftArray>;
void* AllocateFftBytes(std::size_t bytes);
template <typename T>
FftArray<T> AllocateFftArray(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
  return FftArray<T>(static_cast<T*>(AllocateFftBytes(count * sizeof(T))));
}

// The FFTW build the transforms run on, as it names itself ("fftw-3.3.10-sse2-avx").
const char* FftwVersion();

}  // namespace quarvel
