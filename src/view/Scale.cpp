/*
 * Paints axis strips and a grey key into images handed in by the caller, and picks round steps and
 * ranges for axes. Draw turns the value range into a pixel step and an origin pixel, then passes
 * both to the tick and label loops, which walk outward from the origin until they leave the area.
 * The public fields must be set before Draw, which reads them afresh on each call and changes only
 * firstDraw among them.
 */
#include "view/Scale.h"

#include <QFontMetrics>
#include <cmath>

namespace quarvel {

// The initialisers read the parameters, which hide the members of the same name, so majorLength
// can be computed before vertical and image are set. The image is borrowed and must outlive the
// scale.
TScale::TScale(QImage* image, bool vertical)
    : majorLength(vertical ? image->width() : image->height()),
      areaLeft(0),
      areaTop(0),
      areaRight(image->width()),
      areaBottom(image->height()),
      vertical(vertical),
      image(image) {}

void TScale::Clear() {
  Canvas canvas(*image);
  canvas.Fill(image->rect(), backColour);
}

void TScale::Draw() {
  Canvas canvas(*image);
  if (firstDraw) {
    firstDraw = false;
    canvas.Fill(image->rect(), backColour);
  } else {
    canvas.Fill(QRect(areaLeft, areaTop, areaRight - areaLeft, areaBottom - areaTop), backColour);
  }
  const int w = areaRight - areaLeft, h = areaBottom - areaTop;
  const int length = vertical ? h : w;
  const int thickness = vertical ? w : h;
  const int alongBase = vertical ? areaTop : areaLeft;
  const int acrossBase = vertical ? areaLeft : areaTop;
  // fabs keeps the step positive on a reversed axis. 433 pixels for 0 to 100 with a major step of
  // 10 give 43.3 pixels.
  const float majorPix = static_cast<float>(length * majorStep / std::fabs(to - from));
  const float minorPix = static_cast<float>(length * minorStep / std::fabs(to - from));
  // No finite, positive step (from = to, a size of 0 or less): background only.
  if (!(std::isfinite(majorPix) && majorPix > 0) || !(std::isfinite(minorPix) && minorPix > 0)) return;
  // Steps far below a pixel would draw the same tick millions of times.
  if (length / minorPix > 10000 || length / majorPix > 10000) return;
  const double originValue = length * (origin - from) / (to - from) + alongBase;
  // Checked before the cast, since converting a double beyond the range of int is undefined.
  if (!std::isfinite(originValue) || std::fabs(originValue) > 1e9) return;
  const int originPix = static_cast<int>(originValue);
  // Placement 0 puts the tick at the near edge and 1 centres it: thickness 30 and length 10 give 0
  // and 10.
  const int cMajor = ((thickness - majorLength) * placement) / 2 + acrossBase;
  const int cMinor = ((thickness - minorLength) * placement) / 2 + acrossBase;

  if (vertical) {
    DrawTicks(canvas, cMajor, originPix, 0, majorPix, majorLength, 0, majorColour);
    DrawTicks(canvas, cMinor, originPix, 0, minorPix, minorLength, 0, minorColour);
  } else {
    DrawTicks(canvas, originPix, cMajor, majorPix, 0, 0, majorLength, majorColour);
    DrawTicks(canvas, originPix, cMinor, minorPix, 0, 0, minorLength, minorColour);
  }
  const int strip = vertical ? image->width() : image->height();
  const int across = static_cast<int>(cMajor - (placement - 1) * 1.2 * majorLength) + (strip * placement) / 2;
  if (vertical)
    DrawLabels(canvas, across, originPix, 0, majorPix);
  else
    DrawLabels(canvas, originPix, across, majorPix, 0);
}

// The float steps are widened before k * step: in single precision 10 * 43.3f
// rounds up to 433 and the last tick would land one pixel too far.
void TScale::DrawTicks(Canvas& canvas, double x0, double y0, float sx, float sy, int dx, int dy, TColor colour) {
  // One of sx and sy is 0, so the other alone ends the loop; Draw has made sure that it is
  // positive. Multiplying by k avoids the drift of repeated addition.
  for (int k = 0;; ++k) {
    const int x = static_cast<int>(x0 + k * double{sx}), y = static_cast<int>(y0 + k * double{sy});
    if (x > areaRight || y > areaBottom) break;
    canvas.Line(x, y, x + dx, y + dy, colour);
  }
  for (int k = 0;; ++k) {
    const int x = static_cast<int>(x0 - k * double{sx}), y = static_cast<int>(y0 - k * double{sy});
    if (x < areaLeft || y < areaTop) break;
    canvas.Line(x, y, x + dx, y + dy, colour);
  }
}

void TScale::DrawLabels(Canvas& canvas, double x0, double y0, float sx, float sy) {
  // 1 or -1: an axis from 100 to 0 gives -1, so labels fall along it. Draw has already returned
  // when both ends are equal, which would make this 0 / 0.
  const int sign = static_cast<int>((to - from) / std::fabs(to - from));
  const int ax = vertical ? placement : 1;
  const int ay = vertical ? 1 : placement;
  double value = origin;
  for (int k = 0;; ++k) {
    const int x = static_cast<int>(x0 + k * double{sx}), y = static_cast<int>(y0 + k * double{sy});
    if (x > areaRight || y > areaBottom) break;
    PutLabel(canvas, x, y, FloatToStr(value), ax, ay);
    // The rounding of repeated sums is hidden by 15 digits: 0.1 added three times still prints
    // 0.3.
    value = value + sign * majorStep;
  }
  value = origin;
  for (int k = 0;; ++k) {
    const int x = static_cast<int>(x0 - k * double{sx}), y = static_cast<int>(y0 - k * double{sy});
    if (x < areaLeft || y < areaTop) break;
    PutLabel(canvas, x, y, FloatToStr(value), ax, ay);
    value = value - sign * majorStep;
  }
}

void TScale::PutLabel(Canvas& canvas, int x, int y, const QString& text, int ax, int ay) {
  const QFont font = ScaleFont();
  const QFontMetrics metrics(font);
  const int width = metrics.horizontalAdvance(text), height = metrics.height();
  canvas.Text(x - (ax * width) / 2, y - (ay * height) / 2, text, font, labelColour, backColour);
}

QString FloatToStr(double value) {
  if (value == 0) return "0";  // no "-0"
  return QString::number(value, 'g', 15);
}

void TProfilePlot::DrawKey() {
  Canvas canvas(*image);
  const int l = 0, t = 0, r = image->width(), b = image->height();
  canvas.Fill(image->rect(), backColour);
  if (!showKey) return;
  if (horizontal) {
    // Level 255 at the top falls to 0 at the bottom: with b = 100, row 50 gives 12750 / 100 = 127.
    for (int y = t; y <= b; ++y) canvas.Line(l, y, r, y, LevelToColour(((y - b) * 255) / (t - b)));
  } else {
    for (int x = l; x <= r; ++x) canvas.Line(x, b, x, t, LevelToColour(((x - r) * 255) / (l - r)));
  }
}

double MapMajorStep(double p) {
  if (p < 11) return 2;
  if (p < 51) return 5;
  if (p < 101) return 10;
  if (p < 201) return 20;
  if (p < 401) return 50;
  if (p < 801) return 100;
  return 500;
}

double ProfileRange(double m) {
  if (m < 0.2) return 0.2;
  if (m < 0.4) return 0.4;
  if (m < 1) return 1;
  if (m < 4) return 4;
  if (m < 10) return 10;
  // The result lies above m even on a multiple of ten: 23 gives 30, and 30 gives 40.
  return 10 * (std::floor(m / 10) + 1);
}

}  // namespace quarvel
