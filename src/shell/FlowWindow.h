// The flow window: steady flow through the aperture map of the fracture on
// show, in x and in y, solved on a worker. It shows the flow-rate map of the
// chosen direction on a logarithmic viridis scale and the hydraulic results
// as selectable text.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <array>

#include "engine/FractureResult.h"
#include "flow/Flow.h"
#include "view/ScalarMapPlot.h"

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;

namespace quarvel {

class BackgroundTask;

// The hydraulic results as lines "name: value unit", values to 10 significant digits.
QString FlowReportText(const FlowResult& flow);

// The pictures of both flow-rate maps (x, y); made on the worker with the solve.
struct FlowPictures {
  std::array<ScalarMapPicture, 2> maps;
  QString text;
};
FlowPictures MakeFlowPictures(const FlowResult& flow);

class TFlowWindow : public QWidget {
  Q_OBJECT
 public:
  explicit TFlowWindow(QWidget* parent = nullptr);
  ~TFlowWindow() override;  // cancels a solve and waits for its worker to notice

  // Solves for `fracture`'s aperture (copied); a solve still running is dropped.
  void Compute(const FractureResult& fracture);
  // Shows the window, solving for `fracture` unless it already shows (or is
  // solving) the one with this serial number.
  void ShowFor(const FractureResult& fracture, quint64 serial);
  void Cancel();
  bool Busy() const;
  bool HasResults() const { return hasResults; }

  QRadioButton* DirectionButton(int direction) const;  // 0: x, 1: y
  ScalarMapWidget* Map() const { return map; }
  QPlainTextEdit* Report() const { return report; }
  QProgressBar* ProgressBar() const { return progressBar; }
  QPushButton* CancelButton() const { return btCancel; }
  QLabel* Status() const { return status; }

 signals:
  // A solve ended: completed, or not (cancelled or failed).
  void ComputationEnded(bool completed);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void ShowDirection();
  void Failed(const QString& message);
  void Ended(bool completed, const QString& statusText);

  BackgroundTask* task = nullptr;
  QTimer progressTimer;
  FlowPictures pictures;
  bool hasResults = false;
  quint64 serial = 0;  // of the fracture solved or being solved; 0: none
  QButtonGroup* direction = nullptr;
  ScalarMapWidget* map = nullptr;
  QPlainTextEdit* report = nullptr;
  QProgressBar* progressBar = nullptr;
  QPushButton* btCancel = nullptr;
  QLabel* status = nullptr;
};

}  // namespace quarvel
