#include "shell/ClosureWindow.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "pipeline/Pipeline.h"
#include "shell/ChartPanel.h"
#include "view/ScalarMapPlot.h"

namespace quarvel {
namespace {

QLineSeries* NewSeries(const char* key, const QString& name, QColor colour, qreal width = 2.0, qreal marker = 7) {
  auto* series = new QLineSeries;
  series->setObjectName(key);
  series->setName(name);
  QPen pen(colour, width);
  pen.setCosmetic(true);
  series->setPen(pen);
  series->setPointsVisible(true);
  series->setMarkerSize(marker);
  return series;
}

void AppendFinite(QLineSeries* series, double x, double y) {
  if (std::isfinite(x) && std::isfinite(y)) series->append(x, y);
}

}  // namespace

TClosureWindow::TClosureWindow(QWidget* parent) : TaskWindow("ClosureStatus", parent) {
  setObjectName("ClosureWindow");
  setWindowTitle("Closure");
  resize(1400, 860);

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
  btCompute = new QPushButton("Co&mpute");
  btCompute->setObjectName("ClosureCompute");
  btCompute->setDefault(true);
  auto* inputs = new QHBoxLayout;
  const struct {
    const char* label;
    QLineEdit* edit;
    int stretch;
  } labelled[] = {{"&Stresses (MPa):", stressEdit, 3}, {"&Young's modulus (GPa):", modulusEdit, 0},
                  {"&Poisson's ratio:", ratioEdit, 0}, {"&Hardness (GPa):", hardnessEdit, 0}};
  for (const auto& l : labelled) {
    auto* label = new QLabel(l.label);
    label->setBuddy(l.edit);
    inputs->addWidget(label);
    inputs->addWidget(l.edit, l.stretch);
    inputs->addSpacing(8);
  }
  inputs->addWidget(btCompute);

  // Shown while the figures are another fracture's.
  staleBanner = new QFrame;
  staleBanner->setObjectName("ClosureStale");
  staleBanner->setFrameShape(QFrame::StyledPanel);
  staleBanner->setAutoFillBackground(true);
  QPalette warm = staleBanner->palette();
  warm.setColor(QPalette::Window, QColor(0xff, 0xf1, 0xc4));
  warm.setColor(QPalette::WindowText, Qt::black);
  staleBanner->setPalette(warm);
  auto* staleText = new QLabel("These figures belong to the previous fracture; the fracture on show has not been closed.");
  auto* staleCompute = new QPushButton("Compute for the fracture on show");
  staleCompute->setObjectName("ClosureStaleCompute");
  auto* staleLayout = new QHBoxLayout(staleBanner);
  staleLayout->setContentsMargins(8, 4, 8, 4);
  staleLayout->addWidget(staleText, 1);
  staleLayout->addWidget(staleCompute);
  staleBanner->hide();

  // Curves: apertures on the left axis, the contact fraction on the right.
  curvesPanel = new ChartPanel("ClosureChart", "closure");
  curvesPanel->SetData([this] {
    std::vector<ClosureStep> figures;
    for (const ClosureStepFigure& f : steps) figures.push_back(f.step);
    return figures.empty() ? QString() : ClosureCsv(figures, plastic);
  });
  QChart* chart = curvesPanel->Chart();
  stressAxis = new QValueAxis;
  stressAxis->setTitleText("normal stress (MPa)");
  stressAxis->setLabelFormat("%g");
  apertureAxis = new QValueAxis;
  apertureAxis->setTitleText("aperture (mm)");
  apertureAxis->setLabelFormat("%g");
  contactAxis = new QValueAxis;
  contactAxis->setTitleText("contact fraction");
  contactAxis->setLabelFormat("%g");
  chart->addAxis(stressAxis, Qt::AlignBottom);
  chart->addAxis(apertureAxis, Qt::AlignLeft);
  chart->addAxis(contactAxis, Qt::AlignRight);
  meanSeries = NewSeries("mean_aperture", "mean aperture", kApertureColour);
  // Wider: on a fracture without anisotropy the two directions nearly coincide.
  hydraulicXSeries = NewSeries("hydraulic_aperture_x", "hydraulic aperture x", kTopColour, 3.5, 10);
  hydraulicYSeries = NewSeries("hydraulic_aperture_y", "hydraulic aperture y", kBottomColour);
  contactSeries = NewSeries("contact_fraction", "contact fraction (right axis)", kFourthColour);
  for (QLineSeries* s : {meanSeries, hydraulicXSeries, hydraulicYSeries, contactSeries}) {
    chart->addSeries(s);
    s->attachAxis(stressAxis);
    s->attachAxis(s == contactSeries ? contactAxis : apertureAxis);
  }

  table = new CopyableTable;
  table->setObjectName("ClosureTable");
  table->verticalHeader()->hide();
  table->setColumnCount(static_cast<int>(ClosureColumnNames().size()));
  table->setHorizontalHeaderLabels(ClosureColumnNames());
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->horizontalHeader()->setDefaultAlignment(Qt::Alignment(Qt::AlignCenter) | Qt::Alignment(Qt::TextWordWrap));
  // Room for the titles that wrap ("hydraulic aperture x (mm)" takes three
  // lines once the plastic fraction narrows the columns): the header's own
  // height is of one line.
  table->horizontalHeader()->setMinimumHeight(3 * table->horizontalHeader()->fontMetrics().lineSpacing() + 10);
  btCopy = new QPushButton("C&opy");
  btCopy->setObjectName("ClosureCopy");
  btCopy->setToolTip("Copy the selected rows (all, with none selected) as tab-separated text");
  connect(btCopy, &QPushButton::clicked, table, &CopyableTable::CopyToClipboard);
  auto* copyRow = new QHBoxLayout;
  copyRow->addStretch(1);
  copyRow->addWidget(btCopy);
  auto* left = new QVBoxLayout;
  left->addWidget(curvesPanel, 3);
  left->addWidget(table, 2);
  left->addLayout(copyRow);

  // The map under load at one of the stresses done.
  stressChoice = new QComboBox;
  stressChoice->setObjectName("ClosureStressChoice");
  stressChoice->setMinimumContentsLength(8);
  auto* stressLabel = new QLabel("At s&tress:");
  stressLabel->setBuddy(stressChoice);
  showAperture = new QRadioButton("Loaded &aperture");
  showPressure = new QRadioButton("Contact p&ressure");
  auto* which = new QButtonGroup(this);
  which->addButton(showAperture, 0);
  which->addButton(showPressure, 1);
  showAperture->setChecked(true);
  auto* mapControls = new QHBoxLayout;
  mapControls->addWidget(stressLabel);
  mapControls->addWidget(stressChoice);
  mapControls->addSpacing(12);
  mapControls->addWidget(showAperture);
  mapControls->addWidget(showPressure);
  mapControls->addStretch(1);
  btRelief = new QPushButton("&3-D...");
  btRelief->setObjectName("ClosureRelief");
  btRelief->setToolTip("The loaded aperture at this stress in 3-D");
  connect(btRelief, &QPushButton::clicked, this, [this] {
    const int index = stressChoice->currentIndex();
    if (index >= 0 && index < static_cast<int>(steps.size())) emit ReliefRequested(steps[static_cast<size_t>(index)].relief);
  });
  mapControls->addWidget(btRelief);
  map = new ScalarMapWidget;
  map->setObjectName("ClosureMap");
  auto* right = new QVBoxLayout;
  right->addLayout(mapControls);
  right->addWidget(map, 1);

  auto* middle = new QHBoxLayout;
  middle->addLayout(left, 11);
  middle->addLayout(right, 9);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(inputs);
  layout->addWidget(staleBanner);
  layout->addLayout(middle, 1);
  layout->addLayout(WorkRow());

  connect(btCompute, &QPushButton::clicked, this, &TClosureWindow::Compute);
  connect(staleCompute, &QPushButton::clicked, this, &TClosureWindow::Compute);
  for (QLineEdit* edit : {stressEdit, modulusEdit, ratioEdit, hardnessEdit})
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (!Busy()) Compute();
    });
  connect(stressChoice, &QComboBox::currentIndexChanged, this, &TClosureWindow::ShowMap);
  connect(which, &QButtonGroup::idClicked, this, &TClosureWindow::ShowMap);
  ClearFigures();
  Status()->setText("Compute closes the fracture on show under the stresses listed.");
}

bool TClosureWindow::Stale() const {
  return FiguresStale(!steps.empty());
}

void TClosureWindow::SetFracture(const FractureResult& shown, quint64 serial) {
  SetShown(shown, serial);
  UpdateStale();
}

bool TClosureWindow::Compute() {
  const FractureResult* fracture = Shown();
  ClosureInputs inputs;
  QString problem;
  const ClosureField bad =
      ReadClosureInputs(stressEdit->text(), modulusEdit->text(), ratioEdit->text(), hardnessEdit->text(), inputs, problem);
  if (bad != ClosureField::None) {
    QLineEdit* edit = bad == ClosureField::Stresses       ? stressEdit
                      : bad == ClosureField::YoungModulus ? modulusEdit
                      : bad == ClosureField::PoissonRatio ? ratioEdit
                                                          : hardnessEdit;
    QMessageBox::warning(this, "Closure", problem);
    // After the message: its box would take the focus and, with it, the selection.
    edit->setFocus();
    edit->selectAll();
    return false;
  }
  if (!fracture || fracture->aperture.Count() == 0) {
    QMessageBox::warning(this, "Closure", "There is no fracture on show to close.");
    return false;
  }
  PipelineRequest request;
  request.stresses = inputs.stresses;
  request.closure.youngModulus = inputs.youngModulus;
  request.closure.poissonRatio = inputs.poissonRatio;
  request.closure.hardness = inputs.hardness;
  if (const QString why = FlowSolverAbsent(); !why.isEmpty()) {
    QMessageBox::warning(this, "Closure", "The flow solver cannot start:\n" + why);
    return false;
  }
  queue = std::make_shared<Handover<ClosureStepFigure>>();
  FiguresOfShown();
  stressesAsked = inputs.stresses.size();
  plastic = inputs.hardness.has_value();
  ClearFigures();
  table->setColumnCount(static_cast<int>(ClosureColumnNames(plastic).size()));
  table->setHorizontalHeaderLabels(ClosureColumnNames(plastic));
  const double top = inputs.stresses.back();
  stressAxis->setRange(0, top > 0 ? top : 1.0);
  stressAxis->applyNiceNumbers();
  const QString hardness =
      inputs.hardness ? QString(", H = %1 GPa").arg(QString::number(*inputs.hardness, 'g', 6)) : QString();
  curvesPanel->Chart()->setTitle(QString::fromUtf8("<b>Closure under normal stress</b><br><small>E = %1 GPa, ν = %2%3; "
                                                   "%4 x %5 cells, %6 mm</small>")
                                     .arg(QString::number(inputs.youngModulus, 'g', 6),
                                          QString::number(inputs.poissonRatio, 'g', 6), hardness)
                                     .arg(fracture->aperture.Rows())
                                     .arg(fracture->aperture.Columns())
                                     .arg(QString::number(fracture->physicalSize, 'g', 6)));
  // The aperture alone is closed: no copy of the walls.
  StartWork(
      [shown = ApertureOnly(fracture->aperture, fracture->physicalSize), request, queue = queue](Progress& progress) {
        const DecadeRange scale = ApertureScale(shown.aperture);
        PipelineObserver observer;
        observer.closureStepDone = [&](const ClosureStep& step) {
          ClosureStepFigure figure = MakeClosureStepFigure(step, scale);
          figure.relief = std::make_shared<const ReliefScene>(MakeReliefScene(
              "Aperture loaded by " + StressLabel(step.stress), nullptr, nullptr, step.aperture, shown.physicalSize,
              progress));
          queue->Push(std::move(figure));
        };
        RunPipeline(shown, request, progress, observer);
        return QVariant(true);
      },
      QString("Closing %1 x %2 cells under %3 stresses ...")
          .arg(fracture->aperture.Rows())
          .arg(fracture->aperture.Columns())
          .arg(stressesAsked));
  btCompute->setEnabled(false);
  UpdateStale();
  return true;
}

void TClosureWindow::TakeSteps() {
  if (!queue) return;
  for (ClosureStepFigure& figure : queue->Take()) AddStep(std::move(figure));
}

void TClosureWindow::AddStep(ClosureStepFigure figure) {
  const ClosureStep s = figure.step;
  AppendFinite(contactSeries, s.stress, s.contactFraction);
  AppendFinite(meanSeries, s.stress, s.meanAperture);
  AppendFinite(hydraulicXSeries, s.stress, s.hydraulicApertureX);
  AppendFinite(hydraulicYSeries, s.stress, s.hydraulicApertureY);
  double apertureTop = 0, contactTop = 0;
  for (QLineSeries* series : {meanSeries, hydraulicXSeries, hydraulicYSeries})
    for (const QPointF& p : series->points()) apertureTop = std::max(apertureTop, p.y());
  for (const QPointF& p : contactSeries->points()) contactTop = std::max(contactTop, p.y());
  apertureAxis->setRange(0, apertureTop > 0 ? apertureTop * 1.05 : 1.0);
  apertureAxis->applyNiceNumbers();
  contactAxis->setRange(0, std::min(1.0, contactTop > 0 ? contactTop * 1.05 : 0.01));
  contactAxis->applyNiceNumbers();

  const int row = table->rowCount();
  table->insertRow(row);
  const std::vector<TableCell> cells = ClosureRow(s, plastic);
  for (size_t c = 0; c < cells.size(); ++c) {
    auto* item = new QTableWidgetItem(cells[c].text);
    item->setData(Qt::UserRole, cells[c].value);
    item->setToolTip(cells[c].toolTip);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table->setItem(row, static_cast<int>(c), item);
  }

  // The map follows the newest stress unless an earlier one was chosen.
  const bool follow = stressChoice->currentIndex() == stressChoice->count() - 1;
  steps.push_back(std::move(figure));
  stressChoice->addItem(StressLabel(s.stress));
  if (follow) stressChoice->setCurrentIndex(stressChoice->count() - 1);
}

void TClosureWindow::ClearFigures() {
  steps.clear();
  for (QLineSeries* s : {contactSeries, meanSeries, hydraulicXSeries, hydraulicYSeries}) s->clear();
  apertureAxis->setRange(0, 1);
  contactAxis->setRange(0, 1);
  table->setRowCount(0);
  {
    const QSignalBlocker quiet(stressChoice);
    stressChoice->clear();
  }
  map->SetPicture({});
  btRelief->setEnabled(false);
}

void TClosureWindow::ShowMap() {
  const int index = stressChoice->currentIndex();
  btRelief->setEnabled(index >= 0 && index < static_cast<int>(steps.size()));
  if (index < 0 || index >= static_cast<int>(steps.size())) {
    map->SetPicture({});
    return;
  }
  const ClosureStepFigure& f = steps[static_cast<size_t>(index)];
  map->SetPicture(showPressure->isChecked() ? f.pressure : f.aperture);
}

void TClosureWindow::UpdateStale() { staleBanner->setVisible(Stale()); }

QString TClosureWindow::ShowResult(const QVariant&) {
  TakeSteps();
  return QString("Done: %1 stresses.").arg(steps.size());
}

QString TClosureWindow::ShowFailure(const QString& message) {
  TakeSteps();
  return "Failed: " + message;
}

QString TClosureWindow::ShowCancelled() {
  TakeSteps();
  return QString("Cancelled after %1 of %2 stresses.").arg(steps.size()).arg(stressesAsked);
}

void TClosureWindow::AfterEnd() {
  btCompute->setEnabled(true);
  UpdateStale();
}

}  // namespace quarvel
