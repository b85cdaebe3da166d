// The analysis as JSON, for the command line and the Python module.
//
// Keys (lengths in mm, values as analysis/Analysis.h defines them):
//   grid        rows, columns, cell_size_mm, ring_unit_mm, hann_window
//   top, bottom, aperture   an object each, or null when absent:
//               mean, std, min, max, skewness, kurtosis, rms_slope_x, rms_slope_y,
//               fractal_dimension, fractal_dimension_error, fit_band_mm
//               ([longest, shortest]), fit_points, the same with _x / _y for
//               the profile fits (fractal_dimension_x, fit_band_x_mm, ...),
//               correlation_length_x_mm, correlation_length_y_mm;
//               aperture also contact_fraction and histogram {edges_mm, counts}
//   spectrum    wavelength_mm, modes, and top, bottom, aperture: C per ring
//               (mm^4), arrays as long as wavelength_mm (null when absent)
//   profile_spectrum_x, profile_spectrum_y   wavelength_mm, top, bottom,
//               aperture: Cx, Cy (mm^3)
//   matching    wavelength_mm, phase_agreement, coherence, mismatch_wave_number,
//               mismatch_wavelength_mm, method (when known) and, for VESK,
//               transition_band_mm ([longest, shortest])
// A value that could not be computed is null with its reason in the sibling
// string "<key>_reason"; an array holding nulls has one reason for them all.
// Callers add their own keys (parameters, flow, closure) to the object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "analysis/Analysis.h"

namespace quarvel {

nlohmann::json AnalysisToJson(const FractureAnalysis& analysis);

// The text of `value`: compact, or indented by `indent` spaces when >= 0.
// Numbers are written the same whatever the process locale ('.' decimal
// point, shortest round-trip form); a non-finite number anywhere is written as
// null, so the text is always valid JSON. Strings are UTF-8; invalid bytes
// become U+FFFD. Thread-safe.
std::string DumpJson(const nlohmann::json& value, int indent = -1);

}  // namespace quarvel
