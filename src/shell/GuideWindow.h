// Help -> User guide: what each window and option does, with the figures'
// meanings and units, from the Markdown compiled into the program
// (docs/guide.md, the resource :/quarvel/guide.md).
#pragma once

#include <QWidget>

class QTextBrowser;

namespace quarvel {

// The guide's Markdown as compiled into the program; empty when the program
// was built without it.
QString GuideMarkdown();

class TGuideWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TGuideWindow(QWidget* parent = nullptr);
  QTextBrowser* Text() const { return text; }
  // Within the screen's available area (ScreenFit.h).
  void setVisible(bool visible) override;

 private:
  QTextBrowser* text = nullptr;
};

}  // namespace quarvel
