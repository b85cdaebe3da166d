/*
 * Runs a list of steps on a worker and shows each one as a point on the curves, a table row and an
 * entry in the map's choice. A subclass builds the input row, axes, curves and columns in its
 * constructor, and its Compute hands a job to Begin, which clears the old figures and starts the
 * worker. Finished steps come back through TakeSteps, called by Poll during the run and once more
 * at its end, and the subclass passes each to ShowStep. The step choice, the kept steps and the
 * map share one index, so a step must be kept before it is added to the choice.
 */
#include "shell/SeriesWindow.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>

#include "shell/ChartPanel.h"

namespace quarvel {

// Builds everything but the input fields, curves and columns, which the subclass adds afterwards.
// The Compute button is in no layout until EndFields is called.
SeriesWindow::SeriesWindow(const Wording& words, QWidget* parent)
    : TaskWindow(words.key + "Status", parent), wording(words) {
  setObjectName(wording.key + "Window");
  setWindowTitle(wording.key);
  resize(wording.size);
  inputs = new QHBoxLayout;
  btCompute = new QPushButton("Co&mpute");
  btCompute->setObjectName(wording.key + "Compute");
  btCompute->setDefault(true);

  // Shown while the figures are another fracture's.
  staleBanner = new QFrame;
  staleBanner->setObjectName(wording.key + "Stale");
  staleBanner->setFrameShape(QFrame::StyledPanel);
  staleBanner->setAutoFillBackground(true);
  QPalette warm = staleBanner->palette();
  warm.setColor(QPalette::Window, QColor(0xff, 0xf1, 0xc4));
  // The text colour is set along with the background, so that the note stays readable on pale
  // yellow under a dark palette.
  warm.setColor(QPalette::WindowText, Qt::black);
  staleBanner->setPalette(warm);
  auto* staleText = new QLabel(
      "These figures belong to the previous fracture; the fracture on show has not been "
      "computed.");
  staleText->setWordWrap(true);
  auto* staleCompute = new QPushButton("Compute for the fracture on show");
  staleCompute->setObjectName(wording.key + "StaleCompute");
  auto* staleLayout = new QHBoxLayout(staleBanner);
  staleLayout->setContentsMargins(8, 4, 8, 4);
  staleLayout->addWidget(staleText, 1);
  staleLayout->addWidget(staleCompute);
  staleBanner->hide();

  curvesPanel = new ChartPanel(wording.key + "Chart", wording.key.toLower());
  xAxis = new QValueAxis;
  xAxis->setTitleText(wording.xTitle);
  xAxis->setLabelFormat("%g");
  curvesPanel->Chart()->addAxis(xAxis, Qt::AlignBottom);

  table = new CopyableTable;
  table->setObjectName(wording.key + "Table");
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->horizontalHeader()->setDefaultAlignment(Qt::Alignment(Qt::AlignCenter) | Qt::Alignment(Qt::TextWordWrap));
  // Room for the titles that wrap ("hydraulic aperture x (mm)" takes three
  // lines in narrow columns): the header's own height is of one line.
  table->horizontalHeader()->setMinimumHeight(3 * table->horizontalHeader()->fontMetrics().lineSpacing() + 10);
  auto* left = new QVBoxLayout;
  left->addWidget(curvesPanel, 3);
  left->addWidget(table, 2);
  btCopy = AddCopyRow(left, table, wording.key + "Copy", "rows");

  // The map at one of the steps done.
  stepChoice = new QComboBox;
  stepChoice->setObjectName(wording.key + "StepChoice");
  stepChoice->setMinimumContentsLength(8);
  auto* choiceLabel = new QLabel(wording.chooser);
  choiceLabel->setBuddy(stepChoice);
  mapControls = new QHBoxLayout;
  mapControls->addWidget(choiceLabel);
  mapControls->addWidget(stepChoice);
  mapControls->addSpacing(12);
  // The stretch and the 3-D button must stay the last two items of this row, because AddMapControl
  // counts back from the end.
  mapControls->addStretch(1);
  btRelief = new QPushButton("&3-D...");
  btRelief->setObjectName(wording.key + "Relief");
  btRelief->setToolTip(wording.reliefTip);
  connect(btRelief, &QPushButton::clicked, this, [this] {
    // The index is -1 while the choice is empty, and StepRelief may only be asked for a step that
    // is kept.
    const int index = stepChoice->currentIndex();
    if (index >= 0 && index < StepCount()) emit ReliefRequested(StepRelief(index));
  });
  mapControls->addWidget(btRelief);
  map = new ScalarMapWidget;
  map->setObjectName(wording.key + "Map");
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

  // Compute is virtual, so both buttons reach the subclass's version although it is not yet
  // constructed here.
  connect(btCompute, &QPushButton::clicked, this, &SeriesWindow::Compute);
  connect(staleCompute, &QPushButton::clicked, this, &SeriesWindow::Compute);
  connect(stepChoice, &QComboBox::currentIndexChanged, this, &SeriesWindow::ShowMap);
  Status()->setText(wording.idle);
}

// Return is checked against Busy() because disabling the Compute button during a run does not stop
// the field from sending returnPressed.
void SeriesWindow::AddField(const QString& text, QLineEdit* edit, int stretch) {
  auto* label = new QLabel(text);
  label->setBuddy(edit);
  inputs->addWidget(label);
  inputs->addWidget(edit, stretch);
  inputs->addSpacing(8);
  connect(edit, &QLineEdit::returnPressed, this, [this] {
    if (!Busy()) Compute();
  });
}

void SeriesWindow::EndFields() { inputs->addWidget(btCompute); }

void SeriesWindow::AddMapControl(QWidget* widget) {
  // Before the stretch and the 3-D button.
  mapControls->insertWidget(mapControls->count() - 2, widget);
}

void SeriesWindow::SetColumns(const QStringList& names) {
  table->setColumnCount(static_cast<int>(names.size()));
  table->setHorizontalHeaderLabels(names);
}

// The range of 0 to 1 holds until the first step; `empty` and `cap` are kept for FitAxes.
QValueAxis* SeriesWindow::AddYAxis(const QString& title, Qt::Alignment side, double empty, double cap) {
  auto* axis = new QValueAxis;
  axis->setTitleText(title);
  axis->setLabelFormat("%g");
  curvesPanel->Chart()->addAxis(axis, side);
  axis->setRange(0, 1);
  yAxes.push_back({axis, empty, cap});
  return axis;
}

// The position in `curves` is what ties a curve to its value in ShowStep, so the order of these
// calls matters. `y` must come from AddYAxis, since a series can only be attached to an axis its
// chart already has.
void SeriesWindow::AddCurve(const char* key, const QString& name, QColor colour, QValueAxis* y, qreal width,
                            qreal marker) {
  auto* series = new QLineSeries;
  series->setObjectName(key);
  series->setName(name);
  QPen pen(colour, width);
  pen.setCosmetic(true);
  series->setPen(pen);
  series->setPointsVisible(true);
  series->setMarkerSize(marker);
  // The series has to be in the chart before its axes are attached.
  curvesPanel->Chart()->addSeries(series);
  series->attachAxis(xAxis);
  series->attachAxis(y);
  curves.push_back(series);
}

void SeriesWindow::FitAxes() {
  for (const Fitted& f : yAxes) {
    double low = 0, high = 0;
    for (QLineSeries* s : curves)
      if (s->attachedAxes().contains(f.axis))
        for (const QPointF& p : s->points()) {
          low = std::min(low, p.y());
          high = std::max(high, p.y());
        }
    f.axis->setRange(low < 0 ? low * 1.05 : 0, std::min(f.cap, high > 0 ? high * 1.05 : f.empty));
    f.axis->applyNiceNumbers();
  }
}

bool SeriesWindow::Stale() const { return FiguresStale(StepCount() > 0); }

void SeriesWindow::SetFracture(const FractureResult& shown, quint64 serial) {
  SetShown(shown, serial);
  UpdateStale();
}

// Returns null once Decline has reported the reason, also for an aperture without cells. Otherwise
// the pointer refers to the fracture on show and is not owned; Begin takes its own copy.
const FractureResult* SeriesWindow::FractureToWork(const QString& nothingToDo) {
  const FractureResult* fracture = Shown();
  if (fracture && fracture->aperture.Count() > 0) return fracture;
  Decline(nothingToDo);
  return nullptr;
}

// Starts a run. FiguresOfShown comes before UpdateStale, so that the banner is judged for the new
// run. ClearFigures empties the kept steps but leaves the subclass's queue alone, which matters
// because the new queue is already made while the arguments of this call are built.
void SeriesWindow::Begin(FractureResult work, const PipelineRequest& request, Observe observe, size_t steps,
                         double last, const QString& heading, const QString& details) {
  FiguresOfShown();
  asked = steps;
  ClearFigures();
  // A list ending at 0 would give an axis of no width, so it runs to 1 instead.
  xAxis->setRange(0, last > 0 ? last : 1.0);
  xAxis->applyNiceNumbers();
  // Read before `work` is moved into the job, since the status text below needs them too.
  const int rows = work.aperture.Rows(), columns = work.aperture.Columns();
  const QString size =
      QString("%1 x %2 cells, %3 mm").arg(rows).arg(columns).arg(QString::number(work.physicalSize, 'g', 6));
  curvesPanel->Chart()->setTitle(
      QString("<b>%1</b><br><small>%2</small>").arg(heading, details.isEmpty() ? size : details + "; " + size));
  StartWork(
      [work = std::move(work), request, observe = std::move(observe)](Progress& progress) {
        // The observer is set up with the job's own copy of the fracture, which lives as long as
        // RunPipeline runs, so the callbacks may hold pointers to it. The returned value carries
        // nothing: ShowResult ignores it and takes the figures from the queue.
        PipelineObserver observer;
        observe(observer, progress, work);
        RunPipeline(work, request, progress, observer);
        return QVariant(true);
      },
      QString("%1 %2 x %3 cells %4 %5 %6 ...")
          .arg(wording.doing)
          .arg(rows)
          .arg(columns)
          .arg(wording.by)
          .arg(steps)
          .arg(wording.plural));
  btCompute->setEnabled(false);
  UpdateStale();
}

void SeriesWindow::ShowStep(double x, const std::vector<double>& values, const std::vector<TableCell>& cells,
                            const QString& label) {
  // Surplus values or curves are ignored. A value that is not finite is left off its curve, while
  // the table still gets its row.
  for (size_t k = 0; k < values.size() && k < curves.size(); ++k)
    if (std::isfinite(x) && std::isfinite(values[k])) curves[k]->append(x, values[k]);
  FitAxes();

  const int row = table->rowCount();
  table->insertRow(row);
  for (size_t c = 0; c < cells.size(); ++c) {
    auto* item = new QTableWidgetItem(cells[c].text);
    item->setData(Qt::UserRole, cells[c].value);
    item->setToolTip(cells[c].toolTip);
    item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
    table->setItem(row, static_cast<int>(c), item);
  }

  // The map follows the newest step unless an earlier one was chosen.
  const bool follow = stepChoice->currentIndex() == stepChoice->count() - 1;
  // Whether to follow is decided before the item is added. With three items and the last chosen, 2
  // == 2 and the map moves on; with the second chosen it stays. An empty choice also follows, as
  // -1 == -1. Changing the index runs ShowMap, which needs the step to be kept already.
  stepChoice->addItem(label);
  if (follow) stepChoice->setCurrentIndex(stepChoice->count() - 1);
}

void SeriesWindow::ClearFigures() {
  ForgetSteps();
  for (QLineSeries* s : curves) s->clear();
  for (const Fitted& f : yAxes) f.axis->setRange(0, 1);
  table->setRowCount(0);
  {
    // Clearing the choice would otherwise call ShowMap through its signal; the map and the 3-D
    // button are reset below instead.
    const QSignalBlocker quiet(stepChoice);
    stepChoice->clear();
  }
  map->SetPicture({});
  btRelief->setEnabled(false);
}

void SeriesWindow::ShowMap() {
  const int index = stepChoice->currentIndex();
  // Covers the empty choice (-1) as well as an index beyond the steps kept; both show an empty
  // picture.
  const bool valid = index >= 0 && index < StepCount();
  btRelief->setEnabled(valid);
  map->SetPicture(valid ? StepPicture(index) : ScalarMapPicture{});
}

void SeriesWindow::UpdateStale() { staleBanner->setVisible(Stale()); }

QString SeriesWindow::ShowResult(const QVariant&) {
  // Steps may have arrived since the last Poll, so the queue is drained before they are counted.
  // Failure and cancelling do the same, which keeps the steps finished until then on show.
  TakeSteps();
  return QString("Done: %1 %2.").arg(StepCount()).arg(wording.plural);
}

QString SeriesWindow::ShowFailure(const QString& message) {
  TakeSteps();
  return "Failed: " + message;
}

QString SeriesWindow::ShowCancelled() {
  TakeSteps();
  return QString("Cancelled after %1 of %2 %3.").arg(StepCount()).arg(asked).arg(wording.plural);
}

void SeriesWindow::AfterEnd() {
  // Undoes the disabling in Begin, however the run ended.
  btCompute->setEnabled(true);
  UpdateStale();
}

}  // namespace quarvel
