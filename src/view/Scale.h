// The axis strips (TScale) and the profile panes (TProfilePlot) of the display
// area. Both draw on an off-screen image and take everything they draw as data.
#pragma once

#include <QImage>
#include <QRect>

#include "numerics/Matrix.h"
#include "view/Canvas.h"

namespace quarvel {

class TScale {
 public:
  TScale(QImage* image, bool vertical);

  // Clears (the whole strip on the first call, else only `area`) and draws
  // ticks and labels. An axis without a finite, positive pixel step draws the
  // background only.
  void Draw();
  // Fills the whole strip with backColour.
  void Clear();

  double from = 0.0;
  double to = 0.0;
  TColor majorColour = kGrayText;
  TColor minorColour = kGrayText;
  TColor labelColour = kGrayText;
  TColor backColour = kButtonFace;
  double minorStep = 2.0;
  double majorStep = 10.0;
  double origin = 0.0;
  int majorLength;
  int minorLength = 4;
  int placement = 1;
  // Left, top, right, bottom in the strip's pixels (right and bottom as the
  // platform's rectangles count them: one past the last pixel).
  int areaLeft, areaTop, areaRight, areaBottom;
  bool vertical;
  QImage* image;
  bool firstDraw = true;

 private:
  void DrawTicks(Canvas& canvas, double x0, double y0, float sx, float sy, int dx, int dy, TColor colour);
  void DrawLabels(Canvas& canvas, double x0, double y0, float sx, float sy);
  void PutLabel(Canvas& canvas, int x, int y, const QString& text, int ax, int ay);
};

// A label's text: up to 15 significant digits, no trailing zeros.
QString FloatToStr(double value);

struct TProfilePlot {
  explicit TProfilePlot(QImage* image) : image(image) {}

  // Fills the pane and paints the grey-band key (lightest at the top or left).
  void DrawKey();
  // One polyline through (x[i], y[i]), i < x.Length(), in the pane's ranges.
  template <typename X, typename Y>
  void Plot(X& x, Y& y);

  QImage* image;
  TColor backColour = 0xFFFFFF;
  TColor curveColour = 0x000000;
  bool showKey = true;
  bool horizontal = true;
  double xMin = 0.0;
  double yMin = 0.0;
  double xMax = 1.0;
  double yMax = 1.0;
};

template <typename X, typename Y>
void TProfilePlot::Plot(X& x, Y& y) {
  Canvas canvas(*image);
  const int n = x.Length();
  const double w = image->width(), h = image->height();
  int lastX = 0, lastY = 0;
  for (int i = 0; i < n; ++i) {
    const int px = static_cast<int>(w * (x[i] - xMin) / (xMax - xMin) + 0.5);
    const int py = static_cast<int>(h * (yMax - y[i]) / (yMax - yMin) + 0.5);
    if (i > 0) canvas.Line(lastX, lastY, px, py, curveColour);
    lastX = px;
    lastY = py;
  }
}

// The major step of the map scales for a physical size (minor = 0.2 x major).
double MapMajorStep(double physicalSize);
// The upper end of the profiles' value axes for a maximum m.
double ProfileRange(double m);

}  // namespace quarvel
