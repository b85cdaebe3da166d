// Pictures of a positive scalar field (a flow-rate map) on a logarithmic
// colour scale: viridis from the lowest to the highest decade of the range,
// a separate colour for cells without a value (no flow). No toolkit here.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel {

// Viridis (matplotlib's table, CC0), entry 0 dark violet .. 255 yellow, as 0xFFRRGGBB.
std::uint32_t ViridisPixel(int index);
// t in [0, 1] -> the nearest of the 256 entries; t outside is clamped, NaN gives entry 0.
std::uint32_t ViridisAt(double t);

// The neutral grey of cells that carry nothing.
inline constexpr std::uint32_t kNoValuePixel = 0xFF9A9A9Au;

// A range of whole decades, 10^lowDecade .. 10^highDecade, highDecade > lowDecade.
struct DecadeRange {
  int lowDecade = 0;
  int highDecade = 1;
  double Low() const;
  double High() const;
  // Position of v on the scale: 0 at Low(), 1 at High(), not clamped.
  double Position(double v) const;
};

// Whether v counts as a value at all: finite and > 0.
inline bool HasValue(double v) { return v > 0 && v <= 1.7976931348623157e308; }

// The decades around the values that have one: from the decade of the
// smallest to the decade above the largest, at most maxDecades wide (the top
// kept: tiny values of stagnant corners would otherwise squeeze the rest into
// the top colours). All values equal to a power of ten still span one decade.
// False when no value has one.
bool FitDecades(const Matrix<double>& values, int maxDecades, DecadeRange& range);

// Pixel for one value: viridis at its position on the scale (clamped to the
// ends), noValue when it has none.
std::uint32_t LogScalePixel(double value, const DecadeRange& range, std::uint32_t noValue = kNoValuePixel);

// Rows x columns pixels, one per value, row 0 at the top.
Matrix<std::uint32_t> LogScaleImage(const Matrix<double>& values, const DecadeRange& range,
                                    std::uint32_t noValue = kNoValuePixel);

// The colour bar's pixels from the bottom (entry 0) to the top, `length` long.
std::vector<std::uint32_t> ColourBarPixels(int length);

}  // namespace quarvel
