// The main window: every input, generation control, and the display area.
// It talks to the engine only through the run object and the shared run state.
#pragma once

#include <QButtonGroup>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

#include "engine/GenerationRun.h"
#include "view/ImageControl.h"
#include "pixels/ColourMap.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QStatusBar;

namespace quarvel {

class TAboutBox;
class TProgressForm;
class MapView;

class TFractureForm : public QWidget {
  Q_OBJECT
 public:
  explicit TFractureForm(RunState& state = TheRunState());
  ~TFractureForm() override;

  // Starts a run from the controls; false (with a message) when refused.
  bool StartGeneration();
  // Asks for a name and format and writes the results (when there are any).
  void SaveResults();
  // Redraws the display area for the selected view (when results are ready).
  void RedrawView();

  // For tests and the program: the parts of the window.
  QPushButton* BtProceed() const { return btProceed; }
  QPushButton* BtSave() const { return btSave; }
  QPushButton* BtHelp() const { return btHelp; }
  QButtonGroup* RadioMethod() const { return radioMethod; }
  QButtonGroup* RadioResolution() const { return radioResolution; }
  QButtonGroup* RadioRandomGenerator() const { return radioRandomGenerator; }
  QButtonGroup* RadioView() const { return radioView; }
  QCheckBox* ChkTouchPoint() const { return chkTouchPoint; }
  QLineEdit* Edit(const char* name) const;
  TProgressForm* ProgressForm() const { return progressForm; }
  TAboutBox* AboutBox() const { return aboutBox; }
  MapView* View() const { return mapView.get(); }
  QStatusBar* StatusBar() const { return statusBar; }
  QLabel* StatusPanel(int index) const { return statusPanels[index]; }
  const FractureResult& Result() const { return result; }
  const ResultBitmaps& Bitmaps() const { return bitmaps; }
  CreateFractureThread& Run() { return run; }
  bool DisplayVisible() const;

  // The save dialog's remembered choice (kept between saves).
  QString lastSaveName;
  QString lastSaveFilter;

 signals:
  void GenerationDone(bool completed);

 public slots:
  void GenerationFinished();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;  // P/S seen before the focused control
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void RadioMethodClick();
  void RadioViewClick();
  void ChkTouchPointClick();
  void BtHelpClick();

 private:
  void BuildControls();
  void SetDisplayVisible(bool visible);
  bool ReadNumber(QLineEdit* edit, const QString& caption, double& value);
  void ShowInputError(const QString& message);

  RunState& state;
  FractureResult result;
  CreateFractureThread run;
  ResultBitmaps bitmaps;
  bool keyActionBusy = false;
  const QEvent* lastKeyEvent = nullptr;  // compared, never dereferenced
  QPointer<QWidget> lastKeyTarget;

  QButtonGroup* radioMethod = nullptr;
  QButtonGroup* radioResolution = nullptr;
  QButtonGroup* radioRandomGenerator = nullptr;
  QButtonGroup* radioView = nullptr;
  QCheckBox* chkTouchPoint = nullptr;
  QPushButton* btProceed = nullptr;
  QPushButton* btSave = nullptr;
  QPushButton* btHelp = nullptr;
  QStatusBar* statusBar = nullptr;
  std::array<QLabel*, 3> statusPanels{};
  std::unique_ptr<MapView> mapView;
  TProgressForm* progressForm = nullptr;
  TAboutBox* aboutBox = nullptr;
};

}  // namespace quarvel
