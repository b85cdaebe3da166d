/*
 * Drainage runs are checked on small aperture maps whose outcome can be worked out by hand, on
 * random maps against a deliberately slow second model, and on large maps against known
 * statistics. A run takes a map of apertures with 0 for a closed cell, options and a Progress, and
 * gives back one result per direction. NaiveInvasion repeats the invasion with full scans, so its
 * order of cells can be compared with that of Invade step by step. Comparisons of order rest on
 * one tie rule: among equal pressures the cell with the lowest index goes first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>

#include "drainage/Drainage.h"
#include "drainage/Invasion.h"

namespace quarvel {
namespace {

Matrix<double> Filled(int rows, int columns, double value) {
  Matrix<double> m(rows, columns);
  std::fill(m.Data(), m.Data() + m.Count(), value);
  return m;
}

// An open cell takes two draws and a closed one takes one, so a different closedShare changes the
// rest of the map even with the same seed. Open apertures lie between 0.05 and 1.05, well away
// from the 0 that marks a closed cell. With closedShare 0 the test u < 0 fails for each cell and
// the map is fully open.
Matrix<double> Random(int rows, int columns, unsigned seed, double closedShare = 0.0) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  Matrix<double> m(rows, columns);
  for (int i = 0; i < m.Count(); ++i) {
    const double u = uniform(engine);
    m.Data()[i] = u < closedShare ? 0.0 : 0.05 + uniform(engine);
  }
  return m;
}

DrainageOptions NoFlow(CapillaryModel model = CapillaryModel::Aperture) {
  DrainageOptions o;
  o.capillary = model;
  // Zero points leaves the relative permeability curve out, which the invasion tests do not look
  // at.
  o.relativePermeabilityPoints = 0;
  return o;
}

TEST(DrainageKnownAnswers, PlatesBreakThroughAtTheirEntryPressure) {
  struct Case {
    double aperture, angle;
  };
  for (const Case c : {Case{0.1, 0.0}, Case{0.5, 30.0}, Case{2.0, 60.0}, Case{0.37, 89.0}}) {
    DrainageOptions o = NoFlow();
    o.contactAngle = c.angle;
    Progress progress;
    const DrainageResult r = RunDrainage(Filled(8, 12, c.aperture), o, progress);
    // The factor 1e-3 turns millimetres into metres, and 0.072 has to equal the default
    // interfacial tension. For 0.1 mm at 0 degrees this gives 2 * 0.072 / 0.0001 = 1440 Pa. The
    // comparison below is exact, so even a change in rounding would show.
    const double expected = 2.0 * 0.072 * std::cos(c.angle * std::numbers::pi / 180.0) / (c.aperture * 1e-3);
    for (const DrainageDirection* d : {&r.x, &r.y}) {
      EXPECT_EQ(d->breakthroughPressure, expected) << c.aperture << " mm, " << c.angle << " degrees";
      // All cells tie, so the map fills by index, one row after another in the x run. What is left
      // stays joined to the outlet and nothing gets trapped.
      EXPECT_EQ(d->finalSaturation, 1.0);
      EXPECT_EQ(d->trappedFraction, 0.0);
    }
  }
}

TEST(DrainageKnownAnswers, AWideChannelAlongTheFlowIsInvadedAlone) {
  Matrix<double> m = Filled(9, 20, 0.1);
  // Ten times the aperture means a tenth of the entry pressure, a gap wide enough that the further
  // terms of the Full model cannot divert the front into the walls.
  for (int c = 0; c < 20; ++c) m(4, c) = 1.0;
  for (CapillaryModel model : {CapillaryModel::Aperture, CapillaryModel::Full}) {
    Progress progress;
    DrainageOptions o = NoFlow(model);
    o.computeY = false;
    const DrainageResult r = RunDrainage(m, o, progress);
    // Steps count from 0, so a front that takes one cell per column reaches column 19 at step 19.
    // The phases compared below are those at breakthrough; the invasion itself goes on into the
    // narrow cells afterwards.
    EXPECT_EQ(r.x.breakthroughStep, 19);
    for (int row = 0; row < 9; ++row)
      for (int c = 0; c < 20; ++c) EXPECT_EQ(r.x.phases(row, c), row == 4 ? 1.0 : 0.0) << row << ", " << c;
    for (int c = 0; c < 20; ++c) EXPECT_EQ(r.x.invasionStep(4, c), c);
  }
}

TEST(DrainageKnownAnswers, StripesAcrossTheFlowFillColumnByColumn) {
  // Each column narrower than the last: a column's cells tie, and go in row order.
  Matrix<double> m(6, 10);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 10; ++c) m(r, c) = 1.0 - 0.05 * c;
  Progress progress;
  DrainageOptions o = NoFlow();
  o.computeY = false;
  const DrainageResult r = RunDrainage(m, o, progress);
  for (int row = 0; row < 6; ++row)
    for (int c = 0; c < 10; ++c) EXPECT_EQ(r.x.invasionStep(row, c), c * 6 + row);
  // The outlet column is touched once nine columns of six cells are full, which makes its first
  // cell step 54.
  EXPECT_EQ(r.x.breakthroughStep, 9 * 6);
}

TEST(DrainageKnownAnswers, APocketBehindANarrowRimIsTrapped) {
  // The rim needs ten times the pressure of the surroundings, so all 108 outer cells fill first
  // and cut the 6 by 6 block off from the outlet. The wide pocket inside would fill easily but
  // cannot be reached except through the rim.
  Matrix<double> m = Filled(12, 12, 0.5);
  for (int r = 3; r <= 8; ++r)
    for (int c = 3; c <= 8; ++c) m(r, c) = (r == 3 || r == 8 || c == 3 || c == 8) ? 0.05 : 2.0;
  for (bool trapping : {true, false}) {
    Progress progress;
    DrainageOptions o = NoFlow();
    o.trapping = trapping;
    const DrainageResult r = RunDrainage(m, o, progress);
    for (const DrainageDirection* d : {&r.x, &r.y}) {
      for (int row = 4; row <= 7; ++row)
        for (int c = 4; c <= 7; ++c) {
          if (trapping)
            EXPECT_EQ(d->invasionStep(row, c), -1.0);
          else
            EXPECT_GE(d->invasionStep(row, c), 0.0);
        }
      // The rim is trapped along with the pocket: 20 rim cells and 16 inner ones make 36 of 144.
      // Without trapping the invader finally breaks the rim and takes everything.
      EXPECT_DOUBLE_EQ(d->trappedFraction, trapping ? 36.0 / 144.0 : 0.0);
      EXPECT_DOUBLE_EQ(d->finalSaturation, trapping ? 108.0 / 144.0 : 1.0);
    }
  }
}

// The model again, written as plainly as possible: every step looks at every
// cell, and trapping is a flood fill from the outlet after every step.
struct Naive {
  std::vector<std::int32_t> order;
  // Number of cells already invaded when this one was cut off from the outlet, or -1 if that did
  // not happen. A cell isolated from the start gets 0.
  std::vector<std::int32_t> trappedAfter;
};

// Apertures are in metres, row by row; the invader enters at column 0 and the wetting phase leaves
// at the last column.
Naive NaiveInvasion(const std::vector<double>& a, int rows, int columns, const InvasionModel& m) {
  const int n = rows * columns;
  std::vector<int> state(n, 0);  // 0 wetting, 1 invaded, 2 trapped, 3 closed
  for (int i = 0; i < n; ++i)
    if (!(a[i] > 0.0)) state[i] = 3;
  Naive out;
  out.trappedAfter.assign(n, -1);
  // Starts from the outlet cells that still hold the wetting phase and spreads through wetting
  // neighbours. Cells already marked trapped are not looked at again, so trappedAfter keeps the
  // first step at which they were cut off.
  auto flood = [&] {
    std::vector<int> seen(n, 0), stack;
    for (int r = 0; r < rows; ++r)
      if (state[r * columns + columns - 1] == 0) {
        seen[r * columns + columns - 1] = 1;
        stack.push_back(r * columns + columns - 1);
      }
    while (!stack.empty()) {
      const int u = stack.back();
      stack.pop_back();
      const int r = u / columns, c = u % columns;
      const int ns[4][2] = {{r, c - 1}, {r, c + 1}, {r - 1, c}, {r + 1, c}};
      for (const auto& q : ns)
        if (q[0] >= 0 && q[0] < rows && q[1] >= 0 && q[1] < columns && state[q[0] * columns + q[1]] == 0 &&
            !seen[q[0] * columns + q[1]]) {
          seen[q[0] * columns + q[1]] = 1;
          stack.push_back(q[0] * columns + q[1]);
        }
    }
    for (int i = 0; i < n; ++i)
      if (state[i] == 0 && !seen[i]) {
        state[i] = 2;
        out.trappedAfter[i] = static_cast<std::int32_t>(out.order.size());
      }
  };
  auto pressure = [&](int i) {
    const int r = i / columns, c = i % columns;
    // Capillary pressure between parallel plates, inversely proportional to the aperture.
    double p = 2.0 * m.tension * m.cosAngle / a[i];
    // The curvature term compares the invaded share of a disc around the cell with one half. With
    // radius 1.5 the disc has nine cells: three invaded give 0.5 - 3/9, about +0.17, and raise the
    // pressure, while six give about -0.17 and lower it.
    if (m.curvatureRadius > 0.0) {
      const int reach = static_cast<int>(m.curvatureRadius);
      int inside = 0, invaded = 0;
      for (int dr = -reach; dr <= reach; ++dr)
        for (int dc = -reach; dc <= reach; ++dc) {
          if (dr * dr + dc * dc > m.curvatureRadius * m.curvatureRadius) continue;
          const int rr = r + dr, cc = c + dc;
          // Cells left of the map are kept on purpose: they belong to the inlet reservoir and
          // count as invaded below. Beyond the other three edges there is nothing to count, so the
          // disc shrinks there.
          if (rr < 0 || rr >= rows || cc >= columns) continue;
          ++inside;
          if (cc < 0 || state[rr * columns + cc] == 1) ++invaded;
        }
      p += m.tension * 3.0 * std::numbers::pi * (0.5 - static_cast<double>(invaded) / inside) /
           (2.0 * m.curvatureRadius * m.cellSize);
    }
    return p + m.gravityGradient * (c + 0.5) * m.cellSize;
  };
  // Needed before the first step, because closed cells can isolate a region from the outlet at the
  // very start.
  if (m.trapping) flood();
  for (;;) {
    int best = -1;
    double bestP = 0.0;
    for (int i = 0; i < n; ++i) {
      if (state[i] != 0) continue;
      const int r = i / columns, c = i % columns;
      // Column 0 touches the reservoir. That test comes first and also keeps state[i - 1] from
      // reading the end of the previous row.
      const bool touches = c == 0 || state[i - 1] == 1 || (c + 1 < columns && state[i + 1] == 1) ||
                           (r > 0 && state[i - columns] == 1) || (r + 1 < rows && state[i + columns] == 1);
      if (!touches) continue;
      const double p = pressure(i);
      // The strict comparison leaves a tie with the lower index, the order the fast invasion has
      // to reproduce.
      if (best < 0 || p < bestP) {
        best = i;
        bestP = p;
      }
    }
    // Breakthrough does not end the loop; it runs until no wetting cell touches the invader.
    if (best < 0) break;
    state[best] = 1;
    out.order.push_back(best);
    if (m.trapping) flood();
  }
  return out;
}

TEST(DrainageInvasion, AgreesStepForStepWithAPlainReimplementation) {
  for (unsigned seed = 1; seed <= 6; ++seed)
    for (bool trapping : {true, false})
      for (double radius : {0.0, 1.5, 2.5}) {
        const int rows = 9 + seed % 3, columns = 13 - seed % 4;
        // Odd seeds close about a fifth of the cells, even seeds none, so both closed regions and
        // fully open maps are covered.
        const Matrix<double> map = Random(rows, columns, seed, seed % 2 ? 0.2 : 0.0);
        std::vector<double> a(map.Data(), map.Data() + map.Count());
        for (double& v : a) v *= 1e-3;
        InvasionModel m;
        m.trapping = trapping;
        m.curvatureRadius = radius;
        m.cosAngle = 0.8;
        // One seed adds gravity, which makes the pressure depend on the column as well as on the
        // aperture.
        m.gravityGradient = seed == 3 ? 2e5 : 0.0;
        Progress progress;
        const InvasionRun run = Invade(a, rows, columns, m, progress);
        const Naive plain = NaiveInvasion(a, rows, columns, m);
        EXPECT_EQ(run.order, plain.order) << "seed " << seed << ", trapping " << trapping << ", radius " << radius;
        EXPECT_EQ(run.trappedAfter, plain.trappedAfter) << "seed " << seed << ", radius " << radius;
      }
}

TEST(DrainageInvasion, YReadsTheMapTransposed) {
  const Matrix<double> m = Random(7, 11, 42, 0.1);
  Matrix<double> t(11, 7);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 11; ++c) t(c, r) = m(r, c);
  DrainageOptions alongY = NoFlow(CapillaryModel::Full), alongX = NoFlow(CapillaryModel::Full);
  alongY.computeX = false;
  // 1100 / 7 over 11 columns gives the same cell size as the default size over the 7 columns of
  // the transposed map. The curvature term depends on the cell size, so unequal cells could change
  // the order.
  alongY.physicalSize = 1100.0 / 7.0;  // cells of 100 / 7 mm in both
  alongX.computeY = false;
  Progress p1, p2;
  const DrainageResult y = RunDrainage(m, alongY, p1);
  const DrainageResult x = RunDrainage(t, alongX, p2);
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 11; ++c) {
      EXPECT_EQ(y.y.invasionStep(r, c), x.x.invasionStep(c, r));
      EXPECT_EQ(y.y.phases(r, c), x.x.phases(c, r));
    }
  EXPECT_EQ(y.y.breakthroughPressure, x.x.breakthroughPressure);
}

TEST(DrainageRelativePermeability, FromOnePhaseToTheOther) {
  const Matrix<double> m = Random(24, 32, 7, 0.05);
  Progress progress;
  DrainageOptions o;
  o.computeY = false;
  const DrainageResult r = RunDrainage(m, o, progress);
  const DrainageDirection& d = r.x;
  // Asserted rather than expected, because front() and back() below need a curve that is not
  // empty.
  ASSERT_EQ(d.relativeSaturation.size(), 20u);
  EXPECT_EQ(d.relativeSaturation.front(), 0.0);
  EXPECT_NEAR(d.relativeWetting.front(), 1.0, 1e-9);
  EXPECT_EQ(d.relativeNonwetting.front(), 0.0);
  // Searched for by exact value: breakthrough has to be a point of the curve itself, not fall
  // between two points.
  EXPECT_NE(std::find(d.relativeSaturation.begin(), d.relativeSaturation.end(), d.saturationAtBreakthrough),
            d.relativeSaturation.end());
  for (std::size_t k = 0; k < d.relativeSaturation.size(); ++k) {
    EXPECT_GE(d.relativeWetting[k], 0.0);
    EXPECT_LE(d.relativeWetting[k], 1.0);
    EXPECT_GE(d.relativeNonwetting[k], 0.0);
    EXPECT_LE(d.relativeNonwetting[k], 1.0);
    if (k == 0) continue;
    EXPECT_GT(d.relativeSaturation[k], d.relativeSaturation[k - 1]);
    // The small slack allows for round-off in the computed flow, while the saturation above must
    // rise strictly.
    EXPECT_LE(d.relativeWetting[k], d.relativeWetting[k - 1] + 1e-9);
    EXPECT_GE(d.relativeNonwetting[k], d.relativeNonwetting[k - 1] - 1e-9);
  }
  // Before breakthrough the invader does not span the map.
  for (std::size_t k = 0; k < d.relativeSaturation.size(); ++k) {
    if (d.relativeSaturation[k] < d.saturationAtBreakthrough) { EXPECT_EQ(d.relativeNonwetting[k], 0.0); }
  }
  EXPECT_GT(d.relativeNonwetting.back(), 0.0);
}

TEST(DrainageStatistics, InvadedClusterDimensionOfUncorrelatedApertures) {
  // Wilkinson and Willemsen (1983): 91/48 without trapping, about 1.82 with.
  // Box counting at 512 cells comes out a few hundredths low and spreads by as
  // much from map to map; trapping lowers it on the same maps.
  double mean[2] = {0.0, 0.0};
  const int maps = 3;
  for (bool trapping : {false, true})
    for (int k = 0; k < maps; ++k) {
      DrainageOptions o = NoFlow();
      o.trapping = trapping;
      o.computeY = false;
      Progress progress;
      // The flag picks the slot: 0 without trapping, 1 with. Both passes use the same three seeds,
      // so the difference checked last comes from trapping and not from the maps.
      mean[trapping] += RunDrainage(Random(512, 512, 100 + k), o, progress).x.fractalDimension / maps;
    }
  EXPECT_NEAR(mean[0], 91.0 / 48.0, 0.1);
  EXPECT_NEAR(mean[1], 1.82, 0.1);
  // 91/48 is about 1.896, only 0.08 above 1.82, so the two bands above overlap and would not show
  // on their own that trapping lowers the dimension.
  EXPECT_GT(mean[0] - mean[1], 0.03);
}

TEST(DrainageInput, BadValuesAreNamed) {
  struct Case {
    void (*set)(DrainageOptions&);
    const char* name;
  };
  const Case cases[] = {
      {[](DrainageOptions& o) { o.interfacialTension = 0.0; }, "interfacial tension"},
      {[](DrainageOptions& o) { o.interfacialTension = NAN; }, "interfacial tension"},
      {[](DrainageOptions& o) { o.contactAngle = 90.0; }, "contact angle"},
      {[](DrainageOptions& o) { o.contactAngle = -1.0; }, "contact angle"},
      {[](DrainageOptions& o) { o.gravityAngle = INFINITY; }, "gravity angle"},
      {[](DrainageOptions& o) { o.densityDifference = NAN; }, "density difference"},
      {[](DrainageOptions& o) { o.curvatureRadius = -1.0; }, "curvature radius"},
  };
  for (const Case& c : cases) {
    DrainageOptions o = NoFlow();
    c.set(o);
    Progress progress;
    try {
      RunDrainage(Filled(4, 4, 0.5), o, progress);
      // Reached when nothing was thrown. An exception of another type is not caught here and fails
      // the test as well.
      ADD_FAILURE() << c.name << " was taken";
    } catch (const std::invalid_argument& e) {
      // rfind with start 0 matches at the beginning alone, so the message has to open with the
      // name of the option.
      EXPECT_EQ(std::string(e.what()).rfind(c.name, 0), 0u) << e.what();
    }
  }
  Matrix<double> shut = Filled(4, 6, 0.5);
  // Closing the whole first column leaves the x run no cell to enter by.
  for (int r = 0; r < 4; ++r) shut(r, 0) = 0.0;
  Progress progress;
  EXPECT_THROW(RunDrainage(shut, NoFlow(), progress), std::invalid_argument);
}

TEST(DrainageProgress, CancelStopsTheInvasion) {
  Progress progress;
  int reports = 0;
  progress.observer = [&](double) {
    // Cancels from inside the first report, while the run is under way, so the exception has to
    // come out of the running computation.
    if (++reports == 1) progress.Cancel();
  };
  DrainageOptions o = NoFlow();
  EXPECT_THROW(RunDrainage(Random(256, 256, 3), o, progress), CancelledError);
}

}  // namespace
}  // namespace quarvel
