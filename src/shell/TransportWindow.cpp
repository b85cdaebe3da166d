/*
 * Tracks particles through the fracture on show in x and in y and shows their paths over the
 * aperture map, two breakthrough curves and a table of figures. Compute reads and checks the
 * fields, then gives the worker its own copy of the aperture; the job runs the pipeline and builds
 * the pictures there. ShowResult takes them over in `pictures`, which the map, the curve export
 * and the stale note read from then on. Index 0 stands for x and 1 for y in the maps, curves,
 * names and table columns alike. Changing the number of paths redraws from those kept, without new
 * tracking.
 */
#include "shell/TransportWindow.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "pixels/ScalarColourMap.h"
#include "shell/ChartPanel.h"
#include "shell/ClosureFigures.h"
#include "shell/DirectionMaps.h"
#include "shell/FluidFields.h"
#include "shell/NumberInput.h"

namespace quarvel {
namespace {

constexpr long kMostParticles = 1000000000;  // the command line's bound

const char* const kDirectionNames[] = {"x (left to right)", "y (top to bottom)"};

QString Squared(const char* unit) { return QString(unit) + QChar(0x00B2); }

// A direction that was not computed gives an empty picture: no cells, legend or caption. Otherwise
// every path kept is drawn here; DrawChosenPaths later cuts them to the number chosen in the
// window.
ScalarMapPicture PathPicture(const Matrix<double>& aperture, const DecadeRange& scale, double cellSize,
                             const TransportDirection& d, int axis) {
  ScalarMapPicture picture;
  if (!d.computed) return picture;
  picture.range = scale;
  // Contact cells have aperture 0, which has no logarithm, so they take a colour of their own
  // instead of a place on the scale.
  picture.cells = ToImage(LogScaleImage(aperture, scale, kContactPixel));
  picture.barCaption = "aperture (mm)";
  picture.legend.push_back({kContactPixel, "contact (aperture 0)"});
  picture.legend.push_back({kPathColour.rgb(), "particle path"});
  DrawPaths(picture, d, cellSize, static_cast<long>(d.paths.size()), axis);
  return picture;
}

QLineSeries* NewCurve(const char* key, const QString& name, QColor colour) {
  auto* series = new QLineSeries;
  series->setObjectName(key);
  series->setName(name);
  QPen pen(colour, 2.0);
  // Cosmetic: the line stays 2 pixels wide whatever transform the chart is painted under.
  pen.setCosmetic(true);
  series->setPen(pen);
  return series;
}

}  // namespace

QString TransportFieldCaption(TransportField field) {
  switch (field) {
    case TransportField::Particles: return "Particles";
    case TransportField::Diffusion: return QString("Diffusion (m%1/s)").arg(QChar(0x00B2));
    case TransportField::PressureDrop: return FluidFieldCaption(FluidField::PressureDrop);
    case TransportField::Viscosity: return FluidFieldCaption(FluidField::Viscosity);
    case TransportField::None: break;
  }
  return {};
}

// Checks the fields in the order particles, diffusion, fluid and stops at the first fault. Values
// are read into a copy that replaces `inputs` only when all are good, so a refused entry leaves
// the caller's inputs untouched. The copy starts from `inputs`, so members without a text field
// here, such as injection and paths, pass through unchanged.
TransportField ReadTransportInputs(const QString& particlesText, const QString& diffusionText,
                                   const QString& pressureDropText, const QString& viscosityText,
                                   TransportInputs& inputs, QString& problem) {
  TransportInputs read = inputs;
  auto refuse = [&problem](TransportField field, const QString& why) {
    problem = TransportFieldCaption(field) + ": " + why;
    return field;
  };
  auto quoted = [](const QString& text) { return "\"" + text.trimmed() + "\""; };
  double particles = 0;
  // The count is parsed as a double and compared with its floor, so 2.5 is refused for not being
  // whole rather than cut to 2.
  if (!ParseDecimal(particlesText.toStdString(), particles) || !std::isfinite(particles) ||
      particles != std::floor(particles))
    return refuse(TransportField::Particles, quoted(particlesText) + " is not a whole number.");
  // The range is checked while the value is still a double: casting one that a long cannot hold
  // would be undefined.
  if (particles < 1 || particles > kMostParticles)
    return refuse(TransportField::Particles,
                  QString("must lie between 1 and %1, is %2.").arg(kMostParticles).arg(particles, 0, 'g', 10));
  read.particles = static_cast<long>(particles);
  if (!ParseDecimal(diffusionText.toStdString(), read.diffusion) || !std::isfinite(read.diffusion))
    return refuse(TransportField::Diffusion, quoted(diffusionText) + " is not a number.");
  if (!(read.diffusion >= 0))
    return refuse(TransportField::Diffusion,
                  "must be 0 (none) or more, is " + QString::number(read.diffusion, 'g', 6) + ".");
  QString fluidProblem;
  // ReadFluid words its own problem text, which is passed on as it is. Any fault other than the
  // viscosity's is put down to the pressure drop field.
  switch (ReadFluid(pressureDropText, viscosityText, nullptr, read.fluid, fluidProblem)) {
    case FluidField::None: break;
    case FluidField::Viscosity: problem = fluidProblem; return TransportField::Viscosity;
    default: problem = fluidProblem; return TransportField::PressureDrop;
  }
  inputs = read;
  problem.clear();
  return TransportField::None;
}

PipelineRequest TransportRequest(const TransportInputs& inputs) {
  PipelineRequest request;
  request.transport = true;
  request.keepCellFlow = false;  // only the particles are shown
  request.fluid = inputs.fluid;
  TransportOptions& t = request.transportOptions;
  t.particles = inputs.particles;
  t.injection = inputs.injection;
  t.diffusion = inputs.diffusion;
  // The smallest of three bounds: what the window can draw, what was asked for and how many
  // particles there are. Asking for 200 paths of 50 particles keeps at most 50.
  t.keepPaths = std::min({kTransportPathsShown, inputs.paths, inputs.particles});
  return request;
}

// Used for the table, the CSV and the chart title. NaN marks a figure that does not exist and
// reads "none". asprintf ignores the locale, so the decimal sign is a point and cannot be taken
// for the CSV's comma.
QString TransportValue(double value) {
  if (std::isnan(value)) return "none";
  return QString::asprintf("%.10g", value);
}

// The rows and their order do not depend on the result: a direction without figures still has its
// column filled. The constructor relies on this when it counts the rows of an empty result to size
// the table.
std::vector<TransportTableRow> TransportTable(const TransportResult& r) {
  const TransportDirection &x = r.x, &y = r.y;
  const QString s = " (s)";
  std::vector<TransportTableRow> rows = {{"first arrival" + s, x.firstArrival, y.firstArrival}};
  // The quantile 0.5 is named "arrival time, 50 % (median) (s)"; for the others the second
  // argument is empty and the name goes straight from the percent sign to the unit.
  for (size_t k = 0; k < kTransportQuantiles.size(); ++k)
    rows.push_back({QString("arrival time, %1 % %2(s)")
                        .arg(100 * kTransportQuantiles[k])
                        .arg(kTransportQuantiles[k] == 0.5 ? "(median) " : ""),
                    x.quantiles[k], y.quantiles[k]});
  rows.push_back({"mean arrival time" + s, x.meanTime, y.meanTime});
  rows.push_back({"variance of arrival time (" + Squared("s") + ")", x.timeVariance, y.timeVariance});
  rows.push_back({"mean velocity (m/s)", x.meanVelocity, y.meanVelocity});
  rows.push_back({"dispersivity (m)", x.dispersivity, y.dispersivity});
  rows.push_back({"tortuosity (path / length)", x.tortuosity, y.tortuosity});
  rows.push_back({"channelling (open area with half the flow)", x.channelling, y.channelling});
  // arrivalTime has an entry for each particle, lost ones included: 1000 entries with 3 lost make
  // 997 arrived. The size is made a double before the subtraction, so no unsigned arithmetic is
  // involved.
  auto arrived = [](const TransportDirection& d) { return static_cast<double>(d.arrivalTime.size()) - d.lost; };
  rows.push_back({"particles arrived", arrived(x), arrived(y)});
  rows.push_back({"particles lost", static_cast<double>(x.lost), static_cast<double>(y.lost)});
  return rows;
}

// Sets only the caption and the overlays and leaves the cells, scale and legend alone, so it can
// be called again on a finished picture with another count. A negative count draws nothing, and
// one above the paths kept draws all that were kept.
void DrawPaths(ScalarMapPicture& picture, const TransportDirection& d, double cellSize, long count, int axis) {
  if (!d.computed) return;
  const size_t drawn = std::min(d.paths.size(), static_cast<size_t>(std::max(0L, count)));
  const long particles = static_cast<long>(d.arrivalTime.size());
  picture.caption =
      QString("Paths of %1 of %2 particles in %3").arg(drawn).arg(particles).arg(kDirectionNames[axis]);
  MapOverlay paths;
  paths.colour = kPathColour;
  paths.colour.setAlpha(kPathAlpha);
  paths.width = kPathWidth;
  for (size_t p = 0; p < drawn; ++p) {
    const ParticlePath& path = d.paths[p];
    QPolygonF line;
    line.reserve(static_cast<qsizetype>(path.x.size()));
    // Path points are lengths in the unit of `cellSize`, while the overlay is in cells: with cells
    // of 0.5, a point at 25 lands at 50. The loop ends with the shorter of the two coordinate
    // lists.
    for (size_t k = 0; k < path.x.size() && k < path.y.size(); ++k)
      line << QPointF(path.x[k] / cellSize, path.y[k] / cellSize);
    // A single point makes no line, so such a path adds nothing to the overlay.
    if (line.size() >= 2) paths.lines.push_back(std::move(line));
  }
  // Assigned, not appended: the paths of an earlier count go, or a smaller choice would still show
  // them.
  picture.overlays = {std::move(paths)};
}

// Called from the job, so it works on plain data and touches no widget. Both maps share one colour
// scale and one cell size, the physical size divided by the columns: 100 over 200 columns gives
// 0.5.
TransportPictures MakeTransportPictures(const Matrix<double>& aperture, double physicalSize, TransportResult result) {
  TransportPictures pictures;
  const DecadeRange scale = ApertureScale(aperture);
  const double cellSize = physicalSize / aperture.Columns();
  pictures.cellSize = cellSize;
  pictures.maps[0] = PathPicture(aperture, scale, cellSize, result.x, 0);
  pictures.maps[1] = PathPicture(aperture, scale, cellSize, result.y, 1);
  // Moved last, since the two maps above are still drawn from the paths in `result`.
  pictures.result = std::move(result);
  return pictures;
}

TTransportWindow::TTransportWindow(QWidget* parent) : TaskWindow("TransportStatus", parent) {
  setObjectName("TransportWindow");
  setWindowTitle("Transport");
  resize(1200, 740);

  auto field = [](const QString& text, const char* name, const QString& tip) {
    auto* edit = new QLineEdit(text);
    edit->setObjectName(name);
    edit->setToolTip(tip);
    edit->setMaximumWidth(100);
    return edit;
  };
  // A default Fluid supplies the texts the two fluid fields start with, so these follow its
  // defaults.
  const Fluid water;
  particlesEdit = field("10000", "TransportParticles", "Particles started on the inlet of each direction");
  diffusionEdit = field("0", "TransportDiffusion",
                        "Molecular diffusion coefficient, m" + QString(QChar(0x00B2)) +
                            "/s; 0: the particles follow the flow alone");
  pressureDropEdit = field(QString::number(water.pressureDrop, 'g', 10), "TransportPressureDrop",
                           "Pressure drop from the inlet to the outlet, Pa");
  viscosityEdit = field(QString::number(water.viscosity, 'g', 10), "TransportViscosity",
                        "Dynamic viscosity of the fluid, Pa s");
  injectionChoice = new QComboBox;
  injectionChoice->setObjectName("TransportInjection");
  // Each entry carries its enum value as item data, which Compute casts back; the texts and their
  // order can change without changing what is run.
  injectionChoice->addItem("flux", static_cast<int>(Injection::FluxWeighted));
  injectionChoice->addItem("uniform", static_cast<int>(Injection::Uniform));
  injectionChoice->setToolTip("Where the particles start on the inlet: in proportion to the inflow (flux) or "
                              "evenly over the faces with inflow (uniform)");
  btCompute = new QPushButton("Co&mpute");
  btCompute->setObjectName("TransportCompute");
  btCompute->setDefault(true);
  auto* inputs = new QHBoxLayout;
  const struct {
    QString label;
    QWidget* edit;
  } labelled[] = {{"&Particles:", particlesEdit},
                  {"&Injection:", injectionChoice},
                  {"&Diffusion (m" + QString(QChar(0x00B2)) + "/s):", diffusionEdit},
                  {"Pressure d&rop (Pa):", pressureDropEdit},
                  {"&Viscosity (Pa s):", viscosityEdit}};
  for (const auto& l : labelled) {
    auto* label = new QLabel(l.label);
    // The buddy makes the label's Alt key move the focus to its field.
    label->setBuddy(l.edit);
    inputs->addWidget(label);
    inputs->addWidget(l.edit);
    inputs->addSpacing(8);
  }
  inputs->addStretch(1);
  inputs->addWidget(btCompute);

  staleNote = new QLabel("These figures belong to the previous fracture; Compute tracks the particles through the "
                         "one on show.");
  staleNote->setObjectName("TransportStale");
  staleNote->hide();

  // The paths of the chosen direction over the aperture.
  maps = new DirectionMaps("Transport", "Paths in:", {"&x (left to right)", "&y (top to bottom)"});
  connect(maps, &DirectionMaps::ReliefRequested, this, [this] { emit ReliefRequested(nullptr); });
  pathsChoice = new QSpinBox;
  pathsChoice->setObjectName("TransportPaths");
  pathsChoice->setRange(0, static_cast<int>(kTransportPathsShown));
  pathsChoice->setValue(static_cast<int>(TransportInputs{}.paths));
  pathsChoice->setToolTip(QString("How many particles' paths are drawn over the map; Compute keeps this many (at "
                                  "most %1), so more than were kept take a new Compute")
                              .arg(kTransportPathsShown));
  auto* pathsLabel = new QLabel("Pa&ths drawn:");
  pathsLabel->setBuddy(pathsChoice);
  maps->AddControl(pathsLabel);
  maps->AddControl(pathsChoice);
  connect(pathsChoice, &QSpinBox::valueChanged, this, &TTransportWindow::DrawChosenPaths);

  // Breakthrough of both directions: the share of the particles out by a time.
  curvesPanel = new ChartPanel("TransportChart", "breakthrough");
  // Reads the figures at the time of the call, and gives an empty text when there are none. The
  // fraction comes from x where x has the row and from y otherwise, which takes both curves to
  // list the same fractions. A time that a direction lacks is left blank: "0.5,120," when only x
  // has one.
  curvesPanel->SetData([this] {
    if (!pictures) return QString();
    const TransportDirection &x = pictures->result.x, &y = pictures->result.y;
    QString csv = "fraction,time_x_s,time_y_s\n";
    const size_t n = std::max(x.curveFraction.size(), y.curveFraction.size());
    for (size_t k = 0; k < n; ++k) {
      const std::vector<double>& fractions = k < x.curveFraction.size() ? x.curveFraction : y.curveFraction;
      auto time = [k](const TransportDirection& d) {
        return k < d.curveTime.size() ? TransportValue(d.curveTime[k]) : QString();
      };
      csv += QStringList{TransportValue(fractions[k]), time(x), time(y)}.join(',') + "\n";
    }
    return csv;
  });
  QChart* chart = curvesPanel->Chart();
  chart->setTitle("<b>Breakthrough</b>");
  timeAxis = new QLogValueAxis;
  timeAxis->setTitleText("arrival time (s)");
  timeAxis->setBase(10);
  timeAxis->setLabelFormat("%g");
  timeAxis->setMinorTickCount(-1);  // 2 .. 9 within each decade
  fractionAxis = new QValueAxis;
  fractionAxis->setTitleText("fraction arrived");
  fractionAxis->setLabelFormat("%g");
  fractionAxis->setRange(0, 1);
  chart->addAxis(timeAxis, Qt::AlignBottom);
  chart->addAxis(fractionAxis, Qt::AlignLeft);
  curves[0] = NewCurve("breakthrough_x", QString("in ") + kDirectionNames[0], kTopColour);
  curves[1] = NewCurve("breakthrough_y", QString("in ") + kDirectionNames[1], kBottomColour);
  for (QLineSeries* s : curves) {
    // A series can be attached to an axis only once both belong to the chart, hence axes first,
    // then the series, then the attaching.
    chart->addSeries(s);
    s->attachAxis(timeAxis);
    s->attachAxis(fractionAxis);
  }

  table = new CopyableTable;
  table->setObjectName("TransportTable");
  table->setColumnCount(2);
  table->setHorizontalHeaderLabels({kDirectionNames[0], kDirectionNames[1]});
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 5);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Every figure in view without scrolling; the chart takes the rest.
  table->setRowCount(static_cast<int>(TransportTable(TransportResult{}).size()));
  // Header, rows and frame add up to the height at which nothing scrolls. The rows set just above
  // exist only for this sum and are taken away again below.
  table->setMinimumHeight(table->horizontalHeader()->sizeHint().height() +
                          table->rowCount() * table->verticalHeader()->defaultSectionSize() + 2 * table->frameWidth() + 2);
  table->setRowCount(0);
  auto* right = new QVBoxLayout;
  right->addWidget(curvesPanel, 1);
  right->addWidget(table);
  AddCopyRow(right, table, "TransportCopy", "cells");

  auto* middle = new QHBoxLayout;
  middle->addWidget(maps, 10);
  middle->addLayout(right, 9);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(inputs);
  layout->addWidget(staleNote);
  layout->addLayout(middle, 1);
  layout->addLayout(WorkRow());

  connect(btCompute, &QPushButton::clicked, this, &TTransportWindow::Compute);
  // Return in a field acts as the Compute button, but the button is disabled while work runs and
  // the fields are not. Without the Busy check, Return would drop the running job and start
  // another.
  for (QLineEdit* edit : {particlesEdit, diffusionEdit, pressureDropEdit, viscosityEdit})
    connect(edit, &QLineEdit::returnPressed, this, [this] {
      if (!Busy()) Compute();
    });
  // Sets the state without figures, including the time axis's first range. It uses the curves, the
  // table and the maps, so it has to come after all of them are made.
  ClearFigures();
  Status()->setText("Compute tracks particles through the fracture on show, in x and in y.");
}

QRadioButton* TTransportWindow::DirectionButton(int which) const { return maps->DirectionButton(which); }

ScalarMapWidget* TTransportWindow::Map() const { return maps->Map(); }

// Also true during a run: if another fracture comes on show before the work ends, the figures
// being made already belong to the previous one.
bool TTransportWindow::Stale() const { return FiguresStale(pictures.has_value()); }

// Starts no work and keeps the figures held; a new fracture only brings up the note that they are
// of another one.
void TTransportWindow::SetFracture(const FractureResult& shown, quint64 serial) {
  SetShown(shown, serial);
  UpdateStale();
}

// Every check comes before FiguresOfShown and ClearFigures, so a declined Compute leaves the
// figures on show as they were. True means that the work has started, not that it has succeeded;
// the end is told by ComputationEnded.
bool TTransportWindow::Compute() {
  const FractureResult* fracture = Shown();
  TransportInputs inputs;
  inputs.injection = static_cast<Injection>(injectionChoice->currentData().toInt());
  QString problem;
  const TransportField bad = ReadTransportInputs(particlesEdit->text(), diffusionEdit->text(),
                                                 pressureDropEdit->text(), viscosityEdit->text(), inputs, problem);
  inputs.paths = pathsChoice->value();
  if (bad != TransportField::None)
    return Decline(problem, bad == TransportField::Particles   ? particlesEdit
                            : bad == TransportField::Diffusion ? diffusionEdit
                            : bad == TransportField::Viscosity ? viscosityEdit
                                                               : pressureDropEdit);
  if (!fracture || fracture->aperture.Count() == 0)
    return Decline("There is no fracture on show to send particles through.");
  const PipelineRequest request = TransportRequest(inputs);
  if (const QString why = FlowUnavailable(request); !why.isEmpty()) return Decline(why);
  // The worker gets a copy because the fracture on show may be replaced while the job runs.
  FractureResult work = ApertureWithRecord(*fracture);
  // The request is checked here as well, so that an unfit one is answered in a message box before
  // the old figures are cleared.
  try {
    CheckRequest(work, request);
  } catch (const std::invalid_argument& e) {
    return Decline(QString::fromStdString(e.what()));
  }
  // Ties the coming figures to the fracture on show now. Without it, UpdateStale below would judge
  // the new run by the fracture of the last one.
  FiguresOfShown();
  ClearFigures();
  curvesPanel->Chart()->setTitle(QString("<b>Breakthrough</b><br><small>%1 particles, %2 injection, diffusion %3 "
                                         "m%4/s; %5 x %6 cells, %7 mm</small>")
                                     .arg(inputs.particles)
                                     .arg(injectionChoice->currentText())
                                     .arg(TransportValue(inputs.diffusion))
                                     .arg(QChar(0x00B2))
                                     .arg(fracture->aperture.Rows())
                                     .arg(fracture->aperture.Columns())
                                     .arg(QString::number(fracture->physicalSize, 'g', 6)));
  // The job captures only values, never the window, and leaves just the widgets' part to
  // ShowResult. The transport product is there to be moved because TransportRequest asks for it.
  // The status text takes its sizes from `fracture`, as `work` may already have been moved into
  // the job when the text is built.
  StartWork(
      [work = std::move(work), request](Progress& progress) {
        PipelineProducts products = RunPipeline(work, request, progress);
        return ShareResult(MakeTransportPictures(work.aperture, work.physicalSize, std::move(*products.transport)));
      },
      QString("Tracking %1 particles through %2 x %3 cells in x and in y ...")
          .arg(inputs.particles)
          .arg(fracture->aperture.Rows())
          .arg(fracture->aperture.Columns()));
  // Stays disabled until AfterEnd, which runs however the work ends.
  btCompute->setEnabled(false);
  UpdateStale();
  return true;
}

void TTransportWindow::ClearFigures() {
  pictures.reset();
  for (QLineSeries* s : curves) s->clear();
  // A placeholder while there are no curves. A logarithmic axis needs a range above 0; this one
  // spans a decade on either side of 1.
  timeAxis->setRange(0.1, 10);
  table->clearContents();
  table->setRowCount(0);
  maps->Clear();
}

// Both directions are redrawn, not just the one on view, so that switching direction shows the
// same choice of paths. Before the first result, and while a run has cleared the figures, there is
// nothing to redraw.
void TTransportWindow::DrawChosenPaths() {
  if (!pictures) return;
  for (int axis = 0; axis < 2; ++axis)
    DrawPaths(pictures->maps[static_cast<size_t>(axis)], axis == 0 ? pictures->result.x : pictures->result.y,
              pictures->cellSize, pathsChoice->value(), axis);
  maps->SetPictures(pictures->maps);
}

void TTransportWindow::UpdateStale() { staleNote->setVisible(Stale()); }

QString TTransportWindow::ShowResult(const QVariant& result) {
  // Moves the pictures out of the shared result, which is left emptied: it can be taken once only.
  // `pictures` has to be filled before DrawChosenPaths below, which returns at once without it.
  pictures = std::move(*SharedResult<TransportPictures>(result));
  const TransportResult& r = pictures->result;

  // Start values that the first usable time replaces on both sides. One range is found over both
  // directions, so the two curves share the axis.
  double low = std::numeric_limits<double>::infinity(), high = 0;
  for (int axis = 0; axis < 2; ++axis) {
    const TransportDirection& d = axis == 0 ? r.x : r.y;
    QList<QPointF> points;
    for (size_t k = 0; k < d.curveTime.size() && k < d.curveFraction.size(); ++k) {
      const double t = d.curveTime[k];
      if (!(t > 0) || !std::isfinite(t)) continue;  // a log axis has no room for them
      points << QPointF(t, d.curveFraction[k]);
      low = std::min(low, t);
      high = std::max(high, t);
    }
    // Replaces all points in one step, so a direction without usable times ends up with an empty
    // curve.
    curves[static_cast<size_t>(axis)]->replace(points);
  }
  const auto [from, to] = DecadesAround(low, high);
  timeAxis->setRange(from * (1 - 1e-9), to);  // a hair below: the axis drops the label of an exact power at its start

  const std::vector<TransportTableRow> rows = TransportTable(r);
  table->setRowCount(static_cast<int>(rows.size()));
  QStringList names;
  for (size_t i = 0; i < rows.size(); ++i) {
    names << rows[i].name;
    for (int c = 0; c < 2; ++c) {
      const double value = c == 0 ? rows[i].x : rows[i].y;
      auto* item = new QTableWidgetItem(TransportValue(value));
      // The cell also holds the value itself, since its text is rounded to ten significant digits
      // or reads "none".
      item->setData(Qt::UserRole, value);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table->setItem(static_cast<int>(i), c, item);
    }
  }
  table->setVerticalHeaderLabels(names);
  // Takes the number in the spin box now, not the one Compute read: it may have been changed
  // during the run, when DrawChosenPaths had no pictures to act on.
  DrawChosenPaths();
  // Both directions start the same number of particles, so x's count stands for each, while the
  // losses are added up: 2 in x and 3 in y read ", 5 lost".
  const long particles = static_cast<long>(r.x.arrivalTime.size());
  const long lost = r.x.lost + r.y.lost;
  return QString("Done: %1 particles in x and in y%2.")
      .arg(particles)
      .arg(lost > 0 ? QString(", %1 lost").arg(lost) : QString());
}

QString TTransportWindow::ShowFailure(const QString& message) { return "Failed: " + message; }

// Runs after a completed, a failed and a cancelled run alike. The note is judged again because it
// depends on whether work is running or figures are held, and both may just have changed.
void TTransportWindow::AfterEnd() {
  btCompute->setEnabled(true);
  UpdateStale();
}

}  // namespace quarvel
