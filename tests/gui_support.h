// Helpers for driving the real widgets in tests (offscreen platform).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "shell/BackgroundTask.h"
#include "test_support.h"

namespace quarvel::testing {

// Processes events until `done` holds or the time is up.
inline bool WaitFor(const std::function<bool()>& done, int milliseconds = TimeoutMs()) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > milliseconds) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Activates `window` and processes events until it is QApplication's active
// window, which its shortcuts need. QTest::qWaitForWindowActive asks
// QWindow::isActive, which also holds while a window it is transient for
// (the progress window, a dialog) has the focus.
inline bool Activate(QWidget* window) {
  window->activateWindow();
  return WaitFor([window] { return window->isActiveWindow(); });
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

// Holds the next job of `task` at the first fraction it reports at or past
// `fraction` (below 1), until Release(), the end of the pause or a cancel:
// the test acts on the window meanwhile at a known point of the work, on a
// fast machine as on a slow one. Made before the work starts.
class WorkPause {
 public:
  WorkPause(BackgroundTask& task, double fraction) : task(&task) {
    task.SetWatcher([state = state, fraction](Progress& progress, double reported) {
      if (reported < fraction || reported >= 1.0 || state->reached.exchange(true)) return;
      while (!state->released && !progress.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ~WorkPause() {
    Release();
    if (task) task->SetWatcher({});
  }
  WorkPause(const WorkPause&) = delete;
  WorkPause& operator=(const WorkPause&) = delete;

  // Processes events until the job is held; false when the work ended first
  // (or never came).
  bool Reached(int milliseconds = TimeoutMs()) {
    WaitFor([&] { return state->reached.load() || (task && !task->Busy()); }, milliseconds);
    return state->reached;
  }
  void Release() { state->released = true; }

 private:
  struct State {
    std::atomic<bool> reached{false};
    std::atomic<bool> released{false};
  };
  QPointer<BackgroundTask> task;
  std::shared_ptr<State> state = std::make_shared<State>();
};

// Answers a save dialog as a user does: types `name` into its file name and saves.
inline void TypeNameAndSave(QWidget* modal, const QString& name) {
  auto* dialog = qobject_cast<QFileDialog*>(modal);
  ASSERT_NE(dialog, nullptr);
  // Typed, not selectFile(): that leaves the name field alone once the field
  // has the focus, which it gets when the dialog becomes active.
  auto* nameEdit = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(nameEdit, nullptr);
  nameEdit->setText(name);
  QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
}

}  // namespace quarvel::testing
