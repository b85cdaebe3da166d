// Grids reduced for the 3-D view: block means against their closed form,
// partial blocks at the edges, extremes, cells without a value, and the
// height colours against the maps' own tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>

#include "numerics/Matrix.h"
#include "pixels/ColourMap.h"
#include "pixels/Decimate.h"
#include "pixels/HeightColours.h"
#include "pixels/ScalarColourMap.h"

using namespace quarvel;

namespace {

// v(r, c) = r * columns + c: a block's mean is its centre row times columns
// plus its centre column, exactly (integers and halves).
Matrix<double> Ramp(int rows, int columns) {
  Matrix<double> m(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) m(r, c) = static_cast<double>(r) * columns + c;
  return m;
}

Matrix<double> Noise(int rows, int columns, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> normal(1.0, 3.0);
  Matrix<double> m(rows, columns);
  for (std::int32_t i = 0; i < m.Count(); ++i) m.Data()[i] = normal(random);
  return m;
}

}  // namespace

TEST(Decimate, BlockMeansAreExactIncludingPartialBlocks) {
  struct Case {
    int rows, columns, factorRows, factorColumns;
    int outRows, outColumns;
  };
  const Case cases[] = {
      {8, 8, 2, 2, 4, 4},    // divides
      {10, 7, 3, 2, 4, 4},   // neither divides: last blocks of 1 row and 1 column
      {5, 9, 5, 4, 1, 3},    // one block row; last block column of 1
      {6, 6, 1, 1, 6, 6},    // nothing to reduce
      {3, 11, 4, 11, 1, 1},  // one block larger than the rows
  };
  for (const Case& k : cases) {
    const Matrix<double> grid = Ramp(k.rows, k.columns);
    const Matrix<double> means = BlockMeans(grid, k.factorRows, k.factorColumns);
    ASSERT_EQ(means.Rows(), k.outRows);
    ASSERT_EQ(means.Columns(), k.outColumns);
    for (int br = 0; br < k.outRows; ++br)
      for (int bc = 0; bc < k.outColumns; ++bc)
        EXPECT_EQ(means(br, bc), BlockCentre(br, k.factorRows, k.rows) * k.columns +
                                     BlockCentre(bc, k.factorColumns, k.columns))
            << k.rows << " x " << k.columns << " block " << br << ", " << bc;
  }
  // The centres themselves: the last block of 10 cells by 3 is cell 9 alone.
  EXPECT_EQ(BlockCentre(0, 3, 10), 1.0);
  EXPECT_EQ(BlockCentre(3, 3, 10), 9.0);
  EXPECT_EQ(BlockCentre(1, 4, 6), 4.5);
}

TEST(Decimate, KeepsWithinTheLimitAlongEachAxis) {
  struct Case {
    int n, limit, factor, count;
  };
  const Case cases[] = {{4096, 512, 8, 512}, {1000, 512, 2, 500}, {513, 512, 2, 257}, {512, 512, 1, 512},
                        {64, 512, 1, 64},    {8192, 512, 16, 512}, {7, 2, 4, 2},      {1, 1, 1, 1}};
  for (const Case& k : cases) {
    EXPECT_EQ(BlockFactor(k.n, k.limit), k.factor) << k.n;
    EXPECT_EQ(BlockCount(k.n, k.factor), k.count) << k.n;
    EXPECT_LE(BlockCount(k.n, k.factor), k.limit);
    if (k.factor > 1) {
      EXPECT_GT(BlockCount(k.n, k.factor - 1), k.limit) << "the smallest factor";
    }
  }
  EXPECT_THROW(BlockFactor(10, 0), std::invalid_argument);

  // A rectangle: each axis its own factor.
  const Decimation tall = Decimate(Ramp(2048, 96), 512);
  EXPECT_EQ(tall.factorRows, 4);
  EXPECT_EQ(tall.factorColumns, 1);
  EXPECT_EQ(tall.values.Rows(), 512);
  EXPECT_EQ(tall.values.Columns(), 96);
  // Within the limit: the grid as it is, bit for bit.
  const Matrix<double> small = Noise(300, 512, 3);
  const Decimation same = Decimate(small, 512);
  ASSERT_EQ(same.values.Count(), small.Count());
  EXPECT_EQ(0, std::memcmp(same.values.Data(), small.Data(), sizeof(double) * small.Count()));
}

TEST(Decimate, MeansLieWithinTheirBlocksAndTheExtremesAreTheGrids) {
  const Matrix<double> grid = Noise(1030, 777, 11);
  const Decimation d = Decimate(grid, 512);
  ASSERT_EQ(d.factorRows, 3);
  ASSERT_EQ(d.factorColumns, 2);
  ASSERT_EQ(d.values.Rows(), 344);
  ASSERT_EQ(d.values.Columns(), 389);
  EXPECT_EQ(d.low, grid.Minimum());
  EXPECT_EQ(d.high, grid.Maximum());
  for (int br = 0; br < d.values.Rows(); ++br)
    for (int bc = 0; bc < d.values.Columns(); ++bc) {
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      for (int r = br * 3; r < std::min(1030, br * 3 + 3); ++r)
        for (int c = bc * 2; c < std::min(777, bc * 2 + 2); ++c) {
          lo = std::min(lo, grid(r, c));
          hi = std::max(hi, grid(r, c));
        }
      ASSERT_GE(d.values(br, bc), lo) << br << ", " << bc;
      ASSERT_LE(d.values(br, bc), hi) << br << ", " << bc;
    }
}

TEST(Decimate, CellsWithoutAValueAreLeftOutAndNoBitDependsOnThreads) {
  Matrix<double> grid = Ramp(4, 4);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  grid(0, 0) = nan;  // block (0, 0) keeps 1, 4, 5
  for (int r = 2; r < 4; ++r)
    for (int c = 2; c < 4; ++c) grid(r, c) = r == 2 ? nan : std::numeric_limits<double>::infinity();
  const Decimation d = Decimate(grid, 2);
  EXPECT_EQ(d.values(0, 0), (1.0 + 4.0 + 5.0) / 3);
  EXPECT_EQ(d.values(0, 1), (2.0 + 3.0 + 6.0 + 7.0) / 4);
  EXPECT_TRUE(std::isnan(d.values(1, 1))) << "a block of no finite value";
  EXPECT_EQ(d.low, 1.0);
  EXPECT_EQ(d.high, 13.0);
  Matrix<double> none(3, 3);
  for (std::int32_t i = 0; i < none.Count(); ++i) none.Data()[i] = nan;
  const Decimation empty = Decimate(none, 2);
  EXPECT_TRUE(std::isnan(empty.low) && std::isnan(empty.high));

  const Matrix<double> noise = Noise(1500, 1100, 5);
  const Decimation one = Decimate(noise, 512, 1), two = Decimate(noise, 512, 2), many = Decimate(noise, 512, 7);
  for (const Decimation* other : {&two, &many}) {
    ASSERT_EQ(other->values.Count(), one.values.Count());
    EXPECT_EQ(0, std::memcmp(other->values.Data(), one.values.Data(), sizeof(double) * one.values.Count()));
    EXPECT_EQ(other->low, one.low);
    EXPECT_EQ(other->high, one.high);
  }
}

TEST(HeightColours, AreTheMapsTables) {
  // Grey bands: the level the main map gives a height at t of its range.
  for (int level = 0; level < 256; ++level)
    EXPECT_EQ(HeightPixel(HeightColours::GreyBands, level / 255.0), ToPixel(ColourTableEntry(level))) << level;
  EXPECT_EQ(HeightPixel(HeightColours::GreyBands, 0.0), 0xFF282828u) << "grey 40 at the lowest";
  EXPECT_EQ(HeightPixel(HeightColours::GreyBands, 1.0), 0xFFF0F0F0u) << "grey 240 at the highest";
  for (int i = 0; i < 256; ++i) EXPECT_EQ(HeightPixel(HeightColours::Viridis, i / 255.0), ViridisPixel(i)) << i;
  for (HeightColours scheme : {HeightColours::GreyBands, HeightColours::Viridis}) {
    EXPECT_EQ(HeightPixel(scheme, -3.0), HeightPixel(scheme, 0.0));
    EXPECT_EQ(HeightPixel(scheme, 7.0), HeightPixel(scheme, 1.0));
    EXPECT_EQ(HeightPixel(scheme, std::nan("")), HeightPixel(scheme, 0.0));
  }
}
