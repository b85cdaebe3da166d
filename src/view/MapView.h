// The display area of the main window: the map of the selected view with its
// millimetre scales, the two section profiles with their value scales and
// grey-band keys, the click cross, the scale markers and the touch points.
#pragma once

#include <QLabel>
#include <memory>

#include "engine/FractureResult.h"
#include "view/ImageControl.h"
#include "pixels/ColourMap.h"
#include "view/Scale.h"

namespace quarvel {

class MapView : public QObject {
  Q_OBJECT
 public:
  // The seven image controls are made children of `form` at their places.
  // Draws `result` while `bitmaps` are present (built from it).
  MapView(QWidget* form, const FractureResult& result, const ResultBitmaps& bitmaps);

  void SetStatusPanels(QLabel* meanAperture, QLabel* sections) {
    meanPanel = meanAperture;
    sectionsPanel = sections;
  }
  void SetVisible(bool visible);
  bool Visible() const { return image->isVisible(); }

  // view: 0 top, 1 bottom, 2 aperture.
  void RedrawView(int view, bool touchPoints);
  void DrawTouchPoints();
  void ImageMouseDown(int x, int y);
  void ImageMouseMove(int x, int y);
  // The view and touch-point choice of the last redraw (the click redraws with them).
  int CurrentView() const { return view; }
  // The part of the map image the grid fills: the whole image for a square
  // grid, else its aspect ratio kept from the top left corner (cells are square).
  QRect MapRect() const;

  ImageControl* image;
  ImageControl* vScaleImage;
  ImageControl* vProfileImage;
  ImageControl* hScaleImage;
  ImageControl* hProfileImage;
  ImageControl* vProfileScaleImage;
  ImageControl* hProfileScaleImage;
  std::unique_ptr<TScale> mapScaleH;
  std::unique_ptr<TScale> mapScaleV;

 private:
  void Repaint();

  const FractureResult& result;
  const ResultBitmaps& bitmaps;
  QColor background;
  QLabel* meanPanel = nullptr;
  QLabel* sectionsPanel = nullptr;
  int view = 0;
  bool touchPoints = false;
};

}  // namespace quarvel
