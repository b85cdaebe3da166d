/*
 * Turns the results of generation, flow, closure, transport and the transmissivity tensor into
 * JSON sections with fixed key names. Each converter reads its result structure and returns a
 * fresh value, leaving the input untouched. BuildReport starts from the analysis, if there is one,
 * and adds the parameters, flow and closure sections for the pointers that are set. It does not
 * call TransportToJson or TensorToJson, so a caller who wants those sections has to attach them
 * itself.
 */
#include "report/Report.h"

#include <cmath>
#include <cstdio>

#include <utility>

#include "analysis/ReportJson.h"

namespace quarvel {

// The strings are part of the report's format, so changing one changes what readers of the report
// must match. Brown leaves the switch to reach the final return, which also catches a value
// outside the enumeration.
const char* MethodKey(MethodKind method) {
  switch (method) {
    case MethodKind::Kestle: return "kestle";
    case MethodKind::Vesk: return "vesk";
    case MethodKind::Brown: break;
  }
  return "brown";
}

// Built like MethodKey: Park-Miller, and a value that matches no case, end at the last return.
const char* GeneratorKey(GeneratorKind generator) {
  switch (generator) {
    case GeneratorKind::BaysDurham: return "bays-durham";
    case GeneratorKind::LEcuyer: return "lecuyer";
    case GeneratorKind::ParkMiller: break;
  }
  return "park-miller";
}

namespace {

// The report's key of each number of the inputs.
constexpr std::pair<ParameterField, const char*> kNumberKeys[] = {
    {ParameterField::PhysicalSize, "physical_size_mm"},
    {ParameterField::MismatchLength, "mismatch_length_mm"},
    {ParameterField::TransitionLength, "transition_length_mm"},
    {ParameterField::StandardDeviation, "std_dev_mm"},
    {ParameterField::Anisotropy, "anisotropy"},
    {ParameterField::FractalDimension, "fractal_dimension"},
    {ParameterField::MaxMatchingFraction, "max_matching"},
    {ParameterField::MinMatchingFraction, "min_matching"},
};

}  // namespace

nlohmann::json ParametersToJson(const FractureResult& f) {
  const FractureStatistics& s = f.statistics;
  // The y length follows from square cells, as physicalSize spans the columns: 100 mm over 200
  // columns and 100 rows gives 50 mm. For a fracture read from a file, periodic is null rather
  // than false, because the inputs do not describe it.
  nlohmann::json j = {
      {"source", f.Generated() ? "generated" : "file"},
      {"physical_size_mm", f.physicalSize},
      {"rows", f.aperture.Rows()},
      {"columns", f.aperture.Columns()},
      {"length_x_mm", f.physicalSize},
      {"length_y_mm", f.physicalSize * f.aperture.Rows() / f.aperture.Columns()},
      {"periodic", f.Generated() ? nlohmann::json(f.inputs.periodic) : nlohmann::json(nullptr)},
      {"mean_aperture_mm", s.meanAperture},
  };
  // Without walls these two keys are absent, not null, so a reader has to test for them.
  if (f.HasWalls()) {
    j["top_maximum_mm"] = s.topMaximum;
    j["bottom_minimum_mm"] = s.bottomMinimum;
  }
  if (f.Generated()) {
    // The optional generation choices may be dereferenced only inside this branch, after
    // Generated() has been checked.
    const GenerationChoices& c = *f.generation;
    j["method"] = MethodKey(c.method);
    j["generator"] = GeneratorKey(c.generator);
    j["seed1"] = c.seed1;
    j["seed2"] = c.seed2;
    j["resolution"] = f.inputs.columns;
    // The table also holds physical_size_mm, so for a generated fracture this loop replaces the
    // value written above with the one from the inputs.
    for (const auto& [field, key] : kNumberKeys) j[key] = InputValue(f.inputs, field);
  }
  return j;
}

nlohmann::json FlowToJson(const FlowResult& flow, const Fluid& fluid) {
  nlohmann::json j = {
      {"arithmetic_mean_mm", flow.arithmeticMean},
      {"geometric_mean_mm", flow.geometricMean},
      {"harmonic_mean_mm", flow.harmonicMean},
      {"contact_fraction", flow.contactFraction},
  };
  // Pairs each direction's name with a pointer, so one body serves both and the results are not
  // copied.
  for (const auto& [direction, d] : {std::pair{"x", &flow.x}, std::pair{"y", &flow.y}}) {
    // A direction that was not solved adds no keys at all; the means, the contact fraction and the
    // fluid are written regardless.
    if (!d->computed) continue;
    // A std::string is needed because the keys below are joined with +, which two character
    // pointers do not support.
    const std::string s = direction;
    j["hydraulic_aperture_" + s + "_mm"] = d->hydraulicAperture;
    j["permeability_" + s + "_m2"] = d->permeability;
    j["intrinsic_transmissivity_" + s + "_m3"] = d->intrinsicTransmissivity;
    j["transmissivity_" + s + "_m2_per_s"] = d->transmissivity;
    j["hydraulic_conductivity_" + s + "_m_per_s"] = d->conductivity;
    j["flow_rate_" + s + "_m3_per_s"] = d->flowRate;
    j["iterations_" + s] = d->iterations;
    j["solver_" + s] = d->solver;
  }
  j["fluid"] = {{"pressure_drop_pa", fluid.pressureDrop},
                {"viscosity_pa_s", fluid.viscosity},
                {"density_kg_per_m3", fluid.density}};
  return j;
}

nlohmann::json ClosureToJson(const std::vector<ClosureStep>& steps) {
  // Created explicitly as an array so that no steps give [] instead of null.
  nlohmann::json list = nlohmann::json::array();
  for (const ClosureStep& s : steps)
    list.push_back({{"stress_mpa", s.stress},
                    {"mean_aperture_mm", s.meanAperture},
                    {"contact_fraction", s.contactFraction},
                    {"normal_closure_mm", s.normalClosure},
                    {"plastic_fraction", s.plasticFraction},
                    {"hydraulic_aperture_x_mm", s.hydraulicApertureX},
                    {"hydraulic_aperture_y_mm", s.hydraulicApertureY},
                    {"iterations", s.iterations}});
  return list;
}

nlohmann::json TransportToJson(const TransportResult& transport, const TransportOptions& options) {
  // Starts as an object so that the result is {} when neither direction was computed.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [axis, d] : {std::pair{"x", &transport.x}, std::pair{"y", &transport.y}}) {
    if (!d->computed) continue;
    nlohmann::json quantiles = nlohmann::json::object();
    for (size_t k = 0; k < kTransportQuantiles.size(); ++k) {
      char level[16];
      // %g drops trailing zeros, so the level 0.5 becomes the key "0.5" and not "0.500000".
      std::snprintf(level, sizeof level, "%g", kTransportQuantiles[k]);
      quantiles[level] = d->quantiles[k];
    }
    // arrivalTime has an entry for each particle, lost ones included: 1000 entries with 20 lost
    // give 980 arrived.
    const long particles = static_cast<long>(d->arrivalTime.size());
    j[axis] = {{"particles", particles},
               {"injection", options.injection == Injection::Uniform ? "uniform" : "flux"},
               {"diffusion_m2_per_s", options.diffusion},
               {"arrived", particles - d->lost},
               {"lost", d->lost},
               {"first_arrival_s", d->firstArrival},
               {"mean_arrival_s", d->meanTime},
               {"arrival_variance_s2", d->timeVariance},
               {"arrival_quantiles_s", quantiles},
               {"mean_velocity_m_per_s", d->meanVelocity},
               {"dispersivity_m", d->dispersivity},
               {"tortuosity", d->tortuosity},
               {"channelling", d->channelling},
               {"breakthrough", {{"fraction", d->curveFraction}, {"time_s", d->curveTime}}}};
    // Every null with its reason.
    const char* noArrival = "no particle arrived";
    // Gathered in a separate object so that the loop does not add keys to the one it is walking
    // through.
    nlohmann::json reasons = nlohmann::json::object();
    // Looks only at floating-point values directly under the axis. A variance that is not finite
    // although some particles arrived is put down to overflow; for the other keys, apart from
    // channelling, the reason is that nothing arrived.
    for (const auto& [key, value] : j[axis].items())
      if (value.is_number_float() && !std::isfinite(value.get<double>()))
        reasons[key + "_reason"] = key == "channelling"           ? "nothing flows"
                                   : key == "arrival_variance_s2" && d->lost < particles
                                       ? "beyond the range of numbers in s^2"
                                       : noArrival;
    // The quantiles and the breakthrough curve are nested objects, which the loop above passes
    // over, so they get their reasons here. The test also holds when there are no particles, as
    // both counts are then 0.
    if (d->lost == particles) reasons["arrival_quantiles_s_reason"] = reasons["breakthrough_reason"] = noArrival;
    j[axis].update(reasons);
  }
  return j;
}

nlohmann::json TensorToJson(const TransmissivityTensor& t, const Fluid& fluid) {
  constexpr double kCubicMetres = 1e-9;  // per mm^3
  // The factor rho g / mu turns an intrinsic transmissivity in m^3 into m^2/s. With 1000 kg/m^3
  // and 0.001 Pa s it is about 9.8e6, so 1e-12 m^3 becomes about 9.8e-6 m^2/s.
  const double weight = fluid.density * kStandardGravity / fluid.viscosity;
  return {{"xx_m3", t.xx * kCubicMetres},
          {"xy_m3", t.xy * kCubicMetres},
          {"yy_m3", t.yy * kCubicMetres},
          {"major_m3", t.major * kCubicMetres},
          {"minor_m3", t.minor * kCubicMetres},
          {"angle_degrees", t.angleDegrees},
          {"hydraulic_aperture_x_mm", t.hydraulicApertureX},
          {"hydraulic_aperture_y_mm", t.hydraulicApertureY},
          {"hydraulic_aperture_major_mm", t.hydraulicApertureMajor},
          {"hydraulic_aperture_minor_mm", t.hydraulicApertureMinor},
          {"transmissivity_major_m2_per_s", weight * t.major * kCubicMetres},
          {"transmissivity_minor_m2_per_s", weight * t.minor * kCubicMetres},
          {"iterations", t.iterations},
          {"solver", t.solver}};
}

nlohmann::json BuildReport(const ReportInputs& in) {
  // Has to come first, because it sets the whole document; the later sections are added to it by
  // key.
  nlohmann::json report = in.analysis ? AnalysisToJson(*in.analysis) : nlohmann::json::object();
  if (in.fracture) report["parameters"] = ParametersToJson(*in.fracture);
  if (in.flow) report["flow"] = FlowToJson(*in.flow, in.fluid ? *in.fluid : Fluid{});
  // Tests the pointer and not the length, so a closure without steps still writes an empty list.
  // The closure parameters appear only together with a closure.
  if (in.closure) {
    report["closure"] = ClosureToJson(*in.closure);
    if (in.closureOptions)
      report["closure_parameters"] = {
          {"young_modulus_gpa", in.closureOptions->youngModulus},
          {"poisson_ratio", in.closureOptions->poissonRatio},
          {"hardness_gpa", in.closureOptions->hardness ? nlohmann::json(*in.closureOptions->hardness) : nullptr}};
  }
  return report;
}

}  // namespace quarvel
