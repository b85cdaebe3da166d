// The main window: every input, generation control, and the display area.
// A generation runs on the window's own worker (BackgroundTask) with a copy
// of the request; the fracture on show is the one the last completed run (or
// file read) handed over.
#pragma once

#include <QButtonGroup>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <array>
#include <memory>

#include "engine/FractureResult.h"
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
class BackgroundTask;

class TFractureForm : public QWidget {
  Q_OBJECT
 public:
  TFractureForm();
  ~TFractureForm() override;

  // Starts a run from the controls; false (with a message) when refused.
  bool StartGeneration();
  // Asks for a name and format and writes the results (when there are any).
  void SaveResults();
  // Redraws the display area for the selected view (when results are ready).
  void RedrawView();
  // Asks for a fracture or aperture file and opens it.
  void OpenFracture();
  // Reads a .frc, .m2d, .npy or .gsf on a worker and shows it; maps without a
  // physical size get the Physical size field's. False (with a message) when
  // refused before reading; a file that cannot be read gives a message later
  // and the fracture on show stays. OpenDone tells the end either way.
  bool OpenFile(const QString& path);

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
  // The generation's worker, for tests that act at a chosen point of a run.
  BackgroundTask& Generator() const { return *generator; }
  TAboutBox* AboutBox() const { return aboutBox; }
  MapView* View() const { return mapView.get(); }
  QStatusBar* StatusBar() const { return statusBar; }
  QLabel* StatusPanel(int index) const { return statusPanels[index]; }
  const FractureResult& Result() const { return result; }
  const ResultBitmaps& Bitmaps() const { return bitmaps; }
  // Whether a fracture is on show (and can be saved).
  bool HasResult() const { return bitmaps.Present(); }
  // No run active and no file being read.
  bool Idle() const;
  // What works on the fracture on show (saving, analyses) may start now.
  bool CanUseResult() const { return HasResult() && Idle(); }
  // Stops a run (its worker drops it at its next poll) and closes the
  // dialogs; for closing.
  void StopWork();
  // A generation is running.
  bool Generating() const;
  bool DisplayVisible() const;

  // The save dialog's remembered choice (kept between saves).
  QString lastSaveName;
  QString lastSaveFilter;
  // The open dialog's remembered folder and entry.
  QString lastOpenDirectory;
  QString lastOpenFilter;

 signals:
  void GenerationDone(bool completed);
  void OpenDone(bool opened);
  // A new fracture is on show (a run's or a file's).
  void FractureShown();
  // HasResult() or Idle() may have changed.
  void StateChanged();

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
  // Shows a fracture that was handed over (a run's or a file's).
  void ShowFracture(FractureResult fracture);
  // The end of a run: its fracture when it completed; otherwise null, with
  // why when it failed (empty when it was cancelled).
  void GenerationFinished(FractureResult* fracture, const QString& failure);
  // Proceed and Save follow Idle() and HasResult(); tells StateChanged.
  void UpdateControls();
  void ShowInputError(const QString& message);

  FractureResult result;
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
  BackgroundTask* generator = nullptr;
  BackgroundTask* reader = nullptr;
  QString openingName;  // of the file being read, for the status bar
};

}  // namespace quarvel
