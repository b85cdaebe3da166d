// The window shown while a generation runs: nine stage bars fed by a 20 ms
// timer from the run's Progress (its stage and the fraction of that stage),
// and Cancel, which cancels that Progress.
#pragma once

#include <QDialog>
#include <QTimer>
#include <array>
#include <memory>

#include "engine/GenerationStages.h"
#include "numerics/Progress.h"

class QProgressBar;
class QPushButton;

namespace quarvel {

class TProgressForm : public QDialog {
  Q_OBJECT
 public:
  explicit TProgressForm(QWidget* parent = nullptr);

  // The run whose progress the bars show and Cancel cancels; null for none.
  void Observe(std::shared_ptr<Progress> run);
  // Shows the fraction on the bar of the run's current stage (main thread).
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
  // While a run is active and not cancelled, the window stays.
  bool MayClose() const;
  std::shared_ptr<Progress> run;
  std::array<QProgressBar*, kGenerationStages> stageBars{};
  QProgressBar* currentBar = nullptr;
  bool barsReady = false;
  bool runActive = false;
  QPushButton* btCancel = nullptr;
  QTimer progressTimer;
};

}  // namespace quarvel
