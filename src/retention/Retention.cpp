/*
 * Computes how long solute or heat is held back in the rock beside a fracture, and what the
 * arrivals of many particles then look like. The check functions reject bad options, MatrixKappa
 * and HeatKappa condense the options into one coefficient, and the curve functions combine it with
 * each particle's beta and advective time. DelayOfShare, built on InverseErfc, gives the delay for
 * one particle, which serves both for random sampling and for bounding the time ranges. The curve
 * functions do not call the checks, so options have to be checked beforehand.
 */
#include "retention/Retention.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <string>

namespace quarvel {
namespace {

void Require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(what);
}

// The isfinite test turns away NaN and infinity, which v > 0.0 alone would not do for infinity.
bool FinitePositive(double v) { return std::isfinite(v) && v > 0.0; }
bool FiniteNonNegative(double v) { return std::isfinite(v) && v >= 0.0; }

double TotalWeight(const std::vector<RetainedParticle>& particles) {
  double total = 0.0;
  for (const RetainedParticle& p : particles) total += p.weight;
  return total;
}

// The delay after t_a by which a share q of a particle's mass has arrived.
double DelayOfShare(double kb, double q) {
  // Solves q = erfc(kb / (2 sqrt(tau))) for tau. Zero kb is handled first, because q = 1 would
  // otherwise give an infinite delay to a particle that has none. For kb = 2 and q = 0.5, x is
  // about 0.477 and the delay about 4.4 s.
  if (kb == 0.0) return 0.0;
  const double x = InverseErfc(q);
  return x > 0.0 ? (kb / (2.0 * x)) * (kb / (2.0 * x)) : std::numeric_limits<double>::infinity();
}

}  // namespace

void CheckRetention(const RetentionOptions& o) {
  // The matrix fields are checked only when matrix diffusion is on, so unused values may keep
  // their defaults, such as the porosity of 0.
  if (o.matrixDiffusion) {
    Require(std::isfinite(o.matrixPorosity) && o.matrixPorosity > 0.0 && o.matrixPorosity < 1.0,
            "matrix porosity: must lie strictly between 0 and 1");
    Require(FiniteNonNegative(o.poreDiffusivity), "pore diffusivity: must be a finite number >= 0 (m^2/s)");
    Require(FiniteNonNegative(o.matrixSorption), "matrix sorption: must be a finite number >= 0 (m^3/kg)");
    Require(FinitePositive(o.rockDensity), "rock density: must be a finite number > 0 (kg/m^3)");
    // Each term can be finite while the sum overflows, and MatrixKappa takes the root of this sum.
    Require(std::isfinite(o.matrixPorosity + o.rockDensity * o.matrixSorption),
            "matrix sorption: with this rock density, beyond what a double holds");
  }
  Require(FiniteNonNegative(o.surfaceSorption), "surface sorption: must be a finite number >= 0 (m)");
  Require(o.halfLife == 0.0 || FinitePositive(o.halfLife), "half-life: must be a finite number > 0 (s)");
}

void CheckHeat(const HeatOptions& o) {
  Require(FinitePositive(o.rockConductivity), "rock conductivity: must be a finite number > 0 (W/(m K))");
  Require(FinitePositive(o.rockHeatCapacity), "rock heat capacity: must be a finite number > 0 (J/(m^3 K))");
  Require(FinitePositive(o.fluidHeatCapacity), "fluid heat capacity: must be a finite number > 0 (J/(kg K))");
  Require(FinitePositive(o.fluidDensity), "fluid density: must be a finite number > 0 (kg/m^3)");
  Require(std::isfinite(o.injectionTemperature) && o.injectionTemperature >= -273.15,
          "injection temperature: must be a finite number >= -273.15 (degrees C)");
  Require(std::isfinite(o.rockTemperature) && o.rockTemperature >= -273.15,
          "rock temperature: must be a finite number >= -273.15 (degrees C)");
}

double MatrixKappa(const RetentionOptions& o) {
  if (!o.matrixDiffusion) return 0.0;
  const double effective = o.matrixPorosity * o.poreDiffusivity;
  const double capacity = o.matrixPorosity + o.rockDensity * o.matrixSorption;  // eps Rm
  // Separate roots keep the product of the two factors from overflowing or underflowing. Porosity
  // 0.01, diffusivity 1e-10 and no sorption give 1e-6 * 0.1 = 1e-7 m/sqrt(s).
  return std::sqrt(effective) * std::sqrt(capacity);
}

double HeatKappa(const HeatOptions& o) {
  // The default options give about 2345 / 4.17e6 = 5.6e-4 m/sqrt(s).
  return std::sqrt(o.rockConductivity) * std::sqrt(o.rockHeatCapacity) / (o.fluidHeatCapacity * o.fluidDensity);
}

double InverseErfc(double q) {
  // Written as a negation so that NaN is refused too.
  if (!(q > 0.0 && q <= 1.0)) throw std::invalid_argument("InverseErfc: q must lie in (0, 1]");
  // The root 0 is the bracket's lower end, which the strict test on each step would never accept.
  if (q == 1.0) return 0.0;
  // Newton on log erfc, which stays well scaled in the far tail, kept inside
  // a bracket that bisection shrinks whenever a step would leave it.
  double lo = 0.0, hi = 27.0;  // erfc(27) is below the least double
  // A start within a few per cent: the series of erf^-1 near 0, the
  // asymptote erfc(x) ~ exp(-x^2) / (x sqrt(pi)) beyond.
  double x;
  if (q > 0.5) {
    const double z = 1.0 - q;
    x = std::sqrt(std::numbers::pi) / 2.0 * (z + std::numbers::pi / 12.0 * z * z * z);
  } else {
    x = std::sqrt(-std::log(q));
    for (int i = 0; i < 2; ++i) x = std::sqrt(-std::log(q * x * std::sqrt(std::numbers::pi)));
  }
  const double target = std::log(q);
  for (int i = 0; i < 100; ++i) {
    const double e = std::erfc(x);
    const double g = std::log(e) - target;
    if (g > 0.0)
      lo = x;  // erfc falls with x: too little x
    else
      hi = x;
    // The derivative of log erfc(x), that is erfc'(x) / erfc(x).
    const double slope = -2.0 / std::sqrt(std::numbers::pi) * std::exp(-x * x) / e;
    double next = x - g / slope;
    // The negated test also sends a NaN step to the midpoint.
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    // The tolerance is absolute for x below 1 and relative above it.
    if (std::abs(next - x) <= 1e-15 * std::max(1.0, x)) return next;
    x = next;
  }
  return x;
}

// The uniform draw serves directly as the arrived share: a small u gives a short delay, and u
// close to 1 a very long one.
double SampleRetentionTime(double kb, double u) { return DelayOfShare(kb, u); }

double ArrivedFraction(const std::vector<RetainedParticle>& particles, double kappa, double t) {
  double arrived = 0.0;
  for (const RetainedParticle& p : particles) {
    // Leaves out particles still on their way and keeps the root below away from zero and negative
    // arguments.
    if (!(t > p.advectiveTime)) continue;
    // With kappa * beta = 2 and 4 s since the advective arrival, the share is erfc(0.5), about
    // 0.48 of the weight.
    arrived += kappa == 0.0 ? p.weight : p.weight * std::erfc(kappa * p.beta / (2.0 * std::sqrt(t - p.advectiveTime)));
  }
  const double total = TotalWeight(particles);
  return total > 0.0 ? arrived / total : 0.0;
}

ArrivalCurve DelayedArrivals(const std::vector<RetainedParticle>& particles, double kappa) {
  ArrivalCurve curve;
  if (particles.empty()) return curve;
  double first = std::numeric_limits<double>::infinity(), last = 0.0;
  for (const RetainedParticle& p : particles) {
    first = std::min(first, p.advectiveTime);
    last = std::max(last, p.advectiveTime + DelayOfShare(kappa * p.beta, 0.999));
  }
  // When all particles arrive at one moment without delay, the range would have no width and the
  // density below would divide by zero.
  if (!(last > first)) last = first * (1.0 + 1e-9) + 1e-300;
  const int n = 101;
  const double lf = std::log(first), ll = std::log(last);
  for (int i = 0; i < n; ++i) {
    // The ends are set directly to avoid rounding through log and exp. Between them the steps are
    // equal in log t: from 1 to 100 s the middle point is 10 s. The first arrival must be above
    // zero for its logarithm to be finite.
    const double t = i == 0 ? first : i == n - 1 ? last : std::exp(lf + (ll - lf) * i / (n - 1));
    curve.time.push_back(t);
    curve.fraction.push_back(ArrivedFraction(particles, kappa, t));
  }
  curve.density.resize(n);
  for (int i = 0; i < n; ++i) {
    // At both ends the missing neighbour is replaced by the point itself, which makes the
    // difference one-sided there.
    const int a = std::max(0, i - 1), b = std::min(n - 1, i + 1);
    curve.density[i] = (curve.fraction[b] - curve.fraction[a]) / (std::log(curve.time[b]) - std::log(curve.time[a]));
  }
  curve.peak = curve.time[std::max_element(curve.density.begin(), curve.density.end()) - curve.density.begin()];
  return curve;
}

double TimeOfFraction(const std::vector<RetainedParticle>& particles, double kappa, double fraction) {
  if (particles.empty()) return std::numeric_limits<double>::quiet_NaN();
  double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
  for (const RetainedParticle& p : particles) {
    lo = std::min(lo, p.advectiveTime);
    // Aims for a share halfway between the fraction and 1, for example 0.75 for 0.5, so that the
    // bound lies beyond the time sought when particles are delayed. A fraction of 1 with a
    // positive delay makes it infinite, and the result NaN.
    hi = std::max(hi, p.advectiveTime + DelayOfShare(kappa * p.beta, std::min(1.0, fraction + 0.5 * (1.0 - fraction))));
  }
  if (!std::isfinite(hi) || ArrivedFraction(particles, kappa, hi) < fraction)
    return std::numeric_limits<double>::quiet_NaN();
  // The arrived fraction does not fall with time, so hi stays a time at which the fraction is
  // reached, and returning hi keeps that true of the result.
  for (int i = 0; i < 200 && hi - lo > 1e-12 * hi; ++i) {
    const double mid = 0.5 * (lo + hi);
    (ArrivedFraction(particles, kappa, mid) >= fraction ? hi : lo) = mid;
  }
  return hi;
}

double RecoveredFraction(const std::vector<RetainedParticle>& particles, double kappa, double lambda) {
  // Without decay (lambda = 0) each exponential is 1 and the whole mass is recovered.
  double recovered = 0.0;
  for (const RetainedParticle& p : particles)
    recovered += p.weight * std::exp(-lambda * p.advectiveTime - kappa * p.beta * std::sqrt(lambda));
  const double total = TotalWeight(particles);
  return total > 0.0 ? recovered / total : 0.0;
}

std::array<double, 5> BetaQuantiles(const std::vector<RetainedParticle>& particles) {
  std::array<double, 5> q{};
  q.fill(std::numeric_limits<double>::quiet_NaN());
  if (particles.empty()) return q;
  // Sorts indices by beta and leaves the caller's particles in their order.
  std::vector<std::size_t> order(particles.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return particles[a].beta < particles[b].beta; });
  const double total = TotalWeight(particles);
  const double shares[5] = {0.05, 0.10, 0.50, 0.90, 0.95};
  double cumulative = 0.0;
  std::size_t k = 0;
  // Each quantile is the beta of the first particle at which the running weight reaches its share,
  // without interpolation. Weights 2, 2, 6 with betas 1, 2, 3 give 1, 1, 3, 3, 3. One heavy
  // particle can fill several quantiles, hence the inner loop.
  for (std::size_t i : order) {
    cumulative += particles[i].weight;
    while (k < 5 && cumulative >= shares[k] * total) q[k++] = particles[i].beta;
  }
  while (k < 5) q[k++] = particles[order.back()].beta;
  return q;
}

}  // namespace quarvel
