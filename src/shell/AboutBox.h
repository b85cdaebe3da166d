// The about box: name, version, purpose, credit, where to read more.
#pragma once

#include <QDialog>

namespace quarvel {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);
};

}  // namespace quarvel
