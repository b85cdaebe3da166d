// View -> 3-D... on the offscreen platform, which has no OpenGL: the window
// says so and draws nothing, while the scenes it is handed are still made
// (reduced walls and apertures of the fracture on show, a closure's loaded
// aperture, a shear's walls) and the rest of the program goes on.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QDoubleSpinBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <cstring>

#include "contact/Closure.h"
#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "pixels/Decimate.h"
#include "shear/Shear.h"
#include "shell/AnalysisWindow.h"
#include "shell/ChartPanel.h"
#include "shell/ClosureWindow.h"
#include "shell/FlowWindow.h"
#include "shell/TransportWindow.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"
#include "shell/ReliefWindow.h"
#include "shell/ShearWindow.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  return a.Rows() == b.Rows() && a.Columns() == b.Columns() &&
         std::memcmp(a.Data(), b.Data(), sizeof(double) * static_cast<size_t>(a.Count())) == 0;
}

struct Program {
  std::unique_ptr<TMainWindow> window{new TMainWindow};
  TFractureForm& form = *window->Form();
  Program() { window->show(); }
  bool Run() {
    QSignalSpy done(&form, &TFractureForm::GenerationDone);
    if (!form.StartGeneration()) return false;
    return done.wait(quarvel::testing::TimeoutMs()) && done.takeFirst().at(0).toBool();
  }
  // Waits for the 3-D view's worker; true when it holds a scene.
  bool ReliefReady() {
    TReliefWindow* relief = window->ReliefWindow();
    return WaitFor([relief] { return !relief->Busy(); }, 60000) && relief->Scene() != nullptr;
  }
};

}  // namespace

TEST(ReliefWindow, WithoutOpenGlSaysSoAndStillMakesTheScene) {
  EXPECT_TRUE(OpenGlAbsent().contains("offscreen")) << OpenGlAbsent().toStdString();
  Program p;
  QAction* action = p.window->Action("ActionRelief");
  ASSERT_NE(action, nullptr);
  EXPECT_TRUE(p.window->ViewMenu()->actions().contains(action));
  EXPECT_EQ(action->text(), "&3-D...");
  EXPECT_EQ(action->shortcut(), QKeySequence("Ctrl+D"));
  EXPECT_FALSE(action->isEnabled()) << "nothing on show yet";
  ASSERT_TRUE(p.Run());
  ASSERT_TRUE(action->isEnabled());
  action->trigger();
  ASSERT_TRUE(p.ReliefReady());
  TReliefWindow& relief = *p.window->ReliefWindow();
  EXPECT_TRUE(relief.isVisible());
  EXPECT_EQ(relief.Graph(), nullptr);
  ASSERT_NE(relief.NoOpenGl(), nullptr);
  EXPECT_TRUE(relief.NoOpenGl()->isVisible());
  EXPECT_TRUE(relief.NoOpenGl()->text().contains("needs OpenGL")) << relief.NoOpenGl()->text().toStdString();
  for (QWidget* w : {static_cast<QWidget*>(relief.SaveButton()), static_cast<QWidget*>(relief.ResetButton()),
                     static_cast<QWidget*>(relief.Exaggeration())})
    EXPECT_FALSE(w->isEnabled());
  EXPECT_TRUE(relief.Picture().isNull());
  QString error;
  EXPECT_FALSE(relief.SavePng("/nonexistent/never.png", &error));
  EXPECT_FALSE(error.isEmpty());

  // The scene: the fracture's own grids (64 x 64 need no reducing).
  const ReliefScene& scene = *relief.Scene();
  const FractureResult& f = p.form.Result();
  EXPECT_EQ(scene.title, "The fracture on show");
  EXPECT_TRUE(relief.FollowsFracture());
  ASSERT_TRUE(scene.HasWalls());
  EXPECT_FALSE(scene.Reduced());
  EXPECT_TRUE(SameBits(scene.top->heights, f.topSurface));
  EXPECT_TRUE(SameBits(scene.bottom->heights, f.bottomSurface));
  EXPECT_TRUE(SameBits(scene.aperture->heights, f.aperture));
  EXPECT_EQ(scene.top->high, f.statistics.topMaximum);
  EXPECT_EQ(scene.bottom->low, f.statistics.bottomMinimum);
  EXPECT_EQ(scene.X(63), 63 * f.CellSize());
  EXPECT_TRUE(relief.Heading()->text().contains("64 x 64 cells, 100 x 100 mm")) << relief.Heading()->text().toStdString();
  EXPECT_FALSE(relief.Heading()->text().contains("shown at"));

  // A new fracture on show: the open view follows it.
  const double oldTop = scene.top->high;
  p.form.Edit("EditStandartDeviation")->setText("2");
  ASSERT_TRUE(p.Run());
  ASSERT_TRUE(WaitFor([&] { return !relief.Busy() && relief.Scene()->top->high != oldTop; }, 60000));
  EXPECT_EQ(relief.Scene()->top->high, p.form.Result().statistics.topMaximum);

  // Nothing else broke: the flow window still solves, and its 3-D button
  // brings the same view.
  p.window->Action("ActionFlow")->trigger();
  TFlowWindow& flow = *p.window->FlowWindow();
  ASSERT_TRUE(WaitFor([&] { return !flow.Busy(); }, 60000));
  EXPECT_TRUE(flow.HasResults());
  relief.close();
  QTest::mouseClick(flow.findChild<QPushButton*>("FlowRelief"), Qt::LeftButton);
  EXPECT_TRUE(relief.isVisible());
  ASSERT_TRUE(p.ReliefReady());
  EXPECT_EQ(relief.Scene()->title, "The fracture on show");
  // And the transport window's, before it has computed anything.
  relief.close();
  p.window->Action("ActionTransport")->trigger();
  QTest::mouseClick(p.window->TransportWindow()->findChild<QPushButton*>("TransportRelief"), Qt::LeftButton);
  EXPECT_TRUE(relief.isVisible());
  ASSERT_TRUE(p.ReliefReady());
  EXPECT_EQ(relief.Scene()->title, "The fracture on show");
}

TEST(ReliefWindow, LargeGridsAreReducedAndSaySo) {
  // A map of 1100 x 700 cells: blocks of 3 x 2, the last row of blocks two cells tall.
  Matrix<double> aperture(1100, 700);
  for (int r = 0; r < 1100; ++r)
    for (int c = 0; c < 700; ++c) aperture(r, c) = 0.5 + 0.001 * r + 0.0001 * c;
  const FractureResult f = ApertureOnly(aperture, 70);
  TReliefWindow relief;
  relief.ShowFor(f, 1);
  ASSERT_TRUE(WaitFor([&] { return !relief.Busy(); }, 60000));
  ASSERT_NE(relief.Scene(), nullptr);
  const ReliefScene& s = *relief.Scene();
  EXPECT_FALSE(s.HasWalls());
  EXPECT_EQ(s.factorRows, 3);
  EXPECT_EQ(s.factorColumns, 2);
  EXPECT_EQ(s.ShownRows(), 367);
  EXPECT_EQ(s.ShownColumns(), 350);
  EXPECT_TRUE(relief.Heading()->text().contains("shown at 367 x 350 of 1100 x 700")) << relief.Heading()->text().toStdString();
  EXPECT_TRUE(relief.Heading()->text().contains("1100 x 700 cells, 70 x 110 mm"));
  // The last block row holds rows 1098 and 1099; a block's mean of a plane is the plane at its centre.
  EXPECT_DOUBLE_EQ(s.aperture->heights(366, 0), 0.5 + 0.001 * 1098.5 + 0.0001 * 0.5);
  EXPECT_DOUBLE_EQ(s.Y(366), 1098.5 * 0.1);
  EXPECT_EQ(s.aperture->low, aperture.Minimum());
  EXPECT_EQ(s.aperture->high, aperture.Maximum());
  EXPECT_FALSE(relief.WallsButton()->isEnabled()) << "a map without walls";
}

TEST(ReliefWindow, ClosureAndShearWindowsHandOverTheirMaps) {
  Program p;
  ASSERT_TRUE(p.Run());
  const FractureResult& f = p.form.Result();

  // Closure: the loaded aperture at the stress chosen, as the contact layer gives it.
  p.window->Action("ActionClosure")->trigger();
  TClosureWindow& closure = *p.window->ClosureWindow();
  closure.StressEdit()->setText("0, 5");
  QSignalSpy closed(&closure, &TClosureWindow::ComputationEnded);
  ASSERT_TRUE(closure.Compute());
  ASSERT_TRUE(closed.wait(2 * quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(closed.takeFirst().at(0).toBool());
  auto* closureButton = closure.findChild<QPushButton*>("ClosureRelief");
  ASSERT_NE(closureButton, nullptr);
  EXPECT_TRUE(closureButton->isEnabled());
  closure.StressChoice()->setCurrentIndex(1);
  QTest::mouseClick(closureButton, Qt::LeftButton);
  ASSERT_TRUE(p.ReliefReady());
  TReliefWindow& relief = *p.window->ReliefWindow();
  EXPECT_FALSE(relief.FollowsFracture());
  ClosureOptions options;
  options.physicalSize = f.physicalSize;
  Progress progress;
  const std::vector<ClosureStep> steps = ComputeClosure(f.aperture, {0.0, 5.0}, options, progress);
  const ReliefScene& loaded = *relief.Scene();
  EXPECT_EQ(loaded.title, "Aperture loaded by 5 MPa");
  EXPECT_FALSE(loaded.HasWalls());
  EXPECT_TRUE(SameBits(loaded.aperture->heights, steps[1].aperture));
  EXPECT_FALSE(SameBits(loaded.aperture->heights, steps[0].aperture)) << "not the unloaded map";

  // A new fracture on show leaves a closure's view as it is.
  p.form.Edit("EditStandartDeviation")->setText("1.5");
  ASSERT_TRUE(p.Run());
  QApplication::processEvents();
  EXPECT_EQ(relief.Scene()->title, "Aperture loaded by 5 MPa");

  // Shear: the sheared walls, the bottom as it was and the top the sheared
  // aperture above it.
  p.window->Action("ActionShear")->trigger();
  TShearWindow& shear = *p.window->ShearWindow();
  shear.DisplacementEdit()->setText("0, 2.5");
  QSignalSpy sheared(&shear, &TShearWindow::ComputationEnded);
  ASSERT_TRUE(shear.Compute());
  ASSERT_TRUE(sheared.wait(2 * quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(sheared.takeFirst().at(0).toBool());
  ASSERT_EQ(shear.DisplacementChoice()->currentIndex(), 1);
  QTest::mouseClick(shear.findChild<QPushButton*>("ShearRelief"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !relief.Busy() && relief.Scene()->title.startsWith("Walls sheared"); }, 60000));
  const FractureResult& g = p.form.Result();
  ShearOptions shearOptions;
  const ShearedMap map = ShearFracture(g, 2.5, shearOptions, progress);
  const ReliefScene& walls = *relief.Scene();
  EXPECT_EQ(walls.title, "Walls sheared by 2.5 mm along 0 degrees");
  ASSERT_TRUE(walls.HasWalls());
  EXPECT_TRUE(SameBits(walls.aperture->heights, map.aperture));
  EXPECT_TRUE(SameBits(walls.bottom->heights, g.bottomSurface));
  for (std::int32_t i = 0; i < map.aperture.Count(); ++i)
    ASSERT_EQ(walls.top->heights.Data()[i], g.bottomSurface.Data()[i] + map.aperture.Data()[i]) << i;

  // The statistics window's button: the fracture on show again.
  p.window->Action("ActionStatistics")->trigger();
  QTest::mouseClick(p.window->AnalysisWindow()->findChild<QPushButton*>("AnalysisRelief"), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return !relief.Busy() && relief.FollowsFracture(); }, 60000));
  EXPECT_TRUE(SameBits(relief.Scene()->top->heights, g.topSurface));
}

// The 3-D view's axes: round steps (1, 2 or 5 times a power of ten), the
// range widened to whole steps, no more segments than asked.
TEST(RoundTicks, RoundStepsOverTheRangeWidened) {
  struct Case {
    double low, high;
    int most;
    double wantLow, wantHigh, step;
    int segments;
  };
  const Case cases[] = {
      {0, 2.31, 6, 0, 2.5, 0.5, 5},        // the walls' heights that gave 1.16, 2.31 ...
      {0, 1.16, 6, 0, 1.2, 0.2, 6},
      {-0.73, 1.16, 6, -1, 1.5, 0.5, 5},   // below zero
      {0, 100, 6, 0, 100, 20, 5},          // a round side stays as it is
      {0, 117, 6, 0, 120, 20, 6},
      {0, 0.0042, 6, 0, 0.005, 0.001, 5},  // small apertures
      {12.5, 13.1, 6, 12.5, 13.1, 0.1, 6}, // away from zero
      {0, 6.02, 4, 0, 8, 2, 4},            // fewer segments asked: a larger step
      {3, 3, 6, 2.4, 3.6, 0.2, 6},         // flat: widened around it first
      {0, 1, 1, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.low << " .. " << c.high << " in " << c.most);
    const RoundAxis a = RoundTicks(c.low, c.high, c.most);
    EXPECT_NEAR(a.low, c.wantLow, 1e-12);
    EXPECT_NEAR(a.high, c.wantHigh, 1e-12);
    EXPECT_DOUBLE_EQ(a.step, c.step);
    EXPECT_EQ(a.segments, c.segments);
    EXPECT_LE(a.low, c.low);
    EXPECT_GE(a.high, c.high);
  }
  // Whatever the range: within it, at most the segments asked, each a round step.
  for (double high : {1e-6, 0.37, 1.0, 9.99, 42.0, 1234.5, 7e5})
    for (int most : {2, 5, 8}) {
      const RoundAxis a = RoundTicks(-high / 3, high, most);
      EXPECT_LE(a.segments, most);
      EXPECT_NEAR((a.high - a.low) / a.step, a.segments, 1e-6);
      const double mantissa = a.step / std::pow(10.0, std::floor(std::log10(a.step) + 1e-9));
      EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9)
          << a.step;
    }
}

// Walls and aperture each have their own exaggeration: a first one that
// gives each relief, then the user's for each, kept from scene to scene.
TEST(ReliefWindow, EachSurfaceKeepsItsOwnExaggeration) {
  GenerationRequest request;
  request.inputs.SetResolution(64);
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  ASSERT_TRUE(outcome.Completed());
  const FractureResult& f = outcome.fracture;
  TReliefWindow relief;
  relief.ShowFor(f, 1);
  ASSERT_TRUE(WaitFor([&] { return !relief.Busy() && relief.Scene(); }, 60000));
  ASSERT_TRUE(relief.ShowsWalls());
  // Some relief: the walls a third of the side across, rounded down to 1, 2 or 5 times a power of ten.
  auto first = [&](double low, double high) {
    double wanted = f.physicalSize / (3 * (high - low));
    const double power = std::pow(10.0, std::floor(std::log10(wanted)));
    for (double m : {5.0, 2.0, 1.0})
      if (m * power <= wanted) return std::max(1.0, m * power);
    return std::max(1.0, power);
  };
  const double walls = first(f.statistics.bottomMinimum, f.statistics.topMaximum);
  const double aperture = first(std::min(0.0, f.aperture.Minimum()), f.aperture.Maximum());
  ASSERT_NE(walls, aperture) << "the aperture is thinner than the walls' relief";
  EXPECT_EQ(relief.Exaggeration()->value(), walls);
  relief.ShowWalls(false);
  EXPECT_EQ(relief.Exaggeration()->value(), aperture) << "the aperture's own";
  relief.Exaggeration()->setValue(3);
  relief.ShowWalls(true);
  EXPECT_EQ(relief.Exaggeration()->value(), walls);
  relief.Exaggeration()->setValue(7);
  relief.ShowWalls(false);
  EXPECT_EQ(relief.Exaggeration()->value(), 3);
  EXPECT_TRUE(relief.PictureTitle().contains("aperture")) << relief.PictureTitle().toStdString();
  EXPECT_TRUE(relief.PictureTitle().contains(QString::fromUtf8("3 × taller")));

  // Another scene: each surface keeps the user's.
  relief.ShowFor(f, 2);
  ASSERT_TRUE(WaitFor([&] { return !relief.Busy(); }, 60000));
  relief.ShowWalls(true);
  EXPECT_EQ(relief.Exaggeration()->value(), 7);
  EXPECT_TRUE(relief.PictureTitle().startsWith("The fracture on show: walls, 100 x 100 mm"))
      << relief.PictureTitle().toStdString();
  // The colour bar on round ticks around the walls' heights.
  const RoundAxis round = RoundTicks(f.statistics.bottomMinimum, f.statistics.topMaximum, kHeightSteps);
  EXPECT_EQ(relief.Bar()->Low(), round.low);
  EXPECT_EQ(relief.Bar()->High(), round.high);
}
