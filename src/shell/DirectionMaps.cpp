/*
 * Shows one of two pictures, picked with a pair of radio buttons. SetPictures stores both and a
 * click on a button swaps between them without any recomputing, while `shown` records whether
 * there is anything to swap.
 */
#include "shell/DirectionMaps.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quarvel {

DirectionMaps::DirectionMaps(const QString& key, const QString& caption, const std::array<QString, 2>& names,
                             QWidget* parent)
    : QWidget(parent) {
  controls = new QHBoxLayout;
  controls->addWidget(new QLabel(caption));
  direction = new QButtonGroup(this);
  // The button ids 0 and 1 double as indices into `pictures`.
  for (int i = 0; i < 2; ++i) {
    auto* button = new QRadioButton(names[static_cast<size_t>(i)]);
    direction->addButton(button, i);
    controls->addWidget(button);
  }
  direction->button(0)->setChecked(true);
  controls->addStretch(1);
  btRelief = new QPushButton("&3-D...");
  btRelief->setObjectName(key + "Relief");
  btRelief->setToolTip("The walls and the aperture of the fracture in 3-D");
  connect(btRelief, &QPushButton::clicked, this, &DirectionMaps::ReliefRequested);
  controls->addWidget(btRelief);
  map = new ScalarMapWidget;
  map->setObjectName(key + "Map");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addLayout(controls);
  layout->addWidget(map, 1);
  connect(direction, &QButtonGroup::idClicked, this, &DirectionMaps::ShowChosen);
}

QRadioButton* DirectionMaps::DirectionButton(int which) const {
  return static_cast<QRadioButton*>(direction->button(which));
}

// checkedId() is -1 when no button is checked; the clamp turns that into 0, a valid index.
int DirectionMaps::Direction() const { return std::clamp(direction->checkedId(), 0, 1); }

// Inserts before the last item, which is the 3-D button as long as the constructor adds it last.
// Repeated calls keep their order.
void DirectionMaps::AddControl(QWidget* widget) { controls->insertWidget(controls->count() - 1, widget); }

void DirectionMaps::SetPictures(std::array<ScalarMapPicture, 2> maps) {
  pictures = std::move(maps);
  shown = true;
  ShowChosen();
}

void DirectionMaps::Clear() {
  pictures = {};
  shown = false;
  map->SetPicture({});
}

// Does nothing until SetPictures has run, so a click after Clear leaves the map empty.
void DirectionMaps::ShowChosen() {
  if (shown) map->SetPicture(pictures[static_cast<size_t>(Direction())]);
}

}  // namespace quarvel
