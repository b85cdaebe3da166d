// The map panel of the flow and the transport windows: a picture per flow
// direction (x, y) with a choice between them, a 3-D button and room for
// controls of the window's own, over the map.
#pragma once

#include <QString>
#include <QWidget>
#include <array>

#include "view/ScalarMapPlot.h"

class QButtonGroup;
class QHBoxLayout;
class QPushButton;
class QRadioButton;

namespace quarvel {

class DirectionMaps : public QWidget {
  Q_OBJECT
 public:
  // `key` leads the object names ("Flow": "FlowMap", "FlowRelief"); `caption`
  // heads the choice ("Flow-rate map:"); `names` label the two directions
  // with their mnemonics.
  DirectionMaps(const QString& key, const QString& caption, const std::array<QString, 2>& names,
                QWidget* parent = nullptr);

  // The pictures of both directions; the chosen one is shown.
  void SetPictures(std::array<ScalarMapPicture, 2> pictures);
  void Clear();
  bool HasPictures() const { return shown; }
  const ScalarMapPicture& Picture(int direction) const { return pictures[static_cast<size_t>(direction)]; }
  // 0: x, 1: y.
  int Direction() const;
  // A control of the window's own, before the 3-D button.
  void AddControl(QWidget* widget);

  QRadioButton* DirectionButton(int direction) const;
  ScalarMapWidget* Map() const { return map; }
  QPushButton* ReliefButton() const { return btRelief; }

 signals:
  // The 3-D button: the walls and the aperture of the fracture.
  void ReliefRequested();

 private:
  void ShowChosen();

  std::array<ScalarMapPicture, 2> pictures;
  bool shown = false;
  QButtonGroup* direction = nullptr;
  QHBoxLayout* controls = nullptr;
  QPushButton* btRelief = nullptr;
  ScalarMapWidget* map = nullptr;
};

}  // namespace quarvel
