// Small builders for the fixed-position controls of the windows.
#pragma once

#include <QLabel>
#include <QString>

namespace quarvel {

// A label at (x, y), sized to its text; bold when asked.
inline QLabel* AddLabel(QWidget* parent, const QString& text, int x, int y, bool bold = false) {
  auto* label = new QLabel(text, parent);
  if (bold) {
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
  }
  label->move(x, y);
  label->adjustSize();
  return label;
}

}  // namespace quarvel
