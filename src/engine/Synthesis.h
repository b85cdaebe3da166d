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
  int amplitudeRows = 0;            // what the amplitudes were computed for
  int amplitudeColumns = 0;
  double amplitudeDimension = 0.0;
  double amplitudeAnisotropy = 0.0;
  int threads = 0;                  // threads for the fill and transform; 0 = all cores
};

// Amplitude at the wave vector (y, x) in units of 2 pi / Lx (x along the
// columns): (y^2 + x^2/a^2)^(-(H+1)/2) with H = 3 - D; A(0, 0) = 0. Row i of an
// R x C grid is y = i C / R.
double SpectralAmplitude(double y, double x, double fractalDimension, double anisotropy);

// Synthesises one wall into `wall` (made rows x columns of the inputs, each a
// power of two; the matching goes by |k| in units of 2 pi / Lx). Uses the top
// phase of every pair when topWall is true, else the bottom phase. Draws
// R*C/2 + 2 phase pairs in the fixed order (for a square, the order it has
// always had). Enters the next two
// generation stages; polls cancellation after every row of the fill (a call
// cancelled before the transform leaves the wall untouched).
void SynthesizeSurface(Matrix<double>& wall, const GenerationInputs& inputs, FractureMethod& method, bool topWall,
                       Progress& progress, SynthesisWorkspace* workspace = nullptr);

}  // namespace quarvel
