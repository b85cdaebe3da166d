// Two-dimensional inverse transform of a wall's spectrum.
//
// The result is defined by the radix-2 algorithm below, bit for bit: walls are
// reproduced from seeds, so no other FFT may stand in for it.
#pragma once

#include <complex>

#include "numerics/Matrix.h"
#include "numerics/Progress.h"

namespace quarvel {

// Replaces the spectrum (rows and columns powers of two) by its unnormalised 2-D DFT
// with exponent sign -1. Enters the next two generation stages (transform,
// extraction), reports progress and polls cancellation after every row of
// the copy passes and at every bit-reversal step; a cancelled call leaves the
// spectrum of no use (unchanged when cancelled before the transform proper).
// threads: 0 = all cores; the result is the same for every count.
void TransformSpectrum(Matrix<std::complex<double>>& spectrum, Progress& progress, int threads = 0);

// The general in-place n-dimensional transform over an interleaved buffer, the
// straight reference the fast transform is measured against (the tests compare
// them bit for bit): data[1 ..] holds re, im pairs (data[0] unused),
// dimensions[1 .. ndim] lists the sizes slowest first, sign is +1 or -1.
// Progress and cancellation as for TransformSpectrum; returns at once when
// cancelled, leaving the buffer partly transformed.
void FourierTransformInPlace(double* data, const int* dimensions, int ndim, int sign, Progress& progress);

struct FastFourierOptions {
  int threads = 0;         // 0 = all cores; every count gives the same bits
  bool allowAvx = true;    // use AVX kernels where the processor has them
};

// The same 2-D transform as FourierTransformInPlace(..., 2, sign), bit for bit,
// on a rows x columns row-major complex block (both powers of two): rows
// first, then columns. Returns false
// when cancelled (the block is then partly transformed). Progress is reported
// from the calling thread only.
bool FastFourierTransform2D(std::complex<double>* data, int rows, int columns, int sign, Progress* progress,
                            const FastFourierOptions& options = {});

}  // namespace quarvel
