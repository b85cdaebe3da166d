/*
 * Puts a menu bar over the fracture form and links the form to the analysis, 3-D and guide
 * windows. The form holds the fracture; this window numbers each new one and passes form and
 * number on through FractureShown. Flow, statistics and 3-D recompute on that signal only while
 * visible, whereas closure, shear and transport are told even when hidden. Menu entries follow the
 * form's StateChanged, and their handlers test the form's state again when triggered. The form has
 * to exist before the menus, since they connect straight to it and to its About box.
 */
#include "shell/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>

#include "shell/AboutBox.h"
#include "shell/AnalysisWindow.h"
#include "shell/ClosureWindow.h"
#include "shell/GuideWindow.h"
#include "shell/ReliefWindow.h"
#include "shell/ScreenFit.h"
#include "shell/ShearWindow.h"
#include "shell/TransportWindow.h"
#include "shell/FlowWindow.h"
#include "shell/FractureForm.h"

namespace quarvel {

TMainWindow::TMainWindow() {
  // Made without a parent; setCentralWidget below takes ownership, so nothing here deletes it.
  form = new TFractureForm;
  setWindowTitle(form->windowTitle());
  // These flags replace the whole set, so a button left out is not requested: there is no maximize
  // button, in keeping with the fixed size.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setCentralWidget(form);
  move(4, 17);

  fileMenu = menuBar()->addMenu("&File");
  openAction = fileMenu->addAction("&Open...", form, &TFractureForm::OpenFracture);
  openAction->setObjectName("ActionOpen");
  openAction->setShortcut(QKeySequence::Open);
  saveAction = fileMenu->addAction("&Save Result...", form, &TFractureForm::SaveResults);
  saveAction->setObjectName("ActionSave");
  saveAction->setShortcut(QKeySequence::Save);
  fileMenu->addSeparator();
  // Goes through close(), so quitting from the menu also runs closeEvent and stops a running
  // generation.
  QAction* quit = fileMenu->addAction("&Quit", this, &QWidget::close);
  quit->setObjectName("ActionQuit");
  quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));  // the platform's Quit is empty on some

  viewMenu = menuBar()->addMenu("&View");
  QAction* relief = viewMenu->addAction("&3-D...", this, [this] {
    if (form->CanUseResult()) ShowRelief(nullptr);
  });
  relief->setObjectName("ActionRelief");
  relief->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
  // Sits in the View menu but is listed with the analyses, so UpdateActions enables it under the
  // same condition.
  analysisActions << relief;

  // "A&nalysis": Alt+A is the form's About button.
  analysisMenu = menuBar()->addMenu("A&nalysis");
  flowWindow = new TFlowWindow(this);
  AddAnalysis("&Flow...", "ActionFlow", [this](quint64 serial) { flowWindow->ShowFor(form->Result(), serial); });
  connect(this, &TMainWindow::FractureShown, flowWindow, [this](quint64 serial) {
    // A hidden window is skipped and loses nothing: its menu entry passes the current fracture
    // when it is next opened.
    if (flowWindow->isVisible()) flowWindow->ShowFor(form->Result(), serial);
  });
  analysisWindow = new TAnalysisWindow(this);
  AddAnalysis("&Statistics and spectra...", "ActionStatistics",
              [this](quint64 serial) { analysisWindow->ShowFor(form->Result(), serial); });
  connect(this, &TMainWindow::FractureShown, analysisWindow, [this](quint64 serial) {
    if (analysisWindow->isVisible()) analysisWindow->ShowFor(form->Result(), serial);
  });
  // Closure is expensive: a new fracture only marks the figures shown as the last one's.
  closureWindow = new TClosureWindow(this);
  AddAnalysis("&Closure...", "ActionClosure", [this](quint64 serial) { closureWindow->ShowFor(form->Result(), serial); });
  connect(this, &TMainWindow::FractureShown, closureWindow,
          [this](quint64 serial) { closureWindow->SetFracture(form->Result(), serial); });
  // Shear too: run when asked.
  shearWindow = new TShearWindow(this);
  AddAnalysis("S&hear...", "ActionShear", [this](quint64 serial) { shearWindow->ShowFor(form->Result(), serial); });
  connect(this, &TMainWindow::FractureShown, shearWindow,
          [this](quint64 serial) { shearWindow->SetFracture(form->Result(), serial); });
  // Particles too.
  transportWindow = new TTransportWindow(this);
  AddAnalysis("&Transport...", "ActionTransport",
              [this](quint64 serial) { transportWindow->ShowFor(form->Result(), serial); });
  connect(this, &TMainWindow::FractureShown, transportWindow,
          [this](quint64 serial) { transportWindow->SetFracture(form->Result(), serial); });

  // Each analysis window's 3-D button: its fracture, loaded or sheared map.
  for (TaskWindow* w : std::initializer_list<TaskWindow*>{flowWindow, analysisWindow, closureWindow, shearWindow, transportWindow})
    connect(w, &TaskWindow::ReliefRequested, this, &TMainWindow::ShowRelief);
  // The 3-D view of the fracture on show follows it while open.
  connect(this, &TMainWindow::FractureShown, this, [this](quint64 serial) {
    // Tests the member instead of calling ReliefWindow(), which would create the view just to find
    // it hidden.
    if (reliefWindow && reliefWindow->isVisible() && reliefWindow->FollowsFracture())
      reliefWindow->ShowFor(form->Result(), serial);
  });

  helpMenu = menuBar()->addMenu("&Help");
  QAction* guide = helpMenu->addAction("&User guide", this, [this] {
    // The call creates the window if needed, so the member is set for the two lines after it; they
    // bring forward a guide that is already open.
    GuideWindow()->show();
    guideWindow->raise();
    guideWindow->activateWindow();
  });
  guide->setObjectName("ActionGuide");
  guide->setShortcut(QKeySequence::HelpContents);
  QAction* about = helpMenu->addAction("&About", form->AboutBox(), &QDialog::exec);
  about->setObjectName("ActionAbout");

  connect(form, &TFractureForm::StateChanged, this, &TMainWindow::UpdateActions);
  // Counts up before emitting, so the first fracture has serial 1 and handlers that read
  // fractureSerial already see the new number.
  connect(form, &TFractureForm::FractureShown, this, [this] { emit FractureShown(++fractureSerial); });
  // Sets the starting state, as no StateChanged has reached this window yet; Save and 3-D would
  // otherwise start enabled.
  UpdateActions();
  // The form is fixed; the window is exactly the menu bar over it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TMainWindow::~TMainWindow() = default;

TReliefWindow* TMainWindow::ReliefWindow() {
  if (!reliefWindow) reliefWindow = new TReliefWindow(this);
  return reliefWindow;
}

// Only the null case depends on the form, and it needs just HasResult(), so an analysis window can
// still ask for a view during a run.
void TMainWindow::ShowRelief(std::shared_ptr<const ReliefScene> scene) {
  if (scene) {
    ReliefWindow()->ShowScene(std::move(scene));
  } else if (form->HasResult()) {
    ReliefWindow()->ShowFor(form->Result(), fractureSerial);
  }
}

TGuideWindow* TMainWindow::GuideWindow() {
  if (!guideWindow) guideWindow = new TGuideWindow(this);
  return guideWindow;
}

// Searches all descendants, because the actions belong to their menus; null when no action has the
// name.
QAction* TMainWindow::Action(const char* name) const { return findChild<QAction*>(name); }

QAction* TMainWindow::AddAnalysis(const QString& text, const char* objectName,
                                  std::function<void(quint64 serial)> open) {
  QAction* action = analysisMenu->addAction(text, this, [this, open] {
    // The serial is read when the entry is triggered, not when it is added: after three fractures,
    // `open` gets 3.
    if (form->CanUseResult()) open(fractureSerial);
  });
  action->setObjectName(objectName);
  analysisActions << action;
  // Lets an entry added later start in the right state without waiting for the next StateChanged.
  action->setEnabled(form->CanUseResult());
  return action;
}

void TMainWindow::UpdateActions() {
  const bool usable = form->CanUseResult();
  saveAction->setEnabled(usable);
  openAction->setEnabled(form->Idle());
  for (QAction* a : analysisActions) a->setEnabled(usable);
}

void TMainWindow::setVisible(bool visible) {
  // Fits only on the change from hidden to visible, so a repeated show leaves a window already on
  // screen where it is.
  if (visible && !isVisible()) FitToScreen(this);
  QMainWindow::setVisible(visible);
}

void TMainWindow::closeEvent(QCloseEvent* event) {
  // Work is stopped before the windows close. The last two may never have been made, hence their
  // null tests.
  form->StopWork();
  flowWindow->close();
  analysisWindow->close();
  closureWindow->close();
  shearWindow->close();
  transportWindow->close();
  if (reliefWindow) reliefWindow->close();
  if (guideWindow) guideWindow->close();
  QMainWindow::closeEvent(event);
}

}  // namespace quarvel
