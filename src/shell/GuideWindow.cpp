/*
 * Shows the user guide from a compiled-in resource in a text browser filling a top-level window.
 * The constructor reads and renders the Markdown once, so closing and showing the window again
 * reads nothing more.
 */
#include "shell/GuideWindow.h"

#include <QFile>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "shell/ScreenFit.h"

namespace quarvel {

QString GuideMarkdown() {
  QFile file(":/quarvel/guide.md");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

TGuideWindow::TGuideWindow(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("GuideWindow");
  setWindowTitle("Quarvel user guide");
  resize(780, 760);
  text = new QTextBrowser;
  text->setObjectName("GuideText");
  text->setOpenExternalLinks(true);
  const QString markdown = GuideMarkdown();
  // Empty stands for a resource that cannot be opened as well as for one without content.
  if (markdown.isEmpty())
    text->setPlainText("The user guide was not built into this program; it is docs/guide.md in the sources.");
  else
    text->setMarkdown(markdown);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(text);
}

void TGuideWindow::setVisible(bool visible) {
  if (visible && !isVisible()) FitToScreen(this);
  QWidget::setVisible(visible);
}

}  // namespace quarvel
