// The statistics-and-spectra window: its figures against the command line's
// report of the same fracture, kc and the transition band where the model
// puts them, saving and copying what it shows, following the fracture on
// show, and cancelling, failing and closing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QAreaSeries>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QValueAxis>
#include <QXmlStreamReader>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <nlohmann/json.hpp>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "test_support.h"
#include "shell/AnalysisWindow.h"
#include "shell/ChartPanel.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"

using namespace quarvel;
using namespace quarvel::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives the spelling the command line takes after --method. Whatever is neither Vesk nor Kestle
// comes out as "brown", so a further method kind needs a branch of its own here.
const char* CliMethod(MethodKind method) {
  return method == MethodKind::Vesk ? "vesk" : method == MethodKind::Kestle ? "kestle" : "brown";
}

// One set of inputs used on both sides of a comparison: Generate() runs it in process and
// CliArguments() hands the same values to the command line. The tests fill it by position, as in
// {MethodKind::Brown, 64, 15.0, 10.0, 4242}, and leave the rest to the defaults, so reordering the
// fields changes what those cases mean.
struct Generation {
  MethodKind method = MethodKind::Vesk;
  int resolution = 64;
  double mismatchLength = 15.0;
  double transitionLength = 10.0;
  int seed1 = 79975397;

  // std::to_string writes a double with six decimals, so 15.0 is passed as "15.000000". A length
  // with more decimals would reach the command line rounded, and the two sides would no longer
  // start from equal inputs.
  std::string CliArguments() const {
    return std::string("--method ") + CliMethod(method) + " --resolution " + std::to_string(resolution) +
           " --mismatch-length " + std::to_string(mismatchLength) + " --transition-length " +
           std::to_string(transitionLength) + " --seed1 " + std::to_string(seed1);
  }
};

// Sets the same five values that CliArguments() passes; any other input relies on the defaults of
// both sides agreeing. A failed run is recorded with EXPECT, since ASSERT cannot be used in a
// function that returns a value, and the caller goes on with whatever fracture the outcome holds.
FractureResult Generate(const Generation& g) {
  GenerationRequest request;
  request.inputs.SetResolution(g.resolution);
  request.inputs.mismatchLength = g.mismatchLength;
  request.inputs.transitionLength = g.transitionLength;
  request.choices.method = g.method;
  request.choices.seed1 = g.seed1;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed()) << outcome.failure.message;
  return std::move(outcome.fracture);
}

// The window analysing `fracture` (which must outlive it); true when it completed.
bool Analyse(TAnalysisWindow& window, const FractureResult& fracture) {
  // The spy has to be connected before Compute() starts the work. wait() counts only signals that
  // arrive after it is called, so this relies on the end being reported through the event loop and
  // not from inside Compute().
  QSignalSpy ended(&window, &TAnalysisWindow::ComputationEnded);
  window.Compute(fracture);
  // takeFirst() is reached only when a signal came, as it must not be called on an empty list.
  // False therefore means cancelled, failed or timed out; a caller that cares which looks at the
  // window's status.
  return ended.wait(quarvel::testing::TimeoutMs()) && ended.takeFirst().at(0).toBool();
}

// A JSON number, NaN for null.
double Number(const json& v) { return v.is_null() ? std::nan("") : v.get<double>(); }

// Finds a series by its objectName, the key the charts give it. QAreaSeries does not derive from
// QXYSeries, so shaded areas must be asked for with an explicit type. The result is null both when
// no series has the name and when the one found is of another type.
template <typename T = QXYSeries>
T* SeriesOf(QChart* chart, const QString& key) {
  for (QAbstractSeries* s : chart->series())
    if (s->objectName() == key) return qobject_cast<T*>(s);
  return nullptr;
}

// The series' entry in the legend as drawn; empty when it has none.
QString LegendText(QChart* chart, QAbstractSeries* series) {
  QApplication::processEvents();  // the legend lays itself out on the next pass
  const QList<QLegendMarker*> markers = chart->legend()->markers(series);
  // A marker that exists but is hidden counts as no entry, which is how a series deliberately kept
  // out of the legend is recognised.
  return markers.isEmpty() || !markers.front()->isVisible() ? QString() : markers.front()->label();
}

// CSV text as columns by header name.
std::map<QString, std::vector<QString>> CsvColumns(const QString& text, int* rows = nullptr) {
  // Text ending in a newline splits into one empty piece too many: "a\n1\n" gives three pieces.
  // Only that last one is dropped, so a blank line further up remains and fails the field count
  // check below when there are several columns.
  QStringList lines = text.split('\n');
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  std::map<QString, std::vector<QString>> columns;
  // Leaves *rows as it was, which is why callers start it at 0.
  if (lines.isEmpty()) return columns;
  // Plain splitting, with no handling of quotes: a field that contained a comma would shift the
  // columns after it.
  const QStringList header = lines.front().split(',');
  for (int i = 1; i < lines.size(); ++i) {
    const QStringList fields = lines[i].split(',');
    EXPECT_EQ(fields.size(), header.size()) << lines[i].toStdString();
    // Bounded by both lengths, so a short or long line is reported by the check above without
    // reading past either list. Columns come into being with their first value; text with a header
    // alone gives an empty map and a row count of 0.
    for (int c = 0; c < header.size() && c < fields.size(); ++c) columns[header[c]].push_back(fields[c]);
  }
  if (rows) *rows = static_cast<int>(lines.size()) - 1;
  return columns;
}

// A CSV field against a JSON array element: equal numbers, or empty for null.
void ExpectColumn(const std::vector<QString>& column, const json& values, const std::string& what) {
  // Guards the indexing below. It leaves only this helper, so the calling test carries on with its
  // next check.
  ASSERT_EQ(column.size(), values.size()) << what;
  for (size_t i = 0; i < column.size(); ++i) {
    if (values[i].is_null())
      EXPECT_TRUE(column[i].isEmpty()) << what << " " << i;
    else
      EXPECT_EQ(column[i].toDouble(), values[i].get<double>()) << what << " " << i;
  }
}

// The process id keeps test processes that run side by side apart, and each test passes its own
// name below it. Whatever an earlier call left under that name is removed first, so checks that a
// file does not exist start from an empty directory.
fs::path TempDir(const std::string& name) {
  const fs::path d = fs::temp_directory_path() / ("quarvel-analysis-window-" + std::to_string(getpid())) / name;
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Writes three 32-bit integers (rows, columns, cell count) and then the cells as doubles, all in
// the machine's own byte order. A 64 x 64 map has the header 64, 64, 4096 in 12 bytes, followed by
// 32768 bytes of data.
void WriteM2d(const fs::path& path, const Matrix<double>& map) {
  std::ofstream out(path, std::ios::binary);
  const std::int32_t header[3] = {map.Rows(), map.Columns(), map.Count()};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(map.Data()), static_cast<std::streamsize>(sizeof(double) * map.Count()));
}

// Every figure the window holds for a fracture equals the command line's
// report of it: the table, the curves of the three charts and their CSV.
void ExpectFiguresOfReport(const TAnalysisWindow& window, const json& report) {
  // Figures() is dereferenced unchecked, so call this only after an analysis that completed. Its
  // ASSERTs end this helper and not the test that called it.
  const AnalysisFigures& f = *window.Figures();
  const FractureAnalysis& a = f.analysis;
  EXPECT_EQ(a.rows, report["grid"]["rows"].get<int>());
  EXPECT_EQ(a.cellSize, report["grid"]["cell_size_mm"].get<double>());
  EXPECT_EQ(a.hannWindow, report["grid"]["hann_window"].get<bool>());

  // The table: one column per surface the report has, every statistic equal.
  QStringList surfaces;
  // The order matters: it is the order of the table's columns, so surface c of this list is column
  // c of the cells. A map without walls has null for top and bottom, which leaves just "aperture".
  for (const char* key : {"top", "bottom", "aperture"})
    if (!report[key].is_null()) surfaces << key;
  ASSERT_EQ(f.table.columnKeys, surfaces);
  for (int c = 0; c < surfaces.size(); ++c) {
    const json& s = report[surfaces[c].toStdString()];
    for (int r = 0; r < f.table.rowKeys.size(); ++r) {
      const std::string key = f.table.rowKeys[r].toStdString();
      ASSERT_TRUE(s.contains(key)) << key;
      const double value = f.table.cells[r][c].value;
      // NaN compares unequal to everything, itself included, so a statistic reported as null has
      // to be tested with isnan.
      if (s[key].is_null())
        EXPECT_TRUE(std::isnan(value)) << surfaces[c].toStdString() << " " << key;
      else
        EXPECT_EQ(value, s[key].get<double>()) << surfaces[c].toStdString() << " " << key;
    }
  }
  // The window's table widget shows the same cells.
  const CopyableTable& table = *window.Table();
  ASSERT_EQ(table.rowCount(), f.table.rowKeys.size());
  ASSERT_EQ(table.columnCount(), surfaces.size());
  for (int r = 0; r < table.rowCount(); ++r)
    for (int c = 0; c < table.columnCount(); ++c) EXPECT_EQ(table.item(r, c)->text(), f.table.cells[r][c].text);

  // Spectra: every drawn point is a ring of the report; every ring with more
  // than a millionth of its curve's peak is drawn.
  const json& spectrum = report["spectrum"];
  const std::vector<double> wavelengths = spectrum["wavelength_mm"].get<std::vector<double>>();
  QChart* chart = window.SpectrumPanel()->Chart();
  for (const QString& key : surfaces) {
    const json& power = spectrum[key.toStdString()];
    QXYSeries* series = SeriesOf(chart, key);
    ASSERT_NE(series, nullptr) << key.toStdString();
    // Keyed by the exact wavelength, so that each ring of the report can be looked up. Two points
    // at one wavelength would collapse into one entry, and the size check after the loop would
    // show it.
    std::map<double, double> drawn;
    for (const QPointF& p : series->points()) drawn[p.x()] = p.y();
    EXPECT_EQ(drawn.size(), static_cast<size_t>(series->count())) << "one point per ring";
    double peak = 0;
    // The argument order matters: std::max returns its first argument when the comparison with NaN
    // is false, so null rings leave the peak as it was. Swapped, one null would turn the peak into
    // NaN.
    for (const json& v : power) peak = std::max(peak, Number(v));
    int expected = 0;
    for (size_t i = 0; i < wavelengths.size(); ++i) {
      const double c = Number(power[i]);
      const auto found = drawn.find(wavelengths[i]);
      // A null ring must not be drawn: its c is NaN, and the comparison with any drawn value would
      // fail.
      if (found != drawn.end()) {
        EXPECT_EQ(found->second, c) << key.toStdString() << " ring " << i + 1;
      }
      // With a peak of 2.0, rings above 2e-6 have to be drawn. Weaker ones may be there or not,
      // and a NaN is never above the limit, so null rings are not asked for.
      if (c > 1e-6 * peak) {
        ++expected;
        EXPECT_NE(found, drawn.end()) << key.toStdString() << " ring " << i + 1 << " not drawn";
      }
    }
    EXPECT_GE(static_cast<int>(drawn.size()), expected);
  }
  int rows = 0;
  // The CSV lists all rings, including those too weak to be drawn, so its row count is held
  // against the report's wavelengths and not against the series.
  auto csv = CsvColumns(SpectrumCsv(a), &rows);
  EXPECT_EQ(rows, static_cast<int>(wavelengths.size()));
  ExpectColumn(csv["wavelength_mm"], spectrum["wavelength_mm"], "wavelength");
  ExpectColumn(csv["modes"], spectrum["modes"], "modes");
  for (const QString& key : surfaces)
    ExpectColumn(csv[key + "_psd_mm4"], spectrum[key.toStdString()], key.toStdString() + " psd");
  // A surface the report lacks must have no column at all, not an empty one. The lookups with []
  // above would add a missing key to the map, but they only ask for surfaces the report has, so
  // they cannot make this check fail.
  for (const char* key : {"top", "bottom", "aperture"})
    EXPECT_EQ(csv.count(QString(key) + "_psd_mm4"), static_cast<size_t>(surfaces.contains(key))) << key;

  // Matching: its curves, kc and (VESK) the transition band as reported.
  const json& matching = report["matching"];
  if (matching["mismatch_wavelength_mm"].is_null())
    EXPECT_TRUE(std::isnan(f.matching.kcMm));
  else
    EXPECT_EQ(f.matching.kcMm, matching["mismatch_wavelength_mm"].get<double>());
  // The report leaves the key out when there is no band, so its presence is the test here, whereas
  // kc above is there but may be null.
  EXPECT_EQ(f.matching.hasBand, matching.contains("transition_band_mm"));
  if (f.matching.hasBand) {
    EXPECT_EQ(f.matching.band.longestMm, Number(matching["transition_band_mm"][0]));
    EXPECT_EQ(f.matching.band.shortestMm, Number(matching["transition_band_mm"][1]));
  }
  // Without walls there is nothing to match: the report then has no array here and the curves
  // below are not looked for.
  EXPECT_EQ(f.matching.present, matching["phase_agreement"].is_array());
  if (f.matching.present) {
    for (const char* key : {"phase_agreement", "coherence"}) {
      QXYSeries* series = SeriesOf(window.MatchingPanel()->Chart(), key);
      ASSERT_NE(series, nullptr) << key;
      // Unlike the spectra, these curves drop nothing but null rings, so the whole list of points
      // has to agree, in ring order.
      QList<QPointF> expected;
      for (size_t i = 0; i < wavelengths.size(); ++i)
        if (!matching[key][i].is_null()) expected.append({wavelengths[i], matching[key][i].get<double>()});
      EXPECT_EQ(series->points(), expected) << key;
    }
    auto columns = CsvColumns(MatchingCsv(a));
    ExpectColumn(columns["phase_agreement"], matching["phase_agreement"], "phase agreement");
    ExpectColumn(columns["coherence"], matching["coherence"], "coherence");
  }

  // Histogram: the stepped outline of the reported bins; the contact fraction.
  const json& aperture = report["aperture"];
  const std::vector<double> edges = aperture["histogram"]["edges_mm"].get<std::vector<double>>();
  const std::vector<std::int64_t> counts = aperture["histogram"]["counts"].get<std::vector<std::int64_t>>();
  // Each bin adds its left and right corner at the height of its count, and the ends drop to zero.
  // Edges 0, 1, 2 with counts 3, 5 give (0,0) (0,3) (1,3) (1,5) (2,5) (2,0). There must be one
  // more edge than there are counts.
  QList<QPointF> outline{{edges.front(), 0.0}};
  for (size_t i = 0; i < counts.size(); ++i) {
    outline.append({edges[i], static_cast<double>(counts[i])});
    outline.append({edges[i + 1], static_cast<double>(counts[i])});
  }
  outline.append({edges.back(), 0.0});
  auto* area = SeriesOf<QAreaSeries>(window.HistogramPanel()->Chart(), "histogram");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->upperSeries()->points(), outline);
  EXPECT_EQ(f.histogram.contactFraction, aperture["contact_fraction"].get<double>());
  // The title gives the fraction as a percentage to three significant digits: 0.01234 appears as
  // "1.23 %".
  EXPECT_TRUE(window.HistogramPanel()->Chart()->title().contains(
      QString::number(100 * aperture["contact_fraction"].get<double>(), 'g', 3) + " %"))
      << window.HistogramPanel()->Chart()->title().toStdString();
  auto bins = CsvColumns(HistogramCsv(a));
  // Checked before the loop indexes the columns. CsvColumns() adds one field to each column per
  // full line, so the two edge columns have this length as well.
  ASSERT_EQ(bins["count"].size(), counts.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(bins["bin_low_mm"][i].toDouble(), edges[i]);
    EXPECT_EQ(bins["bin_high_mm"][i].toDouble(), edges[i + 1]);
    EXPECT_EQ(bins["count"][i].toLongLong(), counts[i]);
  }
}

}  // namespace

// The fracture is made twice, in process and by the command line, and the window's figures for the
// first are held against the report on the second. One window serves all cases, so the later ones
// also check that figures of the case before do not linger.
TEST(AnalysisWindow, FiguresEqualTheCommandLineReportOfTheSameFracture) {
  struct Case {
    Generation generation;
    bool hann;
  };
  const Case cases[] = {
      {{MethodKind::Vesk, 64}, false},
      {{MethodKind::Kestle, 128, 30.0}, false},
      {{MethodKind::Brown, 64, 15.0, 10.0, 4242}, true},
  };
  TAnalysisWindow window;
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation.CliArguments() + (c.hann ? " --hann-window" : ""));
    const FractureResult fracture = Generate(c.generation);
    const json report =
        json::parse(CliOutput(c.generation.CliArguments() + (c.hann ? " --hann-window" : "") + " --report -"));
    // Tells a difference in generation from one in analysis: if the two fractures are not the
    // same, the comparisons that follow mean nothing.
    ASSERT_EQ(report["parameters"]["mean_aperture_mm"].get<double>(), fracture.statistics.meanAperture)
        << "the command line made another fracture";
    window.HannWindow()->setChecked(c.hann);
    ASSERT_TRUE(Analyse(window, fracture));
    ExpectFiguresOfReport(window, report);

    // D in the legend of each wall's spectrum, as reported to its three decimals.
    QChart* chart = window.SpectrumPanel()->Chart();
    for (auto [key, name] : {std::pair{"top", "top wall"}, std::pair{"bottom", "bottom wall"}}) {
      const QString legend = LegendText(chart, SeriesOf(chart, key));
      ASSERT_TRUE(legend.startsWith(QString(name) + ", D = ")) << legend.toStdString();
      // Takes what stands between "D = " and the next space, so "top wall, D = 2.314 ..." gives
      // 2.314. The tolerance below is half a unit of the third decimal, the most that rounding can
      // take away.
      const double shown = legend.section("D = ", 1).section(' ', 0, 0).toDouble();
      EXPECT_NEAR(shown, report[key]["fractal_dimension"].get<double>(), 0.5e-3) << legend.toStdString();
      // Its fitted line: dashed, spanning the reported fit band, out of the legend.
      QXYSeries* fit = SeriesOf(chart, QString("fit_") + key);
      ASSERT_NE(fit, nullptr) << key;
      // Two points are enough, one at each end of the fit band, since the fit is a straight line
      // on the chart.
      ASSERT_EQ(fit->count(), 2);
      EXPECT_EQ(fit->at(0).x(), report[key]["fit_band_mm"][0].get<double>());
      EXPECT_EQ(fit->at(1).x(), report[key]["fit_band_mm"][1].get<double>());
      EXPECT_EQ(fit->pen().style(), Qt::DashLine);
      EXPECT_TRUE(LegendText(chart, fit).isEmpty());
    }
    EXPECT_EQ(LegendText(chart, SeriesOf(chart, "aperture")), "aperture (no D)");
  }
}

TEST(AnalysisWindow, KcIsMarkedAtTwiceTheMismatchLengthOverPiWithVesksBand) {
  struct Case {
    Generation generation;
    bool band;
  };
  const Case cases[] = {
      {{MethodKind::Vesk, 64, 15.0, 10.0}, true},
      {{MethodKind::Vesk, 128, 30.0, 4.0}, true},
      {{MethodKind::Kestle, 64, 20.0}, false},
      {{MethodKind::Brown, 64, 15.0}, false},
  };
  TAnalysisWindow window;
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.generation.CliArguments());
    const FractureResult fracture = Generate(c.generation);
    ASSERT_TRUE(Analyse(window, fracture));
    QChart* chart = window.MatchingPanel()->Chart();
    // A mismatch length of 15 mm gives 30 / pi = 9.549 mm, which the legend writes with four
    // significant digits as "kc = 9.549 mm".
    const double kcMm = 2 * c.generation.mismatchLength / std::numbers::pi;
    QXYSeries* kc = SeriesOf(chart, "kc");
    ASSERT_NE(kc, nullptr);
    ASSERT_EQ(kc->count(), 2);
    EXPECT_NEAR(kc->at(0).x(), kcMm, 1e-10 * kcMm);  // the generator's pi has 12 significant digits
    EXPECT_EQ(kc->at(1).x(), kc->at(0).x()) << "a vertical line";
    EXPECT_TRUE(LegendText(chart, kc).startsWith("kc = " + QString::number(kcMm, 'g', 4) + " mm"))
        << LegendText(chart, kc).toStdString();
    // It spans the whole height of the plot.
    auto* y = qobject_cast<QValueAxis*>(chart->axes(Qt::Vertical).value(0));
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(std::min(kc->at(0).y(), kc->at(1).y()), y->min());
    EXPECT_EQ(std::max(kc->at(0).y(), kc->at(1).y()), y->max());

    // The transition band: kc -/+ half the transition length in cycles over
    // the sample, shaded as wavelengths.
    auto* band = SeriesOf<QAreaSeries>(chart, "transition_band");
    // Checks both ways: the band must be there for Vesk and must be absent for the other methods,
    // even though those cases carry a transition length too, by default.
    ASSERT_EQ(band != nullptr, c.band);
    if (band) {
      const double size = fracture.physicalSize;
      // The band is symmetric in cycles over the sample, not in wavelength. For a sample of 100 mm
      // and kc at 9.549 mm, kc is 10.47 cycles; with a half width of 5 the edges are 5.47 and
      // 15.47 cycles, or 18.27 mm and 6.46 mm. The formula needs kc to exceed the half width, or
      // the long edge has no finite, positive wavelength.
      const double kcCycles = size / kcMm, half = c.generation.transitionLength / 2;
      const QList<QPointF> upper = band->upperSeries()->points();
      ASSERT_EQ(upper.size(), 2);
      EXPECT_NEAR(upper[0].x(), size / (kcCycles - half), 1e-9);
      EXPECT_NEAR(upper[1].x(), size / (kcCycles + half), 1e-9);
      EXPECT_TRUE(LegendText(chart, band).startsWith("transition band")) << LegendText(chart, band).toStdString();
    }

    // "kc" written by the top of its line, there still after a resize.
    for (QSize size : {QSize(1400, 900), QSize(900, 700)}) {
      window.resize(size);
      // The chart lays itself out anew in the event loop; without this pass the positions read
      // below could belong to the size before.
      QApplication::processEvents();
      ASSERT_NE(window.KcLabel(), nullptr);
      EXPECT_EQ(window.KcLabel()->toPlainText(), "kc");
      // Turns the top end of the kc line from chart values into pixels, using the axes that the kc
      // series is attached to. The label has to begin within 10 pixels to the right of that point.
      const QPointF line = chart->mapToPosition(QPointF(kcMm, y->max()), kc);
      const QPointF label = window.KcLabel()->pos();
      EXPECT_GE(label.x(), line.x()) << size.width();
      EXPECT_LE(label.x(), line.x() + 10) << size.width();
      EXPECT_NEAR(label.y(), chart->plotArea().top(), 10) << size.width();
    }
  }
}

TEST(AnalysisWindow, ChartsSaveAsPngSvgAndCsv) {
  TAnalysisWindow window;
  window.show();
  const fs::path dir = TempDir("save");
  // Before any analysis there is no data to save.
  QString error;
  EXPECT_FALSE(window.SpectrumPanel()->HasData());
  EXPECT_FALSE(window.SpectrumPanel()->SaveData(QString::fromStdString((dir / "none.csv").string()), &error));
  EXPECT_EQ(error, "There is no data to save yet.");
  EXPECT_FALSE(fs::exists(dir / "none.csv"));

  const FractureResult fracture = Generate({MethodKind::Vesk, 64});
  ASSERT_TRUE(Analyse(window, fracture));
  QApplication::processEvents();
  for (ChartPanel* panel : {window.SpectrumPanel(), window.MatchingPanel(), window.HistogramPanel()}) {
    SCOPED_TRACE(panel->objectName().toStdString());
    const QString stem = QString::fromStdString((dir / panel->objectName().toStdString()).string());
    ASSERT_TRUE(panel->SavePicture(stem + ".png", &error)) << error.toStdString();
    const QImage png(stem + ".png");
    ASSERT_FALSE(png.isNull());
    // The picture has the view's size in device pixels: at a pixel ratio of 2, a view of 800 x 500
    // is saved as 1600 x 1000.
    EXPECT_EQ(png.size(), panel->View()->size() * panel->View()->devicePixelRatio());
    // The curves' colours are in the picture, not just a blank chart.
    int coloured = 0;
    for (int y = 0; y < png.height(); ++y)
      for (int x = 0; x < png.width(); ++x) {
        const QColor p = png.pixelColor(x, y);
        // Saturation runs from 0 to 255 and is 0 for black, white and greys, so axes, grid and
        // text in those shades add nothing to the count.
        coloured += p.saturation() > 100;
      }
    EXPECT_GT(coloured, 200);

    ASSERT_TRUE(panel->SavePicture(stem + ".svg", &error)) << error.toStdString();
    QFile svg(stem + ".svg");
    ASSERT_TRUE(svg.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&svg);
    QString root, title;
    int paths = 0;
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      // The first element started is the root of the document; later ones leave the name alone.
      if (root.isEmpty()) root = xml.name().toString();
      // readElementText() moves the reader on to the end of the title, and raises an error if
      // there are elements nested in it, which hasError() below would then report.
      if (xml.name() == QLatin1String("title")) title = xml.readElementText();
      paths += xml.name() == QLatin1String("path") || xml.name() == QLatin1String("polyline");
    }
    EXPECT_FALSE(xml.hasError()) << "well-formed XML: " << xml.errorString().toStdString();
    EXPECT_EQ(root, "svg");
    EXPECT_GT(paths, 3);
    EXPECT_FALSE(title.isEmpty());
    // The reader has already decoded entities, so markup that was escaped into the title would
    // show up here as a literal '<'.
    EXPECT_FALSE(title.contains('<')) << "the title as plain text: " << title.toStdString();

    ASSERT_TRUE(panel->SaveData(stem + ".csv", &error)) << error.toStdString();
    QFile csv(stem + ".csv");
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(csv.readAll());
    const QString expected = panel == window.SpectrumPanel()   ? SpectrumCsv(window.Figures()->analysis)
                             : panel == window.MatchingPanel() ? MatchingCsv(window.Figures()->analysis)
                                                               : HistogramCsv(window.Figures()->analysis);
    EXPECT_EQ(text, expected);
  }
  // The CSV columns hold the data drawn: the first wall's spectrum in its column.
  int rows = 0;
  auto spectrum = CsvColumns(SpectrumCsv(window.Figures()->analysis), &rows);
  QXYSeries* top = SeriesOf(window.SpectrumPanel()->Chart(), "top");
  // Holds for this fracture, where no ring of the top wall is weak enough to be left out of the
  // drawing, and it lets row i be compared with point i.
  ASSERT_EQ(rows, top->count());
  for (int i = 0; i < rows; ++i) {
    EXPECT_EQ(spectrum["wavelength_mm"][i].toDouble(), top->at(i).x());
    EXPECT_EQ(spectrum["top_psd_mm4"][i].toDouble(), top->at(i).y());
  }
  auto matching = CsvColumns(MatchingCsv(window.Figures()->analysis));
  // Counted before the lookup below, as [] on a missing name would add a column to the map.
  EXPECT_EQ(matching.size(), 3u);
  EXPECT_EQ(matching["phase_agreement"].size(), static_cast<size_t>(rows));

  // Refusals name the fault, and leave no file.
  const QString text = QString::fromStdString((dir / "chart.txt").string());
  EXPECT_FALSE(window.SpectrumPanel()->SavePicture(text, &error));
  EXPECT_TRUE(error.contains(".png or .svg")) << error.toStdString();
  EXPECT_FALSE(fs::exists(dir / "chart.txt"));
  const QString nowhere = QString::fromStdString((dir / "missing" / "chart.png").string());
  EXPECT_FALSE(window.SpectrumPanel()->SavePicture(nowhere, &error));
  EXPECT_TRUE(error.contains(nowhere)) << error.toStdString();

  // Through the Save menu and its dialog, the suffix added to a bare name.
  QMenu* menu = window.HistogramPanel()->SaveButton()->menu();
  ASSERT_NE(menu, nullptr);
  QStringList entries;
  for (QAction* a : menu->actions()) entries << a->text();
  // The order counts too: the CSV entry is triggered by its position further down.
  EXPECT_EQ(entries, QStringList({"Chart as &PNG...", "Chart as &SVG...", "&Data as CSV..."}));
  const QString bare = QString::fromStdString((dir / "histogram-through-menu").string());
  // Set up before the action is triggered, because the saved file is read straight after trigger()
  // returns and the dialog must have been answered by then.
  auto answered = AnswerNextModal([&](QWidget* w) {
    // Once the dialog is active its name field has the focus, as when a user
    // types; selectFile() would leave the suggested name there.
    EXPECT_TRUE(WaitFor([&] { return w->isActiveWindow(); }));
    TypeNameAndSave(w, bare);
  });
  menu->actions().at(2)->trigger();
  EXPECT_TRUE(*answered);
  QFile saved(bare + ".csv");
  ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(saved.readAll()), HistogramCsv(window.Figures()->analysis));
  fs::remove_all(dir);
}

TEST(AnalysisWindow, TableCopiesItsStatisticsToTheClipboard) {
  TAnalysisWindow window;
  window.show();
  const FractureResult fracture = Generate({MethodKind::Vesk, 64});
  ASSERT_TRUE(Analyse(window, fracture));
  const StatisticsTable& t = window.Figures()->table;
  // Text left by another test must not be taken for the copy.
  QApplication::clipboard()->clear();

  // Nothing selected: all of it, with the column and row titles.
  QTest::mouseClick(window.CopyButton(), Qt::LeftButton);
  QStringList lines = QApplication::clipboard()->text().split('\n');
  ASSERT_EQ(lines.back(), "");
  lines.pop_back();
  // One line for each statistic and one for the column titles. That first line begins with a tab,
  // since there is no title above the row names.
  ASSERT_EQ(lines.size(), t.rowNames.size() + 1);
  EXPECT_EQ(lines[0], "\ttop wall\tbottom wall\taperture");
  for (int r = 0; r < t.rowNames.size(); ++r) {
    const QStringList cells = lines[r + 1].split('\t');
    ASSERT_EQ(cells.size(), 4) << lines[r + 1].toStdString();
    EXPECT_EQ(cells[0], t.rowNames[r]);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(cells[c + 1], t.cells[r][c].text);
      // The text carries the value to its six significant digits.
      if (std::isfinite(t.cells[r][c].value) && !t.rowKeys[r].startsWith("fractal")) {
        EXPECT_NEAR(cells[c + 1].toDouble(), t.cells[r][c].value, 1e-5 * std::abs(t.cells[r][c].value))
            << t.rowKeys[r].toStdString();
      }
    }
  }
  const int mean = static_cast<int>(t.rowKeys.indexOf("mean"));
  EXPECT_EQ(lines[mean + 1].section('\t', 3, 3).toDouble(),
            QString::number(fracture.statistics.meanAperture, 'g', 6).toDouble())
      << "the aperture's mean is the fracture's mean aperture";

  // A selection: just that block, with its titles; Ctrl+C as the button.
  CopyableTable& table = *window.Table();
  // The range is given as top, left, bottom, right: rows 1 and 2 of the columns "bottom wall" and
  // "aperture".
  table.setRangeSelected(QTableWidgetSelectionRange(1, 1, 2, 2), true);
  // The key press is meant for the table, so it gets the focus as it would from a user's click.
  table.setFocus();
  QTest::keyClick(&table, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QApplication::clipboard()->text(), "\tbottom wall\taperture\n" + t.rowNames[1] + "\t" + t.cells[1][1].text +
                                                   "\t" + t.cells[1][2].text + "\n" + t.rowNames[2] + "\t" +
                                                   t.cells[2][1].text + "\t" + t.cells[2][2].text + "\n");
}

// Drives the main window as a user would, and checks after each change of the fracture on show
// whether the analysis window starts again or stays as it is. The same spy on ComputationEnded
// serves throughout, so each signal has to be taken out before the next step.
TEST(AnalysisWindow, FollowsNewRunsAndOpenedFilesWhileOpen) {
  TMainWindow main;
  main.show();
  TFractureForm& form = *main.Form();
  QAction* statistics = main.Action("ActionStatistics");
  ASSERT_NE(statistics, nullptr);
  QSignalSpy generated(&form, &TFractureForm::GenerationDone);
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(statistics->isEnabled());

  TAnalysisWindow& window = *main.AnalysisWindow();
  QSignalSpy ended(&window, &TAnalysisWindow::ComputationEnded);
  statistics->trigger();
  EXPECT_TRUE(window.isVisible());
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool());
  EXPECT_EQ(window.Status()->text(), "Done.");
  EXPECT_EQ(window.Figures()->analysis.aperture.statistics.mean,
            ComputeStatistics(form.Result().aperture, form.Result().CellSize()).mean);
  // Copied as a plain number, because the next analysis replaces the figures it is read from.
  const double firstMean = window.Figures()->analysis.top.statistics.mean;
  EXPECT_TRUE(window.Summary()->text().startsWith("Brown fracture, 64 x 64 cells")) << window.Summary()->text().toStdString();

  // The same fracture asked for again: nothing to do.
  statistics->trigger();
  EXPECT_FALSE(window.Busy());

  // A new run while open: analysed again.
  form.Edit("EditSeed1")->setText("12345");
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  // The analysis starts by itself when the run is done and may end while the wait above is still
  // processing events. wait() would miss a signal that has already come, so the count is looked at
  // first.
  ASSERT_TRUE(ended.count() > 0 || ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool());
  EXPECT_NE(window.Figures()->analysis.top.statistics.mean, firstMean);
  EXPECT_EQ(window.Figures()->analysis.top.statistics.mean,
            ComputeStatistics(form.Result().topSurface, form.Result().CellSize()).mean);

  // An aperture map opened while open: analysed again, with what a map without
  // walls has, and the figures the command line reports for that file.
  const fs::path dir = TempDir("open");
  const fs::path file = dir / "map.m2d";
  Matrix<double> map(64, 64);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 64; ++c) map(r, c) = std::max(0.0, 0.4 + 0.3 * std::sin(r * 0.3) * std::cos(c * 0.2));
  WriteM2d(file, map);
  QSignalSpy opened(&form, &TFractureForm::OpenDone);
  ASSERT_TRUE(form.OpenFile(QString::fromStdString(file.string())));
  ASSERT_TRUE(opened.wait(quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(ended.count() > 0 || ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool());
  EXPECT_TRUE(window.Summary()->text().startsWith("Aperture map read from a file (no walls), 64 x 64"))
      << window.Summary()->text().toStdString();
  EXPECT_FALSE(window.HannWindow()->isChecked()) << "as the command line, unless asked";
  EXPECT_TRUE(window.MatchingPanel()->Chart()->title().contains("no walls"));
  // The path is in quotes so that a temporary directory with a space in its name is still passed
  // as one argument.
  ExpectFiguresOfReport(window, json::parse(CliOutput("--input '" + file.string() + "' --report -")));

  // The window setting analyses the map on show again.
  window.HannWindow()->setChecked(true);
  // Changing the setting starts the work at once, with no call to Compute() from here.
  EXPECT_TRUE(window.Busy());
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(window.Figures()->analysis.hannWindow);
  EXPECT_TRUE(window.Summary()->text().endsWith("with a Hann window"));
  ExpectFiguresOfReport(window, json::parse(CliOutput("--input '" + file.string() + "' --hann-window --report -")));

  // Closed, it follows nothing; opened again, it analyses the fracture on show.
  window.close();
  // Leaves the spy empty, so that the count of 0 below speaks only for the time after closing.
  ended.clear();
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  EXPECT_FALSE(window.Busy());
  EXPECT_EQ(ended.count(), 0);
  statistics->trigger();
  // The window still had the figures of the opened map, but the fracture on show has changed
  // since, so this time asking for it does start an analysis.
  EXPECT_TRUE(window.Busy());
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_EQ(window.Figures()->analysis.top.statistics.mean,
            ComputeStatistics(form.Result().topSurface, form.Result().CellSize()).mean);
  fs::remove_all(dir);
}

TEST(AnalysisWindow, CancelledFailedOrClosedWorkLeavesAClearState) {
  TAnalysisWindow window;
  window.show();
  // Cancelled as the analysis starts: no figures, and says so.
  Matrix<double> big(256, 256);
  // Values run from 0.1 to 1.112 and repeat after 1013 cells, which is not a multiple of the row
  // length, so neighbouring rows differ.
  for (int i = 0; i < big.Count(); ++i) big.Data()[i] = 0.1 + (i % 1013) * 1e-3;
  FractureResult large;
  large.physicalSize = 100;
  large.aperture = big;
  QSignalSpy ended(&window, &TAnalysisWindow::ComputationEnded);
  {
    // Holds the work at its very start, so the click on Cancel meets an analysis that is under way
    // and not one that has already ended. The end is awaited inside this block, while the pause is
    // still in scope.
    WorkPause pause(window.Task(), 0.0);
    window.Compute(large);
    ASSERT_TRUE(pause.Reached());
    EXPECT_TRUE(window.Busy());
    EXPECT_TRUE(window.CancelButton()->isEnabled());
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    // Cancelling is a request: the status changes at once, but the window is finished only when
    // ComputationEnded arrives.
    EXPECT_EQ(window.Status()->text(), "Cancelling ...");
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  }
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  EXPECT_FALSE(window.HasResults());
  EXPECT_EQ(window.Status()->text(), "Cancelled; no results.");
  EXPECT_EQ(window.Summary()->text(), "No analysis.");
  EXPECT_FALSE(window.CancelButton()->isEnabled());
  EXPECT_EQ(window.ProgressBar()->value(), 0);
  EXPECT_TRUE(window.SpectrumPanel()->Chart()->series().isEmpty());
  EXPECT_EQ(window.Table()->rowCount(), 0);

  // A map the analysis refuses: the reason, and nothing drawn.
  FractureResult thin;
  thin.physicalSize = 100;
  // A single row is below the 2 x 2 cells that the reason shown must mention.
  thin.aperture = Matrix<double>(1, 5);
  // Analyse() would also return false on a timeout; the status text that follows shows that it was
  // a refusal.
  EXPECT_FALSE(Analyse(window, thin));
  EXPECT_EQ(window.Status()->text(), "Failed.");
  EXPECT_TRUE(window.Summary()->text().startsWith("The analysis could not be made: ")) << window.Summary()->text().toStdString();
  EXPECT_TRUE(window.Summary()->text().contains("2 x 2")) << window.Summary()->text().toStdString();
  EXPECT_FALSE(window.HasResults());
  EXPECT_FALSE(window.SpectrumPanel()->HasData());

  // Then a good one runs to the end.
  const FractureResult fracture = Generate({MethodKind::Vesk, 64});
  ASSERT_TRUE(Analyse(window, fracture));
  // A completed run leaves the bar at 1000, while the cancelled one above put it back to 0.
  EXPECT_EQ(window.ProgressBar()->value(), 1000);

  // A new analysis replaces the figures shown at once, not when it ends.
  {
    WorkPause pause(window.Task(), 0.3);
    window.ShowFor(large, 7);
    EXPECT_FALSE(window.HasResults());
    EXPECT_TRUE(window.SpectrumPanel()->Chart()->series().isEmpty());
    EXPECT_TRUE(window.Summary()->text().startsWith("Analysing 256 x 256"));
    // Closed in the middle of it: cancelled; shown again for that fracture, it starts over.
    ASSERT_TRUE(pause.Reached());
    // Closing is accepted in the middle of the work; the window does not refuse or wait for the
    // end first.
    EXPECT_TRUE(window.close());
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  }
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  EXPECT_TRUE(window.Status()->text().startsWith("Cancelled"));
  // The same fracture under the same number as before. Asking again for one whose analysis
  // completed does nothing, as the test above shows, but a cancelled one has no figures and must
  // run again.
  window.ShowFor(large, 7);
  EXPECT_TRUE(window.Busy());
  window.Cancel();
  // Waits for the end here, so that this window's work is over before the next one takes up the
  // same map.
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));

  // Destroyed in the middle of its work: cancelled and joined.
  auto doomed = std::make_unique<TAnalysisWindow>();
  doomed->show();
  WorkPause pause(doomed->Task(), 0.3);
  doomed->Compute(large);
  ASSERT_TRUE(pause.Reached());
  // The work is held at 0.3 at this point, so the destructor runs while an analysis is certainly
  // unfinished.
  doomed.reset();
  // Lets whatever the work had queued be handled now, so that a late call into the destroyed
  // window would show up within this test.
  QApplication::processEvents();
}
