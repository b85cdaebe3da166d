// The transmissivity tensor of periodic aperture maps: layered maps, a
// rotation, a diagonal anisotropy and a constant map with answers known in
// closed form, small maps against a direct solve of the periodic system
// written here, the symmetry of the off-diagonals, bad input, cancellation
// and thread counts.
#include "flow/Tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace quarvel;

namespace {

double Cube12(double a) { return a > 0.0 ? a * a * a / 12.0 : 0.0; }

Matrix<double> Uniform(int rows, int columns, double a) {
  Matrix<double> m(rows, columns);
  std::fill(m.Data(), m.Data() + m.Count(), a);
  return m;
}

// A rough map: random cosines with falling amplitudes, cut at zero
// (contact), and single closed cells sprinkled over it. `stretch` > 1 draws
// the waves' crests along `degrees` from +x towards +y, so the map
// conducts better along that direction.
Matrix<double> RoughMap(int rows, int columns, unsigned seed, double sprinkle = 0.03, double stretch = 1.0,
                        double degrees = 0.0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double angle = degrees * std::numbers::pi / 180.0;
  struct Wave {
    double kx, ky, phase, amplitude;
  };
  std::vector<Wave> waves;
  for (int k = 0; k < 24; ++k) {
    // Across the crests and along them, in cycles over the map's mean side.
    const double across = 1 + 7 * unit(rng), along = (1 + 7 * unit(rng)) / stretch;
    const double sign = unit(rng) < 0.5 ? -1.0 : 1.0;
    const double kx = -std::sin(angle) * across + sign * std::cos(angle) * along;
    const double ky = std::cos(angle) * across + sign * std::sin(angle) * along;
    const double length = std::sqrt(static_cast<double>(rows) * columns);
    waves.push_back({2.0 * std::numbers::pi * kx / length, 2.0 * std::numbers::pi * ky / length,
                     2.0 * std::numbers::pi * unit(rng), 1.0 / std::hypot(across, along)});
  }
  // Heights of standard deviation 1 about the mean: a little under a tenth
  // of the map in contact before the sprinkling.
  double variance = 0.0;
  for (const Wave& w : waves) variance += 0.5 * w.amplitude * w.amplitude;
  Matrix<double> a(rows, columns);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      double h = 0.0;
      for (const Wave& w : waves) h += w.amplitude * std::cos(w.kx * c + w.ky * r + w.phase);
      a(r, c) = 0.25 + 0.18 * h / std::sqrt(variance);
    }
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (unit(rng) < sprinkle) a(r, c) = 0.0;
  return a;
}

// The map turned by 90 degrees: row r becomes column rows - 1 - r.
Matrix<double> Turned(const Matrix<double>& a) {
  Matrix<double> b(a.Columns(), a.Rows());
  for (int r = 0; r < a.Rows(); ++r)
    for (int c = 0; c < a.Columns(); ++c) b(c, a.Rows() - 1 - r) = a(r, c);
  return b;
}

Matrix<double> FromRows(const std::vector<std::string>& rows, double open) {
  Matrix<double> a(static_cast<int>(rows.size()), static_cast<int>(rows[0].size()));
  for (int r = 0; r < a.Rows(); ++r)
    for (int c = 0; c < a.Columns(); ++c) a(r, c) = rows[static_cast<size_t>(r)][static_cast<size_t>(c)] == '#' ? 0.0 : open * (1.0 + 0.1 * ((r * 7 + c * 3) % 5));
  return a;
}

// ---- an independent solve of the periodic system ----------------------------
//
// Clusters by breadth-first search over open cells (neighbours taken round
// the map's ends), the pressure p' of each gradient by dense Gaussian
// elimination with partial pivoting, one equation per cluster replaced by
// p' = 0 at its first cell, closed cells p' = 0. Every cluster is solved,
// those that carry no flow included: the mean flows are summed over every
// cell's right and lower faces.
struct DirectTensor {
  double xx, yx, xy, yy;  // yx: mean flow in y under the gradient along x
};

DirectTensor DirectSolve(const Matrix<double>& a) {
  const int R = a.Rows(), C = a.Columns(), n = R * C;
  std::vector<double> T(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) T[static_cast<size_t>(i)] = Cube12(a.Data()[i]);
  auto g = [&](int i, int j) {
    const double x = T[static_cast<size_t>(i)], y = T[static_cast<size_t>(j)];
    return x > 0.0 && y > 0.0 ? 2.0 * x * y / (x + y) : 0.0;
  };
  auto at = [&](int r, int c) { return ((r + R) % R) * C + (c + C) % C; };
  // Neighbours and where they lie: right, left, below, above.
  const int dr[4] = {0, 0, 1, -1}, dc[4] = {1, -1, 0, 0};

  std::vector<int> cluster(static_cast<size_t>(n), -1);
  std::vector<char> pinned(static_cast<size_t>(n), 0);
  int clusters = 0;
  for (int start = 0; start < n; ++start) {
    if (!(T[static_cast<size_t>(start)] > 0.0) || cluster[static_cast<size_t>(start)] >= 0) continue;
    pinned[static_cast<size_t>(start)] = 1;
    std::vector<int> queue{start};
    cluster[static_cast<size_t>(start)] = clusters;
    for (size_t k = 0; k < queue.size(); ++k) {
      const int i = queue[k];
      for (int e = 0; e < 4; ++e) {
        const int j = at(i / C + dr[e], i % C + dc[e]);
        if (T[static_cast<size_t>(j)] > 0.0 && cluster[static_cast<size_t>(j)] < 0) {
          cluster[static_cast<size_t>(j)] = clusters;
          queue.push_back(j);
        }
      }
    }
    ++clusters;
  }

  DirectTensor result{};
  for (int gradient = 0; gradient < 2; ++gradient) {
    const double Gx = gradient == 0 ? 1.0 : 0.0, Gy = 1.0 - Gx;
    std::vector<double> M(static_cast<size_t>(n) * n, 0.0), rhs(static_cast<size_t>(n), 0.0);
    auto m = [&](int i, int j) -> double& { return M[static_cast<size_t>(i) * n + j]; };
    for (int i = 0; i < n; ++i) {
      if (!(T[static_cast<size_t>(i)] > 0.0) || pinned[static_cast<size_t>(i)]) {
        m(i, i) = 1.0;
        continue;
      }
      for (int e = 0; e < 4; ++e) {
        const int j = at(i / C + dr[e], i % C + dc[e]);
        const double gij = g(i, j);
        // Flow from i to j: gij (G.e + p'i - p'j) = 0 summed over j.
        m(i, i) += gij;
        m(i, j) -= gij;
        rhs[static_cast<size_t>(i)] -= gij * (Gx * dc[e] + Gy * dr[e]);
      }
    }
    for (int k = 0; k < n; ++k) {
      int pivot = k;
      for (int i = k + 1; i < n; ++i)
        if (std::abs(m(i, k)) > std::abs(m(pivot, k))) pivot = i;
      if (pivot != k) {
        for (int j = 0; j < n; ++j) std::swap(m(k, j), m(pivot, j));
        std::swap(rhs[static_cast<size_t>(k)], rhs[static_cast<size_t>(pivot)]);
      }
      for (int i = k + 1; i < n; ++i) {
        const double f = m(i, k) / m(k, k);
        if (f == 0.0) continue;
        for (int j = k; j < n; ++j) m(i, j) -= f * m(k, j);
        rhs[static_cast<size_t>(i)] -= f * rhs[static_cast<size_t>(k)];
      }
    }
    std::vector<double> p(static_cast<size_t>(n));
    for (int i = n - 1; i >= 0; --i) {
      double v = rhs[static_cast<size_t>(i)];
      for (int j = i + 1; j < n; ++j) v -= m(i, j) * p[static_cast<size_t>(j)];
      p[static_cast<size_t>(i)] = v / m(i, i);
    }
    double flowX = 0.0, flowY = 0.0;
    for (int i = 0; i < n; ++i) {
      const int right = at(i / C, i % C + 1), below = at(i / C + 1, i % C);
      flowX += g(i, right) * (Gx + p[static_cast<size_t>(i)] - p[static_cast<size_t>(right)]);
      flowY += g(i, below) * (Gy + p[static_cast<size_t>(i)] - p[static_cast<size_t>(below)]);
    }
    (gradient == 0 ? result.xx : result.xy) = flowX / n;
    (gradient == 0 ? result.yx : result.yy) = flowY / n;
  }
  return result;
}

TransmissivityTensor Tensor(const Matrix<double>& a, FlowOptions options = {}) {
  Progress progress;
  return ComputeTensor(a, options, progress);
}

// |x - y| within `relative` of `scale`.
#define EXPECT_CLOSE(x, y, scale, relative) EXPECT_NEAR(x, y, (relative) * (scale))

// ---- known answers -----------------------------------------------------------

TEST(TensorAnalytic, ConstantMapIsItsCellsTransmissivityInEveryDirection) {
  for (const double a : {0.3, 2.0}) {
    const TransmissivityTensor t = Tensor(Uniform(12, 20, a));
    const double T = Cube12(a);
    EXPECT_CLOSE(t.xx, T, T, 1e-12);
    EXPECT_CLOSE(t.yy, T, T, 1e-12);
    EXPECT_CLOSE(t.xy, 0.0, T, 1e-12);
    EXPECT_CLOSE(t.major, T, T, 1e-12);
    EXPECT_CLOSE(t.minor, T, T, 1e-12);
    EXPECT_EQ(t.angleDegrees, 0.0);
    for (double h : {t.hydraulicApertureX, t.hydraulicApertureY, t.hydraulicApertureMajor, t.hydraulicApertureMinor})
      EXPECT_CLOSE(h, a, a, 1e-12);
    EXPECT_EQ(t.relativeResidual, 0.0);
  }
}

// Rows of constant aperture: along them the rows carry side by side (the
// arithmetic mean of a^3/12), across them in series (the harmonic mean:
// with harmonic-mean links, the resistances 1/T of the cells add up exactly,
// the last row linked to the first). A closed row stops all flow across.
TEST(TensorAnalytic, StripesGiveTheLayeredAnswer) {
  struct Case {
    const char* name;
    std::vector<double> layers;
  };
  const std::vector<Case> cases = {{"smooth", {0.2, 0.5, 0.3, 0.8, 0.25, 0.4}},
                                   {"eight decades of a^3", {1e-3, 0.5, 2.0, 0.05, 1.0, 0.7, 0.1, 0.3}},
                                   {"a closed row", {0.2, 0.5, 0.0, 0.8, 0.25, 0.4, 0.6, 0.1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int R = static_cast<int>(c.layers.size()), C = 16;
    double arithmetic = 0.0, resistance = 0.0;
    bool closed = false;
    for (double a : c.layers) {
      arithmetic += Cube12(a) / R;
      closed = closed || a <= 0.0;
      if (a > 0.0) resistance += 1.0 / Cube12(a);
    }
    const double harmonic = closed ? 0.0 : R / resistance;
    Matrix<double> alongX(R, C), alongY(C, R);
    for (int r = 0; r < R; ++r)
      for (int k = 0; k < C; ++k) alongX(r, k) = alongY(k, r) = c.layers[static_cast<size_t>(r)];
    const TransmissivityTensor x = Tensor(alongX), y = Tensor(alongY);
    EXPECT_CLOSE(x.xx, arithmetic, arithmetic, 1e-9);
    EXPECT_CLOSE(x.yy, harmonic, arithmetic, 1e-9);
    EXPECT_CLOSE(x.xy, 0.0, arithmetic, 1e-12);
    EXPECT_NEAR(x.angleDegrees, 0.0, 1e-9);
    EXPECT_CLOSE(y.yy, arithmetic, arithmetic, 1e-9);
    EXPECT_CLOSE(y.xx, harmonic, arithmetic, 1e-9);
    EXPECT_CLOSE(y.xy, 0.0, arithmetic, 1e-12);
    EXPECT_NEAR(y.angleDegrees, 90.0, 1e-9);
    EXPECT_CLOSE(x.major, arithmetic, arithmetic, 1e-9);
    EXPECT_CLOSE(x.minor, harmonic, arithmetic, 1e-9);
    EXPECT_CLOSE(x.hydraulicApertureX, std::cbrt(12.0 * arithmetic), 1.0, 1e-9);
    if (closed) {
      EXPECT_EQ(x.yy, 0.0) << "no cluster wraps across the closed row";
    }
  }
}

// A map turned by 90 degrees (row r becoming column rows - 1 - r) turns its
// tensor: T' = Q T Q^T with Q the turn from +x towards +y, so xx and yy
// swap, xy changes sign and the major axis turns by 90 degrees.
TEST(TensorAnalytic, TurningTheMapTurnsTheTensor) {
  const Matrix<double> a = RoughMap(48, 64, 11, 0.04, 3.0, 30.0);
  const TransmissivityTensor t = Tensor(a), u = Tensor(Turned(a));
  const double scale = t.major;
  ASSERT_GT(std::abs(t.xy), 0.05 * scale) << "the map must have an off-diagonal worth turning";
  EXPECT_CLOSE(u.xx, t.yy, scale, 1e-8);
  EXPECT_CLOSE(u.yy, t.xx, scale, 1e-8);
  EXPECT_CLOSE(u.xy, -t.xy, scale, 1e-8);
  EXPECT_CLOSE(u.major, t.major, scale, 1e-8);
  EXPECT_CLOSE(u.minor, t.minor, scale, 1e-8);
  double turn = u.angleDegrees - t.angleDegrees;
  if (turn < 0.0) turn += 180.0;
  EXPECT_NEAR(turn, 90.0, 1e-6);
  // Stretched along 30 degrees, it conducts best near there.
  EXPECT_NEAR(t.angleDegrees, 30.0, 15.0);
}

// Stripes along a diagonal: the map is its own mirror image across that
// diagonal, so xx = yy and the principal axes lie at +-45 degrees; flow goes
// best along the stripes.
TEST(TensorAnalytic, DiagonalStripesHavePrincipalAxesAlongAndAcross) {
  const int N = 32;
  for (const int sense : {1, -1}) {
    SCOPED_TRACE(sense);
    Matrix<double> a(N, N);
    for (int r = 0; r < N; ++r)
      for (int c = 0; c < N; ++c) {
        // Constant along c - r (+45 degrees) or c + r (-45 degrees).
        const int k = ((c - sense * r) % N + N) % N;
        a(r, c) = 0.3 + 0.2 * std::cos(2.0 * std::numbers::pi * k / N) + 0.05 * std::cos(6.0 * std::numbers::pi * k / N);
      }
    const TransmissivityTensor t = Tensor(a);
    EXPECT_CLOSE(t.xx, t.yy, t.major, 1e-9);
    EXPECT_GT(t.major, 1.2 * t.minor);
    EXPECT_NEAR(t.angleDegrees, 45.0 * sense, 1e-6);
    EXPECT_CLOSE(t.major, t.xx + std::abs(t.xy), t.major, 1e-12);
  }
}

TEST(TensorAnalytic, NothingFlowsThroughAClosedMap) {
  const TransmissivityTensor t = Tensor(Uniform(8, 8, 0.0));
  EXPECT_EQ(t.xx, 0.0);
  EXPECT_EQ(t.yy, 0.0);
  EXPECT_EQ(t.xy, 0.0);
  EXPECT_EQ(t.hydraulicApertureMajor, 0.0);
  EXPECT_EQ(t.solver, "none");
  EXPECT_EQ(t.iterations, 0);
}

// ---- against the direct solve ----------------------------------------------

TEST(TensorReference, SmallMapsAgreeWithADirectSolveForEveryPreconditioner) {
  struct Case {
    const char* name;
    Matrix<double> map;
  };
  std::vector<Case> cases;
  cases.push_back({"6 x 5 with closed cells", RoughMap(6, 5, 3, 0.2)});
  cases.push_back({"7 x 5", RoughMap(7, 5, 4, 0.1)});
  cases.push_back({"2 x 2", FromRows({".#", ".."}, 0.4)});
  cases.push_back({"2 x 7: neighbours twice over", RoughMap(2, 7, 9, 0.1)});
  // Column 1 open top to bottom: a channel along y whose loop closes over
  // the map's top and bottom, blocked along x; a pocket ringed by contact.
  cases.push_back({"channel along y and a pocket", FromRows({"#.#.....",
                                                             "#.#.###.",
                                                             "#.#.#.#.",
                                                             "#.#.###.",
                                                             "#.#.....",
                                                             "#.#.#...",
                                                             "#.#.#..."},
                                                            0.3)});
  // A staircase that wraps along x and y at once, in a closed map.
  cases.push_back({"staircase", FromRows({"..######",
                                          "#..#####",
                                          "##..####",
                                          "###..###",
                                          "####..##",
                                          "#####..#",
                                          "######..",
                                          ".######."},
                                         0.5)});
  cases.push_back({"16 x 12 rough", RoughMap(16, 12, 5, 0.08)});
  cases.push_back({"20 x 24 rough, much contact", RoughMap(20, 24, 6, 0.25)});
  {
    // Single closed cells near the percolation threshold: pockets, dead ends
    // and clusters that wrap one way only.
    Matrix<double> a(24, 24);
    std::mt19937 rng(8);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int i = 0; i < a.Count(); ++i) a.Data()[i] = unit(rng) < 0.38 ? 0.0 : 0.05 + unit(rng);
    cases.push_back({"24 x 24 near the percolation threshold", a});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DirectTensor d = DirectSolve(c.map);
    const double scale = std::max(d.xx, d.yy);
    ASSERT_GT(scale, 1e-6 * Cube12(c.map.Maximum())) << "every case lets flow through one way at least";
    for (const FlowPreconditioner pre :
         {FlowPreconditioner::Automatic, FlowPreconditioner::Structured, FlowPreconditioner::Algebraic}) {
      SCOPED_TRACE(static_cast<int>(pre));
      FlowOptions options;
      options.preconditioner = pre;
      const TransmissivityTensor t = Tensor(c.map, options);
      EXPECT_CLOSE(t.xx, d.xx, scale, 1e-8);
      EXPECT_CLOSE(t.yy, d.yy, scale, 1e-8);
      EXPECT_CLOSE(t.yxOfSolveX, d.yx, scale, 1e-8);
      EXPECT_CLOSE(t.xyOfSolveY, d.xy, scale, 1e-8);
      EXPECT_CLOSE(t.xy, 0.5 * (d.xy + d.yx), scale, 1e-8);
      EXPECT_LE(t.relativeResidual, options.tolerance);
    }
  }
  // The cases' own claims: the staircase carries flow both ways with a
  // strong off-diagonal; the channel along y carries none along x.
  const DirectTensor stair = DirectSolve(cases[5].map);
  EXPECT_GT(stair.xy, 0.4 * stair.xx);
  // No loop of the channel map wraps along x: a closed map along x.
  const TransmissivityTensor channel = Tensor(cases[4].map);
  EXPECT_GT(channel.yy, 0.0);
  EXPECT_EQ(channel.xx, 0.0);
}

TEST(TensorReference, TheTwoOffDiagonalsAgreeOnRoughMaps) {
  struct Case {
    const char* name;
    Matrix<double> map;
  };
  const std::vector<Case> cases = {{"isotropic, 3 % closed", RoughMap(64, 64, 21)},
                                   {"stretched along 60 degrees, 10 % closed", RoughMap(80, 64, 22, 0.1, 4.0, 60.0)},
                                   {"odd sizes", RoughMap(45, 33, 23, 0.05, 2.0, -20.0)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransmissivityTensor t = Tensor(c.map);
    const double difference = std::abs(t.yxOfSolveX - t.xyOfSolveY);
    EXPECT_LE(difference, 1e-8 * t.major);
    if (std::abs(t.xy) > 0.02 * t.major) {
      EXPECT_LE(difference, 1e-8 * std::abs(t.xy));
    }
    EXPECT_LE(t.relativeResidual, 1e-10);
  }
}

// PFMG cannot coarsen a periodic direction of odd length; maps whose
// multigrid would stop on a large grid start with BoomerAMG, the others with
// PFMG, and every preconditioner gives the same tensor.
TEST(TensorReference, OddSizesGoToTheAlgebraicMultigrid) {
  struct Case {
    int rows, columns;
    const char* solver;
  };
  for (const Case& c : {Case{45, 33, "PCG + BoomerAMG"}, Case{64, 48, "PCG + PFMG"}, Case{96, 96, "PCG + PFMG"},
                        Case{128, 3, "PCG + BoomerAMG"}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
    const Matrix<double> a = RoughMap(c.rows, c.columns, 31, 0.03);
    const TransmissivityTensor automatic = Tensor(a);
    EXPECT_EQ(automatic.solver, c.solver);
    FlowOptions options;
    options.preconditioner =
        std::string(c.solver) == "PCG + PFMG" ? FlowPreconditioner::Algebraic : FlowPreconditioner::Structured;
    const TransmissivityTensor other = Tensor(a, options);
    EXPECT_CLOSE(other.xx, automatic.xx, automatic.major, 1e-8);
    EXPECT_CLOSE(other.yy, automatic.yy, automatic.major, 1e-8);
    EXPECT_CLOSE(other.xy, automatic.xy, automatic.major, 1e-8);
  }
}

// ---- the solver's rules ------------------------------------------------------

// Bits of the results a tensor is judged by.
void ExpectSameBits(const TransmissivityTensor& a, const TransmissivityTensor& b) {
  for (const auto member : {&TransmissivityTensor::xx, &TransmissivityTensor::xy, &TransmissivityTensor::yy,
                            &TransmissivityTensor::yxOfSolveX, &TransmissivityTensor::xyOfSolveY,
                            &TransmissivityTensor::angleDegrees, &TransmissivityTensor::relativeResidual})
    EXPECT_EQ(std::memcmp(&(a.*member), &(b.*member), sizeof(double)), 0);
  EXPECT_EQ(a.iterations, b.iterations);
  EXPECT_EQ(a.solver, b.solver);
}

TEST(TensorSolver, EveryThreadCountGivesTheSameBits) {
  // Large enough that every pass over it is split: 3 parts of 65,536 cells.
  const Matrix<double> map = RoughMap(512, 384, 41, 0.01, 2.0, 15.0);
  std::vector<TransmissivityTensor> results;
  for (const int threads : {1, 2, 3}) {
    FlowOptions options;
    options.threads = threads;
    results.push_back(Tensor(map, options));
  }
  EXPECT_EQ(results[0].solver, "PCG + PFMG");
  for (std::size_t k = 1; k < results.size(); ++k) {
    SCOPED_TRACE(k + 1);
    ExpectSameBits(results[0], results[k]);
  }
}

TEST(TensorSolver, ASeriesOfMapsOnOneSolverGivesWhatFreshSolversGive) {
  // The second map's clusters carry flow along y only; the third's single
  // closed cells near the percolation threshold stall PFMG and send it to
  // BoomerAMG: what the solver keeps changes between them.
  const std::vector<std::string> channels = {"#.#.....", "#.#.###.", "#.#.#.#.", "#.#.###.",
                                             "#.#.....", "#.#.#...", "#.#.#..."};
  std::vector<std::string> tiled;
  for (int r = 0; r < 64; ++r) {
    std::string row;
    for (int k = 0; k < 8; ++k) row += channels[static_cast<size_t>(r % 7)];
    tiled.push_back(row);
  }
  Matrix<double> scattered(64, 64);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int i = 0; i < scattered.Count(); ++i) scattered.Data()[i] = unit(rng) < 0.38 ? 0.0 : 0.05 + unit(rng);
  const Matrix<double> maps[] = {RoughMap(64, 64, 42, 0.01), FromRows(tiled, 0.3), scattered};
  EXPECT_EQ(Tensor(maps[1]).xx, 0.0);
  EXPECT_GT(Tensor(maps[1]).yy, 0.0);
  EXPECT_EQ(Tensor(maps[2]).solver, "PCG + BoomerAMG");
  PeriodicFlowSolver solver(64, 64);
  for (int round = 0; round < 2; ++round)
    for (const Matrix<double>& m : maps) {
      Progress progress;
      ExpectSameBits(solver.Solve(m, FlowOptions{}, progress), Tensor(m));
    }
}

// A tensor solve on each of two threads and a no-flow-sides solve on a
// third take turns at hypre and give what they give one after another.
TEST(TensorThreads, ConcurrentSolvesMatchSolvesOneAfterAnother) {
  const Matrix<double> maps[] = {RoughMap(96, 80, 51), RoughMap(64, 64, 52, 0.05, 3.0, 40.0)};
  const Matrix<double> flowMap = RoughMap(72, 100, 53);
  auto flow = [&] {
    Progress progress;
    return ComputeFlow(flowMap, FlowOptions{}, progress);
  };
  std::vector<TransmissivityTensor> alone;
  for (const Matrix<double>& m : maps) alone.push_back(Tensor(m));
  const FlowResult flowAlone = flow();

  std::vector<TransmissivityTensor> together(2);
  FlowResult flowTogether;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) threads.emplace_back([&, t] { together[static_cast<size_t>(t)] = Tensor(maps[t]); });
  threads.emplace_back([&] { flowTogether = flow(); });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 2; ++t) {
    SCOPED_TRACE(t);
    ExpectSameBits(alone[static_cast<size_t>(t)], together[static_cast<size_t>(t)]);
  }
  EXPECT_EQ(flowAlone.x.hydraulicAperture, flowTogether.x.hydraulicAperture);
  EXPECT_EQ(flowAlone.y.hydraulicAperture, flowTogether.y.hydraulicAperture);
}

TEST(TensorSolver, CancelFromAnObserverStopsTheSolveAndLeavesTheSolverUsable) {
  const Matrix<double> a = RoughMap(96, 96, 51);
  PeriodicFlowSolver solver(96, 96);
  const FlowOptions options;
  for (const double at : {0.01, 0.3, 0.7}) {
    SCOPED_TRACE(at);
    Progress progress;
    progress.observer = [&](double f) {
      if (f > at) progress.Cancel();
    };
    EXPECT_THROW(solver.Solve(a, options, progress), CancelledError);
  }
  Progress progress;
  std::vector<double> seen;
  progress.observer = [&](double f) { seen.push_back(f); };
  const TransmissivityTensor t = solver.Solve(a, options, progress);
  EXPECT_EQ(progress.Fraction(), 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  const TransmissivityTensor fresh = Tensor(a);
  EXPECT_EQ(t.xx, fresh.xx);
  EXPECT_EQ(t.xy, fresh.xy);
}

TEST(TensorSolver, BadInputIsRejectedNamingTheFault) {
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string("no std::invalid_argument");
  };
  Matrix<double> nan = Uniform(8, 8, 0.2);
  nan(2, 5) = std::nan("");
  EXPECT_NE(message([&] { Tensor(nan); }).find("row 2, column 5"), std::string::npos);
  Matrix<double> infinite = Uniform(8, 8, 0.2);
  infinite(7, 0) = INFINITY;
  EXPECT_NE(message([&] { Tensor(infinite); }).find("row 7, column 0"), std::string::npos);
  PeriodicFlowSolver solver(8, 8);
  Progress progress;
  EXPECT_NE(message([&] { solver.Solve(Uniform(8, 9, 0.2), FlowOptions{}, progress); }).find("8 x 9"),
            std::string::npos);
  EXPECT_NE(message([&] { Tensor(Uniform(1, 5, 0.2)); }).find("1 x 5"), std::string::npos);
  EXPECT_NE(message([&] { PeriodicFlowSolver(5, 1); }).find("5 x 1"), std::string::npos);
  FlowOptions options;
  options.tolerance = 0.0;
  EXPECT_NE(message([&] { Tensor(Uniform(8, 8, 0.2), options); }).find("tolerance"), std::string::npos);
  // The solver is still usable.
  EXPECT_NEAR(solver.Solve(Uniform(8, 8, 0.2), FlowOptions{}, progress).xx, Cube12(0.2), 1e-15);
}

}  // namespace
