/*
 * Maps numbers to grey through one shared 256-entry table, with blue and red for levels outside
 * it. The table keeps each grey both as a TColor, for single lookups, and as a ready pixel, so
 * painting a matrix converts nothing per cell. BuildBitmaps gives its three matrices one scale and
 * offset, so equal values get equal colours.
 */
#include "pixels/ColourMap.h"

#include <array>
#include <cmath>

namespace quarvel {
namespace {

struct ColourTable {
  std::array<TColor, 256> entries{};
  std::array<std::uint32_t, 256> pixels{};
  ColourTable() {
    for (int k = 0; k < 256; ++k) {
      // Integer division makes the bands: k = 25 gives 40, k = 26 gives 60, and only k = 255
      // reaches 240.
      const std::uint32_t g = 40 + 20 * ((10 * k) / 255);
      entries[k] = g | (g << 8) | (g << 16);
      pixels[k] = ToPixel(entries[k]);
    }
  }
};

const ColourTable& Table() {
  static const ColourTable table;
  return table;
}

}  // namespace

// The index is not checked, so callers must keep level within 0..255.
TColor ColourTableEntry(int level) { return Table().entries[level]; }

TColor LevelToColour(int level) {
  if (level < 0) return kPureBlue;
  if (level > 255) return kPureRed;
  return Table().entries[level];
}

MatrixBitmap::MatrixBitmap(const Matrix<double>& values, double scale, double offset)
    : pixels(values.Rows(), values.Columns()) {
  const std::uint32_t blue = ToPixel(kPureBlue), red = ToPixel(kPureRed);
  const auto& table = Table().pixels;
  const double* v = values.Data();
  std::uint32_t* out = pixels.Data();
  for (std::int32_t i = 0; i < pixels.Count(); ++i) {
    const double t = (v[i] + offset) * scale + 0.5;
    std::uint32_t pixel;
    // Written as a negated range test so that NaN fails it too; casting such a value to int would
    // be undefined. Even +infinity therefore turns blue, not red.
    if (!(t > -2147483649.0 && t < 2147483648.0)) {  // not finite or beyond int32
      pixel = blue;
    } else {
      // The cast truncates towards zero, so t = -0.4 still gives level 0, not blue.
      const int level = static_cast<int>(t);
      pixel = level < 0 ? blue : level > 255 ? red : table[level];
    }
    out[i] = pixel;
  }
}

ResultBitmaps BuildBitmaps(const Matrix<double>& topSurface, const Matrix<double>& bottomSurface,
                           const Matrix<double>& aperture, double bottomMinimum, double topMaximum) {
  const double scale = 255 / (topMaximum - bottomMinimum);
  const double offset = -bottomMinimum;
  ResultBitmaps b;
  b.top = MatrixBitmap(topSurface, scale, offset);
  b.bottom = MatrixBitmap(bottomSurface, scale, offset);
  b.aperture = MatrixBitmap(aperture, scale, offset);
  return b;
}

}  // namespace quarvel
