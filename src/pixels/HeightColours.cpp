/*
 * Turns a height fraction into a pixel, replacing NaN before the clamp, which would let it through
 * to the integer cast.
 */
#include "pixels/HeightColours.h"

#include <algorithm>
#include <cmath>

#include "pixels/ColourMap.h"
#include "pixels/ScalarColourMap.h"

namespace quarvel {

std::uint32_t HeightPixel(HeightColours colours, double t) {
  const double u = std::isnan(t) ? 0.0 : std::clamp(t, 0.0, 1.0);
  if (colours == HeightColours::Viridis) return ViridisAt(u);
  return ToPixel(ColourTableEntry(static_cast<int>(u * 255 + 0.5)));
}

}  // namespace quarvel
