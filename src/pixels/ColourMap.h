// The colour table (eleven grey bands) and the 32-bit pictures of the result
// matrices. No toolkit here: the window wraps the pixels for drawing and the
// savers write them as .bmp files.
#pragma once

#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel {

// A colour as 0x00BBGGRR (the byte order the .bmp pixels and the colour table keep).
using TColor = std::uint32_t;

inline constexpr TColor kPureBlue = 0xFF0000;
inline constexpr TColor kPureRed = 0x0000FF;

// Entry k: grey 40 + 20 * floor(10k / 255), k = 0..255.
TColor ColourTableEntry(int level);
// Pure blue below 0, pure red above 255, else the table entry.
TColor LevelToColour(int level);

// A picture of a matrix: width = columns, height = rows; pixel (x, y) shows
// element (row y, column x). Pixels are stored 0xFFRRGGBB, row by row from
// the top, which is what 32-bit image types expect.
class MatrixBitmap {
 public:
  MatrixBitmap() = default;
  // Value v gets level trunc((v + offset) * scale + 0.5); a level that is not
  // finite or does not fit an int32 counts as below range.
  MatrixBitmap(const Matrix<double>& values, double scale, double offset);

  int Width() const { return pixels.Columns(); }
  int Height() const { return pixels.Rows(); }
  bool Empty() const { return pixels.Count() == 0; }
  const std::uint32_t* Pixels() const { return pixels.Data(); }
  std::uint32_t Pixel(int x, int y) const { return pixels(y, x); }
  // Rows top to bottom, as the .bmp writer takes them.
  const Matrix<std::uint32_t>& Image() const { return pixels; }

 private:
  Matrix<std::uint32_t> pixels;
};

// 0x00BBGGRR -> 0xFFRRGGBB.
inline std::uint32_t ToPixel(TColor c) {
  return 0xFF000000u | ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}

struct ResultBitmaps {
  MatrixBitmap top, bottom, aperture;
  bool Present() const { return !aperture.Empty(); }
};

// The three pictures with one common range, bottomMinimum (level 0) to
// topMaximum (level 255).
ResultBitmaps BuildBitmaps(const Matrix<double>& topSurface, const Matrix<double>& bottomSurface,
                           const Matrix<double>& aperture, double bottomMinimum, double topMaximum);

}  // namespace quarvel
