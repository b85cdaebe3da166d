/*
 * Shears the fracture on show by a list of displacements and shows dilation, apertures and contact
 * for each. Compute reads and checks the inputs in the window, then gives Begin a callback that
 * turns each finished step into a ShearFigure with its map and 3-D scene on the worker and pushes
 * it into a queue. The base class takes the figures from that queue and hands them to Show, which
 * spreads them over curves, table and step choice. Values fixes the order of the figures for both
 * the table and the CSV data.
 */
#include "shell/ShearWindow.h"

#include <QLineEdit>
#include <QLineSeries>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "pipeline/Pipeline.h"
#include "pixels/ScalarColourMap.h"
#include "shell/ChartPanel.h"
#include "shell/ClosureFigures.h"
#include "shell/NumberInput.h"

namespace quarvel {
namespace {

// Six significant digits, without trailing zeros: 1234.5678 becomes 1234.57 and 0.50 becomes 0.5.
QString Number(double v) { return QString::number(v, 'g', 6); }

QString FieldCaption(ShearField field) {
  return field == ShearField::Displacements ? "Displacements (mm)" : field == ShearField::Direction ? "Direction" : "";
}

// The sheared walls in contact: the bottom stays and the top lies the
// aperture above it. A map cut to the overlap of walls that do not repeat
// is shown as its aperture alone.
std::shared_ptr<const ReliefScene> ShearedRelief(const ShearStep& step, const FractureResult& walls, const Progress& progress) {
  const Matrix<double>& aperture = step.map.aperture;
  const Matrix<double>& bottom = walls.bottomSurface;
  const QString title = QString("Walls sheared by %1 mm along %2 degrees")
                            .arg(Number(step.map.displacement), Number(step.map.directionDegrees));
  // With a different number of cells the aperture cannot be added to the bottom wall cell by cell.
  // The width is then taken from the cell size and the columns left, not from the fracture's full
  // size.
  if (aperture.Rows() != bottom.Rows() || aperture.Columns() != bottom.Columns())
    return std::make_shared<const ReliefScene>(
        MakeReliefScene(title, nullptr, nullptr, aperture, walls.CellSize() * aperture.Columns(), progress));
  Matrix<double> top(bottom.Rows(), bottom.Columns());
  // The sizes are equal here, so one flat index addresses the same cell in all three grids. Where
  // the aperture is 0 the two surfaces coincide.
  for (std::int32_t i = 0; i < top.Count(); ++i) top.Data()[i] = bottom.Data()[i] + aperture.Data()[i];
  return std::make_shared<const ReliefScene>(MakeReliefScene(title, &top, &bottom, aperture, walls.physicalSize, progress));
}

// `scale` is the same for all steps of a run, so a colour means the same aperture on each of their
// maps.
ShearFigure MakeFigure(const ShearStep& step, const DecadeRange& scale) {
  ShearFigure f;
  f.displacement = step.map.displacement;
  f.dilation = step.map.dilation;
  f.meanAperture = step.map.meanAperture;
  f.contactFraction = step.map.contactFraction;
  f.hydraulicApertureX = step.hydraulicApertureX;
  f.hydraulicApertureY = step.hydraulicApertureY;
  ScalarMapPicture& a = f.aperture;
  a.range = scale;
  a.caption = QString("Aperture sheared by %1 mm: contact on %2 % of the cells")
                  .arg(Number(step.map.displacement), QString::number(100 * step.map.contactFraction, 'g', 3));
  a.barCaption = "aperture (mm)";
  // The image below uses this same pixel for contact, so legend and map agree.
  a.legend.push_back({kContactPixel, "contact (aperture 0)"});
  a.cells = ToImage(LogScaleImage(step.map.aperture, a.range, kContactPixel));
  return f;
}

// The figures of a row, in the order of the table's columns.
std::vector<double> Values(const ShearFigure& f) {
  // ShearColumnNames and the CSV header list the same six in this order; a change here has to be
  // made in both.
  return {f.displacement, f.dilation, f.meanAperture, f.contactFraction, f.hydraulicApertureX, f.hydraulicApertureY};
}

}  // namespace

// Checks the displacements first, so they are the field reported when both are wrong. The values
// are gathered in a local and moved to `inputs` only once both fields are good; after a refusal
// `inputs` is unchanged and `problem` names the field.
ShearField ReadShearInputs(const QString& displacements, const QString& direction, ShearInputs& inputs,
                           QString& problem) {
  ShearInputs read;
  QString why;
  if (!ReadAscendingList(displacements, "displacement", "displacements", read.displacements, why)) {
    problem = FieldCaption(ShearField::Displacements) + ": " + why;
    return ShearField::Displacements;
  }
  const QString d = direction.trimmed().toLower();
  if (d == "x" || d == "y") {
    // The text was trimmed and put in lower case, so " Y " gives 90 degrees. Other text must parse
    // as a finite number, which keeps infinity and NaN out of the direction.
    read.directionDegrees = d == "x" ? 0.0 : 90.0;
  } else if (!ParseDecimal(d.toStdString(), read.directionDegrees) || !std::isfinite(read.directionDegrees)) {
    problem = FieldCaption(ShearField::Direction) + ": \"" + direction.trimmed() +
              "\" is not x, y or an angle in degrees from x towards y.";
    return ShearField::Direction;
  }
  inputs = std::move(read);
  problem.clear();
  return ShearField::None;
}

QStringList ShearColumnNames() {
  return {"displacement (mm)",         "dilation (mm)",
          "mean aperture (mm)",        "contact fraction",
          "hydraulic aperture x (mm)", "hydraulic aperture y (mm)"};
}

std::vector<TableCell> ShearRow(const ShearFigure& f) { return NumberCells(Values(f)); }

TShearWindow::TShearWindow(QWidget* parent)
    : SeriesWindowOf({"Shear", "displacements", "Shearing", "by", "displacement (mm)", "At displa&cement:",
                "The sheared walls at this displacement in 3-D",
                "Compute slides the top wall of the fracture on show by the displacements listed.", QSize(1400, 860)},
               parent) {

  displacementEdit = new QLineEdit("0, 0.5, 1, 2, 3, 4, 5");
  displacementEdit->setObjectName("ShearDisplacements");
  displacementEdit->setToolTip("How far the top wall slides over the bottom one, mm, ascending, separated by commas");
  directionEdit = new QLineEdit("x");
  directionEdit->setObjectName("ShearDirection");
  directionEdit->setMaximumWidth(90);
  directionEdit->setToolTip("x, y, or an angle in degrees from x towards y");
  AddField("&Displacements (mm):", displacementEdit, 3);
  AddField("D&irection:", directionEdit);
  EndFields();

  // The function reads `steps` when it is called, so during a run it gives the rows received so
  // far, and an empty string before the first.
  CurvesPanel()->SetData([this] {
    if (steps.empty()) return QString();
    QString csv = "displacement_mm,dilation_mm,mean_aperture_mm,contact_fraction,hydraulic_aperture_x_mm,"
                  "hydraulic_aperture_y_mm\n";
    for (const ShearFigure& f : steps) {
      QStringList fields;
      for (double v : Values(f)) fields << Number(v);
      csv += fields.join(',') + "\n";
    }
    return csv;
  });
  CurvesPanel()->Chart()->setTitle("<b>Shear</b>");
  // In the order of Show's figures.
  QValueAxis* apertureAxis = AddYAxis("aperture (mm)", Qt::AlignLeft);
  AddCurve("dilation", "dilation", kApertureColour, apertureAxis);
  AddCurve("hydraulic_aperture_x", "hydraulic aperture x", kTopColour, apertureAxis);
  AddCurve("hydraulic_aperture_y", "hydraulic aperture y", kBottomColour, apertureAxis);
  SetColumns(ShearColumnNames());
}

// Every refusal comes before Begin, so a rejected input leaves the earlier figures in place. The
// displacements are ascending, which makes the last one the end of the chart's bottom axis.
bool TShearWindow::Compute() {
  ShearInputs inputs;
  QString problem;
  const ShearField bad = ReadShearInputs(displacementEdit->text(), directionEdit->text(), inputs, problem);
  if (bad != ShearField::None)
    return Decline(problem, bad == ShearField::Displacements ? displacementEdit : directionEdit);
  const FractureResult* fracture = FractureToWork("There is no fracture on show to shear.");
  if (!fracture) return false;
  if (!fracture->HasWalls())
    return Decline("The fracture on show is an aperture map without its walls: there is nothing to slide.");
  PipelineRequest request;
  request.shear = inputs.displacements;
  request.shearDirection = inputs.directionDegrees;
  // Each step is turned into its figure as soon as it is done, so this window has no use for the
  // maps afterwards.
  request.keepShearMaps = false;
  ShearOptions check;
  check.directionDegrees = inputs.directionDegrees;
  // Only a generated fracture can say that its walls do not repeat; one that was not generated is
  // checked as periodic.
  check.periodic = !fracture->Generated() || fracture->inputs.periodic;
  try {
    // Run here as well as relied on for its exception: a list that the walls cannot take is
    // reported at its field before a worker is started.
    CheckShear(*fracture, request.shear, check);
  } catch (const std::invalid_argument& e) {
    return Decline(FieldCaption(ShearField::Displacements) + ": " + QString::fromStdString(e.what()) + ".",
                   displacementEdit);
  }
  if (const QString why = FlowUnavailable(request); !why.isEmpty()) return Decline(why);
  // The walls are copied: the fracture on show may change while this runs.
  Begin(
      *fracture, request,
      [queue = NewQueue()](PipelineObserver& observer, Progress& progress, const FractureResult& walls) {
        // The worker's fracture and progress by pointer: the observer is called once this has returned.
        observer.shearStepDone = [queue, scale = ApertureScale(walls.aperture), fracture = &walls,
                                  progress = &progress](const ShearStep& step) {
          // Runs on the worker for each step, so it builds the picture and the scene without
          // touching a widget and leaves the rest to Show. The colour scale was computed once from
          // the aperture before shearing, when the observer was set up.
          ShearFigure figure = MakeFigure(step, scale);
          figure.relief = ShearedRelief(step, *fracture, *progress);
          queue->Push(std::move(figure));
        };
      },
      inputs.displacements.size(), inputs.displacements.back(),
      QString("Shear along %1 degrees").arg(Number(inputs.directionDegrees)));
  return true;
}

void TShearWindow::Show(const ShearFigure& g) {
  // The three values match the AddCurve calls in the constructor: dilation, then hydraulic
  // aperture x and y. Mean aperture and contact fraction appear only in the row.
  ShowStep(g.displacement, {g.dilation, g.hydraulicApertureX, g.hydraulicApertureY}, ShearRow(g),
           Number(g.displacement) + " mm");
}

}  // namespace quarvel
