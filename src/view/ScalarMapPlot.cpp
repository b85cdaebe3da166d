/*
 * Lays out and paints a map picture on an image. Room for labels, captions and legend is reserved
 * first, the cells take the largest fitting rectangle of what is left, and the bar and legend are
 * then placed from that rectangle. The returned layout holds the places used, and stays empty when
 * there are no cells or too little room. The widget stores a picture and paints it anew at its
 * current size for each paint event, through the same Render that callers can use.
 */
#include "view/ScalarMapPlot.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

namespace quarvel {
namespace {

constexpr int kMargin = 8;
constexpr int kBarWidth = 16;
constexpr int kTick = 4;
constexpr int kGap = 12;  // between map and bar
constexpr int kSwatch = 12;

}  // namespace

QString DecadeText(int exponent) {
  // A table is needed because superscript 1, 2 and 3 lie apart from the other digits in Unicode.
  // An exponent of -12 gives "10", the raised minus, then raised 1 and 2.
  static const QChar digits[] = {QChar(0x2070), QChar(0x00B9), QChar(0x00B2), QChar(0x00B3), QChar(0x2074),
                                 QChar(0x2075), QChar(0x2076), QChar(0x2077), QChar(0x2078), QChar(0x2079)};
  QString text = "10";
  if (exponent < 0) text += QChar(0x207B);
  for (QChar c : QString::number(std::abs(exponent))) text += digits[c.digitValue()];
  return text;
}

QImage ToImage(const Matrix<std::uint32_t>& pixels) {
  // An empty matrix gives a null image, which PaintScalarMap takes as nothing to show.
  if (pixels.Count() == 0) return {};
  // The QImage only wraps the matrix's memory; the copy lets the result outlive the matrix.
  return QImage(reinterpret_cast<const uchar*>(pixels.Data()), pixels.Columns(), pixels.Rows(),
                pixels.Columns() * 4, QImage::Format_RGB32)
      .copy();
}

ScalarMapLayout PaintScalarMap(QImage& canvas, const ScalarMapPicture& picture, QColor background, QColor text) {
  ScalarMapLayout layout;
  canvas.fill(background);
  // The background is already filled, so a canvas under 32 pixels either way is left blank rather
  // than undefined.
  if (picture.cells.isNull() || canvas.width() < 4 * kMargin || canvas.height() < 4 * kMargin) return layout;
  QPainter painter(&canvas);
  painter.setPen(text);
  const QFontMetrics metrics = painter.fontMetrics();
  const int lineHeight = metrics.height();

  // Room for the labels of the bar: the widest decade, the clipped sign, the bar's caption.
  const DecadeRange& range = picture.range;
  // Labels are measured before the map is sized, as their width is taken from the map's.
  int labelWidth = 0;
  for (int k = range.lowDecade; k <= range.highDecade; ++k)
    labelWidth = std::max(labelWidth, metrics.horizontalAdvance(DecadeText(k)));
  if (picture.clippedBelow) labelWidth += metrics.horizontalAdvance(QString(QChar(0x2264)));
  const int captionRoom = picture.barCaption.isEmpty() ? 0 : lineHeight + 4;  // written upwards
  // With labels 30 wide, a line height of 15 and a bar caption this is 12 + 16 + 4 + 3 + 30 + 4 +
  // 19 = 88 pixels.
  const int barBlock = kGap + kBarWidth + kTick + 3 + labelWidth + 4 + captionRoom;

  const int top = kMargin + (picture.caption.isEmpty() ? 0 : lineHeight + 4);
  const int legendHeight = picture.legend.empty() ? 0 : 6 + static_cast<int>(picture.legend.size()) * (lineHeight + 2);
  const int areaWidth = canvas.width() - 2 * kMargin - barBlock;
  const int areaHeight = canvas.height() - top - kMargin - legendHeight;
  if (areaWidth < 8 || areaHeight < 8) return layout;

  // The largest rectangle of the cells' aspect ratio; map and bar centred as one block.
  const int rows = picture.cells.height(), cols = picture.cells.width();
  // Cells of 200 x 100 in an area of 500 x 300 get min(2.5, 3) = 2.5 and a map of 500 x 250.
  // Rounding down keeps the map inside the area.
  const double scale = std::min(static_cast<double>(areaWidth) / cols, static_cast<double>(areaHeight) / rows);
  const int mapWidth = std::clamp(static_cast<int>(std::floor(cols * scale)), 1, areaWidth);
  const int mapHeight = std::clamp(static_cast<int>(std::floor(rows * scale)), 1, areaHeight);
  const int left = kMargin + (areaWidth - mapWidth) / 2;
  layout.map = QRect(left, top, mapWidth, mapHeight);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(layout.map, picture.cells);
  if (!picture.overlays.empty()) {
    // Saved so that the clip, the cell scaling and the smoothing end with the overlays and do not
    // affect the text and bar drawn later.
    painter.save();
    painter.setClipRect(layout.map);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.translate(layout.map.left(), layout.map.top());
    // The factors come from the rounded map size, not from scale, so that overlay lines stay on
    // the cells as drawn.
    painter.scale(static_cast<double>(mapWidth) / cols, static_cast<double>(mapHeight) / rows);
    painter.setBrush(Qt::NoBrush);
    for (const MapOverlay& overlay : picture.overlays) {
      QPen pen(overlay.colour, overlay.width);
      pen.setCosmetic(true);  // as wide on a small map as on a large one
      pen.setJoinStyle(Qt::RoundJoin);
      pen.setCapStyle(Qt::RoundCap);
      painter.setPen(pen);
      for (const QPolygonF& line : overlay.lines) {
        if (overlay.closed) painter.drawPolygon(line);
        else painter.drawPolyline(line);
      }
    }
    painter.restore();
  }

  if (!picture.caption.isEmpty())
    painter.drawText(QRect(kMargin, kMargin, canvas.width() - 2 * kMargin, lineHeight), Qt::AlignLeft | Qt::AlignVCenter,
                     picture.caption);

  // The bar as tall as the map, but tall enough for its labels.
  const int decades = range.highDecade - range.lowDecade;
  // A map 30 pixels high with 5 decades and a line height of 15 gets a bar of 6 * 15 = 90, if the
  // area is that high.
  const int barHeight = std::min(areaHeight, std::max(mapHeight, (decades + 1) * lineHeight));
  layout.bar = QRect(layout.map.right() + 1 + kGap, top, kBarWidth, barHeight);
  const std::vector<std::uint32_t> strip = ColourBarPixels(barHeight);
  // Entry 0 of the strip goes to the bottom row, where the lowest decade's tick also falls.
  for (int i = 0; i < barHeight; ++i)
    painter.fillRect(QRect(layout.bar.left(), layout.bar.bottom() - i, kBarWidth, 1), QColor::fromRgb(strip[i]));

  // Decade ticks; labels thinned when they would overlap.
  const int step = std::max(1, static_cast<int>(std::ceil(lineHeight * decades / std::max(1.0, barHeight - 1.0))));
  for (int k = range.lowDecade; k <= range.highDecade; ++k) {
    const double t = static_cast<double>(k - range.lowDecade) / decades;
    // Scaled by barHeight - 1 so that the highest decade falls on the bar's top row, not one above
    // it.
    const int y = layout.bar.bottom() - static_cast<int>(std::lround(t * (barHeight - 1)));
    layout.tickY.push_back(y);
    const int x = layout.bar.right() + 1;
    painter.drawLine(x, y, x + kTick - 1, y);
    // Skips only the label; the tick and its tickY entry are already made. The highest decade is
    // labelled even when the step misses it.
    if ((k - range.lowDecade) % step != 0 && k != range.highDecade) continue;
    QString label = DecadeText(k);
    if (k == range.lowDecade && picture.clippedBelow) label.prepend(QChar(0x2264));
    painter.drawText(QRect(x + kTick + 3, y - lineHeight / 2, labelWidth + 4, lineHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, label);
  }
  if (!picture.barCaption.isEmpty()) {
    painter.save();
    const int x = layout.bar.right() + 1 + kTick + 3 + labelWidth + 4;
    // A positive turn is clockwise, so the text runs down from the bar's top and its height
    // extends left of the origin; hence the added lineHeight.
    painter.translate(x + lineHeight, layout.bar.top());
    painter.rotate(90);
    painter.drawText(QRect(0, 0, barHeight, lineHeight), Qt::AlignCenter, picture.barCaption);
    painter.restore();
  }

  // Legend: a swatch and its text per entry, under the map.
  int y = layout.map.bottom() + 1 + 6;
  for (const LegendEntry& entry : picture.legend) {
    const QRect swatch(layout.map.left(), y + (lineHeight - kSwatch) / 2, kSwatch, kSwatch);
    layout.swatches.push_back(swatch);
    painter.fillRect(swatch, QColor::fromRgb(entry.pixel));
    // A one-pixel outline reaches one pixel past the rectangle at the right and bottom, so it is
    // shrunk to stay on the swatch.
    painter.drawRect(swatch.adjusted(0, 0, -1, -1));
    painter.drawText(QRect(swatch.right() + 6, y, canvas.width() - swatch.right() - 6 - kMargin, lineHeight),
                     Qt::AlignLeft | Qt::AlignVCenter, entry.text);
    // Must match the height per entry reserved in legendHeight, or the last rows would leave the
    // canvas.
    y += lineHeight + 2;
  }
  return layout;
}

ScalarMapWidget::ScalarMapWidget(QWidget* parent) : QWidget(parent) {
  // Render fills its whole image, so Qt need not erase the widget before painting.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMinimumSize(240, 200);
}

void ScalarMapWidget::SetPicture(ScalarMapPicture newPicture) {
  picture = std::move(newPicture);
  update();
}

QImage ScalarMapWidget::Render(ScalarMapLayout* layout) const {
  QImage canvas(size(), QImage::Format_RGB32);
  // One image pixel per widget unit, so the layout's coordinates are also the widget's own.
  canvas.setDevicePixelRatio(1);
  const ScalarMapLayout done =
      PaintScalarMap(canvas, picture, palette().color(QPalette::Window), palette().color(QPalette::WindowText));
  if (layout) *layout = done;
  return canvas;
}

void ScalarMapWidget::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.drawImage(0, 0, Render());
}

}  // namespace quarvel
