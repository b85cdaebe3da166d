// Spectral synthesis of one wall: a fractal power-law amplitude, phases from the
// method, Hermitian fill, inverse 2-D transform, real part.
#pragma once

#include <complex>
#include <vector>

#include "engine/FractureMethod.h"
#include "engine/GenerationInputs.h"
#include "numerics/Matrix.h"
#include "numerics/Memory.h"

namespace quarvel {

// Storage reused from wall to wall and run to run, so that a run does not pay
// for fresh N x N allocations. Optional; one workspace serves one thread.
struct SynthesisWorkspace {
  Matrix<std::complex<double>> spectrum;
  std::vector<double, LargeAllocator<double>> phases;      // phase deviates in draw order
  std::vector<double, LargeAllocator<double>> amplitudes;  // A per wave number in draw order
  int amplitudeResolution = 0;      // what the amplitudes were computed for
  double amplitudeDimension = 0.0;
  double amplitudeAnisotropy = 0.0;
  int threads = 0;                  // threads for the fill and transform; 0 = all cores
};

// Amplitude of wave number (i, j): (i^2 + j^2/a^2)^(-(H+1)/2) with H = 3 - D;
// A(0, 0) = 0.
double SpectralAmplitude(int i, int j, double fractalDimension, double anisotropy);

// Synthesises one wall into `wall` (made rows x columns of the inputs, which
// must be equal: the draw order and the transform are those of a square).
// Uses the top phase of every pair when topWall is true, else the bottom
// phase. Draws N*N/2 + 2 phase pairs in the fixed order. Enters the next two
// generation stages; polls cancellation after every row of the fill (a call
// cancelled before the transform leaves the wall untouched).
void SynthesizeSurface(Matrix<double>& wall, const GenerationInputs& inputs, FractureMethod& method, bool topWall,
                       Progress& progress, SynthesisWorkspace* workspace = nullptr);

}  // namespace quarvel
