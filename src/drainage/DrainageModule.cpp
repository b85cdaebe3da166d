/*
 * Connects the drainage calculation to the capability interface. A parameter table declares the
 * options, Check rejects combinations and maps that cannot run, and Run translates the values into
 * DrainageOptions and calls RunDrainage. The result it returns is then read by the reporting
 * methods, which turn it into JSON, summary figures, maps and text lines. The capability object
 * holds no state of its own, so all data passes through the parameters and that result.
 */
#include "drainage/DrainageModule.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "drainage/Drainage.h"

namespace quarvel {
namespace {

// Stands for no limit in the table, while still being a finite double.
constexpr double kInf = 1e308;

// Rows are looked up by position through Key, so the two must keep the same order. The limits and
// defaults repeat those of CheckDrainageOptions and DrainageOptions, such as a contact angle below
// 90 and a tension of 0.072, and have to be changed in both places. Rows that name "drainage" as a
// need are refused by Check when that flag is absent.
const ParameterSpec kParameters[] = {
    {"drainage", ValueKind::Flag, "", -kInf, kInf, false, false, "", "", "",
     "Drain the fracture's wetting fluid by a non-wetting one entering at the inlet, in x and in y: invasion "
     "percolation, trapping, the capillary pressure curve and relative permeabilities"},
    {"capillary", ValueKind::Choice, "", -kInf, kInf, false, false, "aperture|full", "full", "drainage",
     "Entry pressure of a cell: aperture (2 gamma cos(theta) / a) or full (plus gamma / R, R the interface's "
     "in-plane radius)"},
    {"interfacial-tension", ValueKind::Number, "N/m", 0.0, kInf, true, false, "", "0.072", "drainage",
     "Interfacial tension between the fluids"},
    {"contact-angle", ValueKind::Number, "degrees", 0.0, 90.0, false, true, "", "0", "drainage",
     "Contact angle of the wetting (defending) fluid"},
    {"curvature-radius", ValueKind::Number, "mm", 0.0, kInf, false, false, "", "0", "drainage",
     "Radius of the disk the in-plane curvature is measured over (0: the mean aperture of the open cells, at "
     "least 1.5 cells)"},
    {"no-trapping", ValueKind::Flag, "", -kInf, kInf, false, false, "", "", "drainage",
     "Let the invader enter wetting fluid cut off from the outlet"},
    {"gravity-angle", ValueKind::Number, "degrees", -90.0, 90.0, false, false, "", "0", "drainage",
     "Angle of the flow direction above horizontal (with --density-difference)"},
    {"density-difference", ValueKind::Number, "kg/m^3", -kInf, kInf, false, false, "", "0", "drainage",
     "Density of the wetting fluid less the non-wetting one (with --gravity-angle)"},
};
enum Key { kDrainage, kCapillary, kTension, kAngle, kRadius, kNoTrapping, kGravityAngle, kDensity };

// The concrete type Run returns; the reporting methods cast back to it.
struct Result : ModuleResult {
  DrainageResult drainage;
};

// Fields not set here keep their defaults, so a run from this module covers both directions and
// solves relative permeabilities at up to 20 saturations.
DrainageOptions OptionsOf(const ParameterValues& v, double physicalSize, int threads) {
  DrainageOptions o;
  o.capillary = v.Choice(kParameters[kCapillary]) == "aperture" ? CapillaryModel::Aperture : CapillaryModel::Full;
  o.interfacialTension = v.Number(kParameters[kTension]);
  o.contactAngle = v.Number(kParameters[kAngle]);
  o.curvatureRadius = v.Number(kParameters[kRadius]);
  o.trapping = !v.Flag(kParameters[kNoTrapping]);
  o.gravityAngle = v.Number(kParameters[kGravityAngle]);
  o.densityDifference = v.Number(kParameters[kDensity]);
  o.physicalSize = physicalSize;
  o.threads = threads;
  return o;
}

// Ten significant digits without trailing zeros: 1234.5678901234 becomes 1234.56789. The longest
// such text fits well within the 32 characters.
std::string Figure(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// Starting from an explicit array makes an empty vector come out as [] and not as null.
nlohmann::json Numbers(const std::vector<double>& v) {
  nlohmann::json out = nlohmann::json::array();
  for (double x : v) out.push_back(x);
  return out;
}

class Drainage final : public Capability {
 public:
  std::string_view Name() const override { return "drainage"; }
  std::span<const ParameterSpec> Parameters() const override { return kParameters; }

  void Check(const ParameterValues& v, const FractureResult& fracture) const override {
    // Tested before the early return below, so that a drainage option given without the flag is an
    // error and is not silently ignored.
    for (const ParameterSpec& s : kParameters)
      if (!s.needs.empty() && v.Has(s.key) && !v.Flag(kParameters[kDrainage]))
        throw ParameterError(s.key, "needs drainage");
    if (!v.Flag(kParameters[kDrainage])) return;
    // Gravity enters as density difference times the sine of the angle. Either one alone would
    // leave the other at its default 0 and have no effect.
    if (v.Has("gravity-angle") != v.Has("density-difference"))
      throw ParameterError(v.Has("gravity-angle") ? "gravity-angle" : "density-difference",
                           "gravity needs both the angle and the density difference");
    const Matrix<double>& a = fracture.aperture;
    // Drain refuses a closed inlet edge too, but testing here reports it before any flow is
    // solved. Both edges must be open because both directions are run; if both are closed, x is
    // named.
    bool left = false, top = false;
    for (int r = 0; r < a.Rows(); ++r) left = left || a(r, 0) > 0.0;
    for (int c = 0; c < a.Columns(); ++c) top = top || a(0, c) > 0.0;
    if (!left || !top)
      throw ParameterError("drainage", std::string("no open cell on the inlet edge (") + (left ? "y" : "x") +
                                           "): the invader cannot enter");
  }

  // True for any parameters, since the options built here keep relative permeability points above
  // 0.
  bool SolvesFlow(const ParameterValues&) const override { return true; }

  // Exceptions from RunDrainage, cancellation included, pass through, so a result exists only when
  // both directions are complete.
  std::unique_ptr<ModuleResult> Run(const ParameterValues& v, const ModuleContext& context,
                                    Progress& progress) const override {
    auto result = std::make_unique<Result>();
    result->drainage = RunDrainage(context.fracture.aperture, OptionsOf(v, context.physicalSize, context.threads),
                                   progress);
    return result;
  }

  // The cast is valid only for a result made by this module's Run. Whatever `out` held before is
  // replaced.
  void Report(const ModuleResult& r, const ParameterValues& v, nlohmann::json& out) const override {
    const DrainageResult& d = static_cast<const Result&>(r).drainage;
    out = nlohmann::json::object();
    out["capillary"] = v.Choice(kParameters[kCapillary]);
    out["interfacial_tension_n_per_m"] = v.Number(kParameters[kTension]);
    out["contact_angle_degrees"] = v.Number(kParameters[kAngle]);
    out["trapping"] = !v.Flag(kParameters[kNoTrapping]);
    // The pairs hold pointers, so the directions with their maps are not copied.
    for (const auto& [name, dir] : {std::pair{"x", &d.x}, std::pair{"y", &d.y}}) {
      if (!dir->computed) continue;
      nlohmann::json j;
      // Without breakthrough this is -1, and the saturation and pressure below stay 0.
      j["breakthrough_step"] = dir->breakthroughStep;
      j["saturation_at_breakthrough"] = dir->saturationAtBreakthrough;
      j["breakthrough_pressure_pa"] = dir->breakthroughPressure;
      j["trapped_fraction"] = dir->trappedFraction;
      j["final_saturation"] = dir->finalSaturation;
      j["capillary_pressure_curve"] = {{"saturation", Numbers(dir->capillarySaturation)},
                                       {"pressure_pa", Numbers(dir->capillaryPressure)}};
      j["relative_permeability"] = {{"saturation", Numbers(dir->relativeSaturation)},
                                    {"wetting", Numbers(dir->relativeWetting)},
                                    {"nonwetting", Numbers(dir->relativeNonwetting)}};
      // JSON has no NaN, so null is written with the reason beside it.
      if (std::isnan(dir->fractalDimension)) {
        j["fractal_dimension"] = nullptr;
        j["fractal_dimension_reason"] = dir->fractalDimensionReason;
      } else {
        j["fractal_dimension"] = dir->fractalDimension;
      }
      out[name] = std::move(j);
    }
  }

  // The order must match SummaryFigures: three columns for x, then the same three for y.
  std::vector<std::string> SummaryColumns() const override {
    return {"breakthrough_pressure_x_pa", "saturation_at_breakthrough_x", "trapped_fraction_x",
            "breakthrough_pressure_y_pa", "saturation_at_breakthrough_y", "trapped_fraction_y"};
  }

  std::vector<double> SummaryFigures(const ModuleResult& r) const override {
    const DrainageResult& d = static_cast<const Result&>(r).drainage;
    std::vector<double> out;
    for (const DrainageDirection* dir : {&d.x, &d.y}) {
      // NaN marks a direction that was not computed, which a 0 could not be told from.
      const double nan = std::numeric_limits<double>::quiet_NaN();
      out.push_back(dir->computed ? dir->breakthroughPressure : nan);
      out.push_back(dir->computed ? dir->saturationAtBreakthrough : nan);
      out.push_back(dir->computed ? dir->trappedFraction : nan);
    }
    return out;
  }

  // The maps are pointers into `r`, so they are valid only as long as that result lives.
  std::vector<NamedMap> Maps(const ModuleResult& r) const override {
    const DrainageResult& d = static_cast<const Result&>(r).drainage;
    return {{"invasion-x", &d.x.invasionStep, MapUnit::Fraction},
            {"invasion-y", &d.y.invasionStep, MapUnit::Fraction},
            {"phases-x", &d.x.phases, MapUnit::Fraction},
            {"phases-y", &d.y.phases, MapUnit::Fraction}};
  }

  // Has to list the same names as Maps, in the same order.
  std::vector<std::string> MapNames(const ParameterValues&) const override {
    return {"invasion-x", "invasion-y", "phases-x", "phases-y"};
  }

  std::vector<std::string> Lines(const ModuleResult& r) const override {
    const DrainageResult& d = static_cast<const Result&>(r).drainage;
    std::vector<std::string> lines;
    for (const auto& [name, dir] : {std::pair{"x", &d.x}, std::pair{"y", &d.y}}) {
      if (!dir->computed) continue;
      std::string line = std::string("drainage ") + name + ": ";
      if (dir->breakthroughStep < 0)
        line += "no breakthrough";
      else
        line += "breakthrough pressure " + Figure(dir->breakthroughPressure) + " Pa at saturation " +
                Figure(dir->saturationAtBreakthrough);
      line += ", trapped fraction " + Figure(dir->trappedFraction);
      // The three relative permeability vectors grow together in Drain, so one test covers both
      // calls of back(), which need a non-empty vector. The values are those at the highest
      // saturation solved.
      if (!dir->relativeSaturation.empty())
        line += ", relative permeability at the end: wetting " + Figure(dir->relativeWetting.back()) +
                ", non-wetting " + Figure(dir->relativeNonwetting.back());
      lines.push_back(line);
    }
    return lines;
  }
};

}  // namespace

// Built on the first call, which the language makes safe across threads, and shared by all callers
// until the program ends.
const Capability& DrainageModule() {
  static const Drainage module;
  return module;
}

}  // namespace quarvel
