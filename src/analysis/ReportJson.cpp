#include "analysis/ReportJson.h"

#include <cmath>

namespace quarvel {
namespace {

using nlohmann::json;
using Reasons = std::map<std::string, std::string>;

std::string ReasonFor(const Reasons& reasons, const std::string& key) {
  const auto found = reasons.find(key);
  return found != reasons.end() ? found->second : "not computable";
}

void Put(json& object, const std::string& key, double value, const Reasons& reasons) {
  if (std::isfinite(value)) {
    object[key] = value;
  } else {
    object[key] = nullptr;
    object[key + "_reason"] = ReasonFor(reasons, key);
  }
}

void PutArray(json& object, const std::string& key, const std::vector<double>& values, const Reasons& reasons) {
  json array = json::array();
  bool anyNull = false;
  for (double v : values) {
    if (std::isfinite(v)) {
      array.push_back(v);
    } else {
      array.push_back(nullptr);
      anyNull = true;
    }
  }
  object[key] = std::move(array);
  if (anyNull) object[key + "_reason"] = ReasonFor(reasons, key);
}

void PutBand(json& object, const std::string& key, const WavelengthBand& band, const Reasons& reasons) {
  PutArray(object, key, {band.longestMm, band.shortestMm}, reasons);
}

void PutFit(json& object, const std::string& suffix, const FractalFit& fit, const Reasons& reasons) {
  Put(object, "fractal_dimension" + suffix, fit.dimension, reasons);
  Put(object, "fractal_dimension" + suffix + "_error", fit.standardError, reasons);
  PutBand(object, "fit_band" + suffix + "_mm", fit.band, reasons);
  object["fit_points" + suffix] = fit.points;
}

json Surface(const SurfaceAnalysis& s) {
  json o = json::object();
  const Reasons& r = s.reasons;
  const SurfaceStatistics& st = s.statistics;
  Put(o, "mean", st.mean, r);
  Put(o, "std", st.standardDeviation, r);
  Put(o, "min", st.minimum, r);
  Put(o, "max", st.maximum, r);
  Put(o, "skewness", st.skewness, r);
  Put(o, "kurtosis", st.kurtosis, r);
  Put(o, "rms_slope_x", st.rmsSlopeX, r);
  Put(o, "rms_slope_y", st.rmsSlopeY, r);
  PutFit(o, "", s.fit, r);
  PutFit(o, "_x", s.fitX, r);
  PutFit(o, "_y", s.fitY, r);
  Put(o, "correlation_length_x_mm", s.correlationLengthX, r);
  Put(o, "correlation_length_y_mm", s.correlationLengthY, r);
  return o;
}

// A surface object, or null with the analysis' reason.
void PutSurface(json& object, const std::string& key, const SurfaceAnalysis& s, const FractureAnalysis& a) {
  if (s.present) {
    object[key] = Surface(s);
  } else {
    object[key] = nullptr;
    object[key + "_reason"] = ReasonFor(a.reasons, key);
  }
}

json Spectra(const FractureAnalysis& a, const std::vector<double>& wavelengths,
             std::vector<double> SurfaceAnalysis::*member) {
  json o = json::object();
  PutArray(o, "wavelength_mm", wavelengths, {});
  for (const auto& [key, surface] :
       {std::pair<const char*, const SurfaceAnalysis*>{"top", &a.top}, {"bottom", &a.bottom}, {"aperture", &a.aperture}}) {
    if (surface->present) {
      PutArray(o, key, surface->*member, surface->reasons);
    } else {
      o[key] = nullptr;
      o[std::string(key) + "_reason"] = ReasonFor(a.reasons, key);
    }
  }
  return o;
}

json Matching(const FractureAnalysis& a) {
  const MatchingAnalysis& m = a.matching;
  json o = json::object();
  PutArray(o, "wavelength_mm", a.ringWavelengthMm, {});
  if (m.present) {
    PutArray(o, "phase_agreement", m.phaseAgreement, m.reasons);
    PutArray(o, "coherence", m.coherence, m.reasons);
  } else {
    Put(o, "phase_agreement", std::nan(""), m.reasons);
    Put(o, "coherence", std::nan(""), m.reasons);
  }
  Put(o, "mismatch_wave_number", m.mismatchWaveNumber, m.reasons);
  Put(o, "mismatch_wavelength_mm", m.mismatchWavelengthMm, m.reasons);
  if (a.generation) {
    o["method"] = MethodName(a.generation->method);
    if (a.generation->method == MethodKind::Vesk) PutBand(o, "transition_band_mm", m.transitionBandMm, m.reasons);
  }
  return o;
}

void Sanitise(json& value) {
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) value = nullptr;
  } else if (value.is_structured()) {
    for (json& element : value) Sanitise(element);
  }
}

}  // namespace

json AnalysisToJson(const FractureAnalysis& a) {
  json o = json::object();
  o["grid"] = {{"rows", a.rows},
               {"columns", a.columns},
               {"cell_size_mm", a.cellSize},
               {"ring_unit_mm", a.ringUnitMm},
               {"hann_window", a.hannWindow}};
  PutSurface(o, "top", a.top, a);
  PutSurface(o, "bottom", a.bottom, a);
  PutSurface(o, "aperture", a.aperture, a);
  if (a.aperture.present) {
    json& ap = o["aperture"];
    Put(ap, "contact_fraction", a.contactFraction, a.aperture.reasons);
    json histogram = json::object();
    PutArray(histogram, "edges_mm", a.apertureHistogram.edgesMm, {});
    histogram["counts"] = a.apertureHistogram.counts;
    ap["histogram"] = std::move(histogram);
  }
  json spectrum = Spectra(a, a.ringWavelengthMm, &SurfaceAnalysis::ringPower);
  spectrum["modes"] = a.ringModes;
  o["spectrum"] = std::move(spectrum);
  o["profile_spectrum_x"] = Spectra(a, a.profileWavelengthXMm, &SurfaceAnalysis::profilePowerX);
  o["profile_spectrum_y"] = Spectra(a, a.profileWavelengthYMm, &SurfaceAnalysis::profilePowerY);
  o["matching"] = Matching(a);
  return o;
}

std::string DumpJson(const json& value, int indent) {
  json clean = value;
  Sanitise(clean);
  // nlohmann writes IEEE doubles with its own shortest round-trip formatter,
  // which never consults the locale.
  return clean.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace quarvel
