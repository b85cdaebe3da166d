// What several benchmarks start from.
#pragma once

#include "engine/GenerationRun.h"
#include "pixels/ColourMap.h"

namespace quarvel::bench {

// The default fracture at n x n, and its three pictures.
inline FractureResult DefaultFracture(int n) {
  GenerationRequest request;
  request.inputs.SetResolution(n);
  Progress progress;
  return GenerateFracture(request, progress).fracture;
}

inline ResultBitmaps PicturesOf(const FractureResult& f) {
  return BuildBitmaps(f.topSurface, f.bottomSurface, f.aperture, f.statistics.bottomMinimum, f.statistics.topMaximum);
}

}  // namespace quarvel::bench
