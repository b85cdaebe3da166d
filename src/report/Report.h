// The JSON report of a fracture, one assembly for the command line's --report
// and the Python module's analyse(), so both give the same document.
//
// Keys: everything analysis/ReportJson.h writes, and
//   parameters  the fracture's inputs and result statistics: physical_size_mm,
//               std_dev_mm, anisotropy, fractal_dimension, mismatch_length_mm,
//               transition_length_mm, max_matching, min_matching, resolution,
//               rows, columns, mean_aperture_mm, top_maximum_mm,
//               bottom_minimum_mm, source ("generated" or "file"); for a
//               generated fracture also method, generator, seed1, seed2
//   flow        per direction d (x, y) that was solved:
//               hydraulic_aperture_d_mm, permeability_d_m2 (k = h^2/12),
//               intrinsic_transmissivity_d_m3 (k h = h^3/12),
//               transmissivity_d_m2_per_s (rho g h^3 / (12 mu)),
//               hydraulic_conductivity_d_m_per_s (rho g h^2 / (12 mu)),
//               flow_rate_d_m3_per_s (under the pressure drop), iterations_d,
//               solver_d; and arithmetic_mean_mm, geometric_mean_mm,
//               harmonic_mean_mm, contact_fraction, fluid {pressure_drop_pa,
//               viscosity_pa_s, density_kg_per_m3} (when a flow was computed)
//   closure     one object per stress: stress_mpa, mean_aperture_mm,
//               contact_fraction, normal_closure_mm, plastic_fraction (0
//               without a hardness), hydraulic_aperture_x_mm,
//               hydraulic_aperture_y_mm, iterations; and closure_parameters
//               {young_modulus_gpa, poisson_ratio, hardness_gpa (null when
//               none)} (when a closure was computed)
//   transport   per direction solved, "x" and "y": particles, injection
//               ("flux" or "uniform"), diffusion_m2_per_s, arrived, lost,
//               first_arrival_s, mean_arrival_s, arrival_variance_s2,
//               arrival_quantiles_s {"0.05", "0.1", "0.5", "0.9", "0.95"},
//               mean_velocity_m_per_s, dispersivity_m, tortuosity,
//               channelling, breakthrough {fraction: [...], time_s: [...]}
//   tensor      the transmissivity tensor of the map repeated in x and y:
//               xx_m3, xy_m3, yy_m3 (intrinsic, h^3/12 units), major_m3,
//               minor_m3, angle_degrees (major axis from +x towards +y),
//               hydraulic_aperture_{x,y,major,minor}_mm,
//               transmissivity_{major,minor}_m2_per_s, iterations, solver
// Lengths in mm; NaN never appears (DumpJson writes null).
#pragma once

#include <vector>

#include <nlohmann/json.hpp>

#include "analysis/Analysis.h"
#include "contact/Closure.h"
#include "engine/FractureResult.h"
#include "flow/Flow.h"
#include "flow/Tensor.h"
#include "transport/Transport.h"

namespace quarvel {

struct ReportInputs {
  const FractureResult* fracture = nullptr;        // required
  const FractureAnalysis* analysis = nullptr;      // optional, likewise below
  const FlowResult* flow = nullptr;
  const std::vector<ClosureStep>* closure = nullptr;
  const ClosureOptions* closureOptions = nullptr;  // E, nu and the hardness of the closure
  const Fluid* fluid = nullptr;                    // of the flow; the defaults when none
};

nlohmann::json ParametersToJson(const FractureResult& fracture);
nlohmann::json FlowToJson(const FlowResult& flow, const Fluid& fluid = {});
nlohmann::json ClosureToJson(const std::vector<ClosureStep>& steps);
nlohmann::json TransportToJson(const TransportResult& transport, const TransportOptions& options);
nlohmann::json TensorToJson(const TransmissivityTensor& tensor, const Fluid& fluid = {});

nlohmann::json BuildReport(const ReportInputs& inputs);

// Names as the command line and the Python module spell them.
const char* MethodKey(MethodKind method);        // "brown", "kestle", "vesk"
const char* GeneratorKey(GeneratorKind generator);  // "park-miller", "bays-durham", "lecuyer"

}  // namespace quarvel
