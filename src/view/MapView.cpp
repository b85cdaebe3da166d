/*
 * Draws a fracture result as a map with scales and section profiles, each in its own child image.
 * RedrawView paints the map afresh and empties the profiles; a click calls it first, then adds the
 * cross, the curves and their value scales on top. Mouse moves touch only the two map scales,
 * which RedrawView creates and the view keeps for that purpose. Drawing waits until bitmaps are
 * present, and the stored view and touch-point choice carry over from one redraw to the next.
 */
#include "view/MapView.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

namespace quarvel {

// Result and bitmaps are kept by reference, so both must outlive this object and later runs show
// through them without being passed in again.
MapView::MapView(QWidget* form, const FractureResult& result, const ResultBitmaps& bitmaps)
    : QObject(form), result(result), bitmaps(bitmaps) {
  // The strips adjoin the map, which ends at x = 673 and y = 449. The map scales start 4 pixels
  // before it and end 4 pixels after it. Drawing code derives its offsets from these positions, so
  // a control moved here takes its scale area along.
  image = new ImageControl(form, 240, 16, 433, 433);
  image->setObjectName("Image");
  image->setCursor(Qt::CrossCursor);
  // Without tracking, Qt reports moves only while a button is held, and the scale markers would
  // not follow the pointer.
  image->setMouseTracking(true);
  vScaleImage = new ImageControl(form, 673, 12, 15, 441);
  vProfileImage = new ImageControl(form, 688, 16, 73, 433);
  hScaleImage = new ImageControl(form, 236, 449, 443, 15);
  hProfileImage = new ImageControl(form, 240, 464, 433, 73);
  vProfileScaleImage = new ImageControl(form, 673, 460, 15, 82);
  hProfileScaleImage = new ImageControl(form, 684, 449, 85, 15);
  connect(image, &ImageControl::MouseDown, this, [this](int x, int y, Qt::MouseButton) { ImageMouseDown(x, y); });
  connect(image, &ImageControl::MouseMove, this, &MapView::ImageMouseMove);
  // Nothing is shown before the first completed run.
  background = form->palette().color(QPalette::Window);
  for (ImageControl* c : {image, vScaleImage, vProfileImage, hScaleImage, hProfileImage, vProfileScaleImage,
                          hProfileScaleImage})
    c->Canvas().fill(background);
}

QRect MapView::MapRect() const {
  const int rows = result.aperture.Rows(), cols = result.aperture.Columns();
  const int w = image->width(), h = image->height();
  // An empty grid takes the whole image, which also avoids dividing by zero below. The products
  // are formed in 64 bits so that large grids cannot overflow the comparison.
  if (rows <= 0 || cols <= 0 || static_cast<std::int64_t>(rows) * w == static_cast<std::int64_t>(cols) * h)
    return QRect(0, 0, w, h);
  // For 100 rows and 400 columns in 433 x 433 pixels the scale is min(1.0825, 4.33), giving a map
  // 433 wide and 108 high. The clamp keeps a very long, thin grid at least one pixel across.
  const double scale = std::min(static_cast<double>(w) / cols, static_cast<double>(h) / rows);
  return QRect(0, 0, std::clamp(static_cast<int>(std::lround(cols * scale)), 1, w),
               std::clamp(static_cast<int>(std::lround(rows * scale)), 1, h));
}

void MapView::SetVisible(bool visible) {
  for (ImageControl* c : {image, vProfileImage, hProfileImage, vScaleImage, hScaleImage, vProfileScaleImage,
                          hProfileScaleImage})
    c->setVisible(visible);
}

void MapView::Repaint() {
  for (ImageControl* c : {image, vScaleImage, vProfileImage, hScaleImage, hProfileImage, vProfileScaleImage,
                          hProfileScaleImage})
    c->Changed();
}

void MapView::RedrawView(int selectedView, bool withTouchPoints) {
  // Returning here also leaves the stored view and touch-point choice as they were.
  if (!bitmaps.Present()) return;
  view = selectedView;
  touchPoints = withTouchPoints;
  const MatrixBitmap* bitmap = view == 0 ? &bitmaps.top : view == 1 ? &bitmaps.bottom : view == 2 ? &bitmaps.aperture
                                                                                                   : nullptr;
  const QRect mapRect = MapRect();
  // The map will not cover the whole image, so what an earlier picture or cross left beside it
  // must be wiped.
  if (mapRect != image->Canvas().rect()) image->Canvas().fill(background);
  if (bitmap && !bitmap->Empty()) {
    const QImage source(reinterpret_cast<const uchar*>(bitmap->Pixels()), bitmap->Width(), bitmap->Height(),
                        bitmap->Width() * 4, QImage::Format_RGB32);  // wraps, does not copy
    // The painter ends with this block, before DrawTouchPoints writes to the same image directly.
    QPainter painter(&image->Canvas());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(mapRect, source);
  }
  if (touchPoints) DrawTouchPoints();

  TProfilePlot hPlot(&hProfileImage->Canvas()), vPlot(&vProfileImage->Canvas());
  hPlot.horizontal = true;
  vPlot.horizontal = false;
  hPlot.backColour = vPlot.backColour = 0x808080;

  // The physical size spans the columns; the rows span as much per cell.
  const double p = result.physicalSize;
  const double major = MapMajorStep(p);
  // Kept as a member, with its area, because ImageMouseMove draws it again and places the marker
  // by it.
  mapScaleH = std::make_unique<TScale>(&hScaleImage->Canvas(), false);
  mapScaleH->from = 0;
  // The map's left edge in the strip's own coordinates: 240 - 236 = 4.
  mapScaleH->areaLeft = image->x() - hScaleImage->x();
  mapScaleH->areaRight = mapScaleH->areaLeft + mapRect.width();
  mapScaleH->to = p;
  mapScaleH->majorStep = major;
  mapScaleH->minorStep = 0.2 * major;
  mapScaleH->Draw();

  mapScaleV = std::make_unique<TScale>(&vScaleImage->Canvas(), true);
  mapScaleV->from = 0;
  mapScaleV->areaTop = image->y() - vScaleImage->y();
  mapScaleV->areaBottom = mapScaleV->areaTop + mapRect.height();
  const int rows = result.aperture.Rows(), cols = result.aperture.Columns();
  // Cells are square, so the height in mm follows from the row count: 100 mm across 200 columns
  // gives 25 mm down 50 rows.
  mapScaleV->to = cols > 0 && rows != cols ? p * rows / cols : p;
  mapScaleV->majorStep = major;
  mapScaleV->minorStep = 0.2 * major;
  mapScaleV->Draw();

  // No section is chosen after a redraw, so the value scales are cleared and the profile panes get
  // their keys instead of curves.
  TScale(&hProfileScaleImage->Canvas(), false).Clear();
  TScale(&vProfileScaleImage->Canvas(), true).Clear();
  hPlot.DrawKey();
  vPlot.DrawKey();
  if (meanPanel)
    meanPanel->setText(QString::asprintf("Mean Aperture: %6.2f mm", result.statistics.meanAperture));
  Repaint();
}

void MapView::DrawTouchPoints() {
  if (!bitmaps.Present()) return;
  const Matrix<double>& a = result.aperture;
  const int rows = a.Rows(), cols = a.Columns();
  const QRect mapRect = MapRect();
  const int w = mapRect.width(), h = mapRect.height();
  // Whole pixels per cell, rounded down; 0 when there are more cells than pixels, where the frame
  // is still two pixels wide.
  const int sx = w / cols, sy = h / rows;
  Canvas canvas(image->Canvas());
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col) {
      // Written as a negation so that a NaN aperture is skipped too.
      if (!(a(row, col) < 1e-6)) continue;
      // With 100 columns on 433 pixels, column 10 starts at 43.3 + 0.5, cut to 43. With sx = 4 the
      // frame covers pixels 42 to 47, one pixel more than the cell on either side.
      const int px = static_cast<int>(static_cast<double>(col) / cols * w + 0.5);
      const int py = static_cast<int>(static_cast<double>(row) / rows * h + 0.5);
      canvas.Frame(px - 1, py - 1, px + sx + 1, py + sy + 1, kPureRed);
    }
  image->Changed();
}

void MapView::ImageMouseDown(int x, int y) {
  if (!bitmaps.Present()) return;
  // Redrawing first removes the previous cross and curves, so a click beside the map still clears
  // the old section.
  RedrawView(view, touchPoints);
  const QRect mapRect = MapRect();
  if (!mapRect.contains(x, y)) return;  // beside a grid that does not fill the image, or dragged outside
  Canvas map(image->Canvas());
  map.Line(0, y, mapRect.width(), y, 0xFFFFFF);
  map.Line(x, 0, x, mapRect.height(), 0xFFFFFF);

  const int rows = result.aperture.Rows(), cols = result.aperture.Columns();
  // With 100 rows on a map 433 pixels high, y = 216 gives 49.88, hence row 49. The upper bound
  // guards against rounding at the last edge.
  const int r = std::min(static_cast<int>(static_cast<double>(y) / mapRect.height() * rows), rows - 1);
  const int c = std::min(static_cast<int>(static_cast<double>(x) / mapRect.width() * cols), cols - 1);
  // Along a row the profile runs over the columns, along a column over the rows.
  Vector u(cols), v(rows);
  for (int i = 0; i < cols; ++i) u.At(i) = cols > 1 ? static_cast<double>(i) / (cols - 1) : 0.0;
  // Runs from 1 at the top row down to 0 at the bottom one, because plot values grow upwards while
  // rows count downwards. A single row gets 1.
  for (int i = 0; i < rows; ++i) v.At(i) = 1 - (rows > 1 ? static_cast<double>(i) / (rows - 1) : 0.0);
  const Matrix<double>& top = result.topSurface;
  const Matrix<double>& bottom = result.bottomSurface;
  const Matrix<double>& aperture = result.aperture;
  // Both walls share the top surface's maximum, so their curves are drawn to one scale and can be
  // compared.
  const double m = view == 2 ? aperture.Maximum() : result.statistics.topMaximum;
  const double range = ProfileRange(m);
  TProfilePlot hPlot(&hProfileImage->Canvas()), vPlot(&vProfileImage->Canvas());
  hPlot.yMax = range;
  // The value axis is reversed, from range to 0, in the same direction as the value scale drawn
  // below.
  vPlot.xMin = range;
  vPlot.xMax = 0;
  // The curves end where the grid ends, under and beside the map.
  hPlot.xMax = static_cast<double>(hProfileImage->width()) / mapRect.width();
  // With an upper end of 1, a map 108 pixels high in a pane of 433 gives 1 - 433 / 108, about
  // -3.01, so the curve keeps to the top 108 pixels.
  vPlot.yMin = 1 - static_cast<double>(vProfileImage->height()) / mapRect.height();
  if ((view == 0 || view == 1) && result.HasWalls()) {
    for (const Matrix<double>* wall : {&top, &bottom}) {
      hPlot.curveColour = vPlot.curveColour = wall == &top ? 0x000000 : 0xFFFFFF;
      auto row = wall->Row(r);
      auto column = wall->Column(c);
      hPlot.Plot(u, row);
      vPlot.Plot(column, v);
    }
  } else if (view == 2) {
    hPlot.curveColour = vPlot.curveColour = 0xFFFFFF;
    auto row = aperture.Row(r);
    auto column = aperture.Column(c);
    hPlot.Plot(u, row);
    vPlot.Plot(column, v);
  }
  const double meanH = aperture.Row(r).Mean(), meanV = aperture.Column(c).Mean();
  if (sectionsPanel)
    sectionsPanel->setText(
        QString::asprintf("The Sections Mean Apertures: H = %6.2f mm, V = %6.2f mm", meanH, meanV));

  // Value scales of the two profiles, along the panes' long sides next to the map.
  auto drawValueScale = [range](QImage* strip, bool vertical, int areaStart, int areaLength) {
    TScale scale(strip, vertical);
    scale.from = range;
    scale.to = 0;
    (vertical ? scale.areaTop : scale.areaLeft) = areaStart;
    (vertical ? scale.areaBottom : scale.areaRight) = areaStart + areaLength;
    // A range of 2 gives major steps of 1 and minor steps of 0.2.
    scale.majorStep = 0.5 * range;
    scale.minorStep = 0.1 * range;
    scale.placement = 0;
    scale.majorLength = 3;
    scale.minorLength = 2;
    scale.Draw();
  };
  // The horizontal strip serves the vertical section's pane and the vertical strip the horizontal
  // one's, since values run across a pane's short side. Here the area starts at 688 - 684 = 4 and
  // is 73 long.
  drawValueScale(&hProfileScaleImage->Canvas(), false, vProfileImage->x() - hProfileScaleImage->x(),
                 vProfileImage->width());
  drawValueScale(&vProfileScaleImage->Canvas(), true, hProfileImage->y() - vProfileScaleImage->y(),
                 hProfileImage->height());
  Repaint();
}

void MapView::ImageMouseMove(int x, int y) {
  // The map scales exist only after the first RedrawView.
  if (!bitmaps.Present() || !mapScaleH || !mapScaleV) return;
  // The scales are drawn again before the new markers, so that markers do not pile up from move to
  // move.
  mapScaleH->Draw();
  mapScaleV->Draw();
  // A grid narrower or lower than the image has no position beyond its edge.
  const QRect mapRect = MapRect();
  Canvas h(hScaleImage->Canvas()), v(vScaleImage->Canvas());
  // On a map of full width x is not tested: a drag can report positions outside the image, and
  // Canvas drops pixels that miss the strip.
  if (mapRect.width() == image->width() || x < mapRect.width())
    h.Line(x + mapScaleH->areaLeft, mapScaleH->areaTop, x + mapScaleH->areaLeft, mapScaleH->areaBottom, 0xFFFFFF);
  if (mapRect.height() == image->height() || y < mapRect.height())
    v.Line(mapScaleV->areaLeft, y + mapScaleV->areaTop, mapScaleV->areaRight, y + mapScaleV->areaTop, 0xFFFFFF);
  hScaleImage->Changed();
  vScaleImage->Changed();
}

}  // namespace quarvel
