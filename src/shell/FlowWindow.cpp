#include "shell/FlowWindow.h"

#include <QButtonGroup>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTextDocument>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "flow/Flow.h"
#include "pipeline/Pipeline.h"
#include "pixels/ScalarColourMap.h"

namespace quarvel {
namespace {

// Stagnant corners carry flows many decades below the rest; beyond this the
// scale would leave the main paths only its top colours.
constexpr int kDecadesShown = 6;

QString Value(double v) {
  if (std::isnan(v)) return "none (every cell is closed)";
  return QString::asprintf("%.10g", v);
}

QString SolverLine(const char* axis, const DirectionFlow& d) {
  return QString("solver %1: %2, %3 iterations, relative residual %4")
      .arg(axis, QString::fromStdString(d.solver))
      .arg(d.iterations)
      .arg(QString::asprintf("%.2g", d.relativeResidual));
}

ScalarMapPicture MapPicture(const DirectionFlow& d, const QString& caption) {
  ScalarMapPicture picture;
  picture.caption = caption;
  picture.barCaption = QString("flow rate, mm%1 per unit %2p/%3").arg(QChar(0x00B3), QChar(0x0394), QChar(0x03BC));
  picture.legend.push_back({kNoValuePixel, "no flow (closed or disconnected cell)"});
  if (!FitDecades(d.cellFlow, kDecadesShown, picture.range)) {
    // Nothing flows at all: every cell in the no-flow grey.
    picture.range = DecadeRange{};
  }
  const double low = picture.range.Low();
  const double* v = d.cellFlow.Data();
  for (std::int32_t i = 0; i < d.cellFlow.Count() && !picture.clippedBelow; ++i)
    picture.clippedBelow = HasValue(v[i]) && v[i] < low;
  picture.cells = ToImage(LogScaleImage(d.cellFlow, picture.range));
  return picture;
}

}  // namespace

QString FlowReportText(const FlowResult& flow) {
  const QString squared(QChar(0x00B2)), cubed(QChar(0x00B3));
  QStringList lines;
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("hydraulic aperture %1: %2 mm").arg(axis, Value(d->hydraulicAperture));
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("permeability %1: %2 m%3").arg(axis, Value(d->permeability), squared);
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("transmissivity %1: %2 m%3").arg(axis, Value(d->transmissivity), cubed);
  const bool open = !std::isnan(flow.arithmeticMean);
  lines << "arithmetic mean aperture: " + Value(flow.arithmeticMean) + (open ? " mm" : "");
  lines << "geometric mean aperture: " + Value(flow.geometricMean) + (open ? " mm" : "");
  lines << "harmonic mean aperture: " + Value(flow.harmonicMean) + (open ? " mm" : "");
  lines << "contact fraction: " + Value(flow.contactFraction);
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << SolverLine(axis, *d);
  return lines.join('\n');
}

FlowPictures MakeFlowPictures(const FlowResult& flow) {
  FlowPictures pictures;
  pictures.maps[0] = MapPicture(flow.x, "Flow in x (left to right): flow rate through each cell");
  pictures.maps[1] = MapPicture(flow.y, "Flow in y (top to bottom): flow rate through each cell");
  pictures.text = FlowReportText(flow);
  return pictures;
}

TFlowWindow::TFlowWindow(QWidget* parent) : TaskWindow("FlowStatus", parent) {
  setObjectName("FlowWindow");
  setWindowTitle("Flow");
  resize(1040, 620);

  auto* choose = new QHBoxLayout;
  choose->addWidget(new QLabel("Flow-rate map:"));
  direction = new QButtonGroup(this);
  const char* names[] = {"Flow in &x (left to right)", "Flow in &y (top to bottom)"};
  for (int i = 0; i < 2; ++i) {
    auto* button = new QRadioButton(names[i]);
    direction->addButton(button, i);
    choose->addWidget(button);
  }
  direction->button(0)->setChecked(true);
  choose->addStretch(1);
  auto* relief = new QPushButton("&3-D...");
  relief->setObjectName("FlowRelief");
  relief->setToolTip("The walls and the aperture of the fracture in 3-D");
  connect(relief, &QPushButton::clicked, this, [this] { emit ReliefRequested(nullptr); });
  choose->addWidget(relief);

  map = new ScalarMapWidget;
  map->setObjectName("FlowMap");
  report = new QPlainTextEdit;
  report->setObjectName("FlowReport");
  report->setReadOnly(true);  // selectable and copyable, not editable
  report->setLineWrapMode(QPlainTextEdit::NoWrap);
  report->setMinimumWidth(260);
  auto* middle = new QHBoxLayout;
  middle->addWidget(map, 1);
  middle->addWidget(report);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(choose);
  layout->addLayout(middle, 1);
  layout->addLayout(WorkRow());

  connect(direction, &QButtonGroup::idClicked, this, &TFlowWindow::ShowDirection);
}

QRadioButton* TFlowWindow::DirectionButton(int which) const {
  return static_cast<QRadioButton*>(direction->button(which));
}

void TFlowWindow::Compute(const FractureResult& fracture) {
  hasResults = false;
  pictures = {};
  report->clear();
  map->SetPicture({});
  if (const QString why = FlowSolverAbsent(); !why.isEmpty()) {
    Refuse(why);
    return;
  }
  PipelineRequest request;
  request.flow = true;
  request.keepCellFlow = true;
  // The aperture alone flows: no copy of the walls.
  StartWork(
      [shown = ApertureOnly(fracture.aperture, fracture.physicalSize), request](Progress& progress) {
        return ShareResult(MakeFlowPictures(*RunPipeline(shown, request, progress).flow));
      },
      QString("Solving for %1 x %2 cells ...").arg(fracture.aperture.Rows()).arg(fracture.aperture.Columns()));
}

void TFlowWindow::Follow(const FractureResult& fracture, quint64 serial) {
  if (NeedsWork(serial, hasResults)) Compute(fracture);
}

QString TFlowWindow::ShowResult(const QVariant& result) {
  pictures = std::move(*SharedResult<FlowPictures>(result));
  hasResults = true;
  report->setPlainText(pictures.text);
  // As wide as its longest line: no scrolling sideways, the rest for the map.
  int widest = 0;
  for (const QString& line : pictures.text.split('\n'))
    widest = std::max(widest, report->fontMetrics().horizontalAdvance(line));
  report->setMinimumWidth(std::max(260, widest + 2 * report->frameWidth() + 2 * static_cast<int>(
                                                    report->document()->documentMargin()) + 8));
  ShowDirection();
  return "Done.";
}

QString TFlowWindow::ShowFailure(const QString& message) {
  report->setPlainText("The flow could not be computed:\n" + message);
  return "Failed.";
}

void TFlowWindow::ShowDirection() {
  if (!hasResults) return;
  map->SetPicture(pictures.maps[std::max(0, direction->checkedId())]);
}

}  // namespace quarvel
