// The ellipse of a symmetric 2 x 2 tensor over a map: principal axes and
// their ratio checked against tensors built from known axes, and every point
// checked against the quadratic form x . T^-1 x, which needs no
// eigen-decomposition.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "pixels/TensorEllipse.h"

using namespace quarvel;

namespace {

struct Tensor {
  double xx, xy, yy;
};

// R(angle) diag(major, minor) R^T, the angle from +x towards +y.
Tensor Rotated(double major, double minor, double degrees) {
  const double a = degrees * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
  return {major * c * c + minor * s * s, (major - minor) * c * s, major * s * s + minor * c * c};
}

}  // namespace

TEST(TensorEllipse, AxesAngleAndRatioOfKnownTensors) {
  struct Case {
    const char* name;
    Tensor t;
    int rows, columns;
    double angle;  // degrees
    double ratio;  // semi-minor / semi-major
  };
  const Case cases[] = {
      {"isotropic: a circle", {2, 0, 2}, 100, 100, 0, 1},
      {"stronger in x", {4, 0, 1}, 100, 100, 0, 0.5},
      {"stronger in y: at 90, not -90", {1, 0, 9}, 100, 100, 90, 1.0 / 3},
      {"stronger in y, xy = -0", {1, -0.0, 9}, 100, 100, 90, 1.0 / 3},
      {"rotated 30 towards y", Rotated(4, 1, 30), 64, 64, 30, 0.5},
      {"rotated 30 away from y", Rotated(4, 1, -30), 64, 64, -30, 0.5},
      {"rotated 120 is -60", Rotated(16, 1, 120), 64, 64, -60, 0.25},
      {"one way only", {1, 0, 0}, 10, 10, 0, 0},
      {"not square: centred, sized by the smaller side", Rotated(9, 4, 45), 64, 128, 45, 2.0 / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TensorEllipse e = EllipseOfTensor(c.t.xx, c.t.xy, c.t.yy, c.rows, c.columns);
    ASSERT_TRUE(e.valid);
    EXPECT_DOUBLE_EQ(e.centreX, c.columns / 2.0);
    EXPECT_DOUBLE_EQ(e.centreY, c.rows / 2.0);
    EXPECT_DOUBLE_EQ(e.semiMajor, kEllipseFill * std::min(c.rows, c.columns) / 2);
    EXPECT_NEAR(e.semiMinor / e.semiMajor, c.ratio, 1e-12);
    EXPECT_NEAR(e.angleDegrees, c.angle, 1e-9);
    EXPECT_GT(e.angleDegrees, -90);
    EXPECT_LE(e.angleDegrees, 90);
  }
}

TEST(TensorEllipse, RowsGoDownSoAPositiveAngleTurnsClockwiseOnScreen) {
  // Flow easiest from the top left to the bottom right of the screen: xy > 0.
  const TensorEllipse down = EllipseOfTensor(Rotated(4, 1, 30).xx, Rotated(4, 1, 30).xy, Rotated(4, 1, 30).yy, 100, 100);
  const auto ends = EllipseAxisEnds(down);
  ASSERT_EQ(ends.size(), 4u);
  const double a = down.semiMajor;
  EXPECT_NEAR(ends[0].first, 50 + a * std::cos(std::numbers::pi / 6), 1e-9);
  EXPECT_NEAR(ends[0].second, 50 + a * std::sin(std::numbers::pi / 6), 1e-9) << "below the centre: a larger row";
  EXPECT_NEAR(ends[1].second, 50 - a * 0.5, 1e-9);
  // The minor axis is at right angles, half as long.
  const double mx = ends[2].first - 50, my = ends[2].second - 50;
  EXPECT_NEAR(mx * std::cos(std::numbers::pi / 6) + my * std::sin(std::numbers::pi / 6), 0, 1e-9);
  EXPECT_NEAR(std::hypot(mx, my), a / 2, 1e-9);
  // Turned the other way: the end on the right lies above the centre.
  const Tensor up = Rotated(4, 1, -30);
  EXPECT_LT(EllipseAxisEnds(EllipseOfTensor(up.xx, up.xy, up.yy, 100, 100))[0].second, 50);
}

TEST(TensorEllipse, EveryPointOnTheQuadraticFormOfTheTensor) {
  // Semi-axes in proportion to the square roots of the principal values: the
  // points p satisfy (p - c) . T^-1 (p - c) = const, whatever T's axes are.
  for (const Tensor t : {Tensor{2, 0, 2}, Tensor{5, 0, 1}, Tensor{3, 1.2, 2}, Tensor{1, -0.7, 4}, Rotated(7, 2, 77)}) {
    const TensorEllipse e = EllipseOfTensor(t.xx, t.xy, t.yy, 80, 120);
    const auto points = EllipsePoints(e, 97);
    ASSERT_EQ(points.size(), 97u);
    const double det = t.xx * t.yy - t.xy * t.xy;
    auto form = [&](std::pair<double, double> p) {
      const double x = p.first - e.centreX, y = p.second - e.centreY;
      return (t.yy * x * x - 2 * t.xy * x * y + t.xx * y * y) / det;
    };
    const double first = form(points[0]);
    for (const auto& p : points) EXPECT_NEAR(form(p) / first, 1.0, 1e-12) << t.xx << " " << t.xy << " " << t.yy;
    // The farthest point is the end of the major axis.
    double farthest = 0;
    for (const auto& p : points) farthest = std::max(farthest, std::hypot(p.first - e.centreX, p.second - e.centreY));
    EXPECT_NEAR(farthest, e.semiMajor, 1e-12);
  }
}

TEST(TensorEllipse, NothingToDrawWhenNothingFlows) {
  const Tensor cases[] = {{0, 0, 0}, {-1, 0, -2}, {NAN, 0, 1}, {1, INFINITY, 1}};
  for (const Tensor& t : cases) {
    const TensorEllipse e = EllipseOfTensor(t.xx, t.xy, t.yy, 10, 10);
    EXPECT_FALSE(e.valid) << t.xx;
    EXPECT_TRUE(EllipsePoints(e, 12).empty());
    EXPECT_TRUE(EllipseAxisEnds(e).empty());
  }
  EXPECT_FALSE(EllipseOfTensor(1, 0, 1, 0, 10).valid) << "no map";
}
