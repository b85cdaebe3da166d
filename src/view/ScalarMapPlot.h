// A map of one value per cell on a logarithmic colour scale, drawn with its
// colour bar (decade ticks) and a legend: the painting routine takes all it
// draws as arguments and paints on an image; the widget only holds what
// the picture shows and repaints it at its size.
#pragma once

#include <QColor>
#include <QImage>
#include <QPolygonF>
#include <QRect>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "numerics/Matrix.h"
#include "pixels/ScalarColourMap.h"

namespace quarvel {

struct LegendEntry {
  std::uint32_t pixel = 0;  // 0xFFRRGGBB swatch
  QString text;
};

// Lines over the map, in the map's cells: x along the columns, y along the
// rows, one unit per cell, (0, 0) the top left corner. They scale with it.
struct MapOverlay {
  std::vector<QPolygonF> lines;
  QColor colour;
  qreal width = 1.5;    // screen pixels, whatever the scale
  bool closed = false;  // each line drawn back to its first point
};

// Everything one picture of the map shows.
struct ScalarMapPicture {
  QImage cells;            // one pixel per cell, row 0 at the top; null: nothing to show
  DecadeRange range;       // of the colour bar
  bool clippedBelow = false;  // some values lie under the range (drawn in its lowest colour)
  QString caption;         // above the map
  QString barCaption;      // beside the colour bar
  std::vector<LegendEntry> legend;  // under the map
  std::vector<MapOverlay> overlays;  // over the cells, in this order
};

// Where PaintScalarMap put things.
struct ScalarMapLayout {
  QRect map;  // cells scaled into it, aspect ratio kept
  QRect bar;  // the colour strip, low values at the bottom
  std::vector<int> tickY;  // one per decade, lowest first, in canvas pixels
  std::vector<QRect> swatches;  // one per legend entry
};

// "10" with the exponent in superscript digits (10⁻³, 10⁰, 10²).
QString DecadeText(int exponent);

// Fills `canvas` with `background` and paints the picture to fit it: the map
// as large as its aspect ratio allows beside the bar, pixels not smoothed,
// the overlays smoothed over it and clipped to it.
ScalarMapLayout PaintScalarMap(QImage& canvas, const ScalarMapPicture& picture, QColor background, QColor text);

// A pixel matrix as an image (copied).
QImage ToImage(const Matrix<std::uint32_t>& pixels);

// Shows one ScalarMapPicture at the widget's size.
class ScalarMapWidget : public QWidget {
  Q_OBJECT
 public:
  explicit ScalarMapWidget(QWidget* parent = nullptr);
  void SetPicture(ScalarMapPicture picture);
  const ScalarMapPicture& Picture() const { return picture; }
  // The picture as painted at the widget's current size, and its layout.
  QImage Render(ScalarMapLayout* layout = nullptr) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ScalarMapPicture picture;
};

}  // namespace quarvel
