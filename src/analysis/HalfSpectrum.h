// Internal to the analysis layer: a surface's half spectrum, transformed in
// place (numerics/Fft.h), and the 1-D inverse for correlation lengths.
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "numerics/Fft.h"

namespace quarvel::analysis_detail {

// rows x columns reals, stored row by row with rows padded to
// 2 * (columns / 2 + 1) doubles, transformed in place into the rows x
// (columns / 2 + 1) non-negative-kx half of the 2-D DFT
// F(ky, kx) = sum z(r, c) exp(-2 pi i (ky r / rows + kx c / columns)).
// Bit-identical for every thread count.
class HalfSpectrum {
 public:
  HalfSpectrum(int rows, int columns);
  int Rows() const { return fft.Rows(); }
  int Columns() const { return fft.Columns(); }
  int HalfColumns() const { return fft.HalfColumns(); }
  // Before Transform: the reals of row r (columns of them).
  double* RealRow(int r) {
    return reinterpret_cast<double*>(data.get()) + static_cast<std::ptrdiff_t>(r) * 2 * HalfColumns();
  }
  // After Transform: the complex values of row ky (HalfColumns of them).
  const std::complex<double>* SpectrumRow(int ky) const {
    return data.get() + static_cast<std::ptrdiff_t>(ky) * HalfColumns();
  }
  void Transform(int threads);

 private:
  RealFft2d fft;
  FftArray<std::complex<double>> data;
};

// The real sequence R(l) = sum over k = 0 .. n-1 of X(k) exp(2 pi i k l / n)
// for a real, even X given as X(0 .. n/2).
std::vector<double> EvenInverseTransform(const std::vector<double>& halfX, int n);

}  // namespace quarvel::analysis_detail
