// The flow window: steady flow through the aperture map of the fracture on
// show, in x and in y, solved on a worker. It shows the flow-rate map of the
// chosen direction on a logarithmic viridis scale and the hydraulic results
// as selectable text.
#pragma once

#include <QString>
#include <array>

#include "engine/FractureResult.h"
#include "flow/Flow.h"
#include "shell/TaskWindow.h"
#include "view/ScalarMapPlot.h"

class QButtonGroup;
class QPlainTextEdit;
class QRadioButton;

namespace quarvel {

// The hydraulic results as lines "name: value unit", values to 10 significant digits.
QString FlowReportText(const FlowResult& flow);

// The pictures of both flow-rate maps (x, y); made on the worker with the solve.
struct FlowPictures {
  std::array<ScalarMapPicture, 2> maps;
  QString text;
};
FlowPictures MakeFlowPictures(const FlowResult& flow);

class TFlowWindow : public TaskWindow {
  Q_OBJECT
 public:
  explicit TFlowWindow(QWidget* parent = nullptr);

  // Solves for `fracture`'s aperture (copied); a solve still running is dropped.
  void Compute(const FractureResult& fracture);
  bool HasResults() const { return hasResults; }

  QRadioButton* DirectionButton(int direction) const;  // 0: x, 1: y
  ScalarMapWidget* Map() const { return map; }
  QPlainTextEdit* Report() const { return report; }

 protected:
  // Solves for the fracture on show unless it already shows (or is solving) that one.
  void Follow(const FractureResult& fracture, quint64 serial) override;
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;

 private:
  void ShowDirection();

  FlowPictures pictures;
  bool hasResults = false;
  QButtonGroup* direction = nullptr;
  ScalarMapWidget* map = nullptr;
  QPlainTextEdit* report = nullptr;
};

}  // namespace quarvel
