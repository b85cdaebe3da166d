// The program's window: the menu bar over the fracture form, which keeps its
// client area as it is; the analysis windows it opens.
#pragma once

#include <QMainWindow>
#include <functional>
#include <memory>

class QAction;
class QMenu;

namespace quarvel {

class TFractureForm;
class TFlowWindow;
class TAnalysisWindow;
class TClosureWindow;
class TShearWindow;
class TTransportWindow;
class TReliefWindow;
class TGuideWindow;
struct ReliefScene;

class TMainWindow : public QMainWindow {
  Q_OBJECT
 public:
  TMainWindow();
  ~TMainWindow() override;

  TFractureForm* Form() const { return form; }
  TFlowWindow* FlowWindow() const { return flowWindow; }
  TAnalysisWindow* AnalysisWindow() const { return analysisWindow; }
  TClosureWindow* ClosureWindow() const { return closureWindow; }
  TShearWindow* ShearWindow() const { return shearWindow; }
  TTransportWindow* TransportWindow() const { return transportWindow; }
  // The 3-D view, made when first asked for.
  TReliefWindow* ReliefWindow();
  // Help -> User guide, made when first asked for.
  TGuideWindow* GuideWindow();
  QMenu* FileMenu() const { return fileMenu; }
  QMenu* ViewMenu() const { return viewMenu; }
  QMenu* AnalysisMenu() const { return analysisMenu; }
  QMenu* HelpMenu() const { return helpMenu; }
  // The menu entry with this object name (e.g. "ActionOpen", "ActionFlow").
  QAction* Action(const char* name) const;

  // Adds an entry to Analysis that works on the fracture on show: enabled only
  // while there is one and nothing runs. `open` gets the serial number of the
  // fracture on show (it changes with every new one, see FractureShown).
  QAction* AddAnalysis(const QString& text, const char* objectName, std::function<void(quint64 serial)> open);
  // Counts the fractures shown; 0 before the first.
  quint64 FractureSerial() const { return fractureSerial; }
  // Kept inside the screen's available area (ScreenFit.h).
  void setVisible(bool visible) override;

 signals:
  // A new fracture is on show: analysis windows that are open recompute.
  void FractureShown(quint64 serial);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void UpdateActions();
  // The 3-D view of `scene`, or of the fracture on show for null.
  void ShowRelief(std::shared_ptr<const ReliefScene> scene);

  TFractureForm* form = nullptr;
  TFlowWindow* flowWindow = nullptr;
  TAnalysisWindow* analysisWindow = nullptr;
  TClosureWindow* closureWindow = nullptr;
  TShearWindow* shearWindow = nullptr;
  TTransportWindow* transportWindow = nullptr;
  TReliefWindow* reliefWindow = nullptr;
  TGuideWindow* guideWindow = nullptr;
  QMenu* fileMenu = nullptr;
  QMenu* viewMenu = nullptr;
  QMenu* analysisMenu = nullptr;
  QMenu* helpMenu = nullptr;
  QAction* saveAction = nullptr;
  QAction* openAction = nullptr;
  QList<QAction*> analysisActions;
  quint64 fractureSerial = 0;
};

}  // namespace quarvel
