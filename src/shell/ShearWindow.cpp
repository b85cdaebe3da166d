#include "shell/ShearWindow.h"

#include <QHBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "pipeline/Pipeline.h"
#include "pixels/ScalarColourMap.h"
#include "shell/ChartPanel.h"
#include "shell/ClosureFigures.h"
#include "shell/NumberInput.h"

namespace quarvel {
namespace {

QString Number(double v) { return QString::number(v, 'g', 6); }

QString FieldCaption(ShearField field) {
  return field == ShearField::Displacements ? "Displacements (mm)" : field == ShearField::Direction ? "Direction" : "";
}

QLineSeries* NewSeries(const char* key, const QString& name, QColor colour) {
  auto* series = new QLineSeries;
  series->setObjectName(key);
  series->setName(name);
  QPen pen(colour, 2.0);
  pen.setCosmetic(true);
  series->setPen(pen);
  series->setPointsVisible(true);
  series->setMarkerSize(7);
  return series;
}

// The sheared walls in contact: the bottom stays and the top lies the
// aperture above it. A map cut to the overlap of walls that do not repeat
// is shown as its aperture alone.
std::shared_ptr<const ReliefScene> ShearedRelief(const ShearStep& step, const FractureResult& walls, const Progress& progress) {
  const Matrix<double>& aperture = step.map.aperture;
  const Matrix<double>& bottom = walls.bottomSurface;
  const QString title = QString("Walls sheared by %1 mm along %2 degrees")
                            .arg(Number(step.map.displacement), Number(step.map.directionDegrees));
  if (aperture.Rows() != bottom.Rows() || aperture.Columns() != bottom.Columns())
    return std::make_shared<const ReliefScene>(
        MakeReliefScene(title, nullptr, nullptr, aperture, walls.CellSize() * aperture.Columns(), progress));
  Matrix<double> top(bottom.Rows(), bottom.Columns());
  for (std::int32_t i = 0; i < top.Count(); ++i) top.Data()[i] = bottom.Data()[i] + aperture.Data()[i];
  return std::make_shared<const ReliefScene>(MakeReliefScene(title, &top, &bottom, aperture, walls.physicalSize, progress));
}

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
  a.legend.push_back({kContactPixel, "contact (aperture 0)"});
  a.cells = ToImage(LogScaleImage(step.map.aperture, a.range, kContactPixel));
  return f;
}

}  // namespace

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

TShearWindow::TShearWindow(QWidget* parent) : TaskWindow("ShearStatus", parent) {
  setObjectName("ShearWindow");
  setWindowTitle("Shear");
  resize(1200, 760);

  displacementEdit = new QLineEdit("0, 0.5, 1, 2, 3, 4, 5");
  displacementEdit->setObjectName("ShearDisplacements");
  displacementEdit->setToolTip("How far the top wall slides over the bottom one, mm, ascending, separated by commas");
  directionEdit = new QLineEdit("x");
  directionEdit->setObjectName("ShearDirection");
  directionEdit->setMaximumWidth(90);
  directionEdit->setToolTip("x, y, or an angle in degrees from x towards y");
  btCompute = new QPushButton("Co&mpute");
  btCompute->setObjectName("ShearCompute");
  btCompute->setDefault(true);
  auto* inputs = new QHBoxLayout;
  for (const auto& [text, edit, stretch] : {std::tuple{"&Displacements (mm):", displacementEdit, 3},
                                            std::tuple{"D&irection:", directionEdit, 0}}) {
    auto* label = new QLabel(text);
    label->setBuddy(edit);
    inputs->addWidget(label);
    inputs->addWidget(edit, stretch);
    inputs->addSpacing(8);
  }
  inputs->addWidget(btCompute);

  staleNote = new QLabel("These figures belong to the previous fracture; Compute shears the one on show.");
  staleNote->setObjectName("ShearStale");
  staleNote->hide();

  curvesPanel = new ChartPanel("ShearChart", "shear");
  curvesPanel->SetData([this] {
    if (figures.empty()) return QString();
    QString csv = "displacement_mm,dilation_mm,mean_aperture_mm,contact_fraction,hydraulic_aperture_x_mm,"
                  "hydraulic_aperture_y_mm\n";
    for (const ShearFigure& f : figures)
      csv += QStringList{Number(f.displacement), Number(f.dilation), Number(f.meanAperture), Number(f.contactFraction),
                         Number(f.hydraulicApertureX), Number(f.hydraulicApertureY)}
                 .join(',') +
             "\n";
    return csv;
  });
  QChart* chart = curvesPanel->Chart();
  chart->setTitle("<b>Shear</b>");
  displacementAxis = new QValueAxis;
  displacementAxis->setTitleText("displacement (mm)");
  displacementAxis->setLabelFormat("%g");
  apertureAxis = new QValueAxis;
  apertureAxis->setTitleText("aperture (mm)");
  apertureAxis->setLabelFormat("%g");
  chart->addAxis(displacementAxis, Qt::AlignBottom);
  chart->addAxis(apertureAxis, Qt::AlignLeft);
  dilationSeries = NewSeries("dilation", "dilation", kApertureColour);
  hydraulicXSeries = NewSeries("hydraulic_aperture_x", "hydraulic aperture x", kTopColour);
  hydraulicYSeries = NewSeries("hydraulic_aperture_y", "hydraulic aperture y", kBottomColour);
  for (QLineSeries* s : {dilationSeries, hydraulicXSeries, hydraulicYSeries}) {
    chart->addSeries(s);
    s->attachAxis(displacementAxis);
    s->attachAxis(apertureAxis);
  }

  displacementChoice = new QComboBox;
  displacementChoice->setObjectName("ShearDisplacementChoice");
  displacementChoice->setMinimumContentsLength(8);
  auto* choiceLabel = new QLabel("At displa&cement:");
  choiceLabel->setBuddy(displacementChoice);
  auto* mapControls = new QHBoxLayout;
  mapControls->addWidget(choiceLabel);
  mapControls->addWidget(displacementChoice);
  mapControls->addStretch(1);
  btRelief = new QPushButton("&3-D...");
  btRelief->setObjectName("ShearRelief");
  btRelief->setToolTip("The sheared walls at this displacement in 3-D");
  connect(btRelief, &QPushButton::clicked, this, [this] {
    const int index = displacementChoice->currentIndex();
    if (index >= 0 && index < static_cast<int>(figures.size()))
      emit ReliefRequested(figures[static_cast<size_t>(index)].relief);
  });
  mapControls->addWidget(btRelief);
  map = new ScalarMapWidget;
  map->setObjectName("ShearMap");
  auto* right = new QVBoxLayout;
  right->addLayout(mapControls);
  right->addWidget(map, 1);

  auto* middle = new QHBoxLayout;
  middle->addWidget(curvesPanel, 11);
  middle->addLayout(right, 9);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(inputs);
  layout->addWidget(staleNote);
  layout->addLayout(middle, 1);
  layout->addLayout(WorkRow());

  connect(btCompute, &QPushButton::clicked, this, &TShearWindow::Compute);
  for (QLineEdit* edit : {displacementEdit, directionEdit})
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (!Busy()) Compute();
    });
  connect(displacementChoice, &QComboBox::currentIndexChanged, this, &TShearWindow::ShowMap);
  ClearFigures();
  Status()->setText("Compute slides the top wall of the fracture on show by the displacements listed.");
}

bool TShearWindow::Stale() const {
  return FiguresStale(!figures.empty());
}

void TShearWindow::SetFracture(const FractureResult& shown, quint64 serial) {
  SetShown(shown, serial);
  UpdateStale();
}

bool TShearWindow::Compute() {
  const FractureResult* fracture = Shown();
  ShearInputs inputs;
  QString problem;
  const ShearField bad = ReadShearInputs(displacementEdit->text(), directionEdit->text(), inputs, problem);
  auto refuse = [this](const QString& message, QLineEdit* edit) {
    QMessageBox::warning(this, "Shear", message);
    if (edit) {
      edit->setFocus();
      edit->selectAll();
    }
    return false;
  };
  if (bad != ShearField::None)
    return refuse(problem, bad == ShearField::Displacements ? displacementEdit : directionEdit);
  if (!fracture || fracture->aperture.Count() == 0) return refuse("There is no fracture on show to shear.", nullptr);
  if (!fracture->HasWalls())
    return refuse("The fracture on show is an aperture map without its walls: there is nothing to slide.", nullptr);
  PipelineRequest request;
  request.shear = inputs.displacements;
  request.shearDirection = inputs.directionDegrees;
  request.keepShearMaps = false;
  ShearOptions check;
  check.directionDegrees = inputs.directionDegrees;
  check.periodic = !fracture->Generated() || fracture->inputs.periodic;
  try {
    CheckShear(*fracture, request.shear, check);
  } catch (const std::invalid_argument& e) {
    return refuse(FieldCaption(ShearField::Displacements) + ": " + QString::fromStdString(e.what()) + ".",
                  displacementEdit);
  }
  queue = std::make_shared<Handover<ShearFigure>>();
  FiguresOfShown();
  asked = inputs.displacements.size();
  ClearFigures();
  const double last = inputs.displacements.back();
  displacementAxis->setRange(0, last > 0 ? last : 1.0);
  displacementAxis->applyNiceNumbers();
  curvesPanel->Chart()->setTitle(QString("<b>Shear along %1 degrees</b><br><small>%2 x %3 cells, %4 mm</small>")
                                     .arg(Number(inputs.directionDegrees))
                                     .arg(fracture->aperture.Rows())
                                     .arg(fracture->aperture.Columns())
                                     .arg(Number(fracture->physicalSize)));
  // The walls are copied: the fracture on show may change while this runs.
  StartWork(
      [walls = *fracture, request, queue = queue](Progress& progress) {
        const DecadeRange scale = ApertureScale(walls.aperture);
        PipelineObserver observer;
        observer.shearStepDone = [&](const ShearStep& step) {
          ShearFigure figure = MakeFigure(step, scale);
          figure.relief = ShearedRelief(step, walls, progress);
          queue->Push(std::move(figure));
        };
        RunPipeline(walls, request, progress, observer);
        return QVariant(true);
      },
      QString("Shearing %1 x %2 cells by %3 displacements ...")
          .arg(fracture->aperture.Rows())
          .arg(fracture->aperture.Columns())
          .arg(asked));
  btCompute->setEnabled(false);
  UpdateStale();
  return true;
}

void TShearWindow::TakeFigures() {
  if (!queue) return;
  for (ShearFigure& f : queue->Take()) AddFigure(std::move(f));
}

void TShearWindow::AddFigure(ShearFigure figure) {
  for (const auto& [series, y] : {std::pair{dilationSeries, figure.dilation},
                                  {hydraulicXSeries, figure.hydraulicApertureX},
                                  {hydraulicYSeries, figure.hydraulicApertureY}})
    if (std::isfinite(y)) series->append(figure.displacement, y);
  double low = 0, high = 0;
  for (QLineSeries* s : {dilationSeries, hydraulicXSeries, hydraulicYSeries})
    for (const QPointF& p : s->points()) {
      low = std::min(low, p.y());
      high = std::max(high, p.y());
    }
  apertureAxis->setRange(low < 0 ? low * 1.05 : 0, high > 0 ? high * 1.05 : 1.0);
  apertureAxis->applyNiceNumbers();
  const bool follow = displacementChoice->currentIndex() == displacementChoice->count() - 1;
  displacementChoice->addItem(Number(figure.displacement) + " mm");
  figures.push_back(std::move(figure));
  if (follow) displacementChoice->setCurrentIndex(displacementChoice->count() - 1);
}

void TShearWindow::ClearFigures() {
  figures.clear();
  for (QLineSeries* s : {dilationSeries, hydraulicXSeries, hydraulicYSeries}) s->clear();
  apertureAxis->setRange(0, 1);
  {
    const QSignalBlocker quiet(displacementChoice);
    displacementChoice->clear();
  }
  map->SetPicture({});
  btRelief->setEnabled(false);
}

void TShearWindow::ShowMap() {
  const int index = displacementChoice->currentIndex();
  btRelief->setEnabled(index >= 0 && index < static_cast<int>(figures.size()));
  if (index < 0 || index >= static_cast<int>(figures.size())) {
    map->SetPicture({});
    return;
  }
  map->SetPicture(figures[static_cast<size_t>(index)].aperture);
}

void TShearWindow::UpdateStale() { staleNote->setVisible(Stale()); }

QString TShearWindow::ShowResult(const QVariant&) {
  TakeFigures();
  return QString("Done: %1 displacements.").arg(figures.size());
}

QString TShearWindow::ShowFailure(const QString& message) {
  TakeFigures();
  return "Failed: " + message;
}

QString TShearWindow::ShowCancelled() {
  TakeFigures();
  return QString("Cancelled after %1 of %2 displacements.").arg(figures.size()).arg(asked);
}

void TShearWindow::AfterEnd() {
  btCompute->setEnabled(true);
  UpdateStale();
}

}  // namespace quarvel
