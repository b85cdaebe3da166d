/*
 * Lets the user enter stresses and elastic constants, closes the fracture on show under them, and
 * presents the steps as curves, table rows and maps. Compute checks the input and starts the run;
 * the observer it installs turns a finished step into a figure and pushes it on a queue. Show then
 * passes a figure's numbers to the curves and the table, while StepPicture supplies the map for
 * the chosen stress. The `plastic` flag is shared by Compute, Show and the CSV export, and has to
 * describe the run whose steps are held.
 */
#include "shell/ClosureWindow.h"

#include <QButtonGroup>
#include <QLineEdit>
#include <QLineSeries>
#include <QRadioButton>
#include <QValueAxis>

#include "pipeline/Pipeline.h"
#include "shell/ChartPanel.h"

namespace quarvel {

TClosureWindow::TClosureWindow(QWidget* parent)
    : SeriesWindowOf({"Closure", "stresses", "Closing", "under", "normal stress (MPa)", "At s&tress:",
                "The loaded aperture at this stress in 3-D",
                "Compute closes the fracture on show under the stresses listed.", QSize(1400, 860)},
               parent) {

  // The four inputs and Compute.
  auto field = [](const QString& text, const char* name) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    return edit;
  };
  stressEdit = field("0, 1, 2, 5, 10, 20, 50", "ClosureStresses");
  modulusEdit = field("50", "ClosureModulus");
  ratioEdit = field("0.25", "ClosureRatio");
  hardnessEdit = field("", "ClosureHardness");
  modulusEdit->setMaximumWidth(90);
  ratioEdit->setMaximumWidth(90);
  hardnessEdit->setMaximumWidth(90);
  hardnessEdit->setPlaceholderText("none");
  hardnessEdit->setToolTip("The contact pressure is capped at this hardness (GPa) and cells at it yield; "
                           "empty: none, purely elastic");
  stressEdit->setToolTip("Normal stresses in MPa, ascending, separated by commas");
  AddField("&Stresses (MPa):", stressEdit, 3);
  AddField("&Young's modulus (GPa):", modulusEdit);
  AddField("&Poisson's ratio:", ratioEdit);
  AddField("&Hardness (GPa):", hardnessEdit);
  EndFields();

  // Curves: apertures on the left axis, the contact fraction on the right.
  CurvesPanel()->SetData([this] {
    // Runs when the data is asked for, not here, so it sees the steps held at that moment. Copying
    // them is cheap because their maps are empty. Without steps it returns empty text, which the
    // panel takes as nothing to save.
    std::vector<ClosureStep> figures;
    for (const ClosureStepFigure& f : steps) figures.push_back(f.step);
    return figures.empty() ? QString() : ClosureCsv(figures, plastic);
  });
  // The axes come first because the curves below are attached to them.
  QValueAxis* apertureAxis = AddYAxis("aperture (mm)", Qt::AlignLeft);
  QValueAxis* contactAxis = AddYAxis("contact fraction", Qt::AlignRight, 0.01, 1.0);
  // In the order of Show's figures.
  AddCurve("mean_aperture", "mean aperture", kApertureColour, apertureAxis);
  // Wider: on a fracture without anisotropy the two directions nearly coincide.
  AddCurve("hydraulic_aperture_x", "hydraulic aperture x", kTopColour, apertureAxis, 3.5, 10);
  AddCurve("hydraulic_aperture_y", "hydraulic aperture y", kBottomColour, apertureAxis);
  AddCurve("contact_fraction", "contact fraction (right axis)", kFourthColour, contactAxis);
  // The columns for a run without hardness; Compute sets them again once it knows whether one was
  // given.
  SetColumns(ClosureColumnNames());

  // The map under load shows the aperture or the contact pressure.
  showAperture = new QRadioButton("Loaded &aperture");
  showPressure = new QRadioButton("Contact p&ressure");
  auto* which = new QButtonGroup(this);
  which->addButton(showAperture, 0);
  which->addButton(showPressure, 1);
  showAperture->setChecked(true);
  AddMapControl(showAperture);
  AddMapControl(showPressure);
  // idClicked reports clicks by the user, so setting a button from code does not redraw the map.
  connect(which, &QButtonGroup::idClicked, this, &TClosureWindow::ShowMap);
}

// Returns a reference into `steps`, valid while that element stays in place. `step` is not checked
// and must be an index of a held step.
const ScalarMapPicture& TClosureWindow::StepPicture(int step) const {
  const ClosureStepFigure& f = steps[static_cast<size_t>(step)];
  return showPressure->isChecked() ? f.pressure : f.aperture;
}

// Everything that can refuse comes before the first change to the window: the fields, then the
// fracture, then FlowUnavailable. A declined run therefore leaves the columns and `plastic`
// matching the figures already shown.
bool TClosureWindow::Compute() {
  ClosureInputs inputs;
  QString problem;
  const ClosureField bad =
      ReadClosureInputs(stressEdit->text(), modulusEdit->text(), ratioEdit->text(), hardnessEdit->text(), inputs, problem);
  // The field at fault goes along with the message. The hardness is the final fallback, so a new
  // ClosureField needs a branch of its own here.
  if (bad != ClosureField::None)
    return Decline(problem, bad == ClosureField::Stresses       ? stressEdit
                            : bad == ClosureField::YoungModulus ? modulusEdit
                            : bad == ClosureField::PoissonRatio ? ratioEdit
                                                                : hardnessEdit);
  const FractureResult* fracture = FractureToWork("There is no fracture on show to close.");
  if (!fracture) return false;
  PipelineRequest request;
  // ReadAscendingList has refused an empty list and any descent, so back() below exists and is the
  // largest stress.
  request.stresses = inputs.stresses;
  request.closure.youngModulus = inputs.youngModulus;
  request.closure.poissonRatio = inputs.poissonRatio;
  request.closure.hardness = inputs.hardness;
  if (const QString why = FlowUnavailable(request); !why.isEmpty()) return Decline(why);
  // Set before Begin, because Show builds its rows with this flag and they must fit the columns
  // set next.
  plastic = inputs.hardness.has_value();
  SetColumns(ClosureColumnNames(plastic));
  // Ends the run's description, e.g. ", H = 2 GPa"; empty for an elastic run.
  const QString hardness =
      inputs.hardness ? QString(", H = %1 GPa").arg(QString::number(*inputs.hardness, 'g', 6)) : QString();
  // The aperture alone is closed: no copy of the walls.
  Begin(
      ApertureOnly(fracture->aperture, fracture->physicalSize), request,
      [queue = NewQueue()](PipelineObserver& observer, Progress& progress, const FractureResult& work) {
        // The worker's fracture and progress by pointer: the observer is called once this has returned.
        observer.closureStepDone = [queue, scale = ApertureScale(work.aperture), size = work.physicalSize,
                                    progress = &progress](const ClosureStep& step) {
          // The scale was worked out once, from the unloaded aperture, when the observer was
          // installed; all steps of the run share it.
          ClosureStepFigure figure = MakeClosureStepFigure(step, scale);
          figure.relief = std::make_shared<const ReliefScene>(MakeReliefScene(
              "Aperture loaded by " + StressLabel(step.stress), nullptr, nullptr, step.aperture, size, *progress));
          // The figure is complete before it is pushed and is not touched here afterwards.
          queue->Push(std::move(figure));
        };
      },
      inputs.stresses.size(), inputs.stresses.back(), "Closure under normal stress",
      QString::fromUtf8("E = %1 GPa, ν = %2%3")
          .arg(QString::number(inputs.youngModulus, 'g', 6), QString::number(inputs.poissonRatio, 'g', 6), hardness));
  return true;
}

// The four values go to the curves by position, so their order must follow the AddCurve calls in
// the constructor.
void TClosureWindow::Show(const ClosureStepFigure& figure) {
  const ClosureStep& s = figure.step;
  ShowStep(s.stress, {s.meanAperture, s.hydraulicApertureX, s.hydraulicApertureY, s.contactFraction},
           ClosureRow(s, plastic), StressLabel(s.stress));
}

}  // namespace quarvel
