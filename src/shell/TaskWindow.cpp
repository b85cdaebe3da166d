/*
 * Runs a window's job on a background worker and keeps the status line, bar and Cancel button in
 * step with it. StartWork hands the job over and starts a 100 ms timer that copies the worker's
 * fraction into the bar and calls Poll. When the task ends, the subclass first turns the outcome
 * into a status text (ShowResult, ShowFailure or ShowCancelled), then End resets the row, calls
 * AfterEnd and emits ComputationEnded. Refuse takes that same way out without a job, whereas
 * Decline shows a message box and emits nothing.
 */
#include "shell/TaskWindow.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <cmath>

#include "pipeline/Pipeline.h"
#include "shell/ScreenFit.h"

namespace quarvel {

FractureResult ApertureWithRecord(const FractureResult& fracture) {
  FractureResult copy = ApertureOnly(fracture.aperture, fracture.physicalSize);
  copy.inputs = fracture.inputs;
  copy.inputsKnown = fracture.inputsKnown;
  copy.generation = fracture.generation;
  copy.statistics = fracture.statistics;
  return copy;
}

TaskWindow::TaskWindow(const QString& statusName, QWidget* parent) : QWidget(parent, Qt::Window) {
  status = new QLabel;
  status->setObjectName(statusName);
  status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);  // a long message must not widen the window
  progressBar = new QProgressBar;
  progressBar->setRange(0, 1000);
  progressBar->setTextVisible(false);
  btCancel = new QPushButton("&Cancel");
  btCancel->setEnabled(false);  // until work runs
  workRow = new QHBoxLayout;
  workRow->addWidget(status, 1);
  workRow->addWidget(progressBar, 1);
  workRow->addWidget(btCancel);

  task = new BackgroundTask(this);
  connect(task, &BackgroundTask::Finished, this, [this](const QVariant& result) { End(true, ShowResult(result)); });
  connect(task, &BackgroundTask::Failed, this, [this](const QString& message) { End(false, ShowFailure(message)); });
  connect(task, &BackgroundTask::Cancelled, this, [this] { End(false, ShowCancelled()); });
  connect(btCancel, &QPushButton::clicked, this, &TaskWindow::Cancel);
  progressTimer.setInterval(100);
  connect(&progressTimer, &QTimer::timeout, this, [this] {
    progressBar->setValue(static_cast<int>(std::lround(task->Fraction() * 1000)));
    Poll();
  });
}

TaskWindow::~TaskWindow() = default;

void TaskWindow::ShowFor(const FractureResult& fracture, quint64 serial) {
  Follow(fracture, serial);
  show();
  raise();
  activateWindow();
}

// The serial stays noted after a failure or a cancel. With 5 noted, a second call for 5 gives
// false while its work runs or its results are shown, but true once the work has ended with
// nothing to show, so it can be tried again.
bool TaskWindow::NeedsWork(quint64 serial, bool shown) {
  if (serial == workSerial && (Busy() || shown)) return false;
  workSerial = serial;
  return true;
}

void TaskWindow::StartWork(BackgroundTask::Job job, const QString& statusText) {
  task->Start(std::move(job));
  status->setText(statusText);
  progressBar->setValue(0);
  btCancel->setEnabled(true);
  progressTimer.start();
}

void TaskWindow::Refuse(const QString& message) { End(false, ShowFailure(message)); }

bool TaskWindow::Decline(const QString& message, QWidget* field) {
  QMessageBox::warning(this, windowTitle(), message);
  // After the message: its box would take the focus and, with it, the selection.
  if (field) {
    field->setFocus();
    if (auto* edit = qobject_cast<QLineEdit*>(field)) edit->selectAll();
  }
  return false;
}

QString TaskWindow::FlowUnavailable(const PipelineRequest& request) const {
  if (!SolvesFlow(request)) return {};
  const QString why = flowSolverCheck ? flowSolverCheck() : FlowSolverAbsent();
  return why.isEmpty() ? QString() : "The flow solver cannot start:\n" + why;
}

// Only asks the worker to stop: the timer runs on and the row is reset in End, once the task
// reports Cancelled. The button goes dead meanwhile, as one request is enough.
void TaskWindow::Cancel() {
  if (!Busy()) return;
  task->Cancel();
  status->setText("Cancelling ...");
  btCancel->setEnabled(false);
}

void TaskWindow::End(bool completed, const QString& statusText) {
  progressTimer.stop();
  progressBar->setValue(completed ? 1000 : 0);
  btCancel->setEnabled(false);
  status->setText(statusText);
  AfterEnd();
  emit ComputationEnded(completed);
}

// Fits only on the step from hidden to visible, so showing a window that is already open leaves
// the size the user gave it.
void TaskWindow::setVisible(bool visible) {
  if (visible && !isVisible()) FitToScreen(this);
  QWidget::setVisible(visible);
}

void TaskWindow::closeEvent(QCloseEvent* event) {
  Cancel();  // a closed window works on nothing; the worker stops at its next poll
  QWidget::closeEvent(event);
}

}  // namespace quarvel
