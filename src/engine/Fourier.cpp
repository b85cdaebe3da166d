/*
 * Computes unnormalised discrete Fourier transforms in place. FourierTransformInPlace takes the
 * dimensions from last to first and, for each, puts the elements in bit-reversed order before
 * combining them in butterflies of doubling span, so each size must be a power of two.
 * TransformSpectrum does not go through it: it runs FastFourierTransform2D on the matrix block,
 * between two row loops that advance progress and poll cancellation.
 */
#include "engine/Fourier.h"

#include <cmath>

#include "engine/GenerationStages.h"

namespace quarvel {

void FourierTransformInPlace(double* data, const int* dimensions, int ndim, int sign, Progress& progress) {
  long ntot = 1;
  for (int idim = 1; idim <= ndim; ++idim) ntot *= dimensions[idim];
  long nprev = 1;
  for (int idim = ndim; idim >= 1; --idim) {
    const long n = dimensions[idim];
    const long nrem = ntot / (n * nprev);
    // Strides in doubles, two per complex value: one step along this dimension, its full length,
    // and the whole buffer.
    const long ip1 = nprev << 1;
    const long ip2 = ip1 * n;
    const long ip3 = ip2 * nrem;
    long i2rev = 1;
    for (long i2 = 1; i2 <= ip2; i2 += ip1) {
      progress.Set(static_cast<double>(ndim - idim) / ndim + 0.5 * static_cast<double>(i2) / ip2);
      if (progress.Cancelled()) return;
      // Swapping at the lower index alone keeps a pair from being swapped back later.
      if (i2 < i2rev) {
        for (long i1 = i2; i1 <= i2 + ip1 - 2; i1 += 2) {
          for (long i3 = i1; i3 <= ip3; i3 += ip2) {
            const long i3rev = i2rev + i3 - i2;
            std::swap(data[i3], data[i3rev]);
            std::swap(data[i3 + 1], data[i3rev + 1]);
          }
        }
      }
      // Adds one to i2rev with the carry running from the top bit down. For n = 4 and ip1 = 2 it
      // takes 1, 5, 3, 7, so just 3 and 5 trade places.
      long ibit = ip2 >> 1;
      while (ibit >= ip1 && i2rev > ibit) {
        i2rev -= ibit;
        ibit >>= 1;
      }
      i2rev += ibit;
    }
    long ifp1 = ip1;
    while (ifp1 < ip2) {
      const long ifp2 = ifp1 << 1;
      const double theta = sign * 6.28318530717959 / (ifp2 / ip1);
      double wtemp = std::sin(0.5 * theta);
      // Equals cos(theta) - 1, written with the half angle to keep its digits when theta is small.
      const double wpr = -2.0 * wtemp * wtemp;
      const double wpi = std::sin(theta);
      double wr = 1.0;
      double wi = 0.0;
      for (long i3 = 1; i3 <= ifp1; i3 += ip1) {
        for (long i1 = i3; i1 <= i3 + ip1 - 2; i1 += 2) {
          for (long i2 = i1; i2 <= ip3; i2 += ifp2) {
            const long k1 = i2;
            const long k2 = k1 + ifp1;
            const double tempr = wr * data[k2] - wi * data[k2 + 1];
            const double tempi = wr * data[k2 + 1] + wi * data[k2];
            data[k2] = data[k1] - tempr;
            data[k2 + 1] = data[k1 + 1] - tempi;
            data[k1] += tempr;
            data[k1 + 1] += tempi;
          }
        }
        // The update of wi needs the old wr, which the next line overwrites.
        wtemp = wr;
        wr = wr * wpr - wi * wpi + wr;
        wi = wi * wpr + wtemp * wpi + wi;
      }
      ifp1 = ifp2;
    }
    nprev *= n;
  }
}

void TransformSpectrum(Matrix<std::complex<double>>& spectrum, Progress& progress, int threads) {
  // The matrix block already has the interleaved layout of the work buffer
  // (re, im, column fastest), so the transform runs on it directly. The copy
  // passes keep their progress reports and cancellation points.
  const int n = spectrum.Rows();
  for (int r = 0; r < n; ++r) {
    progress.Set(static_cast<double>(r) / n);
    if (progress.Cancelled()) return;
  }
  NextStage(progress);
  FastFourierOptions options;
  options.threads = threads;
  FastFourierTransform2D(spectrum.Data(), n, spectrum.Columns(), -1, &progress, options);
  // The transform's return value is not used; the loop below polls cancellation itself.
  NextStage(progress);
  for (int r = 0; r < n; ++r) {
    progress.Set(static_cast<double>(r) / n);
    if (progress.Cancelled()) return;
  }
}

}  // namespace quarvel
