// Retention of a solute and the delay of heat along particle paths, from
// each particle's advective time t_w and transport resistance
// beta = sum over its cells of 2 dt / a (s/m).
//
// Matrix diffusion into semi-infinite rock on both walls (Neretnieks 1980;
// Tang, Frind and Sudicky 1981): the time t_m a particle spends in the rock
// has P(t_m <= tau) = erfc(kappa beta / (2 sqrt(tau))), kappa = sqrt(De eps Rm)
// with De = eps Dp and eps Rm = eps + rho_b Kd. Sorption on the walls retards
// the advection to t_w + Ka beta. Heat (Lauwerier 1955) is delayed the same
// way with kappa_h = sqrt(k_r (rho c)_rock) / (rho c)_fluid and no sorption.
// Conduction along the fracture is neglected and the rock is semi-infinite.
#pragma once

#include <array>
#include <vector>

namespace quarvel {

struct RetentionOptions {
  bool matrixDiffusion = false;
  double matrixPorosity = 0.0;     // eps, (0, 1)
  double poreDiffusivity = 0.0;    // Dp, m^2/s, >= 0
  double matrixSorption = 0.0;     // Kd, m^3/kg, >= 0
  double rockDensity = 2700.0;     // rho_b, kg/m^3, > 0
  double surfaceSorption = 0.0;    // Ka, m, >= 0
  double halfLife = 0.0;           // s; 0: no decay
};

struct HeatOptions {
  double rockConductivity = 2.5;       // W/(m K)
  double rockHeatCapacity = 2.2e6;     // J/(m^3 K), volumetric
  double fluidHeatCapacity = 4182.0;   // J/(kg K)
  double fluidDensity = 998.2;         // kg/m^3
  double injectionTemperature = 20.0;  // degrees C
  double rockTemperature = 80.0;       // degrees C
};

// Throw std::invalid_argument starting with the field's name ("matrix
// porosity", "half-life", "rock conductivity", ...).
void CheckRetention(const RetentionOptions& options);
void CheckHeat(const HeatOptions& options);

// m / sqrt(s).
double MatrixKappa(const RetentionOptions& options);
double HeatKappa(const HeatOptions& options);

// The x >= 0 with erfc(x) = q, for q in (0, 1]; to a few units in the last place.
double InverseErfc(double q);

// The time in the rock of a particle with kappa beta = `kb` (sqrt(s)) for a
// uniform draw u in (0, 1): P(t_m <= tau) = erfc(kb / (2 sqrt(tau))) inverted.
double SampleRetentionTime(double kb, double u);

// One particle as the curves see it.
struct RetainedParticle {
  double weight = 1.0;      // its share of the flow
  double advectiveTime = 0.0;  // s, retarded by surface sorption for the solute
  double beta = 0.0;        // s/m
};

// The weighted fraction of particles whose delayed front has passed by t:
// the weighted mean of erfc(kappa beta / (2 sqrt(t - t_a))) over t > t_a.
double ArrivedFraction(const std::vector<RetainedParticle>& particles, double kappa, double t);

struct ArrivalCurve {
  std::vector<double> time;      // s, 101 log-spaced times covering the front
  std::vector<double> fraction;  // cumulative arrived fraction at each
  std::vector<double> density;   // dF / d log t, by central differences on the grid
  double peak = 0.0;             // s: where the density is largest
};

// 101 times from the first arrival to when 99.9 % of the slowest particle's
// mass has come, log-spaced.
ArrivalCurve DelayedArrivals(const std::vector<RetainedParticle>& particles, double kappa);

// The first t at which ArrivedFraction reaches `fraction` (bisection to a
// relative 1e-12); NaN when it never does.
double TimeOfFraction(const std::vector<RetainedParticle>& particles, double kappa, double fraction);

// With decay constant lambda (1/s): the weighted mean of
// exp(-lambda t_a - kappa beta sqrt(lambda)), the Laplace transform of each
// particle's delay at lambda.
double RecoveredFraction(const std::vector<RetainedParticle>& particles, double kappa, double lambda);

// The weighted 5, 10, 50, 90 and 95 % quantiles of beta.
std::array<double, 5> BetaQuantiles(const std::vector<RetainedParticle>& particles);

}  // namespace quarvel
