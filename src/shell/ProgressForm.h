// The window shown while a generation runs: nine stage bars fed by a 20 ms
// timer from the shared run state, and Cancel.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>

#include "engine/RunState.h"

class QProgressBar;
class QPushButton;

namespace quarvel {

class TProgressForm : public QDialog {
  Q_OBJECT
 public:
  explicit TProgressForm(RunState& state, QWidget* parent = nullptr);

  // Shows the fraction on the bar of the current stage (main thread).
  void ShowFraction(double fraction);
  QProgressBar* StageBar(int stage) const { return stageBars[stage]; }
  QPushButton* CancelButton() const { return btCancel; }
  QTimer& Timer() { return progressTimer; }
  // While a run is active and not cancelled, the window refuses to close.
  void SetRunActive(bool active) { runActive = active; }

 protected:
  void showEvent(QShowEvent* event) override;  // FormShow
  void closeEvent(QCloseEvent* event) override;  // FormCloseQuery, FormClose
  void reject() override;  // Escape behaves like the close button

 private slots:
  void BtCancelClick();
  void ProgressTimerTimer();

 private:
  RunState& state;
  std::array<QProgressBar*, 9> stageBars{};
  QProgressBar* currentBar = nullptr;
  bool barsReady = false;
  bool runActive = false;
  QPushButton* btCancel = nullptr;
  QTimer progressTimer;
};

}  // namespace quarvel
