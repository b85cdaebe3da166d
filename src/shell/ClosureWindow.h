// The closure window: the fracture on show pressed shut under a list of
// normal stresses (contact/Closure.h) on a worker. Its curves grow as each
// stress is done; the map under load at a chosen stress shows the loaded
// aperture or the contact pressure; a table holds the figures per stress.
// Closure is expensive, so it runs only when asked: a new fracture on show
// leaves the figures of the last one, marked as such.
#pragma once

#include <memory>
#include <vector>

#include "engine/FractureResult.h"
#include "shell/ClosureFigures.h"
#include "shell/Handover.h"
#include "shell/TaskWindow.h"

class QAbstractAxis;
class QComboBox;
class QFrame;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QRadioButton;
class QValueAxis;

namespace quarvel {

class ChartPanel;
class CopyableTable;
class ScalarMapWidget;

class TClosureWindow : public TaskWindow {
  Q_OBJECT
 public:
  explicit TClosureWindow(QWidget* parent = nullptr);

  // The fracture Compute closes: read when Compute is pressed, so it must
  // outlive the window or the next call (the program passes the form's
  // fracture on show). Figures of another serial number are marked as the
  // previous fracture's. Nothing is computed; ShowFor does the same.
  void SetFracture(const FractureResult& fracture, quint64 serial);
  // Reads the fields and closes the fracture on a worker; false, with a
  // message naming the field at fault, when refused (nothing runs then).
  bool Compute();
  // The figures received so far, one per stress done.
  const std::vector<ClosureStepFigure>& Steps() const { return steps; }
  // The figures shown belong to a fracture no longer on show.
  bool Stale() const;

  QLineEdit* StressEdit() const { return stressEdit; }
  QLineEdit* ModulusEdit() const { return modulusEdit; }
  QLineEdit* RatioEdit() const { return ratioEdit; }
  QLineEdit* HardnessEdit() const { return hardnessEdit; }
  QPushButton* ComputeButton() const { return btCompute; }
  ChartPanel* CurvesPanel() const { return curvesPanel; }
  CopyableTable* Table() const { return table; }
  QPushButton* CopyButton() const { return btCopy; }
  QComboBox* StressChoice() const { return stressChoice; }
  QRadioButton* ApertureButton() const { return showAperture; }
  QRadioButton* PressureButton() const { return showPressure; }
  ScalarMapWidget* Map() const { return map; }
  QFrame* StaleBanner() const { return staleBanner; }

 protected:
  void Follow(const FractureResult& fracture, quint64 serial) override { SetFracture(fracture, serial); }
  // Whatever the end, the stresses done stay.
  QString ShowResult(const QVariant& result) override;
  QString ShowFailure(const QString& message) override;
  QString ShowCancelled() override;
  void AfterEnd() override;
  void Poll() override { TakeSteps(); }

 private:
  void TakeSteps();
  void AddStep(ClosureStepFigure figure);
  void ClearFigures();
  void ShowMap();
  void UpdateStale();

  std::shared_ptr<Handover<ClosureStepFigure>> queue;  // from the worker
  std::vector<ClosureStepFigure> steps;
  size_t stressesAsked = 0;

  QLineEdit* stressEdit = nullptr;
  QLineEdit* modulusEdit = nullptr;
  QLineEdit* ratioEdit = nullptr;
  QLineEdit* hardnessEdit = nullptr;
  bool plastic = false;  // the figures shown were closed with a hardness
  QPushButton* btCompute = nullptr;
  QFrame* staleBanner = nullptr;
  ChartPanel* curvesPanel = nullptr;
  QValueAxis* stressAxis = nullptr;
  QValueAxis* apertureAxis = nullptr;
  QValueAxis* contactAxis = nullptr;
  QLineSeries* contactSeries = nullptr;
  QLineSeries* meanSeries = nullptr;
  QLineSeries* hydraulicXSeries = nullptr;
  QLineSeries* hydraulicYSeries = nullptr;
  CopyableTable* table = nullptr;
  QPushButton* btCopy = nullptr;
  QComboBox* stressChoice = nullptr;
  QRadioButton* showAperture = nullptr;
  QRadioButton* showPressure = nullptr;
  ScalarMapWidget* map = nullptr;
  QPushButton* btRelief = nullptr;
};

}  // namespace quarvel
