// The closure window: the fracture on show pressed shut under a list of
// normal stresses (contact/Closure.h) on a worker. Its curves grow as each
// stress is done; the map under load at a chosen stress shows the loaded
// aperture or the contact pressure; a table holds the figures per stress.
// Closure is expensive, so it runs only when asked (SeriesWindow).
#pragma once

#include "shell/ClosureFigures.h"
#include "shell/SeriesWindow.h"

class QRadioButton;

namespace quarvel {

class TClosureWindow : public SeriesWindowOf<ClosureStepFigure> {
  Q_OBJECT
 public:
  explicit TClosureWindow(QWidget* parent = nullptr);
  bool Compute() override;

  QLineEdit* StressEdit() const { return stressEdit; }
  QLineEdit* ModulusEdit() const { return modulusEdit; }
  QLineEdit* RatioEdit() const { return ratioEdit; }
  QLineEdit* HardnessEdit() const { return hardnessEdit; }
  QComboBox* StressChoice() const { return StepChoice(); }
  QRadioButton* ApertureButton() const { return showAperture; }
  QRadioButton* PressureButton() const { return showPressure; }

 protected:
  const ScalarMapPicture& StepPicture(int step) const override;
  void Show(const ClosureStepFigure& figure) override;

 private:
  QLineEdit* stressEdit = nullptr;
  QLineEdit* modulusEdit = nullptr;
  QLineEdit* ratioEdit = nullptr;
  QLineEdit* hardnessEdit = nullptr;
  bool plastic = false;  // the figures shown were closed with a hardness
  QRadioButton* showAperture = nullptr;
  QRadioButton* showPressure = nullptr;
};

}  // namespace quarvel
