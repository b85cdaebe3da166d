// The flow window and its pictures: the logarithmic viridis scale read back
// pixel by pixel, the map with its colour bar and legend, and the window
// solving known cases, cancelling and closing; the fluid of its fields, the
// tensor it offers and the tensor's ellipse over the map.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

#include <mpi.h>

#include "engine/GenerationRun.h"
#include "gui_support.h"
#include "pipeline/Pipeline.h"
#include "pixels/ScalarColourMap.h"
#include "pixels/TensorEllipse.h"
#include "shell/BackgroundTask.h"
#include "shell/FlowWindow.h"
#include "shell/FractureForm.h"
#include "shell/MainWindow.h"
#include "view/ScalarMapPlot.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

Matrix<double> MakeMap(int rows, int cols, const std::function<double(int, int)>& value) {
  Matrix<double> m(rows, cols);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) m(r, c) = value(r, c);
  return m;
}

FractureResult MapOnly(Matrix<double> aperture, double size = 100) { return ApertureOnly(std::move(aperture), size); }

std::uint32_t Rgb(std::uint32_t pixel) { return pixel & 0xFFFFFF; }

// The value after "name: " in the report, as written.
QString Reported(const QString& report, const QString& name) {
  for (const QString& line : report.split('\n'))
    if (line.startsWith(name + ": ")) return line.mid(name.size() + 2).section(' ', 0, 0);
  return "(missing)";
}

// The window solving `fracture`; true when it completed.
bool Solve(TFlowWindow& window, const FractureResult& fracture) {
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  window.Compute(fracture);
  return ended.wait(quarvel::testing::TimeoutMs()) && ended.takeFirst().at(0).toBool();
}

// Pixel at the centre of cell (row, column) of the window's map.
std::uint32_t CellPixel(TFlowWindow& window, int row, int column, int rows, int columns) {
  ScalarMapLayout layout;
  const QImage image = window.Map()->Render(&layout);
  const QRect& m = layout.map;
  return Rgb(image.pixel(m.left() + static_cast<int>((column + 0.5) * m.width() / columns),
                         m.top() + static_cast<int>((row + 0.5) * m.height() / rows)));
}

}  // namespace

TEST(Viridis, PublishedEntriesAndASmoothRiseInLightness) {
  // Well-known stops: #440154 at 0, #21918c at the middle, #fde725 at 1.
  EXPECT_EQ(ViridisPixel(0), 0xFF440154u);
  EXPECT_EQ(ViridisPixel(128), 0xFF21918Cu);
  EXPECT_EQ(ViridisPixel(255), 0xFFFDE725u);
  EXPECT_EQ(ViridisAt(0.0), ViridisPixel(0));
  EXPECT_EQ(ViridisAt(0.5), ViridisPixel(128));
  EXPECT_EQ(ViridisAt(1.0), ViridisPixel(255));
  EXPECT_EQ(ViridisAt(-3.0), ViridisPixel(0));
  EXPECT_EQ(ViridisAt(7.0), ViridisPixel(255));
  EXPECT_EQ(ViridisAt(NAN), ViridisPixel(0));
  // Lightness (CIE L*) rises by about 0.3 per entry, only byte rounding
  // wobbles it: a mistyped entry shows as a jump or a dip.
  auto lightness = [](std::uint32_t p) {
    auto linear = [](std::uint32_t byte) {
      const double c = byte / 255.0;
      return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double y = 0.2126 * linear((p >> 16) & 0xFF) + 0.7152 * linear((p >> 8) & 0xFF) + 0.0722 * linear(p & 0xFF);
    return y > 0.008856 ? 116 * std::cbrt(y) - 16 : 903.3 * y;
  };
  for (int i = 1; i < 256; ++i) {
    const double step = lightness(ViridisPixel(i)) - lightness(ViridisPixel(i - 1));
    EXPECT_GT(step, -0.1) << i;
    EXPECT_LT(step, 0.7) << i;
  }
  EXPECT_NEAR(lightness(ViridisPixel(0)), 14.9, 0.1);
  EXPECT_NEAR(lightness(ViridisPixel(255)), 90.9, 0.1);
}

TEST(LogScale, DecadesFittedToTheValues) {
  struct Case {
    std::vector<double> values;
    bool any;
    int low, high;
  };
  const Case cases[] = {
      {{0.5, 3.0}, true, -1, 1},
      {{0.02, 0.05}, true, -2, -1},
      {{1.0}, true, -1, 0},       // a power of ten alone still spans a decade
      {{10.0, 10.0}, true, 0, 1},
      {{1e-12, 0.7}, true, -6, 0},  // stagnant corners do not stretch the scale
      {{1e-12, 0.7, 0.0, -1.0, NAN, INFINITY}, true, -6, 0},
      {{0.0, -2.0, NAN}, false, 0, 0},
      {{}, false, 0, 0},
  };
  for (const Case& c : cases) {
    Matrix<double> m(1, static_cast<int>(c.values.size()));
    for (size_t i = 0; i < c.values.size(); ++i) m(0, static_cast<int>(i)) = c.values[i];
    DecadeRange range;
    ASSERT_EQ(FitDecades(m, 6, range), c.any) << c.values.size();
    if (!c.any) continue;
    EXPECT_EQ(range.lowDecade, c.low) << c.values[0];
    EXPECT_EQ(range.highDecade, c.high) << c.values[0];
  }
}

TEST(LogScale, PixelsOfValuesAndOfCellsWithout) {
  const DecadeRange range{-3, 1};  // 0.001 .. 10
  struct Case {
    double value;
    std::uint32_t pixel;
  };
  const Case cases[] = {
      {1e-3, ViridisPixel(0)},       {10.0, ViridisPixel(255)},
      {0.1, ViridisPixel(128)},      // the geometric middle of the range
      {1.0, ViridisPixel(191)},      // three quarters: 191.25 -> 191
      {1e-9, ViridisPixel(0)},       {1e9, ViridisPixel(255)},
      {0.0, kNoValuePixel},          {-1.0, kNoValuePixel},
      {NAN, kNoValuePixel},          {INFINITY, kNoValuePixel},
  };
  for (const Case& c : cases) EXPECT_EQ(LogScalePixel(c.value, range), c.pixel) << c.value;
  EXPECT_EQ(Rgb(kNoValuePixel), 0x9A9A9Au) << "neutral: red, green and blue equal";

  const Matrix<double> values = MakeMap(2, 3, [](int r, int c) { return r == 1 && c == 2 ? 0.0 : std::pow(10.0, c - 2); });
  const Matrix<std::uint32_t> image = LogScaleImage(values, range);
  ASSERT_EQ(image.Rows(), 2);
  ASSERT_EQ(image.Columns(), 3);
  EXPECT_EQ(image(0, 0), LogScalePixel(0.01, range));
  EXPECT_EQ(image(0, 2), ViridisPixel(191));
  EXPECT_EQ(image(1, 2), kNoValuePixel);

  const std::vector<std::uint32_t> bar = ColourBarPixels(256);
  for (int i : {0, 100, 255}) EXPECT_EQ(bar[i], ViridisPixel(i));
  EXPECT_EQ(ColourBarPixels(3)[1], ViridisPixel(128));
}

TEST(ScalarMapPicture, MapKeepsItsShapeBesideTheBarWithTicksAndLegend) {
  // Two rows of four cells, each its own colour.
  Matrix<std::uint32_t> cells(2, 4);
  for (int i = 0; i < 8; ++i) cells.Data()[i] = 0xFF000000u | static_cast<std::uint32_t>(0x101010 * (i + 2));
  ScalarMapPicture picture;
  picture.cells = ToImage(cells);
  picture.range = DecadeRange{-4, -1};
  picture.caption = "caption";
  picture.barCaption = "units";
  picture.legend.push_back({kNoValuePixel, "no flow"});
  struct Size {
    int width, height;
  };
  for (Size s : {Size{500, 300}, Size{300, 500}, Size{900, 400}}) {
    QImage canvas(s.width, s.height, QImage::Format_RGB32);
    const ScalarMapLayout layout = PaintScalarMap(canvas, picture, Qt::white, Qt::black);
    ASSERT_FALSE(layout.map.isEmpty()) << s.width;
    EXPECT_LE(std::abs(layout.map.width() - 2 * layout.map.height()), 2) << "aspect ratio 2:1 at " << s.width;
    EXPECT_TRUE(canvas.rect().contains(layout.map) && canvas.rect().contains(layout.bar));
    EXPECT_GT(layout.bar.left(), layout.map.right()) << "the bar beside the map";
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) {
        const int x = layout.map.left() + (2 * c + 1) * layout.map.width() / 8;
        const int y = layout.map.top() + (2 * r + 1) * layout.map.height() / 4;
        EXPECT_EQ(Rgb(canvas.pixel(x, y)), Rgb(cells(r, c))) << r << "," << c << " at " << s.width;
      }
    const int middle = layout.bar.center().x();
    EXPECT_EQ(Rgb(canvas.pixel(middle, layout.bar.bottom())), Rgb(ViridisPixel(0)));
    EXPECT_EQ(Rgb(canvas.pixel(middle, layout.bar.top())), Rgb(ViridisPixel(255)));
    // One tick per decade, evenly from the bottom to the top, drawn in the text colour.
    ASSERT_EQ(layout.tickY.size(), 4u);
    EXPECT_EQ(layout.tickY.front(), layout.bar.bottom());
    EXPECT_EQ(layout.tickY.back(), layout.bar.top());
    for (int y : layout.tickY) EXPECT_EQ(Rgb(canvas.pixel(layout.bar.right() + 2, y)), 0u) << y;
    ASSERT_EQ(layout.swatches.size(), 1u);
    EXPECT_GT(layout.swatches[0].top(), layout.map.bottom()) << "the legend under the map";
    EXPECT_EQ(Rgb(canvas.pixel(layout.swatches[0].center())), Rgb(kNoValuePixel));
  }
  // Nothing to show: only the background.
  QImage canvas(200, 200, QImage::Format_RGB32);
  EXPECT_TRUE(PaintScalarMap(canvas, ScalarMapPicture{}, Qt::white, Qt::black).map.isEmpty());
  EXPECT_EQ(Rgb(canvas.pixel(100, 100)), 0xFFFFFFu);
  EXPECT_EQ(DecadeText(-3), QString("10") + QChar(0x207B) + QChar(0x00B3));
  EXPECT_EQ(DecadeText(12), QString("10") + QChar(0x00B9) + QChar(0x00B2));
}

TEST(BackgroundTask, EndsAsTheJobDoesAndDropsAReplacedJob) {
  struct Case {
    const char* name;
    BackgroundTask::Job job;
    bool cancel;  // asked for right after the start
    const char* outcome;
  };
  const Case cases[] = {
      {"result", [](Progress&) { return QVariant(7); }, false, "finished 7"},
      {"failure", [](Progress&) -> QVariant { throw std::runtime_error("disk on fire"); }, false, "failed disk on fire"},
      {"cancel seen", [](Progress& p) -> QVariant {
         while (!p.Cancelled()) std::this_thread::yield();
         throw CancelledError();
       }, true, "cancelled"},
      {"cancel after the work", [](Progress& p) {
         while (!p.Cancelled()) std::this_thread::yield();
         return QVariant(1);  // a cancelled job's result is not handed over
       }, true, "cancelled"},
  };
  for (const Case& c : cases) {
    BackgroundTask task;
    QStringList ends;
    QObject::connect(&task, &BackgroundTask::Finished, [&](const QVariant& v) { ends << "finished " + v.toString(); });
    QObject::connect(&task, &BackgroundTask::Failed, [&](const QString& m) { ends << "failed " + m; });
    QObject::connect(&task, &BackgroundTask::Cancelled, [&] { ends << "cancelled"; });
    task.Start(c.job);
    EXPECT_TRUE(task.Busy());
    if (c.cancel) task.Cancel();
    ASSERT_TRUE(WaitFor([&] { return !task.Busy(); })) << c.name;
    EXPECT_EQ(ends.join(" | ").toStdString(), c.outcome) << c.name;
  }

  // A job replaced while it runs is cancelled and its end never reported.
  BackgroundTask task;
  QStringList ends;
  QObject::connect(&task, &BackgroundTask::Finished, [&](const QVariant& v) { ends << "finished " + v.toString(); });
  QObject::connect(&task, &BackgroundTask::Cancelled, [&] { ends << "cancelled"; });
  std::atomic<bool> firstRunning{false};
  task.Start([&](Progress& p) {
    firstRunning = true;
    while (!p.Cancelled()) std::this_thread::yield();
    return QVariant(1);
  });
  ASSERT_TRUE(WaitFor([&] { return firstRunning.load(); }));
  task.Start([](Progress&) { return QVariant(2); });
  ASSERT_TRUE(WaitFor([&] { return !task.Busy(); }));
  EXPECT_EQ(ends.join(" | ").toStdString(), "finished 2");

  // A watcher sees every fraction reported, with the job's Progress, for the
  // jobs started after it is set: here it cancels at a half.
  {
    BackgroundTask watched;
    QSignalSpy finished(&watched, &BackgroundTask::Finished);
    QSignalSpy cancelled(&watched, &BackgroundTask::Cancelled);
    auto job = [](Progress& p) {
      for (double f : {0.25, 0.5, 0.75}) {
        p.Set(f);
        if (p.Cancelled()) throw CancelledError();
      }
      return QVariant(3);
    };
    std::vector<double> seen;  // the worker's until the job's end is received
    watched.SetWatcher([&](Progress& p, double f) {
      seen.push_back(f);
      if (f >= 0.5) p.Cancel();
    });
    watched.Start(job);
    ASSERT_TRUE(cancelled.wait(quarvel::testing::TimeoutMs()));
    EXPECT_EQ(seen, (std::vector<double>{0.25, 0.5}));
    watched.SetWatcher({});
    seen.clear();
    watched.Start(job);
    ASSERT_TRUE(finished.wait(quarvel::testing::TimeoutMs()));
    EXPECT_TRUE(seen.empty());
  }

  // Destroyed while a job runs: cancelled and joined.
  std::atomic<bool> started{false}, stopped{false};
  {
    BackgroundTask running;
    running.Start([&](Progress& p) {
      started = true;
      while (!p.Cancelled()) std::this_thread::yield();
      stopped = true;
      return QVariant();
    });
    ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  }
  EXPECT_TRUE(stopped);
}

TEST(FlowWindow, ConstantApertureFlowsAtThatAperture) {
  TFlowWindow window;
  window.show();
  const int n = 16;
  ASSERT_TRUE(Solve(window, MapOnly(MakeMap(n, n, [](int, int) { return 0.5; }))));
  const QString report = window.Report()->toPlainText();
  struct Line {
    const char* name;
    const char* value;
  };
  for (Line l : {Line{"hydraulic aperture x", "0.5"}, Line{"hydraulic aperture y", "0.5"},
                 Line{"permeability x", "2.083333333e-08"}, Line{"intrinsic transmissivity y", "1.041666667e-11"},
                 Line{"flow rate x", "1.039587492e-05"},
                 Line{"arithmetic mean aperture", "0.5"}, Line{"geometric mean aperture", "0.5"},
                 Line{"harmonic mean aperture", "0.5"}, Line{"contact fraction", "0"}})
    EXPECT_EQ(Reported(report, l.name), l.value) << l.name << "\n" << report.toStdString();
  EXPECT_TRUE(report.contains("hydraulic aperture x: 0.5 mm")) << "the command line's form, with the unit";
  EXPECT_EQ(window.Status()->text(), "Done.");
  EXPECT_EQ(window.ProgressBar()->value(), 1000);
  EXPECT_FALSE(window.CancelButton()->isEnabled());

  // Every cell passes a³/12 over the n cells of its row: one colour everywhere.
  Matrix<double> expected = MakeMap(1, 1, [](int, int) { return 0.125 / 12 / n; });
  DecadeRange range;
  ASSERT_TRUE(FitDecades(expected, 6, range));
  EXPECT_EQ(window.Map()->Picture().range.lowDecade, range.lowDecade);
  for (auto [r, c] : {std::pair{0, 0}, {7, 9}, {15, 15}})
    EXPECT_EQ(CellPixel(window, r, c, n, n), Rgb(LogScalePixel(expected(0, 0), range))) << r << "," << c;

  // Resized either way, the square map stays square and fills what it can.
  for (QSize size : {QSize(1300, 500), QSize(700, 1000)}) {
    window.resize(size);
    QApplication::processEvents();
    ScalarMapLayout layout;
    window.Map()->Render(&layout);
    EXPECT_LE(std::abs(layout.map.width() - layout.map.height()), 1) << size.width();
    EXPECT_GT(layout.map.width(), window.Map()->width() / 3) << size.width();
  }
}

TEST(FlowWindow, StripesAlongXFlowInParallelAndInSeries) {
  TFlowWindow window;
  window.show();
  // Rows alternate 1 mm and 0.5 mm: along x the rows are parallel channels
  // (h³ = mean a³), along y resistances in series (h³ = 1 / mean a⁻³).
  const int rows = 16, cols = 24;
  auto a = [](int r) { return r % 2 == 0 ? 1.0 : 0.5; };
  ASSERT_TRUE(Solve(window, MapOnly(MakeMap(rows, cols, [&](int r, int) { return a(r); }))));
  const QString report = window.Report()->toPlainText();
  EXPECT_NEAR(Reported(report, "hydraulic aperture x").toDouble(), std::cbrt((1 + 0.125) / 2), 1e-9);
  EXPECT_NEAR(Reported(report, "hydraulic aperture y").toDouble(), std::cbrt(2 / (1 + 8.0)), 1e-9);
  EXPECT_EQ(Reported(report, "arithmetic mean aperture"), "0.75");
  EXPECT_EQ(Reported(report, "harmonic mean aperture"), "0.6666666667") << "ten significant digits";

  // In x each cell passes its row's a³/12 over the columns: two colours by row.
  Matrix<double> flows = MakeMap(1, 2, [&](int, int k) { return std::pow(a(k), 3) / 12 / cols; });
  DecadeRange range;
  ASSERT_TRUE(FitDecades(flows, 6, range));
  for (int r : {0, 1, 6, 15})
    EXPECT_EQ(CellPixel(window, r, 5, rows, cols), Rgb(LogScalePixel(flows(0, r % 2), range))) << r;
  EXPECT_NE(CellPixel(window, 0, 5, rows, cols), CellPixel(window, 1, 5, rows, cols));
  EXPECT_TRUE(window.Map()->Picture().caption.startsWith("Flow in x"));

  // In y every cell carries the same flow: one colour, whichever row.
  QTest::mouseClick(window.DirectionButton(1), Qt::LeftButton);
  EXPECT_TRUE(window.Map()->Picture().caption.startsWith("Flow in y"));
  EXPECT_EQ(CellPixel(window, 0, 3, rows, cols), CellPixel(window, 1, 3, rows, cols));
  QTest::mouseClick(window.DirectionButton(0), Qt::LeftButton);
  EXPECT_NE(CellPixel(window, 0, 5, rows, cols), CellPixel(window, 1, 5, rows, cols));
}

TEST(FlowWindow, ClosedCellsAreGreyAndNamedInTheLegend) {
  TFlowWindow window;
  window.show();
  // Open rows between closed ones: flow in x only; nothing crosses in y.
  const int rows = 8, cols = 8;
  ASSERT_TRUE(Solve(window, MapOnly(MakeMap(rows, cols, [](int r, int) { return r % 2 == 0 ? 0.8 : 0.0; }))));
  const QString report = window.Report()->toPlainText();
  EXPECT_EQ(Reported(report, "contact fraction"), "0.5");
  EXPECT_EQ(Reported(report, "hydraulic aperture y"), "0");
  EXPECT_NEAR(Reported(report, "hydraulic aperture x").toDouble(), std::cbrt(0.512 / 2), 1e-9);
  EXPECT_EQ(CellPixel(window, 1, 4, rows, cols), Rgb(kNoValuePixel));
  EXPECT_NE(CellPixel(window, 0, 4, rows, cols), Rgb(kNoValuePixel));
  ASSERT_EQ(window.Map()->Picture().legend.size(), 1u);
  EXPECT_EQ(window.Map()->Picture().legend[0].pixel, kNoValuePixel);
  EXPECT_TRUE(window.Map()->Picture().legend[0].text.contains("no flow"));
  QTest::mouseClick(window.DirectionButton(1), Qt::LeftButton);
  EXPECT_EQ(CellPixel(window, 0, 4, rows, cols), Rgb(kNoValuePixel)) << "nothing flows in y";

  // The report is text to select and copy, not to edit.
  EXPECT_TRUE(window.Report()->isReadOnly());
  EXPECT_TRUE(window.Report()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

TEST(FlowWindow, RefusedMapsSayWhyInTheReport) {
  TFlowWindow window;
  window.show();
  struct Case {
    FractureResult fracture;
    const char* mentions;
  };
  const Case cases[] = {{MapOnly(MakeMap(1, 5, [](int, int) { return 1.0; })), "2 x 2"},
                        {MapOnly(MakeMap(4, 4, [](int, int) { return 1.0; }), 0.0), "physical size"}};
  for (const Case& c : cases) {
    EXPECT_FALSE(Solve(window, c.fracture)) << c.mentions;
    EXPECT_EQ(window.Status()->text(), "Failed.");
    EXPECT_TRUE(window.Report()->toPlainText().contains(c.mentions)) << window.Report()->toPlainText().toStdString();
    EXPECT_FALSE(window.HasResults());
    EXPECT_FALSE(window.CancelButton()->isEnabled());
  }
}

// Open MPI's start calls setenv while Qt reads the environment on the
// window's thread; the window starts it there, before the worker runs.
TEST(FlowWindow, StartsTheSolverOnItsOwnThreadBeforeTheWorker) {
  TFlowWindow window;
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  window.Compute(MapOnly(MakeMap(8, 8, [](int, int) { return 0.3; })));
  int initialised = 0;
  MPI_Initialized(&initialised);
  EXPECT_TRUE(initialised);
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  int onThisThread = 0;
  MPI_Is_thread_main(&onThisThread);
  EXPECT_TRUE(onThisThread);
}

TEST(FlowWindow, CancelEndsTheSolveWithoutResults) {
  TFlowWindow window;
  window.show();
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  const int n = 256;
  const FractureResult fracture =
      MapOnly(MakeMap(n, n, [](int r, int c) { return (r * 7 + c * 13) % 11 == 0 ? 0.0 : 0.2 + ((r ^ c) & 15) * 0.05; }));
  // Cancelled as the solve starts, and in its middle: no results either way.
  for (double at : {0.0, 0.4}) {
    SCOPED_TRACE(at);
    WorkPause pause(window.Task(), at);
    window.Compute(fracture);
    ASSERT_TRUE(pause.Reached());
    EXPECT_TRUE(window.Busy());
    EXPECT_TRUE(window.CancelButton()->isEnabled());
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    EXPECT_EQ(window.Status()->text(), "Cancelling ...");
    EXPECT_FALSE(window.CancelButton()->isEnabled());
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
    EXPECT_FALSE(ended.takeFirst().at(0).toBool());
    EXPECT_FALSE(window.Busy());
    EXPECT_FALSE(window.HasResults());
    EXPECT_TRUE(window.Report()->toPlainText().isEmpty());
    EXPECT_EQ(window.Status()->text(), "Cancelled; no results.");
    EXPECT_EQ(window.ProgressBar()->value(), 0);
  }

  // A new solve after a cancel runs to the end.
  ASSERT_TRUE(Solve(window, MapOnly(MakeMap(8, 8, [](int, int) { return 0.3; }))));
  EXPECT_EQ(Reported(window.Report()->toPlainText(), "hydraulic aperture x"), "0.3");
}

TEST(FlowWindow, ClosingOrDestroyingDuringASolveIsClean) {
  const int n = 256;
  const FractureResult big = MapOnly(MakeMap(n, n, [](int r, int c) { return 0.2 + ((r * c) % 17) * 0.03; }));
  {
    TFlowWindow window;
    window.show();
    QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
    WorkPause pause(window.Task(), 0.3);
    window.Compute(big);
    ASSERT_TRUE(pause.Reached());
    EXPECT_TRUE(window.close());
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs())) << "closing cancels";
    EXPECT_FALSE(ended.takeFirst().at(0).toBool());
    EXPECT_TRUE(window.Status()->text().startsWith("Cancelled"));
  }
  {
    auto window = std::make_unique<TFlowWindow>();
    window->show();
    WorkPause pause(window->Task(), 0.3);
    window->Compute(big);
    ASSERT_TRUE(pause.Reached());
    window.reset();  // in the middle of the solve: cancels and joins; the result has nowhere to go
    QApplication::processEvents();
  }
}

TEST(FlowWindow, FollowsTheFractureOnShowWhileOpen) {
  TMainWindow main;
  main.show();
  TFractureForm& form = *main.Form();
  QAction* flow = main.Action("ActionFlow");
  ASSERT_NE(flow, nullptr);
  EXPECT_FALSE(flow->isEnabled());
  QSignalSpy generated(&form, &TFractureForm::GenerationDone);
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  ASSERT_TRUE(flow->isEnabled());

  TFlowWindow& window = *main.FlowWindow();
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  flow->trigger();
  EXPECT_TRUE(window.isVisible());
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool());
  const QString first = window.Report()->toPlainText();
  {
    // The figures the pipeline gives, as for the command line and Python.
    PipelineRequest request;
    request.flow = true;
    Progress progress;
    EXPECT_EQ(first, FlowReportText(*RunPipeline(form.Result(), request, progress).flow));
  }
  // Same mean as the form's fracture.
  EXPECT_NEAR(Reported(first, "contact fraction").toDouble(),
              [&] {
                const Matrix<double>& a = form.Result().aperture;
                int closed = 0;
                for (int i = 0; i < a.Count(); ++i) closed += a.Data()[i] <= 0;
                return static_cast<double>(closed) / a.Count();
              }(),
              1e-15);

  // Asking again for the same fracture does not solve again.
  flow->trigger();
  EXPECT_FALSE(window.Busy());
  // A new fracture while the window is open: solved again.
  form.Edit("EditSeed1")->setText("12345");
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(window.Busy() || ended.count() > 0);
  ASSERT_TRUE(ended.count() > 0 || ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_NE(window.Report()->toPlainText(), first);

  // Closed, it does not follow; opening it again solves for the fracture on show.
  window.close();
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(generated.wait(quarvel::testing::TimeoutMs()));
  EXPECT_FALSE(window.Busy());
  ended.clear();
  flow->trigger();
  EXPECT_TRUE(window.Busy());
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));

  // A map opened from a file: solved again; closing the program in the middle of it is clean.
  const std::string big = (std::filesystem::temp_directory_path() /
                           ("quarvel-flow-" + std::to_string(QCoreApplication::applicationPid()) + ".m2d"))
                              .string();
  {
    const Matrix<double> map = MakeMap(256, 256, [](int r, int c) { return 0.1 + ((r * 3 + c) % 13) * 0.02; });
    std::ofstream out(big, std::ios::binary);
    const std::int32_t header[3] = {map.Rows(), map.Columns(), map.Count()};
    out.write(reinterpret_cast<const char*>(header), sizeof header);
    out.write(reinterpret_cast<const char*>(map.Data()), sizeof(double) * map.Count());
  }
  QSignalSpy opened(&form, &TFractureForm::OpenDone);
  WorkPause pause(window.Task(), 0.3);
  ASSERT_TRUE(form.OpenFile(QString::fromStdString(big)));
  ASSERT_TRUE(opened.wait(quarvel::testing::TimeoutMs()));
  std::filesystem::remove(big);
  ASSERT_TRUE(pause.Reached()) << "the map opened is solved";
  EXPECT_TRUE(main.close());
  EXPECT_FALSE(window.isVisible());
}

namespace {

FractureResult GenerateWalls(int resolution, bool periodic) {
  GenerationRequest request;
  request.inputs.SetResolution(resolution);
  request.inputs.periodic = periodic;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed());
  return std::move(outcome.fracture);
}

// The window showing `fracture` (numbered `serial`) as the program shows it; true when it completed.
bool ShowAndSolve(TFlowWindow& window, const FractureResult& fracture, quint64 serial) {
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  window.ShowFor(fracture, serial);
  return (ended.count() > 0 || ended.wait(quarvel::testing::TimeoutMs())) && ended.takeFirst().at(0).toBool();
}

// A tensor whose principal values are `major` and `minor` (mm³), the major axis
// `degrees` from x towards y.
TransmissivityTensor Rotated(double major, double minor, double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  TransmissivityTensor t;
  t.xx = major * c * c + minor * s * s;
  t.xy = (major - minor) * c * s;
  t.yy = major * s * s + minor * c * c;
  t.major = major;
  t.minor = minor;
  t.angleDegrees = degrees;
  t.hydraulicApertureMajor = std::cbrt(12 * major);
  t.hydraulicApertureMinor = std::cbrt(12 * minor);
  t.solver = "given";
  return t;
}

}  // namespace

TEST(FlowWindow, TheFluidOfTheFieldsFlowsAndBadFieldsAreNamed) {
  TFlowWindow window;
  window.show();
  const FractureResult map = MapOnly(MakeMap(16, 16, [](int, int) { return 0.5; }));
  window.PressureDropEdit()->setText("2000");
  window.ViscosityEdit()->setText("0,002");  // a decimal comma, as typed on some desktops
  window.DensityEdit()->setText(" 1000 ");
  ASSERT_TRUE(Solve(window, map));
  const QString report = window.Report()->toPlainText();
  {
    PipelineRequest request;
    request.flow = true;
    request.fluid = Fluid{2000, 0.002, 1000};
    Progress progress;
    EXPECT_EQ(report, FlowReportText(*RunPipeline(map, request, progress).flow));
  }
  // Twice the drop through twice the water's viscosity, a little more: q = a³/12 Δp/μ over the width.
  // Written to 10 significant digits.
  auto close = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::abs(b); };
  EXPECT_PRED2(close, Reported(report, "flow rate x").toDouble(), 0.125 / 12 * 2000 / 0.002 * 1e-9);
  EXPECT_PRED2(close, Reported(report, "hydraulic conductivity y").toDouble(),
               0.25 / 12 * 1e-6 * 1000 * kStandardGravity / 0.002);

  struct Case {
    const char *pressureDrop, *viscosity, *density;
    const char* says;
    int field;  // 0 pressure drop, 1 viscosity, 2 density
  };
  QLineEdit* edits[] = {window.PressureDropEdit(), window.ViscosityEdit(), window.DensityEdit()};
  const Case cases[] = {{"0", "1e-3", "998", "Pressure drop (Pa): must be more than 0, is 0.", 0},
                        {"1000", "water", "998", "Viscosity (Pa s): \"water\" is not a number.", 1},
                        {"1000", "1e-3", "-1", "Fluid density (kg/m\u00b3): must be more than 0, is -1.", 2},
                        {"1000", "1e-3", "inf", "Fluid density (kg/m\u00b3): \"inf\" is not a number.", 2}};
  quint64 serial = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    window.PressureDropEdit()->setText(c.pressureDrop);
    window.ViscosityEdit()->setText(c.viscosity);
    window.DensityEdit()->setText(c.density);
    // As the program shows a fracture: the report says what is wrong.
    EXPECT_FALSE(ShowAndSolve(window, map, ++serial));
    EXPECT_FALSE(window.HasResults());
    EXPECT_EQ(window.Status()->text(), "Failed.");
    EXPECT_TRUE(window.Report()->toPlainText().contains(QString::fromUtf8(c.says)))
        << window.Report()->toPlainText().toStdString();
    // Compute says so in a message box and selects the field.
    ASSERT_TRUE(window.ComputeButton()->isEnabled());
    QString message;
    auto shown = DismissNextMessage(&message);
    QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
    ASSERT_TRUE(WaitFor([&] { return *shown; }));
    EXPECT_EQ(message, QString::fromUtf8(c.says));
    EXPECT_EQ(edits[c.field]->selectedText(), edits[c.field]->text());
    EXPECT_FALSE(window.Busy());
  }
  // Put right, Compute solves the fracture on show again.
  window.PressureDropEdit()->setText("1000");
  window.ViscosityEdit()->setText("1.002e-3");
  window.DensityEdit()->setText("998.2");
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
  ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  EXPECT_TRUE(ended.takeFirst().at(0).toBool());
  EXPECT_EQ(Reported(window.Report()->toPlainText(), "flow rate x"), "1.039587492e-05") << "the water's again";
}

TEST(FlowWindow, TheTensorIsOfferedForGeneratedMapsThatRepeat) {
  TFlowWindow window;
  window.show();
  EXPECT_FALSE(window.TensorBox()->isEnabled()) << "nothing on show";
  struct Case {
    const char* name;
    FractureResult fracture;
    bool offered;
    const char* tip;
  };
  const Case cases[] = {
      {"a map read from a file", MapOnly(MakeMap(16, 16, [](int, int) { return 0.4; })), false, "read from a file"},
      {"walls made non-periodic", GenerateWalls(64, false), false, "non-periodic"},
      {"walls that repeat", GenerateWalls(64, true), true, "transmissivity tensor"},
  };
  quint64 serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ShowAndSolve(window, c.fracture, ++serial));
    EXPECT_EQ(window.TensorBox()->isEnabled(), c.offered);
    EXPECT_TRUE(window.TensorBox()->toolTip().contains(c.tip)) << window.TensorBox()->toolTip().toStdString();
    // Ticked but not offered, nothing is asked of the tensor.
    window.TensorBox()->setChecked(true);
    if (!c.offered) {
      ASSERT_TRUE(Solve(window, c.fracture));
      EXPECT_FALSE(window.Report()->toPlainText().contains("tensor"));
    }
    window.TensorBox()->setChecked(false);
  }
}

TEST(FlowWindow, WithTheTensorTickedTheWindowShowsThePipelines) {
  const FractureResult f = GenerateWalls(64, true);
  TFlowWindow window;
  window.show();
  ASSERT_TRUE(ShowAndSolve(window, f, 1));
  window.TensorBox()->setChecked(true);
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  QTest::mouseClick(window.ComputeButton(), Qt::LeftButton);
  ASSERT_TRUE(ended.wait(2 * quarvel::testing::TimeoutMs()));
  const bool completed = ended.takeFirst().at(0).toBool();
  PipelineRequest request;
  request.flow = true;
  request.tensor = true;
  Progress progress;
  try {
    const PipelineProducts products = RunPipeline(f, request, progress);
    ASSERT_TRUE(completed) << window.Report()->toPlainText().toStdString();
    EXPECT_EQ(window.Report()->toPlainText(), MakeFlowPictures(*products.flow, &*products.tensor, request.fluid).text);
    EXPECT_TRUE(window.Report()->toPlainText().contains("tensor major axis: "));
    EXPECT_EQ(window.Map()->Picture().overlays.size(), 2u) << "the ellipse, over a dark case";
  } catch (const std::exception& e) {
    // The pipeline cannot have it: the window fails as it does, saying why.
    EXPECT_FALSE(completed);
    EXPECT_TRUE(window.Report()->toPlainText().contains(QString::fromStdString(e.what())))
        << window.Report()->toPlainText().toStdString() << "\n" << e.what();
  }
}

TEST(FlowWindow, TheEllipseOfAGivenTensorLiesAlongItsMajorAxisOnScreen) {
  const int n = 32;
  const FractureResult map = MapOnly(MakeMap(n, n, [](int, int) { return 0.5; }));
  PipelineRequest request;
  request.flow = true;
  Progress progress;
  const FlowResult flow = *RunPipeline(map, request, progress).flow;
  const TransmissivityTensor t = Rotated(4.0, 1.0, 30.0);
  const Fluid water;
  const FlowPictures pictures = MakeFlowPictures(flow, &t, water);

  // The lines follow the flow's, in m³ and with the fluid's transmissivities.
  EXPECT_TRUE(pictures.text.startsWith(FlowReportText(flow) + "\n"));
  EXPECT_TRUE(pictures.text.endsWith(TensorReportText(t, water)));
  EXPECT_EQ(Reported(pictures.text, "tensor major"), "4e-09");
  EXPECT_EQ(Reported(pictures.text, "tensor minor"), "1e-09");
  EXPECT_EQ(Reported(pictures.text, "tensor xy"), QString::asprintf("%.10g", t.xy * 1e-9));
  EXPECT_EQ(Reported(pictures.text, "tensor major axis"), "30");
  EXPECT_EQ(Reported(pictures.text, "transmissivity major"),
            QString::asprintf("%.10g", 4e-9 * water.density * kStandardGravity / water.viscosity));
  EXPECT_EQ(Reported(pictures.text, "solver tensor"), "given,");

  for (const ScalarMapPicture& picture : pictures.maps) {
    ASSERT_EQ(picture.overlays.size(), 2u);
    ASSERT_FALSE(picture.legend.empty());
    EXPECT_TRUE(picture.legend.back().text.contains(QChar(0x221A))) << "the caption says how the axes scale";
    EXPECT_TRUE(picture.legend.back().text.contains("30.0")) << picture.legend.back().text.toStdString();
  }
  // Drawn: white where the major axis ends below right of the centre (rows
  // go down), the flow's colour where it would end turned the other way.
  ScalarMapWidget widget;
  widget.resize(520, 480);
  widget.SetPicture(pictures.maps[0]);
  ScalarMapLayout layout;
  const QImage image = widget.Render(&layout);
  const double cell = layout.map.width() / static_cast<double>(n);
  const double a = kEllipseFill * n / 2;
  auto screen = [&](double degrees) {
    const double r = degrees * std::numbers::pi / 180;
    return QPoint(layout.map.left() + static_cast<int>((n / 2.0 + a * std::cos(r)) * cell),
                  layout.map.top() + static_cast<int>((n / 2.0 + a * std::sin(r)) * cell));
  };
  auto whitest = [&](QPoint p) {
    int best = 0;
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const QRgb c = image.pixel(p.x() + dx, p.y() + dy);
        best = std::max(best, std::min({qRed(c), qGreen(c), qBlue(c)}));
      }
    return best;
  };
  EXPECT_GT(whitest(screen(30)), 235);
  EXPECT_GT(whitest(screen(210)), 235) << "the other end of the axis";
  const QPoint corner(layout.map.left() + static_cast<int>(2.5 * cell), layout.map.top() + static_cast<int>(2.5 * cell));
  EXPECT_EQ(Rgb(image.pixel(screen(-30))), Rgb(image.pixel(corner))) << "no line there";
  EXPECT_LT(whitest(screen(-30)), 200);

  // Nothing flows: no ellipse, no legend of it.
  const TransmissivityTensor closed;
  const FlowPictures none = MakeFlowPictures(flow, &closed, water);
  EXPECT_TRUE(none.maps[0].overlays.empty());
  EXPECT_EQ(none.maps[0].legend.size(), 1u);
}

// A map read from a file: the tensor box is off and unticked, with the reason
// on show, until the map is said to repeat (the command line's --periodic);
// a .frc of periodic walls starts so.
TEST(FlowWindow, OpenedMapsOfferTheTensorOnceSaidToRepeat) {
  TFlowWindow window;
  window.show();
  // Ticked for the generated walls that repeat, then an opened map is shown.
  const FractureResult generated = GenerateWalls(64, true);
  ASSERT_TRUE(ShowAndSolve(window, generated, 1));
  window.TensorBox()->setChecked(true);
  const FractureResult measured = MapOnly(MakeMap(32, 32, [](int r, int c) { return 0.3 + 0.1 * ((r + 2 * c) % 5); }));
  ASSERT_TRUE(ShowAndSolve(window, measured, 2));
  EXPECT_FALSE(window.TensorBox()->isEnabled());
  EXPECT_FALSE(window.TensorBox()->isChecked()) << "off shows no tick";
  EXPECT_TRUE(window.TensorNote()->isVisible());
  EXPECT_TRUE(window.TensorNote()->text().contains("read from a file")) << window.TensorNote()->text().toStdString();
  EXPECT_TRUE(window.PeriodicBox()->isEnabled());
  EXPECT_FALSE(window.PeriodicBox()->isChecked()) << "not known to repeat";
  EXPECT_FALSE(window.Report()->toPlainText().contains("tensor"));

  // Said to repeat: the tensor is offered again with the user's tick, and is the pipeline's with --periodic.
  window.PeriodicBox()->setChecked(true);
  EXPECT_TRUE(window.TensorBox()->isEnabled());
  EXPECT_TRUE(window.TensorBox()->isChecked()) << "the user's tick, kept while it was off";
  EXPECT_FALSE(window.TensorNote()->isVisible());
  ASSERT_TRUE(Solve(window, measured));
  PipelineRequest request;
  request.flow = true;
  request.tensor = true;
  request.periodicInput = true;
  Progress progress;
  const PipelineProducts products = RunPipeline(measured, request, progress);
  EXPECT_EQ(window.Report()->toPlainText(), MakeFlowPictures(*products.flow, &*products.tensor, request.fluid).text);

  // A .frc read back: its inputs known, no generation; periodic walls start ticked, others not.
  for (bool periodic : {true, false}) {
    FractureResult opened = GenerateWalls(64, periodic);
    opened.generation.reset();
    ASSERT_TRUE(ShowAndSolve(window, opened, periodic ? 3 : 4));
    EXPECT_EQ(window.PeriodicBox()->isChecked(), periodic);
    EXPECT_EQ(window.TensorBox()->isEnabled(), periodic);
    EXPECT_EQ(window.Report()->toPlainText().contains("tensor major axis"), periodic);
  }
  // Generated walls: the box is theirs, not asked.
  ASSERT_TRUE(ShowAndSolve(window, GenerateWalls(64, false), 5));
  EXPECT_FALSE(window.PeriodicBox()->isEnabled());
  EXPECT_TRUE(window.TensorNote()->text().contains("non-periodic"));
}

// Cancel leaves the results shown before, marked as the previous solve's;
// the fracture whose solve was cancelled is solved when shown again.
TEST(FlowWindow, CancelKeepsThePreviousResultsMarked) {
  TFlowWindow window;
  window.show();
  const FractureResult small = MapOnly(MakeMap(8, 8, [](int, int) { return 0.3; }));
  ASSERT_TRUE(ShowAndSolve(window, small, 1));
  const QString report = window.Report()->toPlainText();
  const QImage shown = window.Map()->Picture().cells;
  EXPECT_FALSE(window.PreviousNote()->isVisible());

  const int n = 256;
  const FractureResult big = MapOnly(MakeMap(n, n, [](int r, int c) { return 0.2 + ((r * c) % 17) * 0.03; }));
  QSignalSpy ended(&window, &TFlowWindow::ComputationEnded);
  {
    WorkPause pause(window.Task(), 0.3);
    window.ShowFor(big, 2);
    ASSERT_TRUE(pause.Reached());
    EXPECT_TRUE(window.HasResults()) << "shown while the new solve runs";
    QTest::mouseClick(window.CancelButton(), Qt::LeftButton);
    ASSERT_TRUE(ended.wait(quarvel::testing::TimeoutMs()));
  }
  EXPECT_FALSE(ended.takeFirst().at(0).toBool());
  EXPECT_EQ(window.Status()->text(), "Cancelled; the previous results are kept.");
  EXPECT_TRUE(window.HasResults());
  EXPECT_TRUE(window.ResultsPrevious());
  EXPECT_TRUE(window.PreviousNote()->isVisible());
  EXPECT_EQ(window.Report()->toPlainText(), report);
  EXPECT_EQ(window.Map()->Picture().cells, shown);

  // Shown again, the cancelled fracture is solved; its results are not marked.
  ASSERT_TRUE(ShowAndSolve(window, big, 2));
  EXPECT_FALSE(window.ResultsPrevious());
  EXPECT_FALSE(window.PreviousNote()->isVisible());
  EXPECT_NE(window.Report()->toPlainText(), report);
}
