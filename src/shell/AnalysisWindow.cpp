/*
 * Runs the analysis of a fracture on a worker and turns the AnalysisFigures that come back into
 * three charts and a table. Compute copies the fracture into a job and empties the window;
 * ShowResult keeps the figures that the job made, and ShowFigures draws them. The drawing methods
 * use `figures` without a test, so they must be reached through ShowFigures, which returns early
 * when it is null. Each drawing starts from ClearFigures, because axes, series and the kc label
 * are made anew. The CSV of a chart is made on request from the same `figures`, so it belongs to
 * the analysis on show.
 */
#include "shell/AnalysisWindow.h"

#include <QAreaSeries>
#include <QCheckBox>
#include <QGraphicsTextItem>
#include <QGridLayout>
#include <QTextDocument>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLogValueAxis>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <limits>

#include "pipeline/Pipeline.h"
#include "shell/ChartPanel.h"

namespace quarvel {
namespace {

// Looks at the end of the key, so a key with something in front of "top" gets the same colour as
// "top" itself. A key with neither ending gets the aperture's colour.
QColor SurfaceColour(const QString& key) {
  if (key.endsWith("top")) return kTopColour;
  if (key.endsWith("bottom")) return kBottomColour;
  return kApertureColour;
}

// A title with a smaller second line for what the chart cannot show.
QString Title(const QString& title, const QString& note) {
  if (note.isEmpty()) return "<b>" + title.toHtmlEscaped() + "</b>";
  // The note is escaped before its line breaks become tags; the other way round the <br> would be
  // escaped too and shown as text.
  return "<b>" + title.toHtmlEscaped() + "</b><br><small>" + note.toHtmlEscaped().replace('\n', "<br>") + "</small>";
}

// The range of the finite values added. It starts inverted, so the first finite value sets both
// ends, and Empty() stays true until one comes: NaN, 3 and 0.5 give low 0.5 and high 3, NaN alone
// leaves it empty.
struct Extent {
  double low = std::numeric_limits<double>::infinity();
  double high = -std::numeric_limits<double>::infinity();
  void Add(double v) {
    if (!std::isfinite(v)) return;
    low = std::min(low, v);
    high = std::max(high, v);
  }
  bool Empty() const { return !(high >= low); }
};

// The axis is made without an owner. The caller gives it to the chart with addAxis, and
// ChartPanel::Clear deletes it before the next drawing.
QLogValueAxis* LogAxis(const QString& title, const char* format) {
  auto* axis = new QLogValueAxis;
  axis->setTitleText(title);
  axis->setBase(10);
  axis->setLabelFormat(format);
  axis->setMinorTickCount(-1);  // 2 .. 9 within each decade
  return axis;
}

// A range from one power of ten to another. Started a hair below the lower
// one: the axis rounds an exact power at its start up and drops its label.
void SetDecades(QLogValueAxis* axis, double low, double high) { axis->setRange(low * (1 - 1e-9), high); }

// The legend has markers only for series already in the chart, so this must follow AddCurve.
void HideFromLegend(QChart* chart, QAbstractSeries* series) {
  for (QLegendMarker* marker : chart->legend()->markers(series)) marker->setVisible(false);
}

}  // namespace

TAnalysisWindow::TAnalysisWindow(QWidget* parent) : TaskWindow("AnalysisStatus", parent) {
  setObjectName("AnalysisWindow");
  setWindowTitle("Statistics and spectra");
  resize(1400, 900);

  summary = new QLabel;
  summary->setObjectName("AnalysisSummary");
  // The summary can be long; with its width ignored, the text does not set a minimum width for the
  // window.
  summary->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  hann = new QCheckBox("&Hann window");
  hann->setObjectName("AnalysisHann");
  // Unchecked for every fracture, generated or read, as the command line
  // runs without --hann-window: the figures of both agree unless asked.
  hann->setToolTip("Taper the surfaces before the spectra (the command line's --hann-window): for measured maps, "
                   "whose edges do not join up");
  auto* top = new QHBoxLayout;
  top->addWidget(summary, 1);
  top->addWidget(hann);
  auto* relief = new QPushButton("&3-D...");
  relief->setObjectName("AnalysisRelief");
  relief->setToolTip("The walls and the aperture of the fracture in 3-D");
  connect(relief, &QPushButton::clicked, this, [this] { emit ReliefRequested(nullptr); });
  top->addWidget(relief);

  spectrumPanel = new ChartPanel("SpectrumChart", "spectra");
  matchingPanel = new ChartPanel("MatchingChart", "matching");
  histogramPanel = new ChartPanel("HistogramChart", "aperture-histogram");
  // The three functions read `figures` when they are called, not now. While there is no analysis
  // they return an empty text, which makes the panel disable its CSV entry.
  spectrumPanel->SetData([this] { return figures ? SpectrumCsv(figures->analysis) : QString(); });
  matchingPanel->SetData([this] { return figures ? MatchingCsv(figures->analysis) : QString(); });
  histogramPanel->SetData([this] { return figures ? HistogramCsv(figures->analysis) : QString(); });

  table = new CopyableTable;
  table->setObjectName("StatisticsTable");
  // Every row in view without scrolling at the window's usual size.
  table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 5);
  auto* tableBox = new QVBoxLayout;
  tableBox->setSpacing(2);
  tableBox->addWidget(table, 1);
  btCopy = AddCopyRow(tableBox, table, "StatisticsCopy", "cells");

  auto* grid = new QGridLayout;
  grid->addWidget(spectrumPanel, 0, 0);
  grid->addWidget(matchingPanel, 0, 1);
  grid->addWidget(histogramPanel, 1, 0);
  grid->addLayout(tableBox, 1, 1);
  grid->setRowStretch(0, 5);
  grid->setRowStretch(1, 4);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(grid, 1);
  layout->addLayout(WorkRow());

  // Before the first Compute there is no source, and the box only sets the choice that Compute
  // will read.
  connect(hann, &QCheckBox::toggled, this, [this] {
    if (source) Compute(*source);
  });
  // Last, because it uses the panels and the table made above.
  ClearFigures();
}

// Keeps the address of `fracture` for a later change of the Hann box, while the job gets a copy of
// its own; the worker therefore does not read the caller's object. The box is read here, on the
// window's thread, and travels in the request.
void TAnalysisWindow::Compute(const FractureResult& fracture) {
  source = &fracture;
  PipelineRequest request;
  request.analysis = true;
  request.hannWindow = hann->isChecked();
  // The whole fracture: the spectra and the matching are of its walls.
  StartWork(
      [fracture, request](Progress& progress) {
        // The request asks for the analysis, and its result is dereferenced here on that ground.
        // The figures are wrapped in a shared pointer so that the way back to the window does not
        // copy the maps.
        return ShareResult(MakeAnalysisFigures(std::move(*RunPipeline(fracture, request, progress).analysis)));
      },
      "Analysing ...");
  // The old figures go as soon as the new job is started, so a run that fails or is cancelled
  // leaves the charts empty rather than showing results of another setting or fracture.
  figures.reset();
  ClearFigures();
  summary->setText(QString("Analysing %1 x %2 cells ...").arg(fracture.aperture.Rows()).arg(fracture.aperture.Columns()));
}

void TAnalysisWindow::Follow(const FractureResult& fracture, quint64 serial) {
  if (NeedsWork(serial, HasResults())) Compute(fracture);
}

QString TAnalysisWindow::ShowResult(const QVariant& result) {
  // The type must be the one that Compute put in with ShareResult. For any other type QVariant
  // yields a null pointer, and ShowFigures would then leave the window empty.
  figures = SharedResult<AnalysisFigures>(result);
  ShowFigures();
  return "Done.";
}

QString TAnalysisWindow::ShowFailure(const QString& message) {
  summary->setText("The analysis could not be made: " + message);
  return "Failed.";
}

QString TAnalysisWindow::ShowCancelled() {
  // Only the text set by Compute is replaced; a summary that says something else, such as a
  // failure message, stays.
  if (!HasResults() && summary->text().startsWith("Analysing")) summary->setText("No analysis.");
  return TaskWindow::ShowCancelled();
}

void TAnalysisWindow::ClearFigures() {
  // The label is a child of the chart and not of a series, so the panels' Clear would leave it
  // behind. It goes before the series do, because its placing function holds a plain pointer to
  // the kc line. The QPointer turns null by itself, which makes a second call harmless.
  delete kcLabel;
  for (ChartPanel* panel : {spectrumPanel, matchingPanel, histogramPanel}) panel->Clear();
  spectrumPanel->Chart()->setTitle(Title("Power spectra", {}));
  matchingPanel->Chart()->setTitle(Title("Matching of the walls", {}));
  histogramPanel->Chart()->setTitle(Title("Aperture histogram", {}));
  // This drops the items and the headers but keeps the row and column counts, hence the two calls
  // that follow.
  table->clear();
  table->setRowCount(0);
  table->setColumnCount(0);
}

void TAnalysisWindow::ShowFigures() {
  // The drawing methods add to whatever the chart holds; without this, a second result would be
  // drawn over the first on a second pair of axes.
  ClearFigures();
  if (!figures) return;
  summary->setText(figures->summary);
  DrawSpectrum();
  DrawMatching();
  DrawHistogram();
  FillTable();
}

void TAnalysisWindow::DrawSpectrum() {
  const SpectrumFigure& f = figures->spectrum;
  QChart* chart = spectrumPanel->Chart();
  chart->setTitle(Title("Power spectra of the rings", f.note));
  // The range covers the fitted lines as well as the spectra, so a line that runs beyond the
  // plotted rings is not cut off.
  Extent x, y;
  for (const std::vector<Curve>* curves : {&f.spectra, &f.fits})
    for (const Curve& c : *curves)
      for (const QPointF& p : c.points) {
        x.Add(p.x());
        y.Add(p.y());
      }
  // Nothing finite to draw: the title and its note are already set and stay, without axes.
  if (x.Empty()) return;
  auto* xAxis = LogAxis("wavelength (mm)", "%g");
  auto* yAxis = LogAxis(QString::fromUtf8("power spectral density (mm⁴)"), "%.0e");
  chart->addAxis(xAxis, Qt::AlignBottom);
  chart->addAxis(yAxis, Qt::AlignLeft);
  // Whole decades on both axes, so that each end of the range is a labelled power of ten.
  const auto [x0, x1] = DecadesAround(x.low, x.high);
  const auto [y0, y1] = DecadesAround(y.low, y.high);
  SetDecades(xAxis, x0, x1);
  SetDecades(yAxis, y0, y1);
  // Walls of one spectrum (the generator gives both the same amplitudes)
  // coincide: the top wall wider, so it shows on both sides of the bottom's.
  for (const Curve& c : f.spectra)
    AddCurve(chart, c, xAxis, yAxis, SurfaceColour(c.key), Qt::SolidLine, c.key == "top" ? 3.2 : 1.2);
  // The fits come after the spectra and so lie over them. Each takes its wall's colour, darkened
  // and dashed, which ties it to the wall without an entry in the legend.
  for (const Curve& c : f.fits)
    HideFromLegend(chart, AddCurve(chart, c, xAxis, yAxis, SurfaceColour(c.key).darker(150), Qt::DashLine, 2.4));
}

// Draws from back to front: the shaded band, the two curves, then the dashed kc line with its
// label. Without data the title gives the reason and no axes are made.
void TAnalysisWindow::DrawMatching() {
  const MatchingFigure& f = figures->matching;
  QChart* chart = matchingPanel->Chart();
  const QString title = f.method.isEmpty() ? QString("Matching of the walls")
                                           : QString("Matching of the walls (%1)").arg(f.method);
  if (!f.present) {
    chart->setTitle(Title(title, f.emptyReason));
    return;
  }
  // Holds the reason why kc is not known; when kc is finite, the explanation of the dashed line
  // takes its place.
  QString note = f.kcReason;
  if (std::isfinite(f.kcMm))
    note = QString::fromUtf8("Dashed: kc as a wavelength, 2 × mismatch length / π") +
           (f.hasBand ? "; shaded: the transition band" : "");
  chart->setTitle(Title(title, note));
  Extent x, y;
  for (const Curve* c : {&f.phaseAgreement, &f.coherence})
    for (const QPointF& p : c->points) {
      x.Add(p.x());
      y.Add(p.y());
    }
  // kc and the band can lie outside the wavelengths of the curves and must still fall within the
  // axis. Add skips a kc that is NaN.
  x.Add(f.kcMm);
  if (f.hasBand) {
    x.Add(f.band.longestMm);
    x.Add(f.band.shortestMm);
  }
  if (x.Empty()) return;
  auto* xAxis = LogAxis("wavelength (mm)", "%g");
  auto* yAxis = new QValueAxis;
  yAxis->setTitleText("agreement");
  // Ticks every 0.2 from 0; room below for rings whose few modes disagree.
  const double yLow = y.Empty() ? -0.2 : std::min(-0.2, std::floor((y.low - 0.02) * 5) / 5);
  // The low end above leaves a margin of 0.02 and goes down to a multiple of 0.2: a lowest value
  // of -0.31 gives floor(-1.65) / 5 = -0.4, while 0.3 would give 0.2 and is held at -0.2. The
  // fixed top leaves room above an agreement of 1.
  const double yHigh = 1.1;
  yAxis->setRange(yLow, yHigh);
  yAxis->setTickType(QValueAxis::TicksDynamic);
  yAxis->setTickAnchor(0.0);
  yAxis->setTickInterval(0.2);
  yAxis->setLabelFormat("%.1f");
  chart->addAxis(xAxis, Qt::AlignBottom);
  chart->addAxis(yAxis, Qt::AlignLeft);
  const auto [x0, x1] = DecadesAround(x.low, x.high);
  SetDecades(xAxis, x0, x1);

  if (f.hasBand) {
    // Shaded first, so the curves lie over it.
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    upper->append({{f.band.longestMm, yHigh}, {f.band.shortestMm, yHigh}});
    lower->append({{f.band.longestMm, yLow}, {f.band.shortestMm, yLow}});
    auto* band = new QAreaSeries(upper, lower);
    // An area series does not own its two edge lines. As its children they are deleted with it
    // when the chart is cleared.
    upper->setParent(band);
    lower->setParent(band);
    band->setObjectName("transition_band");
    band->setName(QString::fromUtf8("transition band %1 – %2 mm")
                      .arg(QString::number(f.band.longestMm, 'g', 3), QString::number(f.band.shortestMm, 'g', 3)));
    band->setColor(QColor(160, 160, 160, 70));
    band->setBorderColor(QColor(160, 160, 160, 70));
    chart->addSeries(band);
    // A series can be attached to an axis only when both are in the chart, so this follows
    // addSeries.
    band->attachAxis(xAxis);
    band->attachAxis(yAxis);
  }
  AddCurve(chart, f.phaseAgreement, xAxis, yAxis, kTopColour);
  AddCurve(chart, f.coherence, xAxis, yAxis, kBottomColour);
  if (std::isfinite(f.kcMm)) {
    Curve kc;
    kc.key = "kc";
    kc.name = QString("kc = %1 mm").arg(QString::number(f.kcMm, 'g', 4));
    // Two points at the same wavelength, from the bottom to the top of the axis, make the vertical
    // line.
    kc.points = {{f.kcMm, yLow}, {f.kcMm, yHigh}};
    QLineSeries* line = AddCurve(chart, kc, xAxis, yAxis, QColor(40, 40, 40), Qt::DashLine, 1.4);
    // "kc" beside the top of the line, kept there as the plot area changes.
    kcLabel = new QGraphicsTextItem("kc", chart);
    kcLabel->document()->setDocumentMargin(0);
    kcLabel->setObjectName("kcLabel");
    QFont font = kcLabel->font();
    font.setBold(true);
    kcLabel->setFont(font);
    const QPointF top(f.kcMm, yHigh);
    // Turns the line's upper end from data values into chart coordinates. The series is passed
    // because the mapping depends on the axes it is attached to.
    auto place = [this, chart, line, top] {
      if (kcLabel) kcLabel->setPos(chart->mapToPosition(top, line) + QPointF(4, 2));
    };
    place();
    // The label is the context of the connection, so deleting it also ends these calls.
    connect(chart, &QChart::plotAreaChanged, kcLabel, place);
  }
}

void TAnalysisWindow::DrawHistogram() {
  const HistogramFigure& f = figures->histogram;
  QChart* chart = histogramPanel->Chart();
  // The plain title set by ClearFigures stays when there is no histogram.
  if (!f.present) return;
  chart->setTitle(Title(f.title, {}));
  Extent x, y;
  for (const QPointF& p : f.outline.points) {
    x.Add(p.x());
    y.Add(p.y());
  }
  auto* xAxis = new QValueAxis;
  xAxis->setTitleText("aperture (mm)");
  auto* yAxis = new QValueAxis;
  yAxis->setTitleText("cells");
  yAxis->setLabelFormat("%.0f");
  chart->addAxis(xAxis, Qt::AlignBottom);
  chart->addAxis(yAxis, Qt::AlignLeft);
  // All apertures equal: one bin of no width, drawn around its value.
  const double pad = x.high > x.low ? 0.0 : std::max(0.5, std::abs(x.low) * 0.1);
  // With every aperture at 0.3 the pad is max(0.5, 0.03) = 0.5 and the axis runs from -0.2 to 0.8;
  // at 20 the pad is 2. Without it the range would have no width.
  xAxis->setRange(x.low - pad, x.high + pad);
  xAxis->setTickType(QValueAxis::TicksDynamic);
  xAxis->setTickAnchor(0.0);
  // Aims at about five intervals: a width of 1.7 gives 0.34, which NiceStep raises to 0.5.
  xAxis->setTickInterval(NiceStep((x.high - x.low + 2 * pad) / 5));
  xAxis->setLabelFormat("%g");
  // The floor of 1 keeps a range when all counts are zero; otherwise there is 5 % of room above
  // the highest bar. applyNiceNumbers then moves the ends to round values.
  yAxis->setRange(0, std::max(1.0, y.high * 1.05));
  yAxis->applyNiceNumbers();
  auto* outline = new QLineSeries;
  outline->replace(f.outline.points);
  auto* area = new QAreaSeries(outline);
  // Owned by the area, for the same reason as the band's edges in DrawMatching.
  outline->setParent(area);
  area->setObjectName(f.outline.key);
  area->setName(f.outline.name);
  QColor fill = kApertureColour;
  fill.setAlpha(150);
  area->setColor(fill);
  area->setBorderColor(kApertureColour.darker(140));
  chart->addSeries(area);
  area->attachAxis(xAxis);
  area->attachAxis(yAxis);
  chart->legend()->setVisible(false);
}

// Relies on `cells` having a row for each row name and, in it, a cell for each column name; the
// indices are not checked.
void TAnalysisWindow::FillTable() {
  const StatisticsTable& t = figures->table;
  table->setRowCount(static_cast<int>(t.rowNames.size()));
  table->setColumnCount(static_cast<int>(t.columnNames.size()));
  table->setHorizontalHeaderLabels(t.columnNames);
  table->setVerticalHeaderLabels(t.rowNames);
  for (int r = 0; r < table->rowCount(); ++r)
    for (int c = 0; c < table->columnCount(); ++c) {
      const TableCell& cell = t.cells[static_cast<size_t>(r)][static_cast<size_t>(c)];
      auto* item = new QTableWidgetItem(cell.text);
      // The number itself goes with the item beside its rounded text, as NaN where it could not be
      // computed.
      item->setData(Qt::UserRole, cell.value);
      item->setToolTip(cell.toolTip);
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table->setItem(r, c, item);
    }
  table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
}

}  // namespace quarvel
