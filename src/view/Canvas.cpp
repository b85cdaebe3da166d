/*
 * Draws straight into an image the caller owns. Lines and frames go pixel by pixel through
 * SetPixel, which drops points outside the image; fills clip once and then write whole rows; only
 * text goes through a QPainter. The direct writes treat a scan line as QRgb values, so the image
 * must have 32 bits per pixel.
 */
#include "view/Canvas.h"

#include <QPainter>
#include <cstdlib>

namespace quarvel {

void Canvas::Line(int x0, int y0, int x1, int y1, TColor c) {
  // Bresenham from the start point up to, not including, the end point.
  const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  // From (0, 0) to (3, 1) the error starts at 3 - 1 = 2 and the pixels are (0, 0), (1, 0), (2, 1).
  // Equal end points paint nothing.
  int error = dx + dy;
  int x = x0, y = y0;
  while (x != x1 || y != y1) {
    SetPixel(x, y, c);
    const int e2 = 2 * error;
    if (e2 >= dy) {
      error += dy;
      x += sx;
    }
    if (e2 <= dx) {
      error += dx;
      y += sy;
    }
  }
}

void Canvas::Fill(const QRect& r, TColor c) {
  // An area wholly outside the image gives a null rectangle, top 0 and bottom -1, so nothing is
  // written.
  const QRect clipped = r.intersected(image.rect());
  const QRgb pixel = ToPixel(c);
  for (int y = clipped.top(); y <= clipped.bottom(); ++y) {
    QRgb* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = clipped.left(); x <= clipped.right(); ++x) row[x] = pixel;
  }
}

void Canvas::Frame(int left, int top, int right, int bottom, TColor c) {
  for (int x = left; x < right; ++x) {
    SetPixel(x, top, c);
    SetPixel(x, bottom - 1, c);
  }
  for (int y = top; y < bottom; ++y) {
    SetPixel(left, y, c);
    SetPixel(right - 1, y, c);
  }
}

void Canvas::Text(int x, int y, const QString& text, const QFont& font, TColor colour, TColor back) {
  QPainter painter(&image);
  painter.setRenderHint(QPainter::TextAntialiasing, false);
  painter.setFont(font);
  painter.setPen(ToQColor(colour));
  painter.setBackgroundMode(Qt::OpaqueMode);
  painter.setBackground(ToQColor(back));
  const QFontMetrics metrics(font);
  painter.drawText(QRect(x, y, metrics.horizontalAdvance(text), metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                   text);
}

QFont ScaleFont() {
  QFont font("Small Fonts");
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(8);
  font.setStyleStrategy(QFont::NoAntialias);
  return font;
}

}  // namespace quarvel
