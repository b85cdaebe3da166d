// The closure window: its fields refused with the field named, its figures
// against the command line's closure of the same fracture, the map under
// load cell by cell, following the fracture on show, and cancelling,
// failing and closing.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLegendMarker>
#include <QLineEdit>
#include <QLineSeries>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QValueAxis>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include <mpi.h>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "test_support.h"
#include "pixels/ScalarColourMap.h"
#include "shell/ChartPanel.h"
#include "pipeline/Pipeline.h"
#include "shell/ClosureWindow.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"
#include "view/ScalarMapPlot.h"

using namespace quarvel;
using namespace quarvel::testing;
using nlohmann::json;

namespace {

// Runs the whole generation on the calling thread, with the default inputs apart from the
// resolution and the method. The comparisons with the command line rest on this: Vesk at 64 here
// and "--method vesk --resolution 64" there must give the same fracture. EXPECT is used because
// the ASSERT macros return without a value, which a function with a result does not allow.
FractureResult Generate(MethodKind method, int resolution) {
  GenerationRequest request;
  request.inputs.SetResolution(resolution);
  request.choices.method = method;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed()) << outcome.failure.message;
  // Needed to avoid a copy: a member of a local object is not moved by a plain return, only the
  // whole local would be.
  return std::move(outcome.fracture);
}

// Wraps a bare aperture map as a fracture. The size stays a parameter so that a test can pass 0
// and make the closure itself fail, with all the window's fields valid.
FractureResult MapOnly(Matrix<double> aperture, double size = 100) { return ApertureOnly(std::move(aperture), size); }

// Fills the fields and presses Compute; true when the closure completed.
bool Close(TClosureWindow& window, const QString& stresses, const QString& modulus = "50",
           const QString& ratio = "0.25", const QString& hardness = "") {
  // All four fields are written on each call, so nothing typed for an earlier closure survives.
  // The default hardness is empty text, which turns a hardness used before back off.
  window.StressEdit()->setText(stresses);
  window.ModulusEdit()->setText(modulus);
  window.RatioEdit()->setText(ratio);
  window.HardnessEdit()->setText(hardness);
  // Connected before the click, so that an early end of the work cannot be missed.
  QSignalSpy ended(&window, &TClosureWindow::ComputationEnded);
  QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
  // Not busy straight after the click means that the closure was not started. There is then no end
  // to wait for, and waiting would only run into the timeout.
  if (!window.Busy()) return false;
  // wait() gives false on a timeout and && then skips takeFirst(), which needs a recorded signal.
  // The signal's first argument tells a completed closure from a cancelled or failed one.
  return ended.wait(2 * quarvel::testing::TimeoutMs()) && ended.takeFirst().at(0).toBool();
}

// Finds a curve by its object name, which is independent of the legend's wording. Gives null when
// no series has the name, so callers assert on it where the curve may be absent.
QLineSeries* SeriesOf(TClosureWindow& window, const char* key) {
  for (QAbstractSeries* s : window.CurvesPanel()->Chart()->series())
    if (s->objectName() == key) return qobject_cast<QLineSeries*>(s);
  return nullptr;
}

// JSON has no NaN and nlohmann writes one as null. Reading null with get<double>() would throw, so
// it is turned back into NaN here.
double Number(const json& v) { return v.is_null() ? std::nan("") : v.get<double>(); }

}  // namespace

TEST(ClosureWindow, StartsWithTheDefaultConstants) {
  TClosureWindow window;
  EXPECT_EQ(window.ModulusEdit()->text(), "50");
  EXPECT_EQ(window.RatioEdit()->text(), "0.25");
  ClosureInputs inputs;
  QString problem;
  // The starting texts go through the window's own reader, so the test checks that they are
  // acceptable and not only how they are spelled. No hardness text is passed here, which must
  // leave inputs.hardness unset.
  ASSERT_EQ(ReadClosureInputs(window.StressEdit()->text(), window.ModulusEdit()->text(), window.RatioEdit()->text(),
                              inputs, problem),
            ClosureField::None)
      << problem.toStdString();
  EXPECT_TRUE(std::is_sorted(inputs.stresses.begin(), inputs.stresses.end()));
  EXPECT_EQ(inputs.youngModulus, 50.0);
  EXPECT_EQ(inputs.poissonRatio, 0.25);
  EXPECT_EQ(window.HardnessEdit()->text(), "") << "no hardness: purely elastic";
  EXPECT_FALSE(inputs.hardness.has_value());
  // Nothing to close yet: said, and nothing runs.
  QString message;
  // Set up before the call, because the message is opened and dismissed inside Compute(). The flag
  // can therefore be read as soon as Compute() returns.
  auto shown = DismissNextMessage(&message);
  EXPECT_FALSE(window.Compute());
  EXPECT_TRUE(*shown);
  EXPECT_EQ(message, "There is no fracture on show to close.");
  EXPECT_FALSE(window.Busy());
}

TEST(ClosureWindow, BadValuesAreRefusedNamingTheField) {
  // One refusal. In each row only the named field is at fault, or, for the last row, the hardness
  // in relation to the stresses, so the message and the selection can be pinned to one field. The
  // hardness stands last with a default so that most rows can leave it out.
  struct Case {
    const char* stresses;
    const char* modulus;
    const char* ratio;
    ClosureField field;
    const char* says;          // besides the field's caption
    const char* hardness = "";  // GPa; empty: none
  };
  // The limits themselves are refused: a ratio of exactly -1 or 0.5, a modulus of 0, a hardness of
  // 0. In the last row 0.02 GPa is 20 MPa, so the stresses 0 and 5 pass, while 20 is equal to the
  // hardness and not below it. Blank text is an error for the modulus, but means "none" for the
  // hardness.
  const Case cases[] = {
      {"0, -5, 10", "50", "0.25", ClosureField::Stresses, "\"-5\" is negative"},
      {"10, 5", "50", "0.25", ClosureField::Stresses, "ascending"},
      {"0, 5, 5", "50", "0.25", ClosureField::Stresses, "twice"},
      {"", "50", "0.25", ClosureField::Stresses, "empty"},
      {"0, five", "50", "0.25", ClosureField::Stresses, "\"five\" is not a number"},
      {"0, inf", "50", "0.25", ClosureField::Stresses, "not a number"},
      {"0, 5", "0", "0.25", ClosureField::YoungModulus, "more than 0"},
      {"0, 5", "-20", "0.25", ClosureField::YoungModulus, "more than 0"},
      {"0, 5", "", "0.25", ClosureField::YoungModulus, "not a number"},
      {"0, 5", "50", "0.5", ClosureField::PoissonRatio, "between -1 and 0.5"},
      {"0, 5", "50", "-1", ClosureField::PoissonRatio, "between -1 and 0.5"},
      {"0, 5", "50", "0.7", ClosureField::PoissonRatio, "between -1 and 0.5"},
      {"0, 5", "50", "nan", ClosureField::PoissonRatio, "not a number"},
      {"0, 5", "50", "0.25", ClosureField::Hardness, "more than 0", "0"},
      {"0, 5", "50", "0.25", ClosureField::Hardness, "more than 0", "-0.5"},
      {"0, 5", "50", "0.25", ClosureField::Hardness, "\"hard\" is not a number", "hard"},
      {"0, 5", "50", "0.25", ClosureField::Hardness, "not a number", "inf"},
      {"0, 5", "50", "0.25", ClosureField::Hardness, "not a number", "nan"},
      {"0, 5, 20", "50", "0.25", ClosureField::Hardness, "stress 20 MPa is not below the hardness 0.02 GPa", "0.02"},
  };
  TClosureWindow window;
  // A real fracture is set so that each refusal comes from the fields. Without one, Compute would
  // stop at the message that there is nothing to close.
  const FractureResult fracture = Generate(MethodKind::Vesk, 64);
  window.SetFracture(fracture, 1);
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stresses) + " | " + c.modulus + " | " + c.ratio);
    window.StressEdit()->setText(c.stresses);
    window.ModulusEdit()->setText(c.modulus);
    window.RatioEdit()->setText(c.ratio);
    window.HardnessEdit()->setText(c.hardness);
    QString message;
    auto shown = DismissNextMessage(&message);
    QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return *shown; }));
    EXPECT_FALSE(window.Busy()) << "nothing runs";
    // No case in this loop may start a closure, so the list stays empty from the first row to the
    // last.
    EXPECT_TRUE(window.Steps().empty());
    EXPECT_TRUE(message.startsWith(ClosureFieldCaption(c.field) + ": ")) << message.toStdString();
    EXPECT_TRUE(message.contains(c.says)) << message.toStdString();
    // The field at fault is selected for typing over.
    QLineEdit* edit = c.field == ClosureField::Stresses       ? window.StressEdit()
                      : c.field == ClosureField::YoungModulus ? window.ModulusEdit()
                      : c.field == ClosureField::PoissonRatio ? window.RatioEdit()
                                                              : window.HardnessEdit();
    // Holds for the row with blank stresses too: an empty field has an empty selection.
    EXPECT_EQ(edit->selectedText(), edit->text());
  }
  // The captions are the labels' text.
  EXPECT_EQ(ClosureFieldCaption(ClosureField::Stresses), "Stresses (MPa)");
  EXPECT_EQ(ClosureFieldCaption(ClosureField::YoungModulus), "Young's modulus (GPa)");
  EXPECT_EQ(ClosureFieldCaption(ClosureField::PoissonRatio), "Poisson's ratio");
  EXPECT_EQ(ClosureFieldCaption(ClosureField::Hardness), "Hardness (GPa)");
  const QList<QLabel*> labels = window.findChildren<QLabel*>();
  for (QLineEdit* edit : {window.StressEdit(), window.ModulusEdit(), window.RatioEdit(), window.HardnessEdit()}) {
    // The label is found through its buddy link, the one that makes its shortcut key move the
    // focus to the field. A label without that link fails here even if its text is right.
    const auto label = std::find_if(labels.begin(), labels.end(), [&](QLabel* l) { return l->buddy() == edit; });
    ASSERT_NE(label, labels.end());
    const ClosureField field = edit == window.StressEdit()    ? ClosureField::Stresses
                               : edit == window.ModulusEdit() ? ClosureField::YoungModulus
                               : edit == window.RatioEdit()   ? ClosureField::PoissonRatio
                                                              : ClosureField::Hardness;
    // The ampersand only marks the shortcut letter in the label's text, so it is taken out before
    // comparing. text() returns a copy, and the label on screen is not changed.
    EXPECT_EQ((*label)->text().remove('&'), ClosureFieldCaption(field) + ":");
  }

  // Accepted: blanks and semicolons between stresses, a decimal comma in the constants.
  ClosureInputs inputs;
  QString problem;
  // A comma means two things here. Between stresses it separates, so "3,7" is the two values 3 and
  // 7; in a constant it is the decimal sign, so "45,5" is 45.5.
  ASSERT_EQ(ReadClosureInputs(" 0; 1.5  3,7 ", "45,5", "0,3", inputs, problem), ClosureField::None)
      << problem.toStdString();
  EXPECT_EQ(inputs.stresses, (std::vector<double>{0, 1.5, 3, 7}));
  EXPECT_EQ(inputs.youngModulus, 45.5);
  EXPECT_EQ(inputs.poissonRatio, 0.3);
  EXPECT_FALSE(inputs.hardness.has_value());
  // A blank hardness is none; a decimal comma as in the other constants.
  for (const auto& [text, expected] : {std::pair<QString, std::optional<double>>{"  ", std::nullopt},
                                       std::pair<QString, std::optional<double>>{"0,5", 0.5}}) {
    // The same inputs object is filled again on each pass. The hardness 0.5 GPa is 500 MPa, well
    // above the largest stress of 5, so the check against the stresses lets it through.
    ASSERT_EQ(ReadClosureInputs("0, 5", "50", "0.25", text, inputs, problem), ClosureField::None)
        << problem.toStdString();
    EXPECT_EQ(inputs.hardness, expected) << text.toStdString();
  }
}

// With a hardness: the figures and the plastic fraction are the command
// line's, and the table and the CSV gain a plastic-fraction column, which a
// closure without one drops again.
TEST(ClosureWindow, AHardnessAddsThePlasticFractionAsOnTheCommandLine) {
  const FractureResult fracture = Generate(MethodKind::Vesk, 64);
  TClosureWindow window;
  window.SetFracture(fracture, 1);
  window.show();
  struct Case {
    const char* hardness;  // GPa, or empty
    int columns;
  };
  // Taken from the elastic column list instead of a fixed number, so that adding a column there
  // does not break this test.
  const int elasticColumns = static_cast<int>(ClosureColumnNames().size());
  // The hard case has to come first: the second pass uses the same window and shows that the extra
  // column goes away again. 0.1 GPa is 100 MPa, above the largest stress of 20, so it is accepted.
  for (const Case c : {Case{"0.1", elasticColumns + 1}, Case{"", elasticColumns}}) {
    SCOPED_TRACE(c.hardness);
    // A null first character means empty text, and the command line then gets no hardness option
    // at all.
    const std::string option = *c.hardness ? std::string(" --hardness ") + c.hardness : "";
    // Modulus and ratio are not given, so the command line's defaults must match the 50 and 0.25
    // handed to Close below, or every figure would differ.
    const json report =
        json::parse(CliOutput("--method vesk --resolution 64 --closure 0,5,20" + option + " --report -"));
    ASSERT_TRUE(Close(window, "0, 5, 20", "50", "0.25", c.hardness));
    const json& closure = report["closure"];
    const std::vector<ClosureStepFigure>& steps = window.Steps();
    ASSERT_EQ(steps.size(), closure.size());
    ASSERT_EQ(window.Table()->columnCount(), c.columns);
    for (size_t k = 0; k < steps.size(); ++k) {
      const ClosureStep& s = steps[k].step;
      // Compared exactly, without a tolerance: nlohmann writes a double with enough digits to read
      // the same value back, so a difference means that the two closures computed something
      // different.
      EXPECT_EQ(s.contactFraction, closure[k]["contact_fraction"].get<double>()) << k;
      EXPECT_EQ(s.meanAperture, closure[k]["mean_aperture_mm"].get<double>()) << k;
      // The report carries this figure without a hardness too, so the elastic pass checks it as
      // well.
      EXPECT_EQ(s.plasticFraction, closure[k]["plastic_fraction"].get<double>()) << k;
    }
    if (*c.hardness) {
      EXPECT_GT(steps.back().step.plasticFraction, 0.0);
      EXPECT_EQ(window.Table()->horizontalHeaderItem(c.columns - 1)->text(), "plastic fraction");
      // The item keeps the full number under UserRole beside its shown text, which allows an exact
      // comparison.
      for (size_t k = 0; k < steps.size(); ++k)
        EXPECT_EQ(window.Table()->item(static_cast<int>(k), c.columns - 1)->data(Qt::UserRole).toDouble(),
                  closure[k]["plastic_fraction"].get<double>());
      EXPECT_TRUE(window.CurvesPanel()->Chart()->title().contains("H = 0.1 GPa"));
    } else {
      EXPECT_EQ(steps.back().step.plasticFraction, 0.0);
      EXPECT_FALSE(window.CurvesPanel()->Chart()->title().contains("H = "));
    }
    // The process number keeps test programs running at the same time from writing to one
    // another's file.
    const QString csvPath =
        QDir::temp().filePath(QString("quarvel-closure-hard-%1.csv").arg(QCoreApplication::applicationPid()));
    QString error;
    ASSERT_TRUE(window.CurvesPanel()->SaveData(csvPath, &error)) << error.toStdString();
    QFile csv(csvPath);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QString header = QString::fromUtf8(csv.readLine()).trimmed();
    // Removed before the check, so a wrong header leaves no file behind. QFile closes an open file
    // before removing it.
    csv.remove();
    EXPECT_EQ(header.endsWith(",plastic_fraction"), *c.hardness != '\0') << header.toStdString();
  }
}

TEST(ClosureWindow, FiguresEqualTheCommandLinesClosureOfTheSameFracture) {
  struct Case {
    const char* stresses;
    const char* modulus;
    const char* ratio;
  };
  // The second list does not begin at 0 MPa, so the closure cannot count on an unloaded first
  // step. The third has a negative ratio, which is allowed because it lies between -1 and 0.5.
  const Case cases[] = {{"0,5,10,20,40", "50", "0.25"}, {"1,8", "30", "0.3"}, {"0,2.5,60", "70", "-0.2"}};
  const FractureResult fracture = Generate(MethodKind::Vesk, 64);
  TClosureWindow window;
  window.SetFracture(fracture, 1);
  window.show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stresses);
    const json report = json::parse(CliOutput(std::string("--method vesk --resolution 64 --closure ") + c.stresses +
                                           " --young-modulus " + c.modulus + " --poisson-ratio " + c.ratio +
                                           " --report -"));
    // Establishes first that both sides start from the same fracture. If they do not, the test
    // stops here, as the step figures could not agree and would only hide the cause.
    ASSERT_EQ(report["parameters"]["mean_aperture_mm"].get<double>(), fracture.statistics.meanAperture);
    ASSERT_TRUE(Close(window, c.stresses, c.modulus, c.ratio));
    const json& closure = report["closure"];
    const std::vector<ClosureStepFigure>& steps = window.Steps();
    ASSERT_EQ(steps.size(), closure.size());
    for (size_t k = 0; k < steps.size(); ++k) {
      const ClosureStep& s = steps[k].step;
      const json& r = closure[k];
      EXPECT_EQ(s.stress, r["stress_mpa"].get<double>()) << k;
      EXPECT_EQ(s.contactFraction, r["contact_fraction"].get<double>()) << k;
      EXPECT_EQ(s.meanAperture, r["mean_aperture_mm"].get<double>()) << k;
      EXPECT_EQ(s.normalClosure, r["normal_closure_mm"].get<double>()) << k;
      // The hydraulic apertures go through Number because these two are read as figures that the
      // report may give as null.
      EXPECT_EQ(s.hydraulicApertureX, Number(r["hydraulic_aperture_x_mm"])) << k;
      EXPECT_EQ(s.hydraulicApertureY, Number(r["hydraulic_aperture_y_mm"])) << k;
      EXPECT_EQ(s.iterations, r["iterations"].get<int>()) << k;
    }
    EXPECT_EQ(window.Status()->text(), QString("Done: %1 stresses.").arg(closure.size()));
    EXPECT_TRUE(window.CurvesPanel()->Chart()->title().contains(QString("E = %1 GPa").arg(c.modulus)));

    // The curves, the table and the CSV carry those figures.
    struct Curve {
      // The names differ by place: the series is called "mean_aperture" while the report's key
      // adds the unit, "mean_aperture_mm". Both are kept, together with the table column that
      // shows the figure.
      const char* key;
      const char* json;
      int column;  // of the table
    };
    for (Curve curve : {Curve{"contact_fraction", "contact_fraction", 1}, Curve{"mean_aperture", "mean_aperture_mm", 2},
                        Curve{"hydraulic_aperture_x", "hydraulic_aperture_x_mm", 4},
                        Curve{"hydraulic_aperture_y", "hydraulic_aperture_y_mm", 5}}) {
      QLineSeries* series = SeriesOf(window, curve.key);
      ASSERT_NE(series, nullptr) << curve.key;
      ASSERT_EQ(series->count(), static_cast<int>(closure.size())) << curve.key;
      for (int k = 0; k < series->count(); ++k) {
        // QPointF compares its coordinates with a small tolerance, so this check alone is not
        // exact. The table check below it compares the plain doubles.
        EXPECT_EQ(series->at(k), QPointF(closure[k]["stress_mpa"].get<double>(), closure[k][curve.json].get<double>()))
            << curve.key << " " << k;
        EXPECT_EQ(window.Table()->item(k, curve.column)->data(Qt::UserRole).toDouble(),
                  closure[k][curve.json].get<double>());
      }
    }
    // The chart's data as saved.
    const QString csvPath = QDir::temp().filePath(QString("quarvel-closure-%1.csv").arg(QCoreApplication::applicationPid()));
    QString error;
    ASSERT_TRUE(window.CurvesPanel()->SaveData(csvPath, &error)) << error.toStdString();
    QFile csv(csvPath);
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(csv.readAll()).split('\n');
    csv.remove();
    // A header, one line for each stress, and the empty text after the last line break: five
    // stresses give 7 entries. This also proves that the file ends with a line break.
    ASSERT_EQ(lines.size(), static_cast<int>(closure.size()) + 2);
    EXPECT_EQ(lines.back(), "");
    const QStringList header = lines[0].split(',');
    for (size_t k = 0; k < closure.size(); ++k) {
      const QStringList fields = lines[static_cast<int>(k) + 1].split(',');
      ASSERT_EQ(fields.size(), header.size());
      // The CSV's column titles are the report's own keys, so each column is looked up by its
      // title. A column added to the CSV under a name the report lacks fails at the assertion.
      for (int i = 0; i < header.size(); ++i) {
        const std::string key = header[i].toStdString();
        ASSERT_TRUE(closure[k].contains(key)) << key;
        EXPECT_EQ(fields[i].toDouble(), closure[k][key].get<double>()) << key;
      }
    }
    // The table copies as tab-separated lines under the column titles.
    QTest::mouseClick(window.CopyButton(), Qt::LeftButton);
    // Counted like the CSV: the title line, the rows, and the empty text behind the final line
    // break.
    const QStringList copied = QApplication::clipboard()->text().split('\n');
    ASSERT_EQ(copied.size(), static_cast<int>(closure.size()) + 2);
    EXPECT_EQ(copied[0], ClosureColumnNames().join('\t'));
    // The copied text has six significant digits, unlike the full values in the table's items. The
    // expected value is therefore cut to six digits and read back in the same way before
    // comparing.
    for (size_t k = 0; k < closure.size(); ++k)
      EXPECT_EQ(copied[static_cast<int>(k) + 1].section('\t', 2, 2).toDouble(),
                QString::number(closure[k]["mean_aperture_mm"].get<double>(), 'g', 6).toDouble());

    // The stresses to choose a map from.
    ASSERT_EQ(window.StressChoice()->count(), static_cast<int>(closure.size()));
    EXPECT_EQ(window.StressChoice()->itemText(0), StressLabel(closure[0]["stress_mpa"].get<double>()));
    EXPECT_EQ(window.StressChoice()->currentIndex(), window.StressChoice()->count() - 1) << "the last stress shown";
  }
}

TEST(ClosureWindow, CurvesOfAGeneratedFractureRunOneWayAndFitTheirAxes) {
  const FractureResult fracture = Generate(MethodKind::Brown, 128);
  TClosureWindow window;
  window.SetFracture(fracture, 1);
  window.show();
  ASSERT_TRUE(Close(window, "0, 2, 5, 10, 20, 40, 80"));
  const std::vector<ClosureStepFigure>& steps = window.Steps();
  ASSERT_EQ(steps.size(), 7u);
  // At 0 MPa the walls just touch, at the lowest cell; the aperture is the map's.
  EXPECT_EQ(steps[0].step.normalClosure, 0.0);
  EXPECT_NEAR(steps[0].step.meanAperture, fracture.statistics.meanAperture, 1e-12);
  // At least one cell must touch, but hardly more: the map has 128 x 128 = 16384 cells, one cell
  // is about 0.00006 of it, and the limit of 0.001 allows at most 16.
  EXPECT_GT(steps[0].step.contactFraction, 0.0);
  EXPECT_LT(steps[0].step.contactFraction, 0.001);
  // Each step is compared with the one before and must differ strictly, so two stresses giving the
  // same figures fail as well.
  for (size_t k = 1; k < steps.size(); ++k) {
    const ClosureStep &a = steps[k - 1].step, &b = steps[k].step;
    EXPECT_GT(b.contactFraction, a.contactFraction) << b.stress;
    EXPECT_LT(b.meanAperture, a.meanAperture) << b.stress;
    EXPECT_GT(b.normalClosure, a.normalClosure) << b.stress;
    EXPECT_LT(b.hydraulicApertureX, a.hydraulicApertureX) << b.stress;
    EXPECT_LT(b.hydraulicApertureY, a.hydraulicApertureY) << b.stress;
    // Rough walls: the flow sees less than the mean opening.
    EXPECT_LT(b.hydraulicApertureX, b.meanAperture) << b.stress;
  }
  // Every point inside its axes.
  QChart* chart = window.CurvesPanel()->Chart();
  for (QAbstractSeries* s : chart->series()) {
    auto* series = qobject_cast<QLineSeries*>(s);
    QValueAxis* x = nullptr;
    QValueAxis* y = nullptr;
    // The conditional picks one of the two pointers itself, not its value, so the assignment fills
    // x for a horizontal axis and y for a vertical one. Either stays null if no such value axis is
    // attached, which the assertion after the loop catches.
    for (QAbstractAxis* axis : series->attachedAxes())
      (axis->orientation() == Qt::Horizontal ? x : y) = qobject_cast<QValueAxis*>(axis);
    ASSERT_TRUE(x && y);
    for (const QPointF& p : series->points()) {
      EXPECT_TRUE(p.x() >= x->min() && p.x() <= x->max()) << s->objectName().toStdString() << " " << p.x();
      EXPECT_TRUE(p.y() >= y->min() && p.y() <= y->max()) << s->objectName().toStdString() << " " << p.y();
    }
    // The stress axis ends exactly at the last stress, not at a rounded value beyond it.
    EXPECT_EQ(x->max(), 80.0);
  }
  // The legend names each curve, the contact fraction with its axis.
  QStringList legend;
  for (QLegendMarker* m : chart->legend()->markers()) legend << m->label();
  EXPECT_EQ(legend, QStringList({"mean aperture", "hydraulic aperture x", "hydraulic aperture y",
                                 "contact fraction (right axis)"}));
}

TEST(ClosureWindow, MapUnderLoadShowsContactAndPressureCellByCell) {
  const FractureResult fracture = Generate(MethodKind::Vesk, 64);
  TClosureWindow window;
  window.SetFracture(fracture, 1);
  window.show();
  const std::vector<double> stresses{0, 10, 40};
  ASSERT_TRUE(Close(window, "0, 10, 40"));
  // The maps under load, computed here on their own.
  ClosureOptions options;
  // Only the size is taken from the fracture. The elastic constants stay at the options' defaults,
  // which have to agree with the 50 and 0.25 that Close types in.
  options.physicalSize = fracture.physicalSize;
  Progress progress;
  const std::vector<ClosureStep> reference = ComputeClosure(fracture.aperture, stresses, options, progress);

  // The window shows the last stress, index 2, after a closure. Starting with 1 makes each choice
  // a real change, as a combo box sends no signal when its index stays the same. Ending with 0
  // sets up the check after the loop, which expects 0 MPa.
  for (int k : {1, 2, 0}) {
    SCOPED_TRACE(stresses[k]);
    window.StressChoice()->setCurrentIndex(k);
    const ClosureStep& r = reference[k];
    // From the second pass on the pressure is still on show from the pass before, so the aperture
    // has to be chosen again. The picture is held by value and outlasts the switch to the pressure
    // map.
    QTest::mouseClick(window.ApertureButton(), Qt::LeftButton);
    const ScalarMapPicture aperture = window.Map()->Picture();
    EXPECT_TRUE(aperture.caption.startsWith("Aperture under " + StressLabel(stresses[k]))) << aperture.caption.toStdString();
    QTest::mouseClick(window.PressureButton(), Qt::LeftButton);
    const ScalarMapPicture pressure = window.Map()->Picture();
    EXPECT_TRUE(pressure.caption.startsWith("Contact pressure under " + StressLabel(stresses[k])))
        << pressure.caption.toStdString();
    ASSERT_EQ(aperture.cells.size(), QSize(64, 64));
    ASSERT_EQ(pressure.cells.size(), QSize(64, 64));
    int contact = 0;
    for (int row = 0; row < 64; ++row)
      for (int column = 0; column < 64; ++column) {
        // A cell is in contact when nothing of its opening is left. The contact colour must appear
        // for exactly these cells, neither more nor fewer.
        const bool touching = r.aperture(row, column) <= 0;
        contact += touching;
        // Images take x first and the matrix takes the row first, hence the swapped order of the
        // two indices.
        EXPECT_EQ(aperture.cells.pixel(column, row) == kContactPixel, touching) << row << "," << column;
        // Written as "not above 0" so that a NaN pressure also counts as no value, which a test
        // for "0 or less" would miss.
        EXPECT_EQ(pressure.cells.pixel(column, row) == kNoValuePixel, !(r.pressure(row, column) > 0))
            << row << "," << column;
        // The colour scale is logarithmic and has no place for 0 or less, so only open cells have
        // a colour to compare.
        if (!touching) {
          EXPECT_EQ(aperture.cells.pixel(column, row), LogScalePixel(r.aperture(row, column), aperture.range));
        }
      }
    // The fraction times the 4096 cells gives back the number of cells. It is rounded, because
    // cutting off a product that lies just under a whole number would lose one.
    EXPECT_EQ(contact, static_cast<int>(std::lround(r.contactFraction * 64 * 64)));
    EXPECT_EQ(contact, static_cast<int>(std::lround(window.Steps()[k].step.contactFraction * 64 * 64)));
    // One colour scale for every stress, so the maps compare.
    EXPECT_EQ(aperture.range.lowDecade, window.Steps()[0].aperture.range.lowDecade);
    EXPECT_EQ(aperture.range.highDecade, window.Steps()[0].aperture.range.highDecade);
  }
  // Back to the aperture: the choice of stress stays.
  QTest::mouseClick(window.ApertureButton(), Qt::LeftButton);
  EXPECT_TRUE(window.Map()->Picture().caption.startsWith("Aperture under 0 MPa"));
}

// Open MPI's start calls setenv while Qt reads the environment on the
// window's thread; the window starts it there, before the worker runs.
TEST(ClosureWindow, StartsTheFlowSolverOnItsOwnThreadBeforeTheWorker) {
  const FractureResult fracture = Generate(MethodKind::Vesk, 64);
  TClosureWindow window;
  window.SetFracture(fracture, 1);
  window.StressEdit()->setText("0, 10");
  QSignalSpy ended(&window, &TClosureWindow::ComputationEnded);
  ASSERT_TRUE(window.Compute());
  int initialised = 0;
  // This call is allowed before MPI has been started. It comes directly after Compute() returns,
  // with no events processed in between, so the start must have happened inside that call.
  MPI_Initialized(&initialised);
  EXPECT_TRUE(initialised);
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool()) << window.Status()->text().toStdString();
  int onThisThread = 0;
  // True only on the thread that started MPI. The test runs on the window's thread, so a start
  // made by the worker would show here.
  MPI_Is_thread_main(&onThisThread);
  EXPECT_TRUE(onThisThread);
}

TEST(ClosureWindow, CancelKeepsTheStressesDoneAndSaysSo) {
  TClosureWindow window;
  window.show();
  // Cancelled as the closure starts: nothing done.
  const FractureResult small = Generate(MethodKind::Vesk, 64);
  window.SetFracture(small, 1);
  window.StressEdit()->setText("0, 10, 20");
  QSignalSpy ended(&window, &TClosureWindow::ComputationEnded);
  {
    // Set up before Compute() so that the worker is held from its very first progress. The buttons
    // can then be checked and the cancel pressed with no stress finished, however fast the machine
    // is.
    WorkPause pause(window.Task(), 0.0);
    ASSERT_TRUE(window.Compute());
    ASSERT_TRUE(pause.Reached());
    EXPECT_TRUE(window.CancelButton()->isEnabled());
    EXPECT_FALSE(window.ComputeButton()->isEnabled());
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  }
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  EXPECT_EQ(window.Status()->text(), "Cancelled after 0 of 3 stresses.");
  EXPECT_TRUE(window.Steps().empty());
  EXPECT_FALSE(window.CancelButton()->isEnabled());
  EXPECT_TRUE(window.ComputeButton()->isEnabled());

  // Cancelled in the fourth of ten stresses: the three done stay, everywhere.
  const FractureResult large = Generate(MethodKind::Vesk, 128);
  window.SetFracture(large, 2);
  QStringList many;
  // The stresses 0, 5, 10 up to 45 MPa.
  for (int s = 0; s < 10; ++s) many << QString::number(5 * s);
  window.StressEdit()->setText(many.join(", "));
  {
    // With ten stresses the fourth covers 0.3 to 0.4 of the bar and its contact solve 0.30 to
    // 0.37. The value 0.335 lies in the middle of that solve, so three stresses are complete and
    // the fourth is not.
    WorkPause pause(window.Task(), 0.335);  // each stress a tenth of the bar, its contact solve the first 70 %
    ASSERT_TRUE(window.Compute());
    ASSERT_TRUE(pause.Reached());
    // Waited for, because the finished steps reach the window through its event loop, a little
    // after the worker has produced them.
    ASSERT_TRUE(WaitFor([&] { return window.Steps().size() == 3; })) << "the stresses done show while the work goes on";
    EXPECT_EQ(window.Table()->rowCount(), 3);
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    // Pressing Cancel only asks for the end. The status says so at once, and the final text comes
    // when the worker has stopped.
    EXPECT_EQ(window.Status()->text(), "Cancelling ...");
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  }
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  // Read from the window and not taken as 3. The bounds leave room for the worker to finish some
  // more work before it notices the request, but not for all ten stresses.
  const int done = static_cast<int>(window.Steps().size());
  EXPECT_GE(done, 3);
  EXPECT_LT(done, many.size());
  EXPECT_EQ(window.Status()->text(), QString("Cancelled after %1 of %2 stresses.").arg(done).arg(many.size()));
  EXPECT_EQ(window.Table()->rowCount(), done);
  EXPECT_EQ(SeriesOf(window, "mean_aperture")->count(), done);
  EXPECT_EQ(window.StressChoice()->count(), done);
  EXPECT_TRUE(window.CurvesPanel()->HasData());
  for (int k = 0; k < done; ++k) EXPECT_EQ(window.Steps()[k].step.stress, many[k].toDouble());
  // Delivers whatever may still be queued from the worker, so that a late step would be seen by
  // the next check.
  QApplication::processEvents();
  EXPECT_EQ(window.Steps().size(), static_cast<size_t>(done)) << "nothing arrives after the end";

  // A new closure after a cancel runs to the end, replacing the figures.
  window.SetFracture(small, 1);
  ASSERT_TRUE(Close(window, "0, 10"));
  EXPECT_EQ(window.Steps().size(), 2u);
  EXPECT_EQ(window.Table()->rowCount(), 2);
}

TEST(ClosureWindow, FailureSaysWhyAndKeepsTheWindowUsable) {
  TClosureWindow window;
  window.show();
  Matrix<double> flat(8, 8);
  for (int i = 0; i < flat.Count(); ++i) flat.Data()[i] = 0.5;
  // A size of 0 passes the window's fields, which do not cover it, and makes the closure fail. The
  // reason then appears in the status line, not in a message about a field.
  const FractureResult noSize = MapOnly(flat, 0.0);
  window.SetFracture(noSize, 1);
  EXPECT_FALSE(Close(window, "0, 1"));
  EXPECT_TRUE(window.Status()->text().startsWith("Failed: ")) << window.Status()->text().toStdString();
  EXPECT_TRUE(window.Status()->text().contains("physical size")) << window.Status()->text().toStdString();
  EXPECT_TRUE(window.Steps().empty());
  EXPECT_TRUE(window.ComputeButton()->isEnabled());
  EXPECT_FALSE(window.CancelButton()->isEnabled());

  // A flat map: in contact everywhere at once, no flow anywhere.
  const FractureResult good = MapOnly(flat);
  window.SetFracture(good, 2);
  ASSERT_TRUE(Close(window, "0, 1"));
  // Contact begins at the lowest cell, and here every cell is as low as any other: 0.5 less 0.5
  // leaves 0 throughout. The blocked flow has to come out as exactly 0, not as a missing value.
  for (const ClosureStepFigure& f : window.Steps()) {
    EXPECT_EQ(f.step.contactFraction, 1.0);
    EXPECT_EQ(f.step.meanAperture, 0.0);
    EXPECT_EQ(f.step.hydraulicApertureX, 0.0);
  }
}

TEST(ClosureWindow, ClosingOrDestroyingDuringWorkIsClean) {
  const FractureResult large = Generate(MethodKind::Vesk, 128);
  const QString stresses = "0, 5, 10, 20, 40, 80";
  {
    TClosureWindow window;
    window.SetFracture(large, 1);
    window.show();
    window.StressEdit()->setText(stresses);
    QSignalSpy ended(&window, &TClosureWindow::ComputationEnded);
    // Six stresses take about 0.167 of the bar each, so 0.3 is in the second one, after its
    // contact solve ends near 0.283. The first is finished by then and there is a result on its
    // way as the window closes.
    WorkPause pause(window.Task(), 0.3);
    ASSERT_TRUE(window.Compute());
    ASSERT_TRUE(pause.Reached());
    // The close must be accepted although work is running. The window object lives on after it, so
    // its signal and status can still be checked.
    EXPECT_TRUE(window.close());
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs())) << "closing cancels";
    EXPECT_FALSE(ended.takeFirst().at(0).toBool());
    EXPECT_TRUE(window.Status()->text().startsWith("Cancelled after"));
  }
  {
    // Held by pointer so that the window can be destroyed at a chosen moment while the worker is
    // paused.
    auto window = std::make_unique<TClosureWindow>();
    window->SetFracture(large, 1);
    window->show();
    window->StressEdit()->setText(stresses);
    WorkPause pause(window->Task(), 0.3);
    ASSERT_TRUE(window->Compute());
    ASSERT_TRUE(pause.Reached());
    window.reset();  // in the middle of the work: cancels and joins; the steps have nowhere to go
    // Runs the event loop once more with the window gone, so that a step still sent to it would do
    // its harm here, inside this test.
    QApplication::processEvents();
  }
}

TEST(ClosureWindow, MarksFiguresOfAnEarlierFractureAndClosesTheOneOnShowWhenAsked) {
  TMainWindow main;
  main.show();
  TFractureForm& form = *main.Form();
  QAction* closure = main.Action("ActionClosure");
  ASSERT_NE(closure, nullptr);
  QSignalSpy generated(&form, &TFractureForm::GenerationDone);
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));

  TClosureWindow& window = *main.ClosureWindow();
  closure->trigger();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.Busy()) << "closure runs only when asked";
  EXPECT_FALSE(window.StaleBanner()->isVisible());
  ASSERT_TRUE(Close(window, "0, 5"));
  // Kept to show later that a new fracture leaves the old figures in place.
  const double first = window.Steps().back().step.meanAperture;
  EXPECT_FALSE(window.StaleBanner()->isVisible());

  // A new fracture: the figures stay, marked as the previous one's.
  form.Edit("EditSeed1")->setText("12345");
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  // The same spy serves both generations: wait() needs a new signal during the wait, so the one
  // recorded earlier does not satisfy it.
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  EXPECT_FALSE(window.Busy());
  EXPECT_TRUE(window.Stale());
  EXPECT_TRUE(window.StaleBanner()->isVisible());
  EXPECT_EQ(window.Steps().back().step.meanAperture, first);

  // Its button closes the fracture on show.
  auto* again = window.StaleBanner()->findChild<QPushButton*>("ClosureStaleCompute");
  ASSERT_NE(again, nullptr);
  QSignalSpy ended(&window, &TClosureWindow::ComputationEnded);
  QTest::mouseClick(again, Qt::LeftButton);
  // The button starts the closure within the click, and the banner goes away at that moment, not
  // when the results arrive.
  EXPECT_TRUE(window.Busy());
  EXPECT_FALSE(window.StaleBanner()->isVisible()) << "the figures coming are the fracture's on show";
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool());
  EXPECT_FALSE(window.Stale());
  // The reference is computed from the form's present result with the same stresses. Modulus and
  // ratio stay at the request's defaults, which must match the values Close typed into the window.
  PipelineRequest request;
  request.stresses = {0, 5};
  Progress progress;
  // The steps are copied into the vector while the pipeline's temporary result still exists; a
  // reference to them would dangle after this statement.
  const std::vector<ClosureStep> expected = *RunPipeline(form.Result(), request, progress).closure;
  EXPECT_EQ(window.Steps().back().step.meanAperture, expected.back().meanAperture);
  EXPECT_EQ(window.Steps().back().step.hydraulicApertureX, expected.back().hydraulicApertureX);

  // Closing the program in the middle of a closure is clean.
  window.StressEdit()->setText("0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100");
  // Twenty stresses take 0.05 of the bar each, so the work is held at about the end of the fourth,
  // with most of it still to do.
  WorkPause pause(window.Task(), 0.2);
  ASSERT_TRUE(window.Compute());
  ASSERT_TRUE(pause.Reached());
  // Closing the main window must take the closure window with it, busy or not.
  EXPECT_TRUE(main.close());
  EXPECT_FALSE(window.isVisible());
}
