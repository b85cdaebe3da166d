#include "shell/AboutBox.h"

#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace quarvel {

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setWindowTitle("About");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(322, 210);
  setModal(true);

  auto* panel = new QFrame(this);
  panel->setObjectName("Panel1");
  panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  panel->setGeometry(8, 8, 305, 161);

  auto* icon = new QLabel(panel);
  icon->setObjectName("ProgramIcon");
  icon->setGeometry(8, 8, 89, 89);
  icon->setScaledContents(true);
  icon->setPixmap(QPixmap(":/quarvel/logo.png"));

  auto addLabel = [panel](const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, panel);
    label->setObjectName(name);
    label->move(x, y);
    label->adjustSize();
    return label;
  };
  addLabel("ProductName", "Quarvel (version 1.0)", 104, 16);
  // Faces wider than the box was laid out for need two lines for the purpose.
  QLabel* purpose = addLabel("Version", "Generation of Synthetic Fracture Patterns", 104, 44);
  purpose->setWordWrap(true);
  purpose->setGeometry(104, 44, 193, 32);
  addLabel("Credit", "Made by the Quarvel developers", 104, 78);
  auto* comments = new QLabel(
      "For the program description and help refer to README.md supplied with the software.",
      panel);
  comments->setObjectName("Comments");
  comments->setWordWrap(true);
  comments->setGeometry(32, 104, 241, 39);

  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("OKButton");
  ok->setGeometry(127, 180, 75, 25);
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

}  // namespace quarvel
