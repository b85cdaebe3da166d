// quarvel: the desktop program.
#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QThread>

#include "numerics/ErrorReporter.h"
#include "shell/MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quarvel");
  QApplication::setApplicationVersion(QUARVEL_VERSION);
  QApplication::setWindowIcon(QIcon(":/quarvel/quarvel.png"));
  // The windows were laid out for an 8 point sans serif.
  QFont font("DejaVu Sans");
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(8);
  QApplication::setFont(font);

  // The engine's messages become modal message boxes on the main thread.
  quarvel::SetErrorReporter([&app](const std::string& text, const std::string& caption) {
    const QString t = QString::fromStdString(text), c = QString::fromStdString(caption);
    if (QThread::currentThread() == app.thread())
      QMessageBox::critical(nullptr, c, t);
    else
      QMetaObject::invokeMethod(&app, [t, c] { QMessageBox::critical(nullptr, c, t); }, Qt::QueuedConnection);
  });

  quarvel::TMainWindow window;
  window.show();
  return app.exec();
}
