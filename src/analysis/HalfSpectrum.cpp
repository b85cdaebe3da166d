#include "analysis/HalfSpectrum.h"

namespace quarvel::analysis_detail {

HalfSpectrum::HalfSpectrum(int rows, int columns)
    : fft(rows, columns),
      data(AllocateFftArray<std::complex<double>>(static_cast<std::size_t>(rows) *
                                                  static_cast<std::size_t>(fft.HalfColumns()))) {}

void HalfSpectrum::Transform(int threads) {
  fft.Forward(RealRow(0), 2 * static_cast<std::ptrdiff_t>(HalfColumns()), data.get(), threads);
}

std::vector<double> EvenInverseTransform(const std::vector<double>& halfX, int n) {
  // One row: the 2-D inverse of a 1 x n grid is the 1-D one. Small: one thread.
  const RealFft2d fft(1, n);
  const int half = fft.HalfColumns();
  const auto spectrum = AllocateFftArray<std::complex<double>>(static_cast<std::size_t>(half));
  for (int k = 0; k < half; ++k) spectrum[k] = halfX[static_cast<std::size_t>(k)];
  std::vector<double> out(static_cast<std::size_t>(n));
  fft.Inverse(spectrum.get(), out.data(), n, 1);
  return out;
}

}  // namespace quarvel::analysis_detail
