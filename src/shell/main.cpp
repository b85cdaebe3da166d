// quarvel: the desktop program.
#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QThread>

#include <optional>

#include "flow/Flow.h"
#include "numerics/ErrorReporter.h"
#include "shell/MainWindow.h"

int main(int argc, char** argv) {
  // MPI starts first, before Qt's threads read the environment it writes.
  std::optional<quarvel::FlowSession> session;
  QString flowProblem;
  try {
    session.emplace();
  } catch (const std::exception& e) {
    flowProblem = QString::fromUtf8(e.what());
  }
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
  if (!flowProblem.isEmpty())
    QMessageBox::warning(&window, "Quarvel", "The flow solver cannot start; flow and closure are off:\n" + flowProblem);
  return app.exec();
}
