// Colours of a height between the lowest and the highest of a surface, from
// the tables the maps use: the main map's eleven grey bands, or viridis. The
// 3-D view colours its surfaces and draws its colour bar with them. No
// toolkit here.
#pragma once

#include <cstdint>

namespace quarvel {

enum class HeightColours { GreyBands, Viridis };

// The pixel (0xFFRRGGBB) at fraction t of the range, 0 lowest .. 1 highest;
// t outside is clamped, NaN gives the lowest. Grey bands: the main map's
// table entry trunc(255 t + 0.5), as it draws a height there.
std::uint32_t HeightPixel(HeightColours colours, double t);

}  // namespace quarvel
