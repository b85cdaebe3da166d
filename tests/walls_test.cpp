/*
 * Checks the way from scanned height files to a measured aperture, first by its steps and then as
 * a whole. Text files written to a temporary folder test ReadHeightGrid, which returns an empty
 * string on success and a message otherwise. Synthetic surfaces from Field then test RemovePlane,
 * FillMissing and BestShift, and MakeMeasuredFracture on scans distorted in a known way. A NaN
 * height stands for a missing point throughout, and unusable walls are expected to raise
 * std::invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "export/Readers.h"
#include "walls/Walls.h"

namespace quarvel {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named by process id and test name, so that tests running at the
// same time do not overwrite each other's files. TearDown also runs after a failed ASSERT, so the
// folder is removed then too.
class WallFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("quarvel-walls-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(folder);
  }
  void TearDown() override { fs::remove_all(folder); }
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (folder / name).string();
    // Binary mode keeps the line ends as given. The unnamed stream is destroyed at the end of this
    // statement, which closes the file before the path is handed to a reader.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path folder;
};

// The listing runs from the largest y down, while row 0 of the grid is the smallest y, so the rows
// swap: row 0 becomes 4, NaN, 6 and row 1 becomes 1, 2, 3. The NODATA value turns into NaN.
TEST_F(WallFiles, AscRowsComeByIncreasingY) {
  const std::string path = Write("w.asc",
                                 "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 0.5\nNODATA_value -9999\n"
                                 "1 2 3\n4 -9999 6\n");
  HeightGrid g;
  ASSERT_EQ(ReadHeightGrid(path, g), "");
  EXPECT_EQ(g.spacing, 0.5);
  ASSERT_EQ(g.heights.Rows(), 2);
  EXPECT_EQ(g.heights(0, 0), 4.0);  // the last listed line is the smallest y
  EXPECT_TRUE(std::isnan(g.heights(0, 1)));
  EXPECT_EQ(g.heights(1, 2), 3.0);
}

TEST_F(WallFiles, XyzInAnyOrderWithAbsentPoints) {
  // Eight of the nine points of a 3 x 3 grid, unordered. The row comes from y and the column from
  // x, so "0.2 0.1 5" lands at (1, 2); the absent point x = 0.1, y = 0.2 is (2, 1) and must be
  // NaN.
  const std::string path = Write("w.xyz", "# x y z\n0.2 0.1 5\n0 0 1\n0.1 0 2\n0 0.1 3\n0.1 0.1 4\n0.2 0 6\n0.2 0.2 9\n0 0.2 7\n");
  HeightGrid g;
  ASSERT_EQ(ReadHeightGrid(path, g), "");
  EXPECT_NEAR(g.spacing, 0.1, 1e-12);
  ASSERT_EQ(g.heights.Rows(), 3);
  ASSERT_EQ(g.heights.Columns(), 3);
  EXPECT_EQ(g.heights(0, 0), 1.0);
  EXPECT_EQ(g.heights(0, 2), 6.0);
  EXPECT_EQ(g.heights(1, 2), 5.0);
  EXPECT_EQ(g.heights(2, 2), 9.0);
  EXPECT_TRUE(std::isnan(g.heights(2, 1)));
}

TEST_F(WallFiles, MalformedTextNamesWhatIsWrong) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3\n", "values but the file holds 3"},
      {"b.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 3 4 5\n", "holds more"},
      {"c.asc", "ncols 2\nnrows 2\nxllcorner 0\ncellsize 1\n1 2 3 4\n", "no yllcorner"},
      {"d.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 0\n1 2 3 4\n", "cellsize"},
      {"e.asc", "ncols 2000000\nnrows 2000000\nxllcorner 0\nyllcorner 0\ncellsize 1\n1\n", "more than"},
      {"f.asc", "ncols 2\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 1\n1 2 x 4\n", "line 6"},
      {"g.xyz", "0 0 1\n1 0 1\n2 0 1\n3 0 1\n0 1 1\n1 1 1\n2 1 1\n3 1 1\n1.37 1 1\n", "line 9"},
      {"h.xyz", "0 0 1\n1 0 1\n0 1 1\n1 1 1\n1 1 2\n", "line 5: a second point"},
      {"i.xyz", "0 0 1\n1 0 1\n0 1 nan\n1 1 1\n", "line 3"},
      {"j.xyz", "0 0 1\n1 0 1\n0 2 1\n1 2 1\n", "square"},
      {"k.xyz", "0 0 1\n1 0 1\n0 1 1\n1000000 1000000 1\n", "only 4"},
  };
  for (const Case& c : cases) {
    HeightGrid g;
    const std::string message = ReadHeightGrid(Write(c.name, c.text), g);
    EXPECT_NE(message.find(c.name), std::string::npos) << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << "[" << message << "]";
  }
}

// The phases depend on the seed alone, so equal seeds give the same surface whatever the size.
// Wave k has an amplitude of at most 1 / k, which keeps heights within about 2.45 of zero.
Matrix<double> Field(int rows, int columns, unsigned seed) {
  // A smooth random surface: a few waves with random phases.
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  Matrix<double> m(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) m(r, c) = 0.0;
  for (int k = 1; k <= 6; ++k) {
    const double p1 = phase(engine), p2 = phase(engine);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        m(r, c) += std::sin(0.11 * k * c + p1) * std::cos(0.07 * k * r + p2) / k;
  }
  return m;
}

TEST(WallsLevelling, APlaneIsRemovedAroundHoles) {
  Matrix<double> m(20, 30);
  for (int r = 0; r < 20; ++r)
    for (int c = 0; c < 30; ++c) m(r, c) = 3.0 + 0.2 * c - 0.7 * r;
  // The hole must neither spoil the fitted plane nor be filled by the levelling.
  m(4, 5) = std::nan("");
  RemovePlane(m);
  for (int i = 0; i < m.Count(); ++i)
    if (!std::isnan(m.Data()[i])) {
      EXPECT_NEAR(m.Data()[i], 0.0, 1e-12);
    }
  EXPECT_TRUE(std::isnan(m(4, 5)));
}

TEST(WallsFilling, HarmonicHeightsComeBackExactly) {
  // x^2 - y^2 and planes are harmonic on the grid too.
  for (int kind = 0; kind < 2; ++kind) {
    // On such surfaces each inner point is the mean of its four neighbours: for c^2 - r^2 the +1
    // of the two columns and the -1 of the two rows cancel. A fill built on that mean therefore
    // has to return the truth.
    Matrix<double> truth(40, 50), m(40, 50);
    for (int r = 0; r < 40; ++r)
      for (int c = 0; c < 50; ++c) truth(r, c) = kind ? 0.01 * (c * c - r * r) : 1.0 + 0.3 * c - 0.2 * r;
    m = truth;
    for (int r = 5; r < 25; ++r)
      for (int c = 8; c < 20; ++c) m(r, c) = std::nan("");
    m(30, 40) = std::nan("");
    Progress progress;
    // The return value counts the filled points: 20 rows by 12 columns and the lone hole make 241.
    EXPECT_EQ(FillMissing(m, progress), 20 * 12 + 1);
    for (int i = 0; i < m.Count(); ++i) EXPECT_NEAR(m.Data()[i], truth.Data()[i], 1e-7) << kind << ", " << i;
  }
  Matrix<double> empty(3, 3);
  // With no known height there is nothing to fill from, so an exception is expected.
  for (int i = 0; i < 9; ++i) empty.Data()[i] = std::nan("");
  Progress progress;
  EXPECT_THROW(FillMissing(empty, progress), std::invalid_argument);
}

TEST(WallsAlignment, FindsTheShiftOfMatchingWalls) {
  for (const Shift expected : {Shift{3, -5}, Shift{0, 0}, Shift{-7, 2}}) {
    const Matrix<double> f = Field(84, 104, 11);
    Matrix<double> top(64, 80), bottom(64, 80);
    for (int r = 0; r < 64; ++r)
      for (int c = 0; c < 80; ++c) {
        // By construction top(r + rows, c + columns) equals bottom(r, c) + 0.5, and the constant
        // gap must not affect the shift found. Starting 10 cells inside the 84 x 104 field leaves
        // room for shifts of up to 10 either way.
        bottom(r, c) = f(r + 10, c + 10);
        top(r, c) = f(r + 10 - expected.rows, c + 10 - expected.columns) + 0.5;
      }
    Progress progress;
    const Shift s = BestShift(top, bottom, 0, progress);
    EXPECT_EQ(s.rows, expected.rows);
    EXPECT_EQ(s.columns, expected.columns);
  }
}

TEST(WallsScan, TiltedTurnedShiftedAndHoledWallsGiveTheApertureBack) {
  Matrix<double> bottom = Field(80, 96, 3), roughness = Field(80, 96, 4);
  RemovePlane(bottom);
  Matrix<double> top(80, 96);
  for (int i = 0; i < top.Count(); ++i) top.Data()[i] = bottom.Data()[i] + 0.3 * roughness.Data()[i];
  RemovePlane(top);
  // The scans: the bottom tilted; the top shifted by (2, -3), turned over
  // about the y axis, tilted; 2 % of both missing.
  const Shift shift{2, -3};
  HeightGrid scanTop, scanBottom;
  scanTop.heights = Matrix<double>(80, 96);
  scanBottom.heights = Matrix<double>(80, 96);
  std::mt19937 engine(9);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int r = 0; r < 80; ++r)
    for (int c = 0; c < 96; ++c) {
      scanBottom.heights(r, c) = bottom(r, c) + 0.01 * c + 0.02 * r + 4.0;
      // Clamping repeats edge values where the shifted wall has no data: rows 0 and 1 and columns
      // 93 to 95 of the unturned top scan. These lie outside the overlap, so they never reach the
      // comparison.
      const int sr = std::clamp(r - shift.rows, 0, 79), sc = std::clamp(c - shift.columns, 0, 95);
      // Turning a wall over reverses the columns and the sign of the heights; TopFlip::Columns has
      // to undo both.
      scanTop.heights(r, 95 - c) = -(top(sr, sc)) + 0.03 * r - 1.0;
      if (u(engine) < 0.02) scanBottom.heights(r, c) = std::nan("");
      if (u(engine) < 0.02) scanTop.heights(r, 95 - c) = std::nan("");
    }
  scanTop.spacing = scanBottom.spacing = 0.25;
  WallsOptions o;
  o.flipTop = TopFlip::Columns;
  o.align = true;
  Progress progress;
  const MeasuredFracture m = MakeMeasuredFracture(scanTop, scanBottom, "top.npy", "bottom.npy", o, progress);
  EXPECT_TRUE(m.aligned);
  EXPECT_EQ(m.shift.rows, shift.rows);
  EXPECT_EQ(m.shift.columns, shift.columns);
  EXPECT_NEAR(m.missingTop, 0.02, 0.01);
  EXPECT_EQ(m.aperture.Minimum(), 0.0);
  // Only the overlap of the walls remains: a shift of (2, -3) costs 2 rows and 3 columns, leaving
  // 78 x 93.
  EXPECT_EQ(m.aperture.Rows(), 80 - 2);
  EXPECT_EQ(m.aperture.Columns(), 96 - 3);
  // The aperture as it was, but for a plane (levelling a shifted wall
  // leaves one) and at the filled points.
  Matrix<double> difference(m.aperture.Rows(), m.aperture.Columns());
  for (int i = 0; i < difference.Rows(); ++i)
    for (int j = 0; j < difference.Columns(); ++j) {
      // Aperture point (i, j) pairs bottom (i, j + 3) with top (i + 2, j), stored at column 95 - j
      // of the turned scan. Points missing in either scan become NaN, so they are left out of the
      // plane fit and the check.
      const bool filled = std::isnan(scanBottom.heights(i, j + 3)) || std::isnan(scanTop.heights(i + 2, 95 - j));
      difference(i, j) = filled ? std::nan("") : m.aperture(i, j) - (top(i, j + 3) - bottom(i, j + 3));
    }
  RemovePlane(difference);
  for (int i = 0; i < difference.Count(); ++i) {
    if (!std::isnan(difference.Data()[i])) {
      EXPECT_NEAR(difference.Data()[i], 0.0, 1e-9) << i;
    }
  }
}

TEST(WallsScan, MeanApertureAndRefusals) {
  HeightGrid a, b;
  a.heights = Field(32, 40, 1);
  b.heights = Field(32, 40, 2);
  a.spacing = b.spacing = 0.5;
  WallsOptions o;
  o.meanAperture = 0.8;
  Progress progress;
  const MeasuredFracture m = MakeMeasuredFracture(a, b, "t.asc", "b.asc", o, progress);
  EXPECT_NEAR(m.aperture.Mean(), 0.8, 1e-9);

  struct Case {
    void (*change)(HeightGrid& top, HeightGrid& bottom);
    const char* expected;
  };
  // Each message has to begin with the name of the wall at fault, or both names. In the third case
  // the spacings also differ, 0 against 0.5, yet the absent spacing must be reported. The last
  // blanks 320 of 1280 points, which is 25 %.
  const Case cases[] = {
      {[](HeightGrid&, HeightGrid& b) { b.heights = Field(32, 41, 2); }, "t.asc and b.asc: the walls differ in shape"},
      {[](HeightGrid&, HeightGrid& b) { b.spacing = 0.4; }, "t.asc and b.asc: the walls differ in spacing"},
      {[](HeightGrid& t, HeightGrid&) { t.spacing = 0.0; }, "t.asc: the file states no spacing"},
      {[](HeightGrid& t, HeightGrid&) {
         for (int i = 0; i < t.heights.Count() / 4; ++i) t.heights.Data()[i] = std::nan("");
       },
       "t.asc: 25 % of the points are missing"},
  };
  for (const Case& c : cases) {
    // Each case changes copies, so one refusal cannot carry over into the next.
    HeightGrid t = a, bb = b;
    c.change(t, bb);
    try {
      MakeMeasuredFracture(t, bb, "t.asc", "b.asc", WallsOptions{}, progress);
      ADD_FAILURE() << c.expected;
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 can match just at the start, so this tests that the message begins
      // with the expected text.
      EXPECT_EQ(std::string(e.what()).rfind(c.expected, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace quarvel
