/*
 * Turns a solved flow into report lines and map pictures, and runs the window that asks for the
 * solves. The free functions build strings, images and polygons without touching a widget, so the
 * worker can call MakeFlowPictures; ShowResult then puts its output on show. Follow, the Compute
 * button and Return in a field lead to Compute, which reads the fields, starts the work and marks
 * the results on show as previous. ShowResult clears that mark, ShowFailure drops the results, and
 * ShowCancelled keeps them under a note. The user's wish for a tensor is held in tensorWanted,
 * apart from what the box shows.
 */
#include "shell/FlowWindow.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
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
#include "pixels/TensorEllipse.h"
#include "shell/DirectionMaps.h"

namespace quarvel {
namespace {

// Stagnant corners carry flows many decades below the rest; beyond this the
// scale would leave the main paths only its top colours.
constexpr int kDecadesShown = 6;

// NaN stands for a figure that does not exist and comes out as words. The text holds no unit; the
// callers add it.
QString Value(double v) {
  if (std::isnan(v)) return "none (every cell is closed)";
  return QString::asprintf("%.10g", v);
}

// The first arg call fills %1 and %2 together; each later one fills the lowest number still open,
// so the calls must stay in this order.
QString SolverLine(const char* axis, const DirectionFlow& d) {
  return QString("solver %1: %2, %3 iterations, relative residual %4")
      .arg(axis, QString::fromStdString(d.solver))
      .arg(d.iterations)
      .arg(QString::asprintf("%.2g", d.relativeResidual));
}

// The range is settled first; the below-range mark and the image are then both made from it, so
// scale, legend and pixels agree.
ScalarMapPicture MapPicture(const DirectionFlow& d, const QString& caption) {
  ScalarMapPicture picture;
  picture.caption = caption;
  // The signs are given by code point, so the text does not hang on the encoding the source is
  // read in.
  picture.barCaption = QString("flow rate, mm%1 per unit %2p/%3").arg(QChar(0x00B3), QChar(0x0394), QChar(0x03BC));
  picture.legend.push_back({kNoValuePixel, "no flow (closed or disconnected cell)"});
  if (!FitDecades(d.cellFlow, kDecadesShown, picture.range)) {
    // Nothing flows at all: every cell in the no-flow grey.
    picture.range = DecadeRange{};
  }
  const double low = picture.range.Low();
  const double* v = d.cellFlow.Data();
  // Ends at the first flowing cell below the range, since the condition tests the flag the body
  // sets: with low at 1e-8, a cell of 3e-9 is enough. HasValue goes first because a cell without a
  // value belongs to the grey legend entry, not below the scale.
  for (std::int32_t i = 0; i < d.cellFlow.Count() && !picture.clippedBelow; ++i)
    picture.clippedBelow = HasValue(v[i]) && v[i] < low;
  picture.cells = ToImage(LogScaleImage(d.cellFlow, picture.range));
  return picture;
}

}  // namespace

// Goes through x and y once per quantity, not once per direction, so that the two values of a
// quantity stand on neighbouring lines. A direction that was not computed gets no line; the means
// and the contact fraction are written either way.
QString FlowReportText(const FlowResult& flow) {
  const QString squared(QChar(0x00B2)), cubed(QChar(0x00B3));
  QStringList lines;
  // The pairs hold pointers, so the loops copy neither direction's cell map.
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("hydraulic aperture %1: %2 mm").arg(axis, Value(d->hydraulicAperture));
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("permeability %1: %2 m%3").arg(axis, Value(d->permeability), squared);
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed)
      lines << QString("intrinsic transmissivity %1: %2 m%3").arg(axis, Value(d->intrinsicTransmissivity), cubed);
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("transmissivity %1: %2 m%3/s").arg(axis, Value(d->transmissivity), squared);
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("hydraulic conductivity %1: %2 m/s").arg(axis, Value(d->conductivity));
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << QString("flow rate %1: %2 m%3/s").arg(axis, Value(d->flowRate), cubed);
  // The arithmetic mean decides for all three means: when it is NaN, Value writes words and the
  // unit is left off.
  const bool open = !std::isnan(flow.arithmeticMean);
  lines << "arithmetic mean aperture: " + Value(flow.arithmeticMean) + (open ? " mm" : "");
  lines << "geometric mean aperture: " + Value(flow.geometricMean) + (open ? " mm" : "");
  lines << "harmonic mean aperture: " + Value(flow.harmonicMean) + (open ? " mm" : "");
  lines << "contact fraction: " + Value(flow.contactFraction);
  for (auto [axis, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}})
    if (d->computed) lines << SolverLine(axis, *d);
  return lines.join('\n');
}

// The tensor comes in mm^3 and is written in m^3: a component of 0.5 becomes 5e-10. The hydraulic
// apertures stay in mm and are not scaled.
QString TensorReportText(const TransmissivityTensor& t, const Fluid& fluid) {
  constexpr double kCubicMetres = 1e-9;  // per mm^3
  const QString squared(QChar(0x00B2)), cubed(QChar(0x00B3));
  // Density times gravity over viscosity, in 1/(m s), which turns m^3 into m^2/s. With 1000 kg/m^3
  // and 0.001 Pa s it is about 9.81e6, so a principal value of 0.5 mm^3 gives about 0.0049 m^2/s.
  // The viscosity must not be 0; ReadFluid refuses that for the window's fields.
  const double weight = fluid.density * kStandardGravity / fluid.viscosity;
  QStringList lines;
  for (auto [name, v] : {std::pair{"xx", t.xx}, {"xy", t.xy}, {"yy", t.yy}, {"major", t.major}, {"minor", t.minor}})
    lines << QString("tensor %1: %2 m%3").arg(name, Value(v * kCubicMetres), cubed);
  lines << QString("tensor major axis: %1 degrees from x towards y").arg(Value(t.angleDegrees));
  lines << QString("hydraulic aperture major: %1 mm").arg(Value(t.hydraulicApertureMajor));
  lines << QString("hydraulic aperture minor: %1 mm").arg(Value(t.hydraulicApertureMinor));
  lines << QString("transmissivity major: %1 m%2/s").arg(Value(weight * t.major * kCubicMetres), squared);
  lines << QString("transmissivity minor: %1 m%2/s").arg(Value(weight * t.minor * kCubicMetres), squared);
  lines << QString("solver tensor: %1, %2 iterations, relative residual %3")
               .arg(QString::fromStdString(t.solver))
               .arg(t.iterations)
               .arg(QString::asprintf("%.2g", t.relativeResidual));
  return lines.join('\n');
}

// Builds three polylines in map coordinates, the outline at index 0 and the two axes at 1 and 2,
// and returns them twice: wide and dark, then narrow and white.
std::vector<MapOverlay> TensorOverlays(const TransmissivityTensor& t, int rows, int columns) {
  const TensorEllipse ellipse = EllipseOfTensor(t.xx, t.xy, t.yy, rows, columns);
  if (!ellipse.valid) return {};
  std::vector<QPolygonF> lines(3);
  for (const auto& [x, y] : EllipsePoints(ellipse, 240)) lines[0] << QPointF(x, y);
  // Repeats the first point at the end, so that the last segment closes the outline.
  lines[0] << lines[0].front();
  const auto ends = EllipseAxisEnds(ellipse);
  // The ends come in pairs and k / 2 sorts them: 0 and 1 go to lines[1], 2 and 3 to lines[2]. With
  // three polylines there is room for no more than four ends.
  for (size_t k = 0; k < ends.size(); ++k) lines[1 + k / 2] << QPointF(ends[k].first, ends[k].second);
  // A dark case under the white line: seen on the light and the dark ends of the scale alike.
  MapOverlay casing{lines, QColor(0, 0, 0, 170), 4.0, false};
  // The casing has taken its copy by now, so the lines can be moved; made the other way round, the
  // casing would be left without any.
  MapOverlay line{std::move(lines), kEllipseColour, 2.0, false};
  return {std::move(casing), std::move(line)};
}

QString TensorLegendText(const TransmissivityTensor& t) {
  // Short enough for the legend line under a map of the window's usual size;
  // the report's lines say the rest.
  return QString("tensor ellipse: semi-axes %1 %2(principal values), major axis at %3%4")
      .arg(QChar(0x221D))
      .arg(QChar(0x221A))
      .arg(QString::number(t.angleDegrees, 'f', 1))
      .arg(QChar(0x00B0));
}

// Called on the worker by Compute. The tensor is read during the call and no pointer to it is
// kept, so the caller's copy may go afterwards.
FlowPictures MakeFlowPictures(const FlowResult& flow, const TransmissivityTensor* tensor, const Fluid& fluid) {
  FlowPictures pictures;
  pictures.maps[0] = MapPicture(flow.x, "Flow in x (left to right): flow rate through each cell");
  pictures.maps[1] = MapPicture(flow.y, "Flow in y (top to bottom): flow rate through each cell");
  pictures.text = FlowReportText(flow);
  if (tensor) {
    pictures.text += "\n" + TensorReportText(*tensor, fluid);
    for (ScalarMapPicture& picture : pictures.maps) {
      // A null image has no height or width to fit the ellipse to.
      if (picture.cells.isNull()) continue;
      picture.overlays = TensorOverlays(*tensor, picture.cells.height(), picture.cells.width());
      // The legend names the ellipse only where one lies over the map; a tensor without a valid
      // ellipse still has its lines in the text.
      if (!picture.overlays.empty()) picture.legend.push_back({kEllipseColour.rgb(), TensorLegendText(*tensor)});
    }
  }
  return pictures;
}

// The first test that applies gives the text. A map from a file is judged by periodicInput alone,
// a generated one by its own inputs.periodic, whatever the flag says.
QString TensorUnavailable(const FractureResult& f, bool periodicInput) {
  if (f.aperture.Count() == 0) return "There is no fracture on show.";
  if (!f.Generated() && !periodicInput)
    return "The tensor needs a map that repeats at its edges; a map read from a file is not known to: tick "
           "\u201cRepeats at its edges\u201d if it does.";
  if (!f.Generated()) return {};
  if (!f.inputs.periodic) return "The tensor needs a map that repeats at its edges; these walls were made non-periodic.";
  return {};
}

// The edits, boxes and labels are made without a parent; they become children of the window when
// the row and column layouts are joined to the one installed on it.
TFlowWindow::TFlowWindow(QWidget* parent) : TaskWindow("FlowStatus", parent) {
  setObjectName("FlowWindow");
  setWindowTitle("Flow");
  resize(1040, 620);

  // The fluid, and the tensor; Compute solves again with them.
  const Fluid water;
  // The fields start with the values of a default Fluid, so the first solve can run before the
  // user has typed anything.
  auto field = [](double value, const char* name, const QString& tip) {
    auto* edit = new QLineEdit(QString::number(value, 'g', 10));
    edit->setObjectName(name);
    edit->setToolTip(tip);
    edit->setMaximumWidth(90);
    return edit;
  };
  pressureDropEdit = field(water.pressureDrop, "FlowPressureDrop", "Pressure drop from the inlet to the outlet, Pa");
  viscosityEdit = field(water.viscosity, "FlowViscosity", "Dynamic viscosity of the fluid, Pa s");
  densityEdit = field(water.density, "FlowDensity",
                      QString("Density of the fluid, kg/m%1: with the viscosity, it turns the permeability into a "
                              "hydraulic conductivity").arg(QChar(0x00B3)));
  tensorBox = new QCheckBox("&Tensor");
  tensorBox->setObjectName("FlowTensor");
  tensorBox->setEnabled(false);
  // Takes a change as the user's wish only while the box is on offer. UpdateTensorBox also unticks
  // the box, and that must not wipe the wish.
  connect(tensorBox, &QCheckBox::toggled, this, [this](bool on) {
    if (tensorBox->isEnabled()) tensorWanted = on;
  });
  periodicBox = new QCheckBox("Re&peats at its edges");
  periodicBox->setObjectName("FlowPeriodic");
  periodicBox->setEnabled(false);
  periodicBox->setToolTip("For a map read from a file: it repeats at its edges, as the command line's --periodic "
                          "says, so its tensor can be had. Ticked for a .frc whose walls were made periodic");
  tensorNote = new QLabel;
  tensorNote->setObjectName("FlowTensorNote");
  tensorNote->setWordWrap(true);
  tensorNote->hide();
  btCompute = new QPushButton("Co&mpute");
  btCompute->setObjectName("FlowCompute");
  btCompute->setEnabled(false);  // until a fracture is on show
  auto* inputs = new QHBoxLayout;
  const struct {
    QString label;
    QLineEdit* edit;
  } labelled[] = {{"Pressure d&rop (Pa):", pressureDropEdit},
                  {"&Viscosity (Pa s):", viscosityEdit},
                  {QString("Fluid &density (kg/m%1):").arg(QChar(0x00B3)), densityEdit}};
  for (const auto& l : labelled) {
    auto* label = new QLabel(l.label);
    // The buddy makes the label's shortcut letter move the focus to its field: Alt+R goes to the
    // pressure drop.
    label->setBuddy(l.edit);
    inputs->addWidget(label);
    inputs->addWidget(l.edit);
    inputs->addSpacing(8);
  }
  inputs->addWidget(tensorBox);
  inputs->addWidget(periodicBox);
  inputs->addStretch(1);
  inputs->addWidget(btCompute);

  maps = new DirectionMaps("Flow", "Flow-rate map:", {"Flow in &x (left to right)", "Flow in &y (top to bottom)"});
  connect(maps, &DirectionMaps::ReliefRequested, this, [this] { emit ReliefRequested(nullptr); });
  previousNote = new QLabel("These are the results of the previous solve: the last one was cancelled.");
  previousNote->setObjectName("FlowPrevious");
  // A label paints its Window colour only with this set. The text colour is fixed along with it
  // below, so the note stays readable under a dark theme.
  previousNote->setAutoFillBackground(true);
  QPalette warm = previousNote->palette();
  warm.setColor(QPalette::Window, QColor(0xff, 0xf1, 0xc4));
  warm.setColor(QPalette::WindowText, Qt::black);
  previousNote->setPalette(warm);
  previousNote->setContentsMargins(8, 4, 8, 4);
  previousNote->hide();
  report = new QPlainTextEdit;
  report->setObjectName("FlowReport");
  report->setReadOnly(true);  // selectable and copyable, not editable
  report->setLineWrapMode(QPlainTextEdit::NoWrap);
  report->setMinimumWidth(260);
  auto* middle = new QHBoxLayout;
  middle->addWidget(maps, 1);
  middle->addWidget(report);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(inputs);
  layout->addWidget(tensorNote);
  layout->addWidget(previousNote);
  layout->addLayout(middle, 1);
  layout->addLayout(WorkRow());

  // A changed tick alters only whether the tensor is on offer; no solve starts until one is asked
  // for.
  connect(periodicBox, &QCheckBox::toggled, this, [this] {
    if (const FractureResult* shown = Shown()) UpdateTensorBox(*shown);
  });
  connect(btCompute, &QPushButton::clicked, this, &TFlowWindow::ComputeShown);
  for (QLineEdit* edit : {pressureDropEdit, viscosityEdit, densityEdit})
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (!Busy()) ComputeShown();
    });
}

QRadioButton* TFlowWindow::DirectionButton(int which) const { return maps->DirectionButton(which); }

ScalarMapWidget* TFlowWindow::Map() const { return maps->Map(); }

// Translates the field at fault into its widget, so that ComputeShown can hand it to Decline. The
// fluid is written only when all three texts are good.
QLineEdit* TFlowWindow::ReadFields(Fluid& fluid, QString& problem) const {
  const QString density = densityEdit->text();
  switch (ReadFluid(pressureDropEdit->text(), viscosityEdit->text(), &density, fluid, problem)) {
    case FluidField::None: return nullptr;
    case FluidField::PressureDrop: return pressureDropEdit;
    case FluidField::Viscosity: return viscosityEdit;
    case FluidField::Density: return densityEdit;
  }
  return nullptr;
}

// The periodic box has a say only for a map with cells that was not generated here. Otherwise it
// is disabled and false is passed on, even if it still carries a tick.
void TFlowWindow::UpdateTensorBox(const FractureResult& fracture) {
  const bool opened = fracture.aperture.Count() > 0 && !fracture.Generated();
  periodicBox->setEnabled(opened);
  const QString why = TensorUnavailable(fracture, opened && periodicBox->isChecked());
  tensorBox->setEnabled(why.isEmpty());
  {
    // Off, the box shows no tick; offered again, the user's.
    const QSignalBlocker quiet(tensorBox);
    // tensorWanted itself is left alone: with the wish set, a map without a tensor shows the box
    // unticked, and the next map that has one shows it ticked again.
    tensorBox->setChecked(why.isEmpty() && tensorWanted);
  }
  tensorBox->setToolTip(why.isEmpty() ? "Also the transmissivity tensor of the map repeated in x and in y: its "
                                        "principal values and axes, and its ellipse over the map"
                                      : why);
  tensorNote->setText("Tensor off: " + why);
  // With no cells on show the reason goes to the tooltip alone, and no note takes up room.
  tensorNote->setVisible(!why.isEmpty() && fracture.aperture.Count() > 0);
}

// The boxes are brought in line with the fracture first, because the request is read from them
// further down. On a refusal nothing is started, and the mark for previous results stays as it
// was.
bool TFlowWindow::Compute(const FractureResult& fracture) {
  UpdateTensorBox(fracture);
  PipelineRequest request;
  request.flow = true;
  QString problem;
  // A null return means the fields are good, and only then is FlowUnavailable asked, so its answer
  // cannot replace the message about a field.
  if (!ReadFields(request.fluid, problem)) problem = FlowUnavailable(request);
  if (!problem.isEmpty()) {
    if (Busy()) Task().Abandon();  // its figures would follow the refusal
    Refuse(problem);
    return false;
  }
  request.keepCellFlow = true;
  // Both states count: UpdateTensorBox disables the periodic box without unticking it, so a tick
  // by itself does not mean that the choice applies.
  request.tensor = tensorBox->isEnabled() && tensorBox->isChecked();
  request.periodicInput = periodicBox->isEnabled() && periodicBox->isChecked();
  previous = true;  // until this solve's results come
  // The aperture alone flows: no copy of the walls.
  StartWork(
      [shown = ApertureWithRecord(fracture), request](Progress& progress) {
        // Works from the captured copies and not from the window, so the fracture on show and the
        // fields may change meanwhile. The flow can be dereferenced because request.flow was set;
        // the tensor is present only when asked for.
        const PipelineProducts products = RunPipeline(shown, request, progress);
        return ShareResult(MakeFlowPictures(*products.flow, products.tensor ? &*products.tensor : nullptr,
                                            request.fluid));
      },
      QString("Solving for %1 x %2 cells%3 ...")
          .arg(fracture.aperture.Rows())
          .arg(fracture.aperture.Columns())
          .arg(request.tensor ? ", and the tensor" : ""));
  // Stays off until AfterEnd.
  btCompute->setEnabled(false);
  return true;
}

// Reads the fields ahead of Compute, which reads them again, so that a bad one reaches Decline
// together with its widget.
void TFlowWindow::ComputeShown() {
  const FractureResult* fracture = Shown();
  if (!fracture || Busy()) return;
  Fluid fluid;
  QString problem;
  if (QLineEdit* bad = ReadFields(fluid, problem))
    Decline(problem, bad);
  else
    Compute(*fracture);
}

void TFlowWindow::Follow(const FractureResult& fracture, quint64 serial) {
  SetShown(fracture, serial);
  // Only a new serial resets the tick, so one the user has set for this fracture survives a
  // further call.
  if (serial != periodicSerial) {
    // A new fracture: a .frc says whether its walls were made to repeat.
    periodicSerial = serial;
    // The toggled handler would run UpdateTensorBox, which is called below in any case.
    const QSignalBlocker quiet(periodicBox);
    periodicBox->setChecked(!fracture.Generated() && fracture.inputsKnown && fracture.inputs.periodic);
  }
  UpdateTensorBox(fracture);
  // Results marked as previous are passed as no results, since they do not belong to the last
  // solve asked.
  if (NeedsWork(serial, hasResults && !previous)) Compute(fracture);
  btCompute->setEnabled(!Busy());
}

// Moves the pictures out of the shared result, which is therefore spent after this call. The text
// is used up before the maps are moved on.
QString TFlowWindow::ShowResult(const QVariant& result) {
  FlowPictures pictures = std::move(*SharedResult<FlowPictures>(result));
  hasResults = true;
  previous = false;
  previousNote->hide();
  report->setPlainText(pictures.text);
  // As wide as its longest line: no scrolling sideways, the rest for the map.
  int widest = 0;
  for (const QString& line : pictures.text.split('\n'))
    widest = std::max(widest, report->fontMetrics().horizontalAdvance(line));
  // Adds the frame and the document margin on both sides and 8 pixels to spare, with 260 as the
  // floor. A widest line of 300 with a frame of 1 and a margin of 4 gives 318; one of 200 gives
  // 218, so 260 holds.
  report->setMinimumWidth(std::max(260, widest + 2 * report->frameWidth() + 2 * static_cast<int>(
                                                    report->document()->documentMargin()) + 8));
  maps->SetPictures(std::move(pictures.maps));
  return "Done.";
}

// Unlike a cancel, a failure takes the earlier results away. With hasResults false,
// ResultsPrevious is false too, although previous stays set.
QString TFlowWindow::ShowFailure(const QString& message) {
  hasResults = false;
  maps->Clear();
  previousNote->hide();
  report->setPlainText("The flow could not be computed:\n" + message);
  return "Failed.";
}

// Compute has already set previous, so the note and ResultsPrevious agree. Without earlier results
// there is nothing to mark, and the base class gives the text.
QString TFlowWindow::ShowCancelled() {
  if (!hasResults) return TaskWindow::ShowCancelled();
  previousNote->show();
  return "Cancelled; the previous results are kept.";
}

// Without a fracture on show ComputeShown would do nothing, so the button stays off.
void TFlowWindow::AfterEnd() { btCompute->setEnabled(Shown() != nullptr); }

}  // namespace quarvel
