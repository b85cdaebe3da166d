// The flow window: steady flow through the aperture map of the fracture on
// show, in x and in y, solved on a worker with the fluid of its fields. It
// shows the flow-rate map of the chosen direction on a logarithmic viridis
// scale and the hydraulic results as selectable text; asked, the
// transmissivity tensor too, its lines in the text and its ellipse over the
// map.
#pragma once

#include <QString>
#include <array>
#include <optional>
#include <vector>

#include "engine/FractureResult.h"
#include "flow/Flow.h"
#include "flow/Tensor.h"
#include "shell/FluidFields.h"
#include "shell/TaskWindow.h"
#include "view/ScalarMapPlot.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace quarvel {

class DirectionMaps;

// The hydraulic results as lines "name: value unit", values to 10 significant digits.
QString FlowReportText(const FlowResult& flow);

// The tensor's lines "name: value unit" as FlowReportText writes them: its
// components and principal values in m^3 (the command line's), the major
// axis's angle, the hydraulic apertures and transmissivities (`fluid`) along
// the principal axes, and its solve.
QString TensorReportText(const TransmissivityTensor& tensor, const Fluid& fluid);

// The tensor's ellipse over a rows x columns map (pixels/TensorEllipse.h:
// semi-axes in proportion to the square roots of the principal values), as
// a dark-cased white outline with its two principal axes; none when nothing
// flows.
std::vector<MapOverlay> TensorOverlays(const TransmissivityTensor& tensor, int rows, int columns);
// What the legend under the map says of it: how the axes scale, the major axis's angle.
QString TensorLegendText(const TransmissivityTensor& tensor);
inline const QColor kEllipseColour{Qt::white};

// The pictures of both flow-rate maps (x, y) and the text; made on the
// worker with the solve. With a tensor, its lines follow the flow's and its
// ellipse lies over both maps.
struct FlowPictures {
  std::array<ScalarMapPicture, 2> maps;
  QString text;
};
FlowPictures MakeFlowPictures(const FlowResult& flow, const TransmissivityTensor* tensor = nullptr,
                              const Fluid& fluid = Fluid{});

// Why the tensor cannot be had for `fracture` (as the note beside the
// check box says it); empty when it can: a generated map whose walls
// repeat, or a map read from a file said to repeat (`periodicInput`, the
// command line's --periodic).
QString TensorUnavailable(const FractureResult& fracture, bool periodicInput = false);

class TFlowWindow : public TaskWindow {
  Q_OBJECT
 public:
  explicit TFlowWindow(QWidget* parent = nullptr);

  // Solves for `fracture`'s aperture (copied) with the fluid of the fields,
  // and its tensor when the box is ticked and the map has one; a solve still
  // running is dropped. False, with the field at fault named in the report,
  // when a field is refused (nothing runs then). The results shown stay
  // until the new ones come; a cancelled solve leaves them, marked as the
  // previous ones.
  bool Compute(const FractureResult& fracture);
  bool HasResults() const { return hasResults; }
  // The results shown are of an earlier solve than the last one asked.
  bool ResultsPrevious() const { return hasResults && previous; }

  QRadioButton* DirectionButton(int direction) const;  // 0: x, 1: y
  ScalarMapWidget* Map() const;
  DirectionMaps* Maps() const { return maps; }
  QPlainTextEdit* Report() const { return report; }
  QLineEdit* PressureDropEdit() const { return pressureDropEdit; }
  QLineEdit* ViscosityEdit() const { return viscosityEdit; }
  QLineEdit* DensityEdit() const { return densityEdit; }
  QCheckBox* TensorBox() const { return tensorBox; }
  // Why the tensor is off, beside the box; hidden when it is offered.
  QLabel* TensorNote() const { return tensorNote; }
  // For a map read from a file: it repeats at its edges (--periodic).
  QCheckBox* PeriodicBox() const { return periodicBox; }
  // Over the map while the results are the previous ones.
  QLabel* PreviousNote() const { return previousNote; }
  // Solves again for the fracture on show with the fields as they are; a
  // refused field is named in a message box too.
  QPushButton* ComputeButton() const { return btCompute; }

 protected:
  // Solves for the fracture on show unless it already shows (or is solving) that one.
  void Follow(const FractureResult& fracture, quint64 serial) override;
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  QString ShowCancelled() override;
  void AfterEnd() override;

 private:
  void ComputeShown();
  // The box follows what `fracture` allows.
  void UpdateTensorBox(const FractureResult& fracture);
  // The field at fault, or null, with the message naming it.
  QLineEdit* ReadFields(Fluid& fluid, QString& problem) const;

  bool hasResults = false;
  bool previous = false;     // the results shown are not of the last solve asked
  bool tensorWanted = false;  // the user's tick, kept while the box is off
  quint64 periodicSerial = 0;  // of the fracture the periodic box was set for
  DirectionMaps* maps = nullptr;
  QLabel* previousNote = nullptr;
  QPlainTextEdit* report = nullptr;
  QLineEdit* pressureDropEdit = nullptr;
  QLineEdit* viscosityEdit = nullptr;
  QLineEdit* densityEdit = nullptr;
  QCheckBox* tensorBox = nullptr;
  QLabel* tensorNote = nullptr;
  QCheckBox* periodicBox = nullptr;
  QPushButton* btCompute = nullptr;
};

}  // namespace quarvel
