// Pixel-exact drawing on an off-screen image: lines that leave out their end
// point (kept for compatibility: the pictures match earlier versions pixel
// for pixel), fills and opaque text.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRect>
#include <QString>

#include "pixels/ColourMap.h"

namespace quarvel {

// 0x00BBGGRR -> QColor.
inline QColor ToQColor(TColor c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Colours of the system scheme the scales use.
inline constexpr TColor kGrayText = 0x6D6D6D;
inline constexpr TColor kButtonFace = 0xF0F0F0;

class Canvas {
 public:
  explicit Canvas(QImage& image) : image(image) {}

  QImage& Image() { return image; }
  int Width() const { return image.width(); }
  int Height() const { return image.height(); }

  void SetPixel(int x, int y, TColor c) {
    if (x >= 0 && y >= 0 && x < image.width() && y < image.height())
      reinterpret_cast<QRgb*>(image.scanLine(y))[x] = ToPixel(c);
  }
  // From (x0, y0) towards (x1, y1); the end point itself is not painted.
  void Line(int x0, int y0, int x1, int y1, TColor c);
  // Fills [left, right) x [top, bottom).
  void Fill(const QRect& r, TColor c);
  // A one-pixel frame around [left, right) x [top, bottom).
  void Frame(int left, int top, int right, int bottom, TColor c);
  // Text with its top-left corner at (x, y), drawn opaque on `back`.
  void Text(int x, int y, const QString& text, const QFont& font, TColor colour, TColor back);

 private:
  QImage& image;
};

// The small font of the scales ("Small Fonts", 6 pt, where the platform has it).
QFont ScaleFont();

}  // namespace quarvel
