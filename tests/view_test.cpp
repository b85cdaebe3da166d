// The display area read back pixel by pixel.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <cmath>
#include <set>

#include "gui_support.h"
#include <QPushButton>

#include "shell/FractureForm.h"
#include "shell/ProgressForm.h"
#include "view/MapView.h"
#include "view/Scale.h"

using namespace quarvel;
using namespace quarvel::testing;

namespace {

// Draws the map, its scales, the profiles and the touch-point marks, then compares exact pixel
// positions and colours. Two helpers turn one row or column of an image into the set of positions
// holding a colour, with the alpha byte masked off. Some tests build a DisplayArea, adjust its
// result, call RedrawView and read a canvas; others draw a TScale straight into a QImage or check
// the step and range functions alone. The last test drives a whole TFractureForm with mouse clicks
// and a finished run.
std::set<int> ColumnsWithColour(const QImage& image, int y, TColor colour) {
  std::set<int> xs;
  for (int x = 0; x < image.width(); ++x)
    if ((image.pixel(x, y) & 0xFFFFFF) == (ToPixel(colour) & 0xFFFFFF)) xs.insert(x);
  return xs;
}

std::set<int> RowsWithColour(const QImage& image, int x, TColor colour) {
  std::set<int> ys;
  for (int y = 0; y < image.height(); ++y)
    if ((image.pixel(x, y) & 0xFFFFFF) == (ToPixel(colour) & 0xFFFFFF)) ys.insert(y);
  return ys;
}

// A display area over a result made by hand.
struct DisplayArea {
  // Members are built in the order declared, and view is handed form, result and bitmaps, so it
  // has to come after them. The view reads result itself: a test may change the aperture after
  // construction and see the new values at the next click.
  QWidget form;
  FractureResult result;
  ResultBitmaps bitmaps;
  MapView view{&form, result, bitmaps};
  QLabel mean, sections;
  explicit DisplayArea(int n, double value = 1.0) {
    result.inputs.SetResolution(n);
    result.inputsKnown = true;
    result.physicalSize = result.inputs.physicalSize;
    for (Matrix<double>* m : {&result.topSurface, &result.bottomSurface, &result.aperture}) {
      *m = Matrix<double>(n, n);
      for (int i = 0; i < n * n; ++i) m->Data()[i] = value;
    }
    // A bottom wall of zeros under a top wall at value keeps the three matrices consistent: top
    // minus bottom equals the aperture.
    result.bottomSurface.Scale(0);
    result.statistics.topMaximum = value;
    result.statistics.meanAperture = value;
    bitmaps = BuildBitmaps(result.topSurface, result.bottomSurface, result.aperture, 0, value);
    view.SetStatusPanels(&mean, &sections);
  }
};

// The axis runs over pixels 4 to 437, so ten steps are 43.3 pixels each and fractions are cut off:
// 4 + 3 * 43.3 = 133.9 gives 133. The end of the axis would be 437, but its tick is expected on
// the last pixel inside, 436.
const std::set<int> kMajor100 = {4, 47, 90, 133, 177, 220, 263, 307, 350, 393, 436};

}  // namespace

TEST(Scales, MapScaleTicksAtTheirPixels) {
  DisplayArea d(64);
  d.view.RedrawView(0, false);
  const QImage& h = d.view.hScaleImage->Canvas();
  // Rows 0 and 14 lie outside the labels: only the full-height major ticks.
  EXPECT_EQ(ColumnsWithColour(h, 0, kGrayText), kMajor100);
  EXPECT_EQ(ColumnsWithColour(h, 14, kGrayText), kMajor100);
  const QImage& v = d.view.vScaleImage->Canvas();
  // The vertical strip is only 15 wide: the label "100" covers the last tick.
  std::set<int> vertical = RowsWithColour(v, 0, kGrayText);
  vertical.insert(436);
  EXPECT_EQ(vertical, kMajor100);
  EXPECT_EQ(d.mean.text(), "Mean Aperture:   1.00 mm");

  // Minor ticks: with the ticks at the near edge and labels off the strip, the
  // minor colour marks the 51 minor positions.
  QImage strip(443, 15, QImage::Format_RGB32);
  TScale scale(&strip, false);
  scale.from = 0;
  scale.to = 100;
  scale.areaLeft = 4;
  scale.areaRight = 437;
  scale.placement = 0;
  scale.minorColour = 0x0000FF;
  scale.Draw();
  // A minor step of 2 gives 51 positions, 8.66 pixels apart: 4, 12.66, 21.32 and so on. The set
  // includes major positions such as 47, so near the edge the minor colour covers the major one;
  // by row 10 the grey majors show again.
  const std::set<int> minor = ColumnsWithColour(strip, 2, 0x0000FF);
  EXPECT_EQ(minor.size(), 51u);
  for (int x : {4, 12, 21, 29, 38, 47, 428, 436}) EXPECT_TRUE(minor.count(x)) << x;
  EXPECT_EQ(ColumnsWithColour(strip, 10, kGrayText), kMajor100);
}

TEST(Scales, MajorStepTableAndProfileRange) {
  // The pairs sit on both sides of a change of step, so moving a limit by a tenth can show up
  // here: 10.9 still steps by 2, 11 already by 5.
  const std::pair<double, double> steps[] = {{10.9, 2},  {11, 5},     {50.9, 5},  {51, 10},
                                             {100.9, 10}, {101, 20},  {800.9, 100}, {801, 500}};
  for (auto [size, step] : steps) EXPECT_EQ(MapMajorStep(size), step) << size;
  // A maximum equal to a limit takes the next range, so 0.2 gives 0.4 and 10 gives 20. Above 10
  // the range is the next multiple of ten.
  const std::pair<double, double> ranges[] = {{0.15, 0.2}, {0.2, 0.4}, {0.39, 0.4}, {0.4, 1}, {3.9, 4},
                                              {4, 10},     {9.99, 10}, {10, 20},    {15.3, 20}, {25, 30}};
  for (auto [m, r] : ranges) EXPECT_EQ(ProfileRange(m), r) << m;
}

TEST(Scales, DegenerateAxesDrawOnlyTheBackground) {
  QImage strip(443, 15, QImage::Format_RGB32);
  for (auto [from, to] : {std::pair{0.0, 0.0}, {0.0, -5.0}, {0.0, NAN}, {0.0, 1e300}}) {
    // Black is put back before each case so that leftovers of the previous drawing cannot pass for
    // the background.
    strip.fill(Qt::black);
    TScale scale(&strip, false);
    scale.from = from;
    scale.to = to;
    scale.Draw();  // terminates
    if (from == to) {
      for (int x = 0; x < 443; ++x) ASSERT_EQ(strip.pixel(x, 7) & 0xFFFFFF, ToPixel(kButtonFace) & 0xFFFFFF);
    }
  }
  // A decreasing axis counts down: value 1 lies at nine tenths of the strip,
  // and the majors step back from it.
  TScale down(&strip, false);
  // Majors every 5 from origin 1 leave just 1 and 6 between 0 and 10. On the reversed axis 6 lies
  // about four tenths along, left of 1.
  down.from = 10;
  down.to = 0;
  down.origin = 1;
  down.majorStep = 5;
  down.minorStep = 1;
  down.Draw();
  EXPECT_EQ(ColumnsWithColour(strip, 0, kGrayText), (std::set<int>{176, 398}));
}

TEST(Profiles, KeysClickMappingAndValueScales) {
  const int n = 64;
  DisplayArea d(n, 3.0);
  // Row r of the aperture holds r so that the section mean names the row.
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) d.result.aperture(r, c) = c == 0 ? 1.0 : 0.5;
  // Column 5 gets the row number, so row r sums to 1 + 62 * 0.5 + r and its mean is (32 + r) / 64:
  // 0.50 for row 0, 1.48 for row 63. Column 5 itself has the mean 31.5.
  for (int r = 0; r < n; ++r) d.result.aperture(r, 5) = r;
  d.view.RedrawView(2, false);
  const QImage& hp = d.view.hProfileImage->Canvas();
  EXPECT_EQ(hp.pixel(100, 0) & 0xFFFFFF, ToPixel(LevelToColour(255)) & 0xFFFFFF);
  EXPECT_EQ(hp.pixel(100, 1) & 0xFFFFFF, ToPixel(ColourTableEntry(251)) & 0xFFFFFF);
  EXPECT_EQ(ToPixel(ColourTableEntry(251)) & 0xFF, 220u);
  const QImage& vp = d.view.vProfileImage->Canvas();
  EXPECT_EQ(vp.pixel(0, 100) & 0xFFFFFF, ToPixel(LevelToColour(255)) & 0xFFFFFF);

  struct Click {
    int x, y, row, column;
  };
  // The map is 433 pixels wide for 64 cells, so a pixel p falls in cell p * 64 / 433, cut to a
  // whole number. The third click has x = 33 + 3 = 36, which gives 5.3 and column 5; y = 7 gives
  // 1.03, the first pixel of row 1. Pixel 432 still falls in cell 63.
  for (Click c : {Click{0, 0, 0, 0}, Click{432, 432, 63, 63}, Click{5 * 433 / 64 + 3, 7, 1, 5}}) {
    d.view.ImageMouseDown(c.x, c.y);
    const QImage& map = d.view.image->Canvas();
    EXPECT_EQ(map.pixel(c.x, 200) & 0xFFFFFF, 0xFFFFFFu) << "cross";
    double meanH = 0, meanV = 0;
    for (int i = 0; i < n; ++i) meanH += d.result.aperture(c.row, i), meanV += d.result.aperture(i, c.column);
    EXPECT_EQ(d.sections.text(), QString::asprintf("The Sections Mean Apertures: H = %6.2f mm, V = %6.2f mm",
                                                   meanH / n, meanV / n))
        << c.x << "," << c.y;
  }
  // The value scale of the vertical profile: majors at 77, 40, 4; minors.
  const QImage& hs = d.view.hProfileScaleImage->Canvas();
  EXPECT_EQ(ColumnsWithColour(hs, 2, kGrayText), (std::set<int>{4, 40, 77}));
  // Ten minor intervals of 7.3 pixels start at 4. Row 0 meets both kinds of tick, while row 2
  // meets just the longer majors.
  EXPECT_EQ(ColumnsWithColour(hs, 0, kGrayText), (std::set<int>{4, 11, 18, 25, 33, 40, 47, 55, 62, 69, 77}));
  const QImage& vs = d.view.vProfileScaleImage->Canvas();
  EXPECT_EQ(RowsWithColour(vs, 2, kGrayText), (std::set<int>{4, 40, 77}));
}

TEST(TouchPoints, FramesAtN64AndSquaresAtN512) {
  DisplayArea d(64);
  d.result.aperture(0, 0) = 0.0;
  d.result.aperture(10, 20) = 5e-7;
  d.result.aperture(30, 30) = 1e-6;  // not a touch point: the test is strict
  d.view.RedrawView(0, false);
  d.view.DrawTouchPoints();
  const QImage& map = d.view.image->Canvas();
  const std::set<int> frameRows = RowsWithColour(map, 134, kPureRed);
  EXPECT_TRUE(frameRows.count(67) && frameRows.count(74)) << "left edge of the (10, 20) frame";
  // Column 20 starts at 20 * 433 / 64 = 135.3, rounded to 135, and the frame begins one pixel
  // before it. It is 8 pixels wide, so row 67, its top edge, is red from 134 to 141.
  EXPECT_EQ(ColumnsWithColour(map, 67, kPureRed), (std::set<int>{134, 135, 136, 137, 138, 139, 140, 141}));
  EXPECT_EQ((map.pixel(137, 70) & 0xFFFFFF) == (ToPixel(kPureRed) & 0xFFFFFF), false) << "interior left alone";
  // The frame of cell (0, 0) would begin at -1; the image cuts it to 0 to 6, and row 6 is its
  // bottom edge.
  EXPECT_EQ(ColumnsWithColour(map, 6, kPureRed), (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
  const int p30 = static_cast<int>(30.0 / 64 * 433 + 0.5);
  EXPECT_TRUE(RowsWithColour(map, p30 - 1, kPureRed).empty()) << "1e-6 exactly is not framed";

  DisplayArea big(512);
  big.result.aperture(100, 200) = 0.0;
  big.view.RedrawView(0, false);
  big.view.DrawTouchPoints();
  // A cell is now 0.85 pixel wide, too small for a frame, so the mark is a filled square of 2 x 2
  // pixels ending at the rounded position: columns 168 and 169, rows 84 and 85.
  const int px = static_cast<int>(200.0 / 512 * 433 + 0.5), py = static_cast<int>(100.0 / 512 * 433 + 0.5);
  const QImage& m2 = big.view.image->Canvas();
  EXPECT_EQ(ColumnsWithColour(m2, py - 1, kPureRed), (std::set<int>{px - 1, px}));
  EXPECT_EQ(ColumnsWithColour(m2, py, kPureRed), (std::set<int>{px - 1, px}));
  EXPECT_TRUE(ColumnsWithColour(m2, py + 1, kPureRed).empty());
}

TEST(TouchPoints, CheckClearCheckAndNothingBeforeAResult) {
  TFractureForm form;
  form.show();
  MapView& view = *form.View();
  const QImage blank = view.image->Canvas();
  view.ImageMouseDown(100, 100);
  view.ImageMouseMove(100, 100);
  QTest::mouseClick(form.ChkTouchPoint(), Qt::LeftButton);  // before any result: nothing
  EXPECT_EQ(view.image->Canvas(), blank);
  // Unchecks the box again, so the first run ends with no frames and the count of red pixels
  // starts at 0.
  QTest::mouseClick(form.ChkTouchPoint(), Qt::LeftButton);

  QSignalSpy done(&form, &TFractureForm::GenerationDone);
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  ASSERT_TRUE(done.wait(TimeoutMs()));
  auto redPixels = [&] {
    int count = 0;
    const QImage& map = view.image->Canvas();
    for (int y = 0; y < map.height(); ++y)
      for (int x = 0; x < map.width(); ++x) count += (map.pixel(x, y) & 0xFFFFFF) == 0xFF0000;
    return count;
  };
  EXPECT_EQ(redPixels(), 0);
  QTest::mouseClick(form.ChkTouchPoint(), Qt::LeftButton);
  const int framed = redPixels();
  EXPECT_GT(framed, 0);
  QTest::mouseClick(form.ChkTouchPoint(), Qt::LeftButton);
  EXPECT_EQ(redPixels(), 0);
  QTest::mouseClick(form.ChkTouchPoint(), Qt::LeftButton);
  // The same count as the first time shows that clearing and drawing again neither loses nor adds
  // marks.
  EXPECT_EQ(redPixels(), framed);

  // A cancelled run brings the earlier fracture back, still drawable.
  const std::vector<double> earlier(form.Result().aperture.Data(), form.Result().aperture.Data() + 64 * 64);
  QTest::mouseClick(form.RadioMethod()->button(2), Qt::LeftButton);
  QTest::mouseClick(form.RadioResolution()->button(3), Qt::LeftButton);
  QTest::mouseClick(form.BtProceed(), Qt::LeftButton);
  EXPECT_FALSE(form.BtSave()->isEnabled()) << "no save while a run goes on";
  QTest::mouseClick(form.ProgressForm()->CancelButton(), Qt::LeftButton);
  // The spy already holds the first run's signal, but wait() returns true only for a signal that
  // arrives during the wait.
  ASSERT_TRUE(done.wait(TimeoutMs()));
  EXPECT_TRUE(form.DisplayVisible());
  EXPECT_TRUE(form.BtSave()->isEnabled());
  // This must stop the test on a mismatch: std::equal below reads 64 * 64 values and would run
  // past the end of a smaller matrix.
  ASSERT_EQ(form.Result().aperture.Rows(), 64);
  EXPECT_TRUE(std::equal(earlier.begin(), earlier.end(), form.Result().aperture.Data()));
  view.ImageMouseDown(50, 50);
  EXPECT_EQ(view.image->Canvas().pixel(50, 200) & 0xFFFFFF, 0xFFFFFFu) << "the click draws its cross";
}
