// The closure window: the fracture on show pressed shut under a list of
// normal stresses (contact/Closure.h) on a worker. Its curves grow as each
// stress is done; the map under load at a chosen stress shows the loaded
// aperture or the contact pressure; a table holds the figures per stress.
// Closure is expensive, so it runs only when asked (SeriesWindow).
#pragma once

#include <memory>
#include <vector>

#include "shell/ClosureFigures.h"
#include "shell/Handover.h"
#include "shell/SeriesWindow.h"

class QRadioButton;

namespace quarvel {

class TClosureWindow : public SeriesWindow {
  Q_OBJECT
 public:
  explicit TClosureWindow(QWidget* parent = nullptr);

  bool Compute() override;
  // The figures received so far, one per stress done.
  const std::vector<ClosureStepFigure>& Steps() const { return steps; }

  QLineEdit* StressEdit() const { return stressEdit; }
  QLineEdit* ModulusEdit() const { return modulusEdit; }
  QLineEdit* RatioEdit() const { return ratioEdit; }
  QLineEdit* HardnessEdit() const { return hardnessEdit; }
  QComboBox* StressChoice() const { return StepChoice(); }
  QRadioButton* ApertureButton() const { return showAperture; }
  QRadioButton* PressureButton() const { return showPressure; }

 protected:
  int StepCount() const override { return static_cast<int>(steps.size()); }
  const ScalarMapPicture& StepPicture(int step) const override;
  std::shared_ptr<const ReliefScene> StepRelief(int step) const override {
    return steps[static_cast<size_t>(step)].relief;
  }
  void TakeSteps() override;
  void ForgetSteps() override { steps.clear(); }
  void FitAxes() override;

 private:
  std::shared_ptr<Handover<ClosureStepFigure>> queue;  // from the worker
  std::vector<ClosureStepFigure> steps;

  QLineEdit* stressEdit = nullptr;
  QLineEdit* modulusEdit = nullptr;
  QLineEdit* ratioEdit = nullptr;
  QLineEdit* hardnessEdit = nullptr;
  bool plastic = false;  // the figures shown were closed with a hardness
  QValueAxis* apertureAxis = nullptr;
  QValueAxis* contactAxis = nullptr;
  QLineSeries* contactSeries = nullptr;
  QLineSeries* meanSeries = nullptr;
  QLineSeries* hydraulicXSeries = nullptr;
  QLineSeries* hydraulicYSeries = nullptr;
  QRadioButton* showAperture = nullptr;
  QRadioButton* showPressure = nullptr;
};

}  // namespace quarvel
