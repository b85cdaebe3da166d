// The shear window: the walls of the fracture on show slid past each other
// by a list of displacements along a direction (shear/Shear.h), on a worker.
// Curves of the dilation and the hydraulic apertures along x and y grow as
// each displacement is done; the aperture map at a chosen displacement shows
// the channels across the sliding; a table holds the figures per
// displacement. Shear is run only when asked (SeriesWindow).
#pragma once

#include <memory>
#include <vector>

#include "engine/FractureResult.h"
#include "shell/Handover.h"
#include "shell/ReliefScene.h"
#include "shell/SeriesWindow.h"
#include "view/ScalarMapPlot.h"

class QComboBox;
class QLineEdit;
class QLineSeries;
class QValueAxis;

namespace quarvel {

enum class ShearField { None, Displacements, Direction };

struct ShearInputs {
  std::vector<double> displacements;  // mm, ascending, each once, >= 0
  double directionDegrees = 0.0;      // from x towards y
};

// Reads the two fields: displacements as the closure window's stresses;
// the direction "x", "y" or an angle in degrees. The field at fault (None
// when both are good), with `problem` starting with its caption.
ShearField ReadShearInputs(const QString& displacements, const QString& direction, ShearInputs& inputs,
                           QString& problem);

// One displacement as the window keeps it.
struct ShearFigure {
  double displacement = 0.0, dilation = 0.0, meanAperture = 0.0, contactFraction = 0.0;
  double hydraulicApertureX = 0.0, hydraulicApertureY = 0.0;
  ScalarMapPicture aperture;  // log scale, contact cells marked
  std::shared_ptr<const ReliefScene> relief;  // the sheared walls (or aperture) for the 3-D view
};

// The table's columns and one displacement's row.
QStringList ShearColumnNames();
std::vector<TableCell> ShearRow(const ShearFigure& figure);

class TShearWindow : public SeriesWindow {
  Q_OBJECT
 public:
  explicit TShearWindow(QWidget* parent = nullptr);

  bool Compute() override;
  const std::vector<ShearFigure>& Figures() const { return figures; }

  QLineEdit* DisplacementEdit() const { return displacementEdit; }
  QLineEdit* DirectionEdit() const { return directionEdit; }
  QComboBox* DisplacementChoice() const { return StepChoice(); }

 protected:
  int StepCount() const override { return static_cast<int>(figures.size()); }
  const ScalarMapPicture& StepPicture(int step) const override { return figures[static_cast<size_t>(step)].aperture; }
  std::shared_ptr<const ReliefScene> StepRelief(int step) const override {
    return figures[static_cast<size_t>(step)].relief;
  }
  void TakeSteps() override;
  void ForgetSteps() override { figures.clear(); }
  void FitAxes() override;

 private:
  std::shared_ptr<Handover<ShearFigure>> queue;  // from the worker
  std::vector<ShearFigure> figures;

  QLineEdit* displacementEdit = nullptr;
  QLineEdit* directionEdit = nullptr;
  QValueAxis* apertureAxis = nullptr;
  QLineSeries* dilationSeries = nullptr;
  QLineSeries* hydraulicXSeries = nullptr;
  QLineSeries* hydraulicYSeries = nullptr;
};

}  // namespace quarvel
