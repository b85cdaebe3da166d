// The shear window: the walls of the fracture on show slid past each other
// by a list of displacements along a direction (shear/Shear.h), on a worker.
// Curves of the dilation and the hydraulic apertures along x and y grow as
// each displacement is done; the aperture map at a chosen displacement shows
// the channels across the sliding. Shear is run only when asked.
#pragma once

#include <memory>
#include <vector>

#include "engine/FractureResult.h"
#include "shell/Handover.h"
#include "shell/ReliefScene.h"
#include "shell/TaskWindow.h"
#include "view/ScalarMapPlot.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QValueAxis;

namespace quarvel {

class ChartPanel;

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

class TShearWindow : public TaskWindow {
  Q_OBJECT
 public:
  explicit TShearWindow(QWidget* parent = nullptr);

  // The fracture Compute shears: read when Compute is pressed, so it must
  // outlive the window or the next call. Nothing is computed.
  void SetFracture(const FractureResult& fracture, quint64 serial);
  // Reads the fields and shears the fracture on a worker; false, with a
  // message naming the field at fault, when refused (nothing runs then).
  bool Compute();
  const std::vector<ShearFigure>& Figures() const { return figures; }
  // The figures shown belong to a fracture no longer on show.
  bool Stale() const;

  QLineEdit* DisplacementEdit() const { return displacementEdit; }
  QLineEdit* DirectionEdit() const { return directionEdit; }
  QPushButton* ComputeButton() const { return btCompute; }
  ChartPanel* CurvesPanel() const { return curvesPanel; }
  QComboBox* DisplacementChoice() const { return displacementChoice; }
  ScalarMapWidget* Map() const { return map; }
  QLabel* StaleNote() const { return staleNote; }

 protected:
  void Follow(const FractureResult& fracture, quint64 serial) override { SetFracture(fracture, serial); }
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  QString ShowCancelled() override;
  void AfterEnd() override;
  void Poll() override { TakeFigures(); }

 private:
  void TakeFigures();
  void AddFigure(ShearFigure figure);
  void ClearFigures();
  void ShowMap();
  void UpdateStale();

  std::shared_ptr<Handover<ShearFigure>> queue;  // from the worker
  std::vector<ShearFigure> figures;
  size_t asked = 0;

  QLineEdit* displacementEdit = nullptr;
  QLineEdit* directionEdit = nullptr;
  QPushButton* btCompute = nullptr;
  QLabel* staleNote = nullptr;
  ChartPanel* curvesPanel = nullptr;
  QValueAxis* displacementAxis = nullptr;
  QValueAxis* apertureAxis = nullptr;
  QLineSeries* dilationSeries = nullptr;
  QLineSeries* hydraulicXSeries = nullptr;
  QLineSeries* hydraulicYSeries = nullptr;
  QComboBox* displacementChoice = nullptr;
  ScalarMapWidget* map = nullptr;
  QPushButton* btRelief = nullptr;
};

}  // namespace quarvel
