// A window whose work runs on a worker of its own (BackgroundTask), above a
// row of a status line, a progress bar and Cancel. The window adds its
// inputs, its job and what it shows of the result; this holds the rest: the
// row follows the work, Cancel and closing the window cancel it, and
// ComputationEnded tells its end.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "engine/FractureResult.h"
#include "shell/BackgroundTask.h"

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace quarvel {

// The aperture of `fracture` and how it was made (its seeds, whether its
// walls repeat), without the walls: all that flow, particles and the tensor
// need, as a worker's own copy. The pipeline gives it what it gives the
// whole fracture.
FractureResult ApertureWithRecord(const FractureResult& fracture);
struct PipelineRequest;
struct ReliefScene;

class TaskWindow : public QWidget {
  Q_OBJECT
 public:
  // Shows the window, raised, once it has taken `fracture` (numbered
  // `serial`, which changes with every new one) as the fracture on show.
  void ShowFor(const FractureResult& fracture, quint64 serial);
  // The work running stops at its next poll; the status line says so until it ends.
  void Cancel();
  bool Busy() const { return task->Busy(); }

  QProgressBar* ProgressBar() const { return progressBar; }
  QPushButton* CancelButton() const { return btCancel; }
  QLabel* Status() const { return status; }
  // The worker, for tests that act at a chosen point of the work.
  BackgroundTask& Task() const { return *task; }
  // What says whether the flow solver runs: empty when it does, else why
  // not. The program's session (FlowSolverAbsent) unless replaced, as
  // tests do to see a window without it.
  void SetFlowSolverCheck(std::function<QString()> check) { flowSolverCheck = std::move(check); }
  // Shown within the screen's available area: the size the window asked for
  // as far as it fits (see ScreenFit.h).
  void setVisible(bool visible) override;

 signals:
  // The work ended: completed, or not (cancelled or failed).
  void ComputationEnded(bool completed);
  // The window's 3-D button: `scene` for the 3-D view; null for the
  // fracture on show.
  void ReliefRequested(std::shared_ptr<const ReliefScene> scene);

 protected:
  // `statusName`: the status line's object name, for tests to find it.
  explicit TaskWindow(const QString& statusName, QWidget* parent = nullptr);
  // The task, a child, cancels the work and waits for its worker to notice.
  ~TaskWindow() override;

  // The row under the window, for the window's own layout.
  QHBoxLayout* WorkRow() const { return workRow; }
  // Starts `job` (a job still running is dropped) with `statusText` on show.
  void StartWork(BackgroundTask::Job job, const QString& statusText);
  // Ends as a failure without starting: what the work needs is missing.
  void Refuse(const QString& message);
  // Refuses what Compute was asked in a message box titled as the window,
  // then selects `field` (the one at fault, if any); false.
  bool Decline(const QString& message, QWidget* field = nullptr);
  // Why `request` cannot run here: it solves flow and the flow solver has
  // not started. Empty when it can.
  QString FlowUnavailable(const PipelineRequest& request) const;

  // What ShowFor does with the fracture on show before showing the window.
  virtual void Follow(const FractureResult& fracture, quint64 serial) = 0;
  // For a window that works on the fracture on show: true when the one
  // numbered `serial` is neither shown (`shown`: the window holds results)
  // nor being worked on, and so needs its work; it becomes the one in work.
  bool NeedsWork(quint64 serial, bool shown);

  // For a window that works only when asked: the fracture on show (it must
  // outlive the window or the next call), the figures about to be made
  // being of it, and whether the figures held are of another one.
  void SetShown(const FractureResult& fracture, quint64 serial) {
    shown = &fracture;
    shownSerial = serial;
  }
  const FractureResult* Shown() const { return shown; }
  void FiguresOfShown() { figuresSerial = shownSerial; }
  bool FiguresStale(bool holdsFigures) const {
    return figuresSerial != 0 && figuresSerial != shownSerial && (Busy() || holdsFigures);
  }

  // The window's part of the end; each gives the status line to show.
  virtual QString ShowResult(const QVariant& result) = 0;
  virtual QString ShowFailure(const QString& message) = 0;
  virtual QString ShowCancelled() { return "Cancelled; no results."; }
  // After the row shows the end, before ComputationEnded.
  virtual void AfterEnd() {}
  // At every tick of the progress bar while work runs, for what else the
  // window takes from its worker meanwhile.
  virtual void Poll() {}

  void closeEvent(QCloseEvent* event) override;

 private:
  void End(bool completed, const QString& statusText);

  BackgroundTask* task = nullptr;
  std::function<QString()> flowSolverCheck;
  QTimer progressTimer;
  quint64 workSerial = 0;  // of the fracture worked on or being worked on; 0: none
  const FractureResult* shown = nullptr;
  quint64 shownSerial = 0;
  quint64 figuresSerial = 0;  // of the fracture the figures are (being made) of; 0: none
  QLabel* status = nullptr;
  QProgressBar* progressBar = nullptr;
  QPushButton* btCancel = nullptr;
  QHBoxLayout* workRow = nullptr;
};

}  // namespace quarvel
