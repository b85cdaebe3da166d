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
#include "shell/ReliefScene.h"
#include "shell/SeriesWindow.h"
#include "view/ScalarMapPlot.h"

class QComboBox;
class QLineEdit;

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

class TShearWindow : public SeriesWindowOf<ShearFigure> {
  Q_OBJECT
 public:
  explicit TShearWindow(QWidget* parent = nullptr);
  bool Compute() override;
  const std::vector<ShearFigure>& Figures() const { return Steps(); }

  QLineEdit* DisplacementEdit() const { return displacementEdit; }
  QLineEdit* DirectionEdit() const { return directionEdit; }
  QComboBox* DisplacementChoice() const { return StepChoice(); }

 protected:
  const ScalarMapPicture& StepPicture(int step) const override { return steps[static_cast<size_t>(step)].aperture; }
  void Show(const ShearFigure& figure) override;

 private:
  QLineEdit* displacementEdit = nullptr;
  QLineEdit* directionEdit = nullptr;
};

}  // namespace quarvel
