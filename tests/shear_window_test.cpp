// Analysis -> Shear...: the figures are the command line's, the curves and
// the map follow the displacements done, bad fields are named, Cancel keeps
// what is done.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <nlohmann/json.hpp>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include <QPlainTextEdit>
#include <functional>

#include "shell/ChartPanel.h"
#include "shell/ClosureWindow.h"
#include "shell/FlowWindow.h"
#include "shell/ShearWindow.h"
#include "shell/TransportWindow.h"
#include "test_support.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// Drives the analysis windows the way a user does and holds them to the command line's figures and
// to the messages they show. A generated fracture goes into a window, the fields are filled in and
// Compute is called or clicked; where work is expected to run, a signal spy set up beforehand
// waits for ComputationEnded before the end result is judged. Refusals are the other half: there
// Compute returns false, a message is caught and the window must not be busy.
FractureResult Generate(int resolution, int seed) {
  GenerationRequest request;
  request.inputs.SetResolution(resolution);
  request.inputs.mismatchLength = 30.0;
  request.choices.seed1 = seed;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed());
  return std::move(outcome.fracture);
}

// The key is matched against the series' object name. The result is null when no series bears that
// name, and also when the one that does is not a line series.
QLineSeries* SeriesOf(TShearWindow& window, const char* key) {
  for (QAbstractSeries* s : window.CurvesPanel()->Chart()->series())
    if (s->objectName() == key) return qobject_cast<QLineSeries*>(s);
  return nullptr;
}

}  // namespace

TEST(ShearWindow, FiguresCurvesAndMapsAreTheCommandLines) {
  const FractureResult f = Generate(128, 31);
  TShearWindow window;
  window.show();
  window.SetFracture(f, 1);
  // Semicolon and comma are mixed on purpose in the field: the list must come out as the
  // 0,1.25,2.5 given to the command line below.
  window.DisplacementEdit()->setText("0; 1.25, 2.5");
  window.DirectionEdit()->setText("y");
  // The spy has to exist before the click, since it records only what is emitted after it is
  // connected.
  QSignalSpy ended(&window, &TShearWindow::ComputationEnded);
  QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
  ASSERT_TRUE(ended.wait(2 * quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(ended.takeFirst().at(0).toBool()) << window.Status()->text().toStdString();
  EXPECT_EQ(window.Status()->text(), "Done: 3 displacements.");

  // These arguments repeat what Generate(128, 31) sets: resolution, mismatch length and first
  // seed. Change one side and the comparison is between two different fractures.
  const nlohmann::json report = nlohmann::json::parse(
      CliOutput("--resolution 128 --mismatch-length 30 --seed1 31 --shear 0,1.25,2.5 --shear-direction y --report -"));
  const nlohmann::json& steps = report["shear"];
  ASSERT_EQ(window.Figures().size(), steps.size());
  for (size_t k = 0; k < steps.size(); ++k) {
    const ShearFigure& g = window.Figures()[k];
    // Doubles are compared for exact equality, so the report must print enough digits to restore
    // them and both routes must compute the same way.
    EXPECT_EQ(g.displacement, steps[k]["displacement_mm"].get<double>());
    EXPECT_EQ(g.dilation, steps[k]["dilation_mm"].get<double>());
    EXPECT_EQ(g.hydraulicApertureX, steps[k]["hydraulic_aperture_x_mm"].get<double>());
    EXPECT_EQ(g.hydraulicApertureY, steps[k]["hydraulic_aperture_y_mm"].get<double>());
    EXPECT_EQ(g.aperture.cells.size(), QSize(128, 128));
  }
  for (const char* key : {"dilation", "hydraulic_aperture_x", "hydraulic_aperture_y"})
    EXPECT_EQ(SeriesOf(window, key)->count(), 3) << key;
  EXPECT_EQ(SeriesOf(window, "dilation")->at(2).y(), window.Figures()[2].dilation);
  EXPECT_EQ(window.DisplacementChoice()->count(), 3);
  EXPECT_EQ(window.DisplacementChoice()->currentText(), "2.5 mm") << "the map follows the newest";
  // The table: a row per displacement, its figures as held; Copy copies them.
  ASSERT_EQ(window.Table()->rowCount(), 3);
  ASSERT_EQ(window.Table()->columnCount(), ShearColumnNames().size());
  for (int k = 0; k < 3; ++k) {
    const ShearFigure& g = window.Figures()[static_cast<size_t>(k)];
    // The order here is that of the table's columns. The cells are read through Qt::UserRole,
    // which has to hold the figure itself, whatever rounding the visible text has.
    const double expected[] = {g.displacement,    g.dilation,           g.meanAperture,
                               g.contactFraction, g.hydraulicApertureX, g.hydraulicApertureY};
    for (int c = 0; c < 6; ++c)
      EXPECT_EQ(window.Table()->item(k, c)->data(Qt::UserRole).toDouble(), expected[c]) << k << ", " << c;
  }
  // Four lines are one of headings and three of figures, so copied[3] is the row for 2.5 mm.
  // Skipping empty parts drops what follows a final line break.
  const QStringList copied = window.Table()->CopyText().split('\n', Qt::SkipEmptyParts);
  ASSERT_EQ(copied.size(), 4);
  EXPECT_EQ(copied[0], ShearColumnNames().join('\t'));
  EXPECT_TRUE(copied[3].startsWith("2.5\t")) << copied[3].toStdString();
  ASSERT_NE(window.CopyButton(), nullptr);
  EXPECT_TRUE(window.CurvesPanel()->HasData());

  EXPECT_FALSE(window.StaleBanner()->isVisible());
  // The fracture handed over is the same one; only the number beside it goes from 1 to 2. The
  // banner therefore has to follow that number and not a comparison of contents.
  window.SetFracture(f, 2);
  EXPECT_TRUE(window.StaleBanner()->isVisible()) << "another fracture on show";
}

TEST(ShearWindow, BadFieldsAndFracturesAreRefusedNamingThem) {
  struct Case {
    const char* displacements;
    const char* direction;
    const char* says;
  };
  const FractureResult f = Generate(64, 1);
  TShearWindow window;
  window.SetFracture(f, 1);
  // Displacements must not be negative or descend: in "2, 1" the complaint names the 1 and the 2
  // before it. For "nan" only the field's name is checked.
  for (const Case& c : {Case{"0, -1", "x", "Displacements (mm): \"-1\" is negative"},
                        Case{"2, 1", "x", "Displacements (mm): \"1\" comes after 2"},
                        Case{"", "x", "Displacements (mm): the list is empty"},
                        Case{"1", "z", "Direction: \"z\" is not x, y or an angle"},
                        Case{"1", "nan", "Direction: "}}) {
    window.DisplacementEdit()->setText(c.displacements);
    window.DirectionEdit()->setText(c.direction);
    QString message;
    // Armed before Compute because the message comes up during that call; afterwards *shown tells
    // whether one did.
    auto shown = DismissNextMessage(&message);
    EXPECT_FALSE(window.Compute()) << c.says;
    EXPECT_TRUE(*shown);
    EXPECT_TRUE(message.startsWith(c.says)) << message.toStdString();
    EXPECT_FALSE(window.Busy());
  }
  const FractureResult mapOnly = ApertureOnly(f.aperture, f.physicalSize);
  window.SetFracture(mapOnly, 2);
  // Both fields are valid here, which leaves the missing walls as the reason to refuse.
  window.DisplacementEdit()->setText("1");
  window.DirectionEdit()->setText("30");
  QString message;
  auto shown = DismissNextMessage(&message);
  EXPECT_FALSE(window.Compute());
  EXPECT_TRUE(message.contains("without its walls")) << message.toStdString();
}

TEST(ShearWindow, CancelKeepsTheDisplacementsDone) {
  const FractureResult f = Generate(128, 2);
  TShearWindow window;
  window.show();
  window.SetFracture(f, 1);
  window.DisplacementEdit()->setText("0, 1, 2, 3, 4, 5, 6, 7, 8, 9");
  QSignalSpy ended(&window, &TShearWindow::ComputationEnded);
  {
    // With ten displacements each is 0.1 of the progress, so a hold at 0.35 falls inside the
    // fourth: three are done, which is the count awaited below.
    WorkPause pause(window.Task(), 0.35);  // each displacement a tenth of the bar
    ASSERT_TRUE(window.Compute());
    ASSERT_TRUE(pause.Reached());
    ASSERT_TRUE(WaitFor([&] { return window.Figures().size() == 3; })) << "shown while the work goes on";
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    // The end is awaited while the pause is still in scope, so cancelling must get through to work
    // that is being held.
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  }
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  const size_t done = window.Figures().size();
  // Three were done at the click. The one under way may or may not finish, so the count is bounded
  // and not fixed; ten would mean that Cancel did nothing.
  EXPECT_GE(done, 3u);
  EXPECT_LT(done, 10u);
  EXPECT_EQ(window.Status()->text(), QString("Cancelled after %1 of 10 displacements.").arg(done));
  EXPECT_TRUE(window.ComputeButton()->isEnabled());
  EXPECT_EQ(window.Table()->rowCount(), static_cast<int>(done)) << "a row per displacement done";
}

// Every window that solves flow checks, in one place, that the flow solver
// started with the program; without it Compute says so and runs nothing.
TEST(FlowSolverCheck, EveryWindowThatSolvesFlowRefusesWithoutTheSolver) {
  const FractureResult f = Generate(64, 3);
  const QString why = "no MPI on this machine";
  const QString says = "The flow solver cannot start:\n" + why;
  TClosureWindow closure;
  TShearWindow shear;
  TTransportWindow transport;
  TFlowWindow flow;
  struct Case {
    const char* name;
    TaskWindow* window;
    // Compute is called through a lambda on the concrete window, while the steps common to the
    // three go through the TaskWindow pointer.
    std::function<bool()> compute;
  };
  const Case cases[] = {
      {"closure", &closure, [&] { return closure.Compute(); }},
      {"shear", &shear, [&] { return shear.Compute(); }},
      {"transport", &transport, [&] { return transport.Compute(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.window->SetFlowSolverCheck([why] { return why; });
    c.window->ShowFor(f, 1);
    QString message;
    auto shown = DismissNextMessage(&message);
    EXPECT_FALSE(c.compute());
    EXPECT_TRUE(*shown);
    EXPECT_EQ(message, says);
    EXPECT_FALSE(c.window->Busy()) << "nothing runs";
    c.window->close();
  }
  // The flow window solves on its own as a fracture is shown: the report says why it did not.
  flow.SetFlowSolverCheck([why] { return why; });
  QSignalSpy ended(&flow, &TFlowWindow::ComputationEnded);
  flow.ShowFor(f, 1);
  // The refusal may be signalled inside ShowFor already. QSignalSpy::wait sees only new emissions,
  // so the count is looked at first.
  ASSERT_TRUE(ended.count() > 0 || ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  EXPECT_FALSE(flow.HasResults());
  EXPECT_TRUE(flow.Report()->toPlainText().contains(says)) << flow.Report()->toPlainText().toStdString();
  // With the solver, the same windows run.
  shear.SetFlowSolverCheck({});
  // The shear window still holds the fracture from the loop above, although it was closed there;
  // only the fields and the check change.
  shear.DisplacementEdit()->setText("0, 1");
  QSignalSpy sheared(&shear, &TShearWindow::ComputationEnded);
  ASSERT_TRUE(shear.Compute());
  ASSERT_TRUE(sheared.wait(2 * quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(sheared.takeFirst().at(0).toBool()) << shear.Status()->text().toStdString();
}
