/*
 * Runs the main form: it gathers the inputs, has a worker generate a fracture or read one from a
 * file, and draws and saves the one on show. Both ways end in ShowFracture, which takes over the
 * result, rebuilds the bitmaps from it and tells the listeners. Idle keeps generating and reading
 * apart, and UpdateControls brings the buttons in line when either starts or ends. A run that
 * fails or is cancelled leaves the earlier result in place. The keys p and s reach the same
 * actions as the buttons, through an event filter on the application.
 */
#include "shell/FractureForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <cmath>
#include <stdexcept>

#include "engine/GenerationRun.h"
#include "engine/Validation.h"
#include "export/Readers.h"
#include "export/SaveResults.h"
#include "shell/AboutBox.h"
#include "shell/BackgroundTask.h"
#include "shell/Controls.h"
#include "shell/FormChoices.h"
#include "shell/NumberInput.h"
#include "shell/ProgressForm.h"
#include "view/MapView.h"

namespace quarvel {
namespace {

// The edits of the eight numbers, top to bottom.
struct NumberEdit {
  // The object name by which Edit finds the control; each use must match it to the letter, odd
  // spelling included.
  const char* name;
  // Serves as the label and, through ReadNumber, as the start of the message about a bad text.
  const char* caption;
  const char* text;  // at start
  // Ties the row to its value in the inputs, by way of InputValue.
  ParameterField field;
};
// BuildControls lays the rows out in this order, 28 pixels apart from y = 280, so the eighth
// stands at 476 and ends at 497, inside a bevel that reaches 508. A ninth would not fit.
constexpr NumberEdit kNumberEdits[] = {
    {"EditPhysicalSize", "Physical size (mm):", "100", ParameterField::PhysicalSize},
    {"EditMismatchLength", "Mismatch length (mm):", "15", ParameterField::MismatchLength},
    {"EditTransitionLength", "Transition length (mm):", "10", ParameterField::TransitionLength},
    {"EditStandartDeviation", "Standard deviation (mm):", "1.", ParameterField::StandardDeviation},
    {"EditAnisotropy", "Anisotropy factor:", "1.0", ParameterField::Anisotropy},
    {"EditFractalDimension", "Fractal dimension:", "2.1", ParameterField::FractalDimension},
    {"EditMaxMatchingFraction", "Max matching fraction:", "1.", ParameterField::MaxMatchingFraction},
    {"EditMinMatchingFraction", "Min matching fraction:", "0.", ParameterField::MinMatchingFraction},
};
// The order Proceed reads them in, so that of several bad texts the same one
// is reported first.
constexpr ParameterField kReadOrder[] = {
    ParameterField::PhysicalSize,        ParameterField::MismatchLength,   ParameterField::StandardDeviation,
    ParameterField::Anisotropy,          ParameterField::FractalDimension, ParameterField::MaxMatchingFraction,
    ParameterField::MinMatchingFraction, ParameterField::TransitionLength};

// Each field in kReadOrder needs a row in kNumberEdits; one without ends in this exception when
// Proceed reads the form.
const NumberEdit& EditOf(ParameterField field) {
  for (const NumberEdit& e : kNumberEdits)
    if (e.field == field) return e;
  throw std::logic_error("no edit for the field");
}

QFrame* AddBevel(QWidget* parent, int x, int y, int w, int h) {
  auto* bevel = new QFrame(parent);
  bevel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  bevel->setGeometry(x, y, w, h);
  // Sent to the back, so that it does not cover controls made before it.
  bevel->lower();
  return bevel;
}

// A radio group: a captioned box with one button per item, as one choice.
QButtonGroup* AddRadioGroup(QWidget* parent, const QString& caption, const QStringList& items, int x, int y, int w,
                            int h, const char* name) {
  auto* box = new QGroupBox(caption, parent);
  box->setObjectName(name);
  box->setGeometry(x, y, w, h);
  auto* group = new QButtonGroup(box);
  const int top = caption.isEmpty() ? 6 : 18;
  // Rows stand 19 pixels apart, or closer when the box is low. Three items in a captioned box 60
  // high get (60 - 18 - 2) / 3 = 13; five in 122 would get 20 and are held to 19.
  const int step = items.size() > 1 ? std::min(19, (h - top - 2) / static_cast<int>(items.size())) : 19;
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], box);
    button->setGeometry(6, top + i * step, w - 8, std::min(17, step));
    // The item's index is its id, which the form's handlers and ResolutionForItem take as the
    // choice.
    group->addButton(button, i);
  }
  // Relies on at least one item; with an empty list there is no button 0 to check.
  group->button(0)->setChecked(true);
  return group;
}

// The VCL-style filter list "description|pattern|..." as Qt filters.
QStringList QtFilters() {
  // Takes the parts two at a time: "Bitmap Images (.bmp)" and "*.bmp" become "Bitmap Images (.bmp)
  // (*.bmp)". The order is kept, and SaveResults counts on it to find the format.
  const QStringList parts = QString(kSaveFilter).split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) filters << parts[i] + " (" + parts[i + 1] + ")";
  return filters;
}

}  // namespace

// BuildControls runs before the two tasks exist, so nothing in it may call Idle or UpdateControls,
// which ask them.
TFractureForm::TFractureForm() {
  setWindowTitle("Quarvel v1.0  -  Generation of Synthetic Fracture Patterns");
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(773, 563);
  move(4, 17);
  BuildControls();
  progressForm = new TProgressForm(this);
  aboutBox = new TAboutBox(this);
  generator = new BackgroundTask(this);
  connect(generator, &BackgroundTask::Finished, this, [this](const QVariant& handed) {
    // A reference into the shared outcome: its fracture is moved out from there, not copied.
    GenerationOutcome& outcome = *SharedResult<GenerationOutcome>(handed);
    if (outcome.Completed())
      GenerationFinished(&outcome.fracture, {});
    else
      GenerationFinished(nullptr, QString::fromStdString(outcome.failure.message));
  });
  connect(generator, &BackgroundTask::Failed, this,
          [this](const QString& message) { GenerationFinished(nullptr, "The generation failed: " + message); });
  connect(generator, &BackgroundTask::Cancelled, this, [this] { GenerationFinished(nullptr, {}); });
  reader = new BackgroundTask(this);
  connect(reader, &BackgroundTask::Finished, this, [this](const QVariant& read) {
    // Must come before the text below, which reads the rows and columns from the result this call
    // fills.
    ShowFracture(std::move(*SharedResult<FractureResult>(read)));
    statusPanels[0]->setText(QString("%1: %2 x %3").arg(openingName).arg(result.aperture.Rows()).arg(
        result.aperture.Columns()));
    emit OpenDone(true);
  });
  connect(reader, &BackgroundTask::Failed, this, [this](const QString& message) {
    statusPanels[0]->clear();
    UpdateControls();
    QMessageBox::warning(this, "Open", message);
    emit OpenDone(false);
  });
  connect(reader, &BackgroundTask::Cancelled, this, [this] {
    statusPanels[0]->clear();
    UpdateControls();
    emit OpenDone(false);
  });
  // Placed on the application, so that p and s are noticed whichever control of the form has the
  // focus; eventFilter sorts out what belongs to the form.
  qApp->installEventFilter(this);
}

// A run still going is cancelled and joined by its BackgroundTask.
TFractureForm::~TFractureForm() { qApp->removeEventFilter(this); }

bool TFractureForm::Generating() const { return generator->Busy(); }

// The common gate of StartGeneration, OpenFracture and OpenFile: while one task runs, neither can
// be started.
bool TFractureForm::Idle() const { return !generator->Busy() && !reader->Busy(); }

// Call it after a task has started or ended, and after the result has changed. StateChanged goes
// out on each call, even when both buttons stay as they were.
void TFractureForm::UpdateControls() {
  btProceed->setEnabled(Idle());
  btSave->setEnabled(CanUseResult());
  emit StateChanged();
}

// Positions are absolute on a form of fixed size, so a control that moves or grows has to be
// checked against its neighbours and its bevel.
void TFractureForm::BuildControls() {
  // Method and resolution.
  AddBevel(this, 4, 4, 228, 140);
  // The bold caption panels cover the groups' own (blank) captions.
  radioMethod = AddRadioGroup(this, " ", {"Brown", "Kestle et al", "VESK"}, 16, 14, 100, 82, "RadioMethod");
  radioResolution = AddRadioGroup(this, " ",
                                  {"64 x 64", "128 x 128", "256 x 256", "512 x 512", "1024 x 1024"}, 120, 14, 108,
                                  122, "RadioResolution");
  auto* panel1 = AddLabel(this, "Method", 24, 14, true);
  panel1->setFixedHeight(17);
  auto* panel2 = AddLabel(this, "Resolution", 128, 14, true);
  panel2->setFixedHeight(17);
  for (QLabel* p : {panel1, panel2}) {
    p->setAutoFillBackground(true);
    p->raise();
  }

  // Random generator and seeds.
  AddBevel(this, 4, 148, 228, 102);
  AddLabel(this, "Random number generator", 12, 154, true);
  // A doubled ampersand shows as one; a single one would make the next letter a shortcut.
  radioRandomGenerator =
      AddRadioGroup(this, "", {"Park && Miller", "Bays-Durham", "L'Ecuyer"}, 12, 172, 108, 66, "RadioRandomGenerator");
  auto addSeed = [this](const char* name, const QString& caption, const QString& text, int y) {
    AddLabel(this, caption, 128, y);
    auto* edit = new QLineEdit(this);
    edit->setObjectName(name);
    // One required digit, ten optional ones, blanks as fill (11 characters).
    edit->setInputMask("90000000000; ");
    edit->setText(text);
    edit->setGeometry(128, y + 15, 96, 21);
    return edit;
  };
  // Both texts are padded with blanks to the mask's 11 characters.
  QLineEdit* seed1 = addSeed("EditSeed1", "Seed 1:", "79975397   ", 172);
  QLineEdit* seed2 = addSeed("EditSeed2", "Seed 2:", "737375979  ", 208);

  // Parameters.
  AddBevel(this, 4, 254, 228, 254);
  AddLabel(this, "Parameters", 12, 260, true);
  int y = 280;
  for (const NumberEdit& f : kNumberEdits) {
    QLabel* label = AddLabel(this, f.caption, 12, y + 3);
    auto* edit = new QLineEdit(f.text, this);
    edit->setObjectName(f.name);
    edit->setGeometry(158, y, 66, 21);
    label->setBuddy(edit);
    y += 28;
  }

  btProceed = new QPushButton("&Proceed", this);
  btProceed->setGeometry(8, 514, 71, 25);
  btSave = new QPushButton("&Save Result", this);
  btSave->setGeometry(81, 514, 71, 25);
  // Off until UpdateControls finds a result that can be used.
  btSave->setEnabled(false);
  btHelp = new QPushButton("&About", this);
  btHelp->setGeometry(154, 514, 71, 25);
  connect(btProceed, &QPushButton::clicked, this, [this] { StartGeneration(); });
  connect(btSave, &QPushButton::clicked, this, [this] { SaveResults(); });
  connect(btHelp, &QPushButton::clicked, this, &TFractureForm::BtHelpClick);

  // Display area.
  mapView = std::make_unique<MapView>(this, result, bitmaps);
  radioView = AddRadioGroup(this, " View: ", {"Top ", "Bottom ", "Aperture"}, 688, 464, 75, 60, "RadioView");
  for (QAbstractButton* b : radioView->buttons()) {  // three items in 60 pixels
    QFont small = b->font();
    small.setPointSize(7);
    b->setFont(small);
  }
  chkTouchPoint = new QCheckBox(this);
  chkTouchPoint->setObjectName("ChkTouchPoint");
  chkTouchPoint->setGeometry(690, 526, 13, 13);
  AddLabel(this, "Touch Point", 704, 525);

  statusBar = new QStatusBar(this);
  statusBar->setSizeGripEnabled(false);
  statusBar->setGeometry(0, 563 - 20, 773, 20);
  const int widths[] = {200, 150, 300};
  QFont statusFont = font();
  statusFont.setPointSize(7);  // the panel texts were sized for a narrower face
  for (int i = 0; i < 3; ++i) {
    statusPanels[i] = new QLabel(statusBar);
    statusPanels[i]->setFont(statusFont);
    statusPanels[i]->setFixedWidth(widths[i]);
    statusPanels[i]->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    statusBar->addWidget(statusPanels[i]);
  }
  mapView->SetStatusPanels(statusPanels[1], statusPanels[2]);

  connect(radioMethod, &QButtonGroup::idClicked, this, &TFractureForm::RadioMethodClick);
  connect(radioView, &QButtonGroup::idClicked, this, &TFractureForm::RadioViewClick);
  connect(chkTouchPoint, &QCheckBox::clicked, this, &TFractureForm::ChkTouchPointClick);
  // No click has come yet, so the fields are set for the first method by hand; it leaves all three
  // method-dependent ones disabled.
  RadioMethodClick();

  // The order in which Tab moves on, which is not the one on screen. A radio group is entered at
  // its checked button.
  QWidget* order[] = {btProceed,
                      radioMethod->checkedButton(),
                      radioResolution->checkedButton(),
                      radioRandomGenerator->checkedButton(),
                      seed1,
                      seed2,
                      Edit("EditPhysicalSize"),
                      Edit("EditMismatchLength"),
                      Edit("EditStandartDeviation"),
                      Edit("EditFractalDimension"),
                      Edit("EditMaxMatchingFraction"),
                      radioView->checkedButton(),
                      btSave,
                      Edit("EditTransitionLength"),
                      Edit("EditMinMatchingFraction"),
                      btHelp,
                      chkTouchPoint,
                      Edit("EditAnisotropy")};
  // Each call places one widget behind another, so the pairs must be set from front to back; 18
  // widgets make 17 pairs.
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

// Null when no line edit has the name. The callers use the result untested, so a renamed control
// must be renamed in each call too.
QLineEdit* TFractureForm::Edit(const char* name) const { return findChild<QLineEdit*>(name); }

bool TFractureForm::DisplayVisible() const { return mapView->Visible(); }

void TFractureForm::SetDisplayVisible(bool visible) { mapView->SetVisible(visible); }

// VESK uses all three fields, Kestle only the maximum, Brown none. StartGeneration asks MethodUses
// and not the enabled state, so a change to one calls for the same change to the other.
void TFractureForm::RadioMethodClick() {
  const int item = radioMethod->checkedId();
  if (item < 0 || item > 2) return;
  Edit("EditTransitionLength")->setEnabled(item == 2);
  Edit("EditMaxMatchingFraction")->setEnabled(item >= 1);
  Edit("EditMinMatchingFraction")->setEnabled(item == 2);
}

void TFractureForm::ShowInputError(const QString& message) {
  QMessageBox::warning(this, "Quarvel", message);
}

// Shows the message itself, so a caller only has to stop on false. It checks that the text is a
// number; ranges are left to ValidateParameters.
bool TFractureForm::ReadNumber(QLineEdit* edit, const QString& caption, double& value) {
  if (ParseDecimal(edit->text().toStdString(), value)) return true;
  ShowInputError(QString("%1 \"%2\" is not a number.").arg(caption, edit->text().trimmed()));
  return false;
}

// Fills a request of its own and leaves the form alone until all input has passed. False means
// that nothing was started and the map on show is untouched.
bool TFractureForm::StartGeneration() {
  if (!Idle()) return false;  // one run at a time, none while a file is read; Proceed is disabled meanwhile

  GenerationRequest request;
  GenerationInputs& p = request.inputs;
  // Fields a method ignores keep the values on show when their text is not a number.
  if (HasResult() && result.inputsKnown) p = result.inputs;
  // Must follow the copy of the earlier inputs, which would otherwise bring their resolution back.
  p.SetResolution(ResolutionForItem(radioResolution->checkedId()));
  GenerationChoices& c = request.choices;
  const int generatorItem = radioRandomGenerator->checkedId();
  // Any other id, none checked included, gives the first item's generator; the method below is
  // chosen the same way.
  c.generator = generatorItem == 1 ? GeneratorKind::BaysDurham
                : generatorItem == 2 ? GeneratorKind::LEcuyer
                                     : GeneratorKind::ParkMiller;
  std::string message;
  // Stops at the first bad seed, so the message belongs to the one that is reported.
  if (!ParseSeed(Edit("EditSeed1")->text().toStdString(), "Seed 1", c.seed1, message) ||
      !ParseSeed(Edit("EditSeed2")->text().toStdString(), "Seed 2", c.seed2, message)) {
    ShowInputError(QString::fromStdString(message));
    return false;
  }
  const int methodItem = radioMethod->checkedId();
  c.method = methodItem == 1 ? MethodKind::Kestle : methodItem == 2 ? MethodKind::Vesk : MethodKind::Brown;
  for (const ParameterField field : kReadOrder) {
    const NumberEdit& e = EditOf(field);
    // A reference into the request: a number that is read lands in the inputs directly. If a later
    // field fails, the whole request is dropped.
    double& value = InputValue(p, field);
    if (MethodUses(c.method, field)) {
      if (!ReadNumber(Edit(e.name), e.caption, value)) return false;
    } else {
      // A field the method ignores cannot block the run; still recorded in the .frc when readable.
      double typed;
      // Parsed into a local first, so that a text that is no number leaves the earlier value
      // standing.
      if (ParseDecimal(Edit(e.name)->text().toStdString(), typed)) value = typed;
    }
  }
  // Comes after the loop because it judges the inputs together with the method; an empty text
  // means they are accepted.
  const std::string invalid = ValidateParameters(p, c.method);
  if (!invalid.empty()) {
    ShowInputError(QString::fromStdString(invalid));
    return false;
  }

  // Only now, with input that can run, does the earlier map go.
  SetDisplayVisible(false);
  // Shown before the work starts: its activation is then queued ahead of the
  // end of a run that is over at once (which closes it), so a closed window
  // never takes the activation afterwards.
  progressForm->SetRunActive(true);
  progressForm->show();
  // Draws the window at once, without waiting for the event loop.
  progressForm->repaint();
  // The request is captured by value, so later changes to the form do not reach the run.
  generator->Start([request](Progress& progress) { return ShareResult(GenerateFracture(request, progress)); });
  // Must follow Start: the progress to watch is that of the run just begun.
  progressForm->Observe(generator->CurrentProgress());
  UpdateControls();
  return true;
}

// The one end for a finished, a failed and a cancelled run. A null fracture with a text is a
// failure; null with an empty text is a cancel, which needs no message.
void TFractureForm::GenerationFinished(FractureResult* fracture, const QString& failure) {
  progressForm->SetRunActive(false);
  progressForm->close();
  // The run is over, so the window lets go of its progress.
  progressForm->Observe(nullptr);
  const bool completed = fracture != nullptr;
  if (completed) {
    statusPanels[0]->clear();
    ShowFracture(std::move(*fracture));
    // Inputs that ran as given but are likely not what was meant.
    for (const ParameterProblem& w : ParameterWarnings(result.inputs, result.generation->method))
      statusPanels[0]->setText("Warning: " + QString::fromStdString(w.message));
  } else {
    // The fracture shown before the run is still whole: show it again.
    SetDisplayVisible(HasResult());
    UpdateControls();
    if (!failure.isEmpty()) ShowInputError(failure);
  }
  // Sent last, after any message box has been closed, so listeners find the buttons and the
  // display settled. False stands for a failure and a cancel alike.
  emit GenerationDone(completed);
}

// Takes the fracture by value, so callers that move theirs in spare a copy. The steps build on
// each other: result, bitmaps, view choice, drawing, and only then the signal.
void TFractureForm::ShowFracture(FractureResult fracture) {
  result = std::move(fracture);
  SetDisplayVisible(true);
  // Reads from result, because the parameter has been moved from by now.
  bitmaps = BuildBitmaps(result.topSurface, result.bottomSurface, result.aperture, result.statistics.bottomMinimum,
                         result.statistics.topMaximum);
  // A map without walls has only its aperture to show.
  const bool walls = result.HasWalls();
  radioView->button(0)->setEnabled(walls);
  radioView->button(1)->setEnabled(walls);
  // Checking a button in code does not send idClicked, so the view is redrawn by the call that
  // follows.
  if (!walls) radioView->button(2)->setChecked(true);
  RedrawView();
  UpdateControls();
  emit FractureShown();
}

void TFractureForm::OpenFracture() {
  if (!Idle()) return;
  const QStringList filters = {"Fractures and aperture maps (*.frc *.m2d *.npy *.gsf)",
                               "Complete Fracture Description (*.frc)", "Matrix Binary Data (*.m2d)",
                               "NumPy Arrays (*.npy)", "Gwyddion Simple Fields (*.gsf)"};
  QFileDialog dialog(this, "Open");
  dialog.setObjectName("OpenFractureDialog");
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);
  dialog.setOption(QFileDialog::DontUseNativeDialog);  // the same dialog (and filters) on every desktop
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(lastOpenFilter.isEmpty() ? filters.first() : lastOpenFilter);
  if (!lastOpenDirectory.isEmpty()) dialog.setDirectory(lastOpenDirectory);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  const QString path = dialog.selectedFiles().first();
  // Folder and filter are remembered only after a file was chosen; a dialog that is cancelled
  // leaves the earlier ones.
  lastOpenDirectory = QFileInfo(path).absolutePath();
  lastOpenFilter = dialog.selectedNameFilter();
  OpenFile(path);
}

bool TFractureForm::OpenFile(const QString& path) {
  // Tested here as well as in OpenFracture, because the dialog in between runs an event loop in
  // which other work may have begun.
  if (!Idle()) return false;
  // Only a .frc records its size; a .gsf may, the field stands in when it does not.
  double size = 0;
  // For a .frc, in either case of letters, the size field is not looked at, so a bad text there
  // cannot stop it from opening; size then stays 0.
  const bool needsSize = QFileInfo(path).suffix().toLower() != "frc";
  if (needsSize) {
    QLineEdit* edit = Edit("EditPhysicalSize");
    if (!ParseDecimal(edit->text().toStdString(), size) || !(size > 0) || !std::isfinite(size)) {
      ShowInputError(QString("Physical size (mm): \"%1\" is not a positive number. It gives the size of maps "
                             "whose files do not record one.")
                         .arg(edit->text().trimmed()));
      return false;
    }
  }
  // Kept in a member because the Finished handler names the file again once the reading is over.
  openingName = QFileInfo(path).fileName();
  statusPanels[0]->setText("Reading " + openingName + " ...");
  // Captures the path and the size by value and works on a fracture of its own. An error is
  // thrown, so that it arrives as Failed and ends in the warning box.
  reader->Start([file = path.toStdString(), size](Progress&) {
    FractureResult read;
    const std::string error = ReadFracture(file, size, read);
    if (!error.empty()) throw std::runtime_error(error);
    // Turned away here, so that ShowFracture gets at least one cell from a file.
    if (read.aperture.Count() == 0) throw std::runtime_error(file + ": the map holds no cells");
    return ShareResult(std::move(read));
  });
  UpdateControls();
  return true;
}

void TFractureForm::StopWork() {
  if (generator->Busy()) {
    // The run holds copies of its inputs: it stops at its next poll, unseen.
    generator->Abandon();
    // GenerationFinished does not come for an abandoned run, so its tidying of the progress window
    // is done here.
    progressForm->SetRunActive(false);
    progressForm->close();
    progressForm->Observe(nullptr);
    UpdateControls();
  }
  aboutBox->close();
}

// The checked id says which map to draw: 0 the top, 1 the bottom, 2 the aperture. Before the first
// result there is nothing to draw.
void TFractureForm::RedrawView() {
  if (!HasResult()) return;
  mapView->RedrawView(radioView->checkedId(), chkTouchPoint->isChecked());
}

void TFractureForm::RadioViewClick() { RedrawView(); }

void TFractureForm::ChkTouchPointClick() {
  if (!HasResult()) return;
  // Ticking adds the points to the picture already there; to take them away the view has to be
  // drawn afresh.
  if (chkTouchPoint->isChecked())
    mapView->DrawTouchPoints();
  else
    RedrawView();
}

void TFractureForm::BtHelpClick() { aboutBox->exec(); }

void TFractureForm::SaveResults() {
  if (!CanUseResult()) return;
  QString name = lastSaveName;
  QString filter = lastSaveFilter.isEmpty() ? QtFilters().first() : lastSaveFilter;
  QFileDialog dialog(this, "Save Result");
  dialog.setObjectName("SaveResultsDialog");
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setOption(QFileDialog::DontUseNativeDialog);  // the same dialog (and filters) on every desktop
  dialog.setNameFilters(QtFilters());
  dialog.selectNameFilter(filter);
  if (!name.isEmpty()) dialog.selectFile(name);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return;
  name = dialog.selectedFiles().first();
  filter = dialog.selectedNameFilter();
  // Remembered before the format is checked and the files are written, so after a refusal the next
  // dialog opens with the same name and filter.
  lastSaveName = name;
  lastSaveFilter = filter;
  // indexOf counts from 0 and gives -1 for an unknown text. One added, the first filter is entry 1
  // and an unknown one is 0, for which there is no format.
  const std::optional<SaveFormat> chosen = SaveFormatOfFilter(static_cast<int>(QtFilters().indexOf(filter)) + 1);
  if (!chosen) return;
  const SaveFormat format = *chosen;
  // Asked before anything is written, since a map with only an aperture cannot fill such a file.
  if (FormatNeedsWalls(format) && !result.HasWalls()) {
    QMessageBox::warning(this, "Save Result",
                         "This format holds both walls, and the fracture on show has only an aperture: "
                         "choose another format.");
    return;
  }
  const std::vector<std::string> failures =
      quarvel::SaveResults(name.toStdString(), format, result, Pictures{&bitmaps.top.Image(), &bitmaps.bottom.Image(), &bitmaps.aperture.Image()});
  if (!failures.empty()) {
    // A save replaces all its files or none.
    QString text = "Nothing was saved. These files could not be written:\n";
    for (const std::string& f : failures) text += "\n" + QString::fromStdString(f);
    QMessageBox::warning(this, "Save Result", text);
  }
}

// Returns false on each path: it watches the keys and withholds none of them.
bool TFractureForm::eventFilter(QObject* watched, QEvent* event) {
  // Key events also pass through objects that are not widgets; the cast further down relies on
  // this test.
  if (!watched->isWidgetType()) return false;
  // The next press is a new event even where it reuses the address of this one.
  if (event->type() == QEvent::KeyRelease) lastKeyEvent = nullptr;
  if (event->type() != QEvent::KeyPress) return false;
  auto* widget = static_cast<QWidget*>(watched);
  if (widget->window() != window()) return false;  // the form may be another window's client
  // A key event travels from the control that got it up through its parents,
  // one at a time: act on its first delivery only.
  const bool propagated = event == lastKeyEvent && lastKeyTarget && widget == lastKeyTarget->parentWidget();
  // Noted for each delivery, the passed-on ones too, so that the next step upwards is compared
  // with the latest target.
  lastKeyEvent = event;
  lastKeyTarget = widget;
  if (propagated) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  // Alt+P and Alt+S are the buttons' own shortcuts; without this test one press could act twice.
  if (key->modifiers() & (Qt::AltModifier | Qt::ControlModifier | Qt::MetaModifier)) return false;
  const QString text = key->text();
  // Both actions can open a dialog or a message box, whose event loop delivers further keys; the
  // flag keeps one action from starting inside another. Keys without a single character, such as
  // the arrows, are passed over.
  if (keyActionBusy || text.size() != 1) return false;
  const QChar c = text[0].toLower();
  if (c == 'p' || c == 's') {
    keyActionBusy = true;
    if (c == 'p')
      StartGeneration();
    else
      SaveResults();
    keyActionBusy = false;
  }
  return false;  // the key still reaches the focused control
}

void TFractureForm::closeEvent(QCloseEvent* event) {
  // Before the base class handles the close, so that neither the progress window nor the about box
  // stays behind without the form.
  StopWork();
  QWidget::closeEvent(event);
}

}  // namespace quarvel
