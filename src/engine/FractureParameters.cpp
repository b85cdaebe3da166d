/*
 * Fills a parameter record with start values and maps a choice index to a grid size.
 */
#include "engine/FractureParameters.h"

namespace quarvel {

FractureParameters DefaultInputs() {
  // Fields not set below, such as the statistics, keep their member initialisers.
  FractureParameters p;
  p.physicalSize = 100.0;
  p.mismatchLength = 15.0;
  p.transitionLength = 10.0;
  p.standardDeviation = 1.0;
  p.anisotropy = 1.0;
  p.fractalDimension = 2.1;
  p.maxMatchingFraction = 1.0;
  p.minMatchingFraction = 0.0;
  p.resolution = 64;
  return p;
}

int ResolutionForItem(int itemIndex) {
  switch (itemIndex) {
    case 0: return 64;
    case 1: return 128;
    case 2: return 256;
    case 3: return 512;
    case 4: return 1024;
    default: return 256;
  }
}

}  // namespace quarvel
