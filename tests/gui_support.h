// Helpers for driving the real widgets in tests (offscreen platform).
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>
#include <functional>

namespace quarvel::testing {

// Processes events until `done` holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int milliseconds = 20000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// The next modal dialog that opens is handed to `answer` (which should close
// it); returns a flag that becomes true once that happened.
inline std::shared_ptr<bool> AnswerNextModal(std::function<void(QWidget*)> answer) {
  auto seen = std::make_shared<bool>(false);
  auto* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, answer, seen] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      poll->stop();
      poll->deleteLater();
      *seen = true;
      answer(modal);
    }
  });
  poll->start(10);
  return seen;
}

// Closes the next message box and keeps its text.
inline std::shared_ptr<bool> DismissNextMessage(QString* text) {
  return AnswerNextModal([text](QWidget* w) {
    if (auto* box = qobject_cast<QMessageBox*>(w)) {
      if (text) *text = box->text();
      box->accept();
    } else {
      w->close();
    }
  });
}

}  // namespace quarvel::testing
