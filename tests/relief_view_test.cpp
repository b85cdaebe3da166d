// The 3-D view drawn with OpenGL (a virtual X server, Mesa's software
// renderer; see on_xvfb.sh): not blank, the walls where they belong and in
// the maps' colours, the exaggeration and the mouse acting on the view, the
// notice of a reduced grid, and Save as PNG.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <QtDataVisualization/Q3DCamera>
#include <QtDataVisualization/Q3DInputHandler>
#include <QtDataVisualization/Q3DScene>
#include <QtDataVisualization/Q3DTheme>
#include <QtDataVisualization/Q3DSurface>
#include <QtDataVisualization/QSurface3DSeries>
#include <QtDataVisualization/QSurfaceDataProxy>
#include <QtDataVisualization/QValue3DAxis>
#include <dlfcn.h>
#include <link.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "shell/ChartPanel.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"
#include "shell/ReliefWindow.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

FractureResult Generate(int resolution) {
  GenerationRequest request;
  request.inputs.SetResolution(resolution);
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed());
  return std::move(outcome.fracture);
}

// Shows `fracture` in a 3-D view on screen and waits until it is drawn.
bool ShowIn(TReliefWindow& relief, const FractureResult& fracture) {
  relief.ShowFor(fracture, 1);
  if (!WaitFor([&] { return !relief.Busy(); }, 60000) || !relief.Scene()) return false;
  return QTest::qWaitForWindowExposed(&relief);
}

size_t Colours(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
  return seen.size();
}

// The pixels where `image` differs from `empty` (the same view without
// surfaces): the surfaces drawn.
struct Drawn {
  long count = 0;
  double meanRow = 0;
  int firstRow = -1, lastRow = -1;
  long grey = 0;  // of them, pixels whose channels agree within 12
};
Drawn Difference(const QImage& image, const QImage& empty) {
  Drawn d;
  double rows = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      if (p == empty.pixel(x, y)) continue;
      ++d.count;
      rows += y;
      if (d.firstRow < 0) d.firstRow = y;
      d.lastRow = y;
      const int r = qRed(p), g = qGreen(p), b = qBlue(p);
      if (std::max({r, g, b}) - std::min({r, g, b}) <= 12) ++d.grey;
    }
  if (d.count > 0) d.meanRow = rows / d.count;
  return d;
}

constexpr QSize kShot(480, 360);

// Mesa unloads its driver, and the LLVM it compiles shaders with, when the
// display closes, before LeakSanitizer looks at what is left: kept loaded,
// their blocks are named by library, as the suppressions need.
class KeepOpenGlLibrariesLoaded : public ::testing::Environment {
 public:
  void SetUp() override {
    OpenGlAbsent();  // makes a context: the driver is loaded now
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
          if (info->dlpi_name && *info->dlpi_name) static_cast<std::vector<std::string>*>(found)->push_back(info->dlpi_name);
          return 0;
        },
        &names);
    for (const std::string& name : names) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  }
};
const auto* const kKeepLoaded = ::testing::AddGlobalTestEnvironment(new KeepOpenGlLibrariesLoaded);

}  // namespace

TEST(ReliefView, DrawsTheWallsInPlaceInTheMapsColours) {
  ASSERT_EQ(OpenGlAbsent(), "") << "OpenGL on the virtual X server";
  const FractureResult f = Generate(128);
  TReliefWindow relief;
  ASSERT_TRUE(ShowIn(relief, f));
  Q3DSurface* graph = relief.Graph();
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(relief.NoOpenGl(), nullptr);
  EXPECT_TRUE(relief.ShowsWalls());
  EXPECT_TRUE(relief.Series(TReliefWindow::Part::Top)->isVisible());
  EXPECT_FALSE(relief.Series(TReliefWindow::Part::Aperture)->isVisible());

  const QImage picture = relief.Picture();
  ASSERT_FALSE(picture.isNull());
  // Labels now black on white blend into fewer colours; the surfaces themselves are
  // checked drawn below, pixel by pixel.
  EXPECT_GT(Colours(picture), 400u) << "shaded surfaces, not a blank image";

  // The data: every point of the top at or above the bottom's, the aperture apart.
  const QSurfaceDataProxy* top = relief.Series(TReliefWindow::Part::Top)->dataProxy();
  const QSurfaceDataProxy* bottom = relief.Series(TReliefWindow::Part::Bottom)->dataProxy();
  ASSERT_EQ(top->rowCount(), 128);
  ASSERT_EQ(top->columnCount(), 128);
  for (int i = 0; i < 128; ++i)
    for (int j = 0; j < 128; ++j) {
      ASSERT_EQ(top->itemAt(i, j)->y(), static_cast<float>(f.topSurface(i, j)));
      ASSERT_EQ(bottom->itemAt(i, j)->y(), static_cast<float>(f.bottomSurface(i, j)));
      ASSERT_GE(top->itemAt(i, j)->y(), bottom->itemAt(i, j)->y());
      ASSERT_FLOAT_EQ(top->itemAt(i, j)->x(), static_cast<float>(j * f.CellSize()));
      ASSERT_FLOAT_EQ(top->itemAt(i, j)->z(), static_cast<float>(i * f.CellSize()));
    }
  // The heights from below the bottom's lowest to above the top's highest, at round ticks.
  const RoundAxis heights = RoundTicks(f.statistics.bottomMinimum, f.statistics.topMaximum, kHeightSteps);
  EXPECT_LE(heights.low, f.statistics.bottomMinimum);
  EXPECT_GE(heights.high, f.statistics.topMaximum);
  EXPECT_EQ(graph->axisY()->min(), static_cast<float>(heights.low));
  EXPECT_EQ(graph->axisY()->max(), static_cast<float>(heights.high));
  EXPECT_EQ(graph->axisY()->segmentCount(), heights.segments);
  // Across: 100 mm in five steps of 20.
  for (QValue3DAxis* axis : {graph->axisX(), graph->axisZ()}) {
    EXPECT_EQ(axis->min(), 0.0f);
    EXPECT_EQ(axis->max(), 100.0f);
    EXPECT_EQ(axis->segmentCount(), 5);
  }
  // Labels dark on light, turned to the camera.
  EXPECT_EQ(graph->activeTheme()->labelTextColor(), QColor(Qt::black));
  EXPECT_EQ(graph->axisX()->labelAutoRotation(), 90.0f);

  // The drawing, from the front at the height of the walls: the top alone lies higher on the picture
  // than the bottom alone.
  graph->scene()->activeCamera()->setCameraPreset(Q3DCamera::CameraPresetFrontLow);
  QSurface3DSeries* topSeries = relief.Series(TReliefWindow::Part::Top);
  QSurface3DSeries* bottomSeries = relief.Series(TReliefWindow::Part::Bottom);
  auto render = [&](bool showTop, bool showBottom) {
    topSeries->setVisible(showTop);
    bottomSeries->setVisible(showBottom);
    return graph->renderToImage(0, kShot);
  };
  const QImage empty = render(false, false);
  const Drawn topAlone = Difference(render(true, false), empty);
  const Drawn bottomAlone = Difference(render(false, true), empty);
  ASSERT_GT(topAlone.count, 2000);
  ASSERT_GT(bottomAlone.count, 2000);
  EXPECT_LT(topAlone.meanRow, bottomAlone.meanRow) << "rows grow downwards";
  EXPECT_LT(topAlone.firstRow, bottomAlone.firstRow);

  // Grey bands draw in greys; viridis does not.
  const Drawn grey = Difference(render(true, true), empty);
  EXPECT_GT(grey.grey, grey.count * 9 / 10);
  relief.ColoursChoice()->setCurrentIndex(1);
  EXPECT_EQ(relief.Bar()->Colours(), HeightColours::Viridis);
  const Drawn viridis = Difference(render(true, true), empty);
  EXPECT_LT(viridis.grey, viridis.count / 4);

  // The colour bar: the graph's range, in mm, at its round step.
  EXPECT_EQ(relief.Bar()->Low(), heights.low);
  EXPECT_EQ(relief.Bar()->High(), heights.high);
  EXPECT_EQ(relief.Bar()->Labels().size(), heights.segments + 1);
  EXPECT_TRUE(relief.Bar()->isVisible());

  // The aperture alone, on its own scale.
  QTest::mouseClick(relief.ApertureButton(), Qt::LeftButton);
  EXPECT_FALSE(topSeries->isVisible());
  EXPECT_TRUE(relief.Series(TReliefWindow::Part::Aperture)->isVisible());
  const RoundAxis apertures = RoundTicks(std::min(0.0, f.aperture.Minimum()), f.aperture.Maximum(), kHeightSteps);
  EXPECT_EQ(graph->axisY()->min(), static_cast<float>(apertures.low));
  EXPECT_EQ(graph->axisY()->max(), static_cast<float>(apertures.high));
  EXPECT_EQ(relief.Bar()->High(), apertures.high);
}

TEST(ReliefView, ExaggerationAndTheMouseActOnTheView) {
  const FractureResult f = Generate(64);
  TReliefWindow relief;
  ASSERT_TRUE(ShowIn(relief, f));
  Q3DSurface* graph = relief.Graph();
  ASSERT_NE(graph, nullptr);
  // The box: 100 mm across to the walls' height (to round ticks), drawn E times taller.
  const double across = f.physicalSize;
  const RoundAxis heights = RoundTicks(f.statistics.bottomMinimum, f.statistics.topMaximum, kHeightSteps);
  const double tall = heights.high - heights.low;
  for (double e : {1.0, 10.0}) {
    relief.Exaggeration()->setValue(e);
    EXPECT_NEAR(graph->aspectRatio(), across / (tall * e), 1e-4 * across / (tall * e)) << e;
  }
  // From the front at the walls' height, the bottom wall alone against the same view without it.
  graph->scene()->activeCamera()->setCameraPreset(Q3DCamera::CameraPresetFrontLow);
  relief.Series(TReliefWindow::Part::Top)->setVisible(false);
  auto drawnAt = [&](double e) {
    relief.Exaggeration()->setValue(e);
    QSurface3DSeries* bottom = relief.Series(TReliefWindow::Part::Bottom);
    bottom->setVisible(false);
    const QImage empty = graph->renderToImage(0, kShot);
    bottom->setVisible(true);
    return Difference(graph->renderToImage(0, kShot), empty);
  };
  const Drawn flat = drawnAt(1), steep = drawnAt(10);
  EXPECT_GT(steep.lastRow - steep.firstRow, 2 * (flat.lastRow - flat.firstRow)) << "taller when exaggerated";

  // The default handler: the wheel zooms and the right button turns;
  // Reset view puts the camera back.
  ASSERT_NE(qobject_cast<Q3DInputHandler*>(graph->activeInputHandler()), nullptr);
  Q3DCamera* camera = graph->scene()->activeCamera();
  relief.ResetView();
  const float zoom = camera->zoomLevel();
  const QPointF middle(graph->width() / 2.0, graph->height() / 2.0);
  QWheelEvent wheel(middle, graph->mapToGlobal(middle), QPoint(), QPoint(0, 240), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(graph, &wheel);
  // It zooms at the point under the mouse, found when the graph is next drawn.
  EXPECT_TRUE(WaitFor([&] { return camera->zoomLevel() > zoom; })) << "the wheel zooms in";
  // Dragging with the right button turns the view.
  const float turn = camera->xRotation(), tilt = camera->yRotation();
  const QPoint from = middle.toPoint();
  QTest::mousePress(graph, Qt::RightButton, Qt::NoModifier, from);
  QTest::mouseMove(graph, from + QPoint(60, 20));
  QTest::mouseMove(graph, from + QPoint(120, 40));
  QTest::mouseRelease(graph, Qt::RightButton, Qt::NoModifier, from + QPoint(120, 40));
  EXPECT_NE(camera->xRotation(), turn) << "turned about the vertical";
  camera->setCameraPreset(Q3DCamera::CameraPresetLeftLow);
  ASSERT_NE(camera->xRotation(), turn);
  QTest::mouseClick(relief.ResetButton(), Qt::LeftButton);
  EXPECT_EQ(camera->xRotation(), turn);
  EXPECT_EQ(camera->yRotation(), tilt);
  EXPECT_EQ(camera->zoomLevel(), 100.0f);
  EXPECT_EQ(camera->target(), QVector3D(0, 0, 0));
}

TEST(ReliefView, LargeGridsAreReducedAndSaySo) {
  Matrix<double> aperture(1024, 1024);
  for (int r = 0; r < 1024; ++r)
    for (int c = 0; c < 1024; ++c) aperture(r, c) = 1.0 + std::sin(r * 0.02) * std::cos(c * 0.03);
  TReliefWindow relief;
  ASSERT_TRUE(ShowIn(relief, ApertureOnly(aperture, 100)));
  EXPECT_TRUE(relief.Heading()->text().contains("shown at 512 x 512 of 1024 x 1024")) << relief.Heading()->text().toStdString();
  const QSurfaceDataProxy* shown = relief.Series(TReliefWindow::Part::Aperture)->dataProxy();
  EXPECT_EQ(shown->rowCount(), 512);
  EXPECT_EQ(shown->columnCount(), 512);
  EXPECT_TRUE(relief.Series(TReliefWindow::Part::Aperture)->isVisible());
  EXPECT_FALSE(relief.Series(TReliefWindow::Part::Top)->isVisible());
  EXPECT_FALSE(relief.WallsButton()->isEnabled());
  // A point: the mean of its 2 x 2 block, at the block's centre.
  EXPECT_FLOAT_EQ(shown->itemAt(10, 20)->y(),
                  static_cast<float>((aperture(20, 40) + aperture(20, 41) + aperture(21, 40) + aperture(21, 41)) / 4));
  EXPECT_FLOAT_EQ(shown->itemAt(10, 20)->x(), static_cast<float>(40.5 * 100 / 1024));
  EXPECT_GT(Colours(relief.Picture()), 400u);
  // The aperture drawn: the view with it against the view without.
  QSurface3DSeries* drawn = relief.Series(TReliefWindow::Part::Aperture);
  const QImage with = relief.Graph()->renderToImage(0, kShot);
  drawn->setVisible(false);
  const QImage without = relief.Graph()->renderToImage(0, kShot);
  drawn->setVisible(true);
  EXPECT_GT(Difference(with, without).count, 2000);
}

TEST(ReliefView, SaveAsPngWritesTheViewWhole) {
  const FractureResult f = Generate(64);
  TReliefWindow relief;
  ASSERT_TRUE(ShowIn(relief, f));
  QDir dir(QDir::temp().filePath(QString("quarvel-relief-%1").arg(QCoreApplication::applicationPid())));
  dir.removeRecursively();
  ASSERT_TRUE(QDir().mkpath(dir.path()));
  const QString path = dir.filePath("walls.png");
  auto answered = AnswerNextModal([&](QWidget* modal) {
    EXPECT_EQ(modal->objectName(), "SaveReliefDialog");
    TypeNameAndSave(modal, path);
  });
  QTest::mouseClick(relief.SaveButton(), Qt::LeftButton);
  ASSERT_TRUE(WaitFor([&] { return *answered; }));
  ASSERT_TRUE(WaitFor([&] { return QFile::exists(path); }));
  const QImage saved(path);
  ASSERT_FALSE(saved.isNull()) << "a PNG Qt reads";
  const QSize graphSize = relief.Graph()->size() * relief.Graph()->devicePixelRatio();
  const int titleHeight = saved.height() - std::max(graphSize.height(), relief.Bar()->height());
  EXPECT_GT(titleHeight, 20) << "a title over the view";
  EXPECT_LT(titleHeight, saved.height() / 8);
  EXPECT_GT(saved.width(), graphSize.width()) << "the colour bar beside the view";
  // The title: dark text on white across the top.
  int dark = 0;
  for (int y = 0; y < titleHeight; ++y)
    for (int x = 0; x < saved.width() / 2; ++x) dark += qGray(saved.pixel(x, y)) < 100;
  EXPECT_GT(dark, 200) << "text in the title strip";
  EXPECT_TRUE(relief.PictureTitle().startsWith("The fracture on show: walls")) << relief.PictureTitle().toStdString();
  EXPECT_GT(Colours(saved), 400u);
  EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden), QStringList{"walls.png"}) << "no temporary left";

  // A folder that does not exist: refused with the name, nothing written.
  QString error;
  EXPECT_FALSE(relief.SavePng(dir.filePath("missing/walls.png"), &error));
  EXPECT_TRUE(error.contains("missing")) << error.toStdString();
  EXPECT_EQ(dir.entryList(QDir::Files | QDir::Hidden), QStringList{"walls.png"});
  dir.removeRecursively();
}

TEST(ReliefView, OpensFromTheMainWindowWithItsShortcut) {
  TMainWindow window;
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QSignalSpy done(window.Form(), &TFractureForm::GenerationDone);
  ASSERT_TRUE(window.Form()->StartGeneration());
  ASSERT_TRUE(done.wait(quarvel::testing::TimeoutMs()) && done.takeFirst().at(0).toBool());
  ASSERT_TRUE(Activate(&window));
  QTest::keyClick(&window, Qt::Key_D, Qt::ControlModifier);
  TReliefWindow* relief = window.ReliefWindow();
  ASSERT_TRUE(WaitFor([&] { return relief->isVisible() && !relief->Busy() && relief->Scene(); }, 60000));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(relief));
  EXPECT_EQ(relief->Scene()->title, "The fracture on show");
  EXPECT_GT(Colours(relief->Picture()), 400u);
  window.close();
  EXPECT_FALSE(relief->isVisible());
}
