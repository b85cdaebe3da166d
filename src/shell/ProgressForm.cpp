/*
 * Builds the progress dialog and moves its bars by polling: a timer reads the observed Progress
 * and sets the bar of its current stage. Cancel marks that same Progress, and the mark, or the end
 * of the active run, is what lets the dialog close. Showing the dialog clears the bars and
 * restarts the timer that closing stopped.
 */
#include "shell/ProgressForm.h"

#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "shell/Controls.h"

namespace quarvel {
namespace {

QProgressBar* AddBar(QWidget* parent, int x, int y, int w, int h) {
  auto* bar = new QProgressBar(parent);
  bar->setGeometry(x, y, w, h);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  return bar;
}

}  // namespace

TProgressForm::TProgressForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Generation in progress");
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(442, 294);
  move(124, 144);
  setModal(false);

  AddLabel(this, "Preparing random data:", 8, 8, true);
  stageBars[0] = AddBar(this, 8, 24, 425, 17);
  const char* steps[kStagesPerWall] = {"Generation of spectrum matrix:", "Copying the matrix:",
                                       "Fast Fourier transform:", "Extracting the result:"};
  for (int wall = 0; wall < 2; ++wall) {
    const int x = wall == 0 ? 8 : 224;
    auto* bevel = new QFrame(this);
    bevel->setFrameStyle(QFrame::Box | QFrame::Sunken);
    bevel->setGeometry(x, 48, 209, 201);
    AddLabel(this, wall == 0 ? "Top surface of the fracture" : "Bottom surface of the fracture", x + 8, 56, true);
    for (int s = 0; s < kStagesPerWall; ++s) {
      AddLabel(this, steps[s], x + 8, 80 + 40 * s, false);
      // Bar 0 is the random data and the walls follow in blocks, so the third bar of the second
      // wall is 1 + 4 * 1 + 2 = 7.
      stageBars[1 + kStagesPerWall * wall + s] = AddBar(this, x + 8, 96 + 40 * s, 193, 17);
    }
  }
  btCancel = new QPushButton("Cancel", this);
  btCancel->setGeometry(192, 264, 57, 25);
  connect(btCancel, &QPushButton::clicked, this, &TProgressForm::BtCancelClick);

  progressTimer.setInterval(20);
  connect(&progressTimer, &QTimer::timeout, this, &TProgressForm::ProgressTimerTimer);
  progressTimer.start();
}

void TProgressForm::Observe(std::shared_ptr<Progress> observed) { run = std::move(observed); }

void TProgressForm::showEvent(QShowEvent* event) {
  // Forgets the bar of the last showing; otherwise a run with no stage yet would move that old
  // bar.
  currentBar = nullptr;
  barsReady = true;
  progressTimer.start();
  for (QProgressBar* bar : stageBars) bar->setValue(0);
  QDialog::showEvent(event);
}

void TProgressForm::ShowFraction(double fraction) {
  // The timer starts in the constructor, so ticks may come before the first showing; they are
  // dropped until showEvent has run.
  if (!barsReady) return;
  // -1 (no stage yet, or after the last) keeps the bar that was current.
  const int stage = run ? run->Stage() : -1;
  if (stage >= 0 && stage < kGenerationStages) currentBar = stageBars[stage];
  if (!currentBar) return;
  // A stage can end between two ticks, short of 100 on its bar, so the next stage fills it.
  if (stage > 0 && stage < kGenerationStages) stageBars[stage - 1]->setValue(100);
  currentBar->setRange(0, 100);
  const int position = static_cast<int>(fraction * 100 + 0.5);
  if (position != currentBar->value()) currentBar->setValue(position);
}

void TProgressForm::ProgressTimerTimer() {
  if (run) ShowFraction(run->Fraction());
}

void TProgressForm::BtCancelClick() {
  if (run) run->Cancel();
}

// An active run with no Progress observed also keeps the window open.
bool TProgressForm::MayClose() const { return !runActive || (run && run->Cancelled()); }

void TProgressForm::closeEvent(QCloseEvent* event) {
  if (!MayClose()) {
    event->ignore();  // an active run that was not cancelled keeps its window
    return;
  }
  progressTimer.stop();
  QDialog::closeEvent(event);
}

void TProgressForm::reject() {
  // Escape reaches a QDialog through reject() and not through closeEvent, so the test is made here
  // too.
  if (!MayClose()) return;
  QDialog::reject();
}

}  // namespace quarvel
