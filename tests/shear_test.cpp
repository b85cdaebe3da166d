// Shear of the walls: whole-cell rolls against an independent roll and
// contact, sub-cell Fourier shifts against analytic sinusoids, walls that do
// not repeat, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/GenerationRun.h"
#include "shear/Shear.h"

using namespace quarvel;

namespace {

FractureResult Generate(int rows, int columns, bool periodic = true) {
  GenerationRequest request;
  request.inputs.rows = rows;
  request.inputs.columns = columns;
  request.inputs.periodic = periodic;
  request.choices.method = MethodKind::Vesk;
  Progress progress;
  GenerationOutcome outcome = GenerateFracture(request, progress);
  EXPECT_TRUE(outcome.Completed());
  return std::move(outcome.fracture);
}

ShearedMap Shear(const FractureResult& f, double u, double degrees, bool periodic = true) {
  ShearOptions options;
  options.directionDegrees = degrees;
  options.periodic = periodic;
  Progress progress;
  return ShearFracture(f, u, options, progress);
}

bool SameBits(const Matrix<double>& a, const Matrix<double>& b) {
  return a.Rows() == b.Rows() && a.Columns() == b.Columns() &&
         std::memcmp(a.Data(), b.Data(), sizeof(double) * a.Count()) == 0;
}

// The model written out: top(r, c) = old top(r - kr, c - kc) over the part
// both walls cover (all of it, wrapped, when they repeat), lowered by the
// smallest top - bottom.
Matrix<double> RollThenContact(const FractureResult& f, int kr, int kc, bool periodic) {
  const int rows = f.aperture.Rows(), columns = f.aperture.Columns();
  const int r0 = periodic ? 0 : std::max(0, kr), r1 = periodic ? rows - 1 : std::min(rows - 1, rows - 1 + kr);
  const int c0 = periodic ? 0 : std::max(0, kc), c1 = periodic ? columns - 1 : std::min(columns - 1, columns - 1 + kc);
  Matrix<double> top(r1 - r0 + 1, c1 - c0 + 1), bottom(top.Rows(), top.Columns());
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) {
      top(r - r0, c - c0) = f.topSurface(((r - kr) % rows + rows) % rows, ((c - kc) % columns + columns) % columns);
      bottom(r - r0, c - c0) = f.bottomSurface(r, c);
    }
  double gap = INFINITY;
  for (long e = 0; e < top.Count(); ++e) gap = std::min(gap, top.Data()[e] - bottom.Data()[e]);
  Matrix<double> aperture(top.Rows(), top.Columns());
  for (long e = 0; e < top.Count(); ++e) aperture.Data()[e] = (top.Data()[e] - gap) - bottom.Data()[e];
  return aperture;
}

}  // namespace

TEST(Shear, NoShiftOrAWholePeriodGivesTheFractureAsItIs) {
  const FractureResult f = Generate(64, 128);
  const double cell = f.CellSize();
  for (const auto& [u, degrees] : {std::pair{0.0, 0.0}, {0.0, 33.0}, {100.0, 0.0}, {64 * cell, 90.0}, {200.0, 180.0}}) {
    const ShearedMap m = Shear(f, u, degrees);
    EXPECT_TRUE(SameBits(m.aperture, f.aperture)) << u << " mm at " << degrees;
    EXPECT_EQ(m.dilation, 0.0);
  }
  const ShearedMap cut = Shear(Generate(64, 64, false), 0.0, 0.0, false);
  EXPECT_EQ(cut.aperture.Columns(), 64);
}

TEST(Shear, WholeCellsAreRollsThenContactBitForBit) {
  const FractureResult f = Generate(64, 128);
  const FractureResult cut = Generate(64, 128, false);
  const double d = f.CellSize();
  struct Case {
    double cells, degrees;
    int kr, kc;
  };
  for (const Case c : {Case{3, 0, 0, 3}, Case{2, 90, 2, 0}, Case{5, 180, 0, -5}, Case{7, 270, -7, 0},
                       Case{130, 0, 0, 130}}) {
    for (const bool periodic : {true, false}) {
      if (!periodic && c.cells >= 64) continue;
      const FractureResult& walls = periodic ? f : cut;
      const ShearedMap m = Shear(walls, c.cells * d, c.degrees, periodic);
      const Matrix<double> expected = RollThenContact(walls, c.kr, c.kc, periodic);
      EXPECT_TRUE(SameBits(m.aperture, expected)) << c.cells << " cells at " << c.degrees << ", periodic " << periodic;
      double minimum = INFINITY;
      for (long e = 0; e < m.aperture.Count(); ++e) minimum = std::min(minimum, m.aperture.Data()[e]);
      EXPECT_EQ(minimum, 0.0);
      EXPECT_GT(m.contactFraction, 0.0);
    }
  }
}

// A sinusoid below the Nyquist wave number moves exactly by any fraction of
// a cell; two half shifts make one whole shift.
TEST(Shear, SubCellShiftsMoveBandLimitedWallsExactly) {
  const int rows = 32, columns = 64;
  auto wave = [&](double dr, double dc) {
    Matrix<double> m(rows, columns);
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < columns; ++c)
        m(r, c) = std::cos(2 * M_PI * (3.0 * (c - dc) / columns + 2.0 * (r - dr) / rows)) +
                  0.5 * std::sin(2 * M_PI * (7.0 * (c - dc) / columns - 5.0 * (r - dr) / rows));
    return m;
  };
  const Matrix<double> w = wave(0, 0);
  struct Case {
    double rows, columns;
  };
  for (const Case s : {Case{0, 0.5}, Case{0.25, 0}, Case{0.3, 0.7}, Case{-1.6, 2.2}}) {
    const Matrix<double> shifted = ShiftPeriodic(w, s.rows, s.columns);
    const Matrix<double> expected = wave(s.rows, s.columns);
    for (long e = 0; e < w.Count(); ++e) ASSERT_NEAR(shifted.Data()[e], expected.Data()[e], 1e-12) << e;
    const Matrix<double> twice = ShiftPeriodic(ShiftPeriodic(w, s.rows / 2, s.columns / 2), s.rows / 2, s.columns / 2);
    for (long e = 0; e < w.Count(); ++e) ASSERT_NEAR(twice.Data()[e], shifted.Data()[e], 1e-12) << e;
  }
  // Whole cells through the transform and as rolls agree.
  const Matrix<double> half = ShiftPeriodic(ShiftPeriodic(w, 0, 0.5), 0, 0.5);
  const Matrix<double> whole = ShiftPeriodic(w, 0, 1);
  for (long e = 0; e < w.Count(); ++e) ASSERT_NEAR(half.Data()[e], whole.Data()[e], 1e-12);
}

// On a generated wall: half a cell twice is one cell. A real wall holds its
// Nyquist wave number as a cosine, which a half-cell shift turns into the
// sine its samples cannot hold; past that first shift, shifts compose.
TEST(Shear, HalfCellsTwiceAreOneCellOnAGeneratedWall) {
  const FractureResult f = Generate(64, 128);
  for (const auto& [rows, columns] : {std::pair{0.0, 0.5}, {0.5, 0.0}, {0.5, 0.5}}) {
    const Matrix<double> w = ShiftPeriodic(f.topSurface, rows, columns);
    const Matrix<double> twice = ShiftPeriodic(ShiftPeriodic(w, rows, columns), rows, columns);
    const Matrix<double> once = ShiftPeriodic(w, 2 * rows, 2 * columns);
    double spread = 0;
    for (long e = 0; e < w.Count(); ++e) spread += w.Data()[e] * w.Data()[e];
    spread = std::sqrt(spread / static_cast<double>(w.Count()));
    for (long e = 0; e < w.Count(); ++e) ASSERT_NEAR(twice.Data()[e], once.Data()[e], 1e-12 * spread) << e;
  }
}

// Walls that do not repeat keep where they overlap; a sub-cell shift there
// interpolates the top linearly.
TEST(Shear, NonPeriodicWallsKeepTheOverlapInterpolatedLinearly) {
  const FractureResult f = Generate(64, 64, false);
  const double d = f.CellSize();
  const ShearedMap m = Shear(f, 2.5 * d, 0.0, false);
  ASSERT_EQ(m.aperture.Rows(), 64);
  ASSERT_EQ(m.aperture.Columns(), 61);  // columns 3 .. 63 see the top's 0.5 .. 60.5
  Matrix<double> top(64, 61), bottom(64, 61);
  for (int r = 0; r < 64; ++r)
    for (int c = 0; c < 61; ++c) {
      const int from = c + 3 - 3;  // c + 3 - 2.5 = from + 0.5
      top(r, c) = 0.5 * f.topSurface(r, from) + 0.5 * f.topSurface(r, from + 1);
      bottom(r, c) = f.bottomSurface(r, c + 3);
    }
  double gap = INFINITY;
  for (long e = 0; e < top.Count(); ++e) gap = std::min(gap, top.Data()[e] - bottom.Data()[e]);
  for (long e = 0; e < top.Count(); ++e)
    ASSERT_NEAR(m.aperture.Data()[e], (top.Data()[e] - gap) - bottom.Data()[e], 1e-12) << e;
}

TEST(Shear, RefusalsNameTheFault) {
  const FractureResult f = Generate(64, 64);
  const FractureResult cut = Generate(64, 64, false);
  const FractureResult mapOnly = ApertureOnly(f.aperture, f.physicalSize);
  struct Case {
    const FractureResult* fracture;
    std::vector<double> displacements;
    double degrees;
    bool periodic;
    const char* says;
  };
  for (const Case& c : {Case{&f, {-1.0}, 0, true, "displacement -1 mm"}, Case{&f, {2, 1}, 0, true, "ascending"},
                        Case{&f, {1, 1}, 0, true, "given twice"}, Case{&f, {NAN}, 0, true, "displacement nan"},
                        Case{&f, {1}, NAN, true, "direction"}, Case{&f, {}, 0, true, "no displacement"},
                        Case{&mapOnly, {1}, 0, true, "both walls"}, Case{&cut, {100}, 0, false, "less than two cells of overlap"},
                        Case{&cut, {98}, 90, false, "less than two cells of overlap"}}) {
    ShearOptions options;
    options.directionDegrees = c.degrees;
    options.periodic = c.periodic;
    try {
      CheckShear(*c.fracture, c.displacements, options);
      ADD_FAILURE() << c.says << ": not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  ShearOptions options;
  options.periodic = false;
  EXPECT_NO_THROW(CheckShear(cut, {0, 50, 96}, options)) << "an overlap of two columns or more is a map";
}

// Angles are taken modulo a turn: any number of whole turns, however large,
// shears as the angle within one turn does, and a finite map comes out.
TEST(Shear, AnglesAreTakenModuloATurn) {
  const FractureResult f = Generate(64, 64);
  const FractureResult cut = Generate(64, 64, false);
  const double turns = 360.0 * 0x1p40;  // exact in doubles, as is every multiple below
  struct Case {
    double degrees, within;
  };
  for (const bool periodic : {true, false})
    for (const Case& c : {Case{30.0 + turns, 30.0}, Case{-330.0 - turns, -330.0}, Case{90.0 + 7 * turns, 90.0},
                          Case{1e308, std::fmod(1e308, 360.0)}, Case{-1e308, std::fmod(-1e308, 360.0)},
                          Case{0x1p1000, std::fmod(0x1p1000, 360.0)}}) {
      const FractureResult& walls = periodic ? f : cut;
      const ShearedMap far = Shear(walls, 1.3, c.degrees, periodic);
      const ShearedMap near = Shear(walls, 1.3, c.within, periodic);
      EXPECT_TRUE(SameBits(far.aperture, near.aperture)) << c.degrees << (periodic ? "" : ", non-periodic");
      for (long e = 0; e < far.aperture.Count(); ++e)
        ASSERT_TRUE(std::isfinite(far.aperture.Data()[e])) << c.degrees << " at " << e;
    }
}
