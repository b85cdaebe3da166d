#include "view/MapView.h"

#include <QPainter>
#include <cmath>

namespace quarvel {

MapView::MapView(QWidget* form, const FractureResult& result, const ResultBitmaps& bitmaps, const RunState& state)
    : QObject(form), result(result), bitmaps(bitmaps), state(state) {
  image = new ImageControl(form, 240, 16, 433, 433);
  image->setObjectName("Image");
  image->setCursor(Qt::CrossCursor);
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
  for (ImageControl* c : {image, vScaleImage, vProfileImage, hScaleImage, hProfileImage, vProfileScaleImage,
                          hProfileScaleImage})
    c->Canvas().fill(form->palette().color(QPalette::Window));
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
  if (!state.resultsAvailable) return;
  view = selectedView;
  touchPoints = withTouchPoints;
  const MatrixBitmap* bitmap = view == 0 ? &bitmaps.top : view == 1 ? &bitmaps.bottom : view == 2 ? &bitmaps.aperture
                                                                                                   : nullptr;
  if (bitmap && !bitmap->Empty()) {
    const QImage source(reinterpret_cast<const uchar*>(bitmap->Pixels()), bitmap->Width(), bitmap->Height(),
                        bitmap->Width() * 4, QImage::Format_RGB32);  // wraps, does not copy
    QPainter painter(&image->Canvas());
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawImage(image->Canvas().rect(), source);
  }
  if (touchPoints) DrawTouchPoints();

  TProfilePlot hPlot(&hProfileImage->Canvas()), vPlot(&vProfileImage->Canvas());
  hPlot.horizontal = true;
  vPlot.horizontal = false;
  hPlot.backColour = vPlot.backColour = 0x808080;

  const double p = result.parameters.physicalSize;
  const double major = MapMajorStep(p);
  mapScaleH = std::make_unique<TScale>(&hScaleImage->Canvas(), false);
  mapScaleH->from = 0;
  mapScaleH->areaLeft = image->x() - hScaleImage->x();
  mapScaleH->areaRight = mapScaleH->areaLeft + image->width();
  mapScaleH->to = p;
  mapScaleH->majorStep = major;
  mapScaleH->minorStep = 0.2 * major;
  mapScaleH->Draw();

  mapScaleV = std::make_unique<TScale>(&vScaleImage->Canvas(), true);
  mapScaleV->from = 0;
  mapScaleV->areaTop = image->y() - vScaleImage->y();
  mapScaleV->areaBottom = mapScaleV->areaTop + image->height();
  mapScaleV->to = p;
  mapScaleV->majorStep = major;
  mapScaleV->minorStep = 0.2 * major;
  mapScaleV->Draw();

  TScale(&hProfileScaleImage->Canvas(), false).Clear();
  TScale(&vProfileScaleImage->Canvas(), true).Clear();
  hPlot.DrawKey();
  vPlot.DrawKey();
  if (meanPanel)
    meanPanel->setText(QString::asprintf("Mean Aperture: %6.2f mm", result.parameters.meanAperture));
  Repaint();
}

void MapView::DrawTouchPoints() {
  if (!state.resultsAvailable) return;
  const Matrix<double>& a = result.aperture;
  const int rows = a.Rows(), cols = a.Columns();
  const int w = image->width(), h = image->height();
  const int s = w / cols;
  Canvas canvas(image->Canvas());
  for (int row = 0; row < rows; ++row)
    for (int col = 0; col < cols; ++col) {
      if (!(a(row, col) < 1e-6)) continue;
      const int px = static_cast<int>(static_cast<double>(col) / cols * w + 0.5);
      const int py = static_cast<int>(static_cast<double>(row) / rows * h + 0.5);
      canvas.Frame(px - 1, py - 1, px + s + 1, py + s + 1, kPureRed);
    }
  image->Changed();
}

void MapView::ImageMouseDown(int x, int y) {
  if (!state.resultsAvailable) return;
  RedrawView(view, touchPoints);
  Canvas map(image->Canvas());
  map.Line(0, y, image->width(), y, 0xFFFFFF);
  map.Line(x, 0, x, image->height(), 0xFFFFFF);

  const int n = result.parameters.resolution;
  const int r = static_cast<int>(static_cast<double>(y) / image->height() * n);
  const int c = static_cast<int>(static_cast<double>(x) / image->width() * n);
  if (r < 0 || c < 0 || r >= n || c >= n) return;  // a press dragged outside the map
  Vector u(n), v(n);
  for (int i = 0; i < n; ++i) {
    u.At(i) = static_cast<double>(i) / (n - 1);
    v.At(i) = 1 - u.At(i);
  }
  // The matrices are only read; the views need non-const storage.
  auto& top = const_cast<Matrix<double>&>(result.topSurface);
  auto& bottom = const_cast<Matrix<double>&>(result.bottomSurface);
  auto& aperture = const_cast<Matrix<double>&>(result.aperture);
  const double m = view == 2 ? aperture.Maximum() : result.parameters.topMaximum;
  const double range = ProfileRange(m);
  TProfilePlot hPlot(&hProfileImage->Canvas()), vPlot(&vProfileImage->Canvas());
  hPlot.yMax = range;
  vPlot.xMin = range;
  vPlot.xMax = 0;
  if (view == 0 || view == 1) {
    for (Matrix<double>* wall : {&top, &bottom}) {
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
    scale.majorStep = 0.5 * range;
    scale.minorStep = 0.1 * range;
    scale.placement = 0;
    scale.majorLength = 3;
    scale.minorLength = 2;
    scale.Draw();
  };
  drawValueScale(&hProfileScaleImage->Canvas(), false, vProfileImage->x() - hProfileScaleImage->x(),
                 vProfileImage->width());
  drawValueScale(&vProfileScaleImage->Canvas(), true, hProfileImage->y() - vProfileScaleImage->y(),
                 hProfileImage->height());
  Repaint();
}

void MapView::ImageMouseMove(int x, int y) {
  if (!state.resultsAvailable || !mapScaleH || !mapScaleV) return;
  mapScaleH->Draw();
  mapScaleV->Draw();
  Canvas h(hScaleImage->Canvas()), v(vScaleImage->Canvas());
  h.Line(x + mapScaleH->areaLeft, mapScaleH->areaTop, x + mapScaleH->areaLeft, mapScaleH->areaBottom, 0xFFFFFF);
  v.Line(mapScaleV->areaLeft, y + mapScaleV->areaTop, mapScaleV->areaRight, y + mapScaleV->areaTop, 0xFFFFFF);
  hScaleImage->Changed();
  vScaleImage->Changed();
}

}  // namespace quarvel
