/*
 * Checks how parameter text becomes typed values and how modules take part in a pipeline run. The
 * parsing tests use specs made by hand, while a separate test walks the registered modules and
 * holds their parameter lists to shared conventions. The remaining tests build small aperture maps
 * and pass them with a request to RunPipeline or CheckRequest. They then look at the products and
 * the report, or at the key a refusal carries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "parameters/Parameter.h"
#include "pipeline/Modules.h"
#include "pipeline/Pipeline.h"
#include "pipeline/PipelineReport.h"

namespace quarvel {
namespace {

TEST(Parameters, TextIsReadAndCheckedByKind) {
  ParameterSpec angle, count, model, stresses;
  angle.key = "contact-angle";
  angle.unit = "degrees";
  angle.lowest = 0.0;
  angle.highest = 90.0;
  // The upper end is excluded, so 90 itself is refused and the message closes its interval with a
  // round bracket.
  angle.highestOpen = true;
  count.key = "particles";
  count.kind = ValueKind::Whole;
  count.lowest = 1.0;
  count.highest = 1e9;
  model.key = "capillary";
  model.kind = ValueKind::Choice;
  model.choices = "aperture|full";
  stresses.key = "closure";
  stresses.kind = ValueKind::NumberList;
  stresses.unit = "MPa";
  // Only a lower bound is set, which is why the refusal of -1 reads ">= 0" and not as an interval.
  stresses.lowest = 0.0;
  struct Case {
    const ParameterSpec* spec;
    const char* text;
    const char* error;  // "" when taken
  };
  const Case cases[] = {
      {&angle, "0", ""},
      {&angle, "89.9", ""},
      {&angle, "90", "90 degrees is not in [0, 90)"},
      {&angle, "-1", "-1 degrees is not in [0, 90)"},
      {&angle, "nan", "the value must be a finite number"},
      {&angle, "1e999", "\"1e999\" is not a number"},
      {&angle, "", "\"\" is not a number"},
      {&angle, "3x", "\"3x\" is not a number"},
      {&count, "12", ""},
      {&count, "0", "0 is not in [1, 1e+09]"},
      {&count, "1.5", "\"1.5\" is not a whole number"},
      {&model, "full", ""},
      {&model, "fuller", "\"fuller\" is not one of aperture|full"},
      {&stresses, "0,5,20", ""},
      {&stresses, "5,5", "the values must be in ascending order, none twice"},
      {&stresses, "5,", "\"\" is not a number"},
      {&stresses, "-1", "-1 MPa is not >= 0"},
  };
  for (const Case& c : cases) {
    ParameterValue value;
    // ParseValue returns the error text, and an empty string means the text was taken. Only that
    // text is compared here, not the parsed value.
    EXPECT_EQ(ParseValue(*c.spec, c.text, value), c.error) << c.spec->key << " " << c.text;
  }
  EXPECT_EQ(PythonKeyword("interfacial-tension"), "interfacial_tension");
}

TEST(Parameters, ValuesFallBackToTheirDefaults) {
  ParameterSpec tension;
  tension.key = "interfacial-tension";
  tension.value = "0.072";
  ParameterValues values;
  // The default is kept as text, and an exact comparison holds only if it is read to the same
  // double as the literal 0.072.
  EXPECT_EQ(values.Number(tension), 0.072);
  values.Set("interfacial-tension", 0.03);
  EXPECT_EQ(values.Number(tension), 0.03);
}

TEST(Modules, EveryParameterIsSaidOnceAndNeedsItsModule) {
  for (const Capability* m : Modules()) {
    ASSERT_FALSE(m->Parameters().empty());
    // The first entry of a module's list is the flag that switches it on, under the module's own
    // name. The other entries must name that flag in needs.
    EXPECT_EQ(m->Parameters().front().key, m->Name());
    EXPECT_EQ(m->Parameters().front().kind, ValueKind::Flag);
    for (const ParameterSpec& s : m->Parameters()) {
      // Addresses are compared, so two specs sharing a key fail here: the lookup can return only
      // one of them.
      EXPECT_EQ(FindModuleParameter(s.key), &s) << s.key;
      EXPECT_FALSE(s.help.empty()) << s.key;
      if (&s != &m->Parameters().front()) {
        EXPECT_EQ(s.needs, m->Name()) << s.key;
      }
      if (!s.value.empty()) {
        ParameterValue v;
        // A default has to pass the same parser and range check as text from a user. An empty
        // default is skipped.
        EXPECT_EQ(ParseValue(s, s.value, v), "") << s.key << " default " << s.value;
      }
    }
  }
}

// A uniform gap has a closed-form entry pressure, so the drainage results can be worked out by
// hand.
FractureResult Plates(double aperture) {
  Matrix<double> m(16, 16);
  for (int i = 0; i < m.Count(); ++i) m.Data()[i] = aperture;
  return ApertureOnly(std::move(m), 10.0);
}

TEST(Modules, DrainageThroughThePipelineAndItsReport) {
  PipelineRequest request;
  request.modules.Set("drainage", true);
  request.modules.Set("capillary", std::string("aperture"));
  // The request sets only module values and not flow, so the need for a flow solution has to come
  // from the drainage module.
  ASSERT_TRUE(SolvesFlow(request));
  const FractureResult f = Plates(0.2);
  Progress progress;
  const PipelineProducts products = RunPipeline(f, request, progress);
  ASSERT_EQ(products.modules.size(), 1u);
  const nlohmann::json report = PipelineReport(f, products, request);
  ASSERT_TRUE(report.contains("drainage"));
  for (const char* d : {"x", "y"}) {
    const nlohmann::json& j = report["drainage"][d];
    // The entry pressure between parallel plates is twice the tension over the gap. The aperture
    // of 0.2 is in millimetres, so 2 * 0.072 / 0.0002 gives 720 Pa.
    EXPECT_DOUBLE_EQ(j["breakthrough_pressure_pa"].get<double>(), 2.0 * 0.072 / 0.2e-3);
    // With the same gap everywhere, no narrower cell is left to hold out once the plates are
    // entered.
    EXPECT_EQ(j["final_saturation"].get<double>(), 1.0);
    EXPECT_EQ(j["relative_permeability"]["saturation"].size(), 20u);
  }
  const Capability& m = *products.modules[0].module;
  EXPECT_EQ(m.SummaryFigures(*products.modules[0].result).size(), m.SummaryColumns().size());
  EXPECT_EQ(m.Maps(*products.modules[0].result).size(), m.MapNames(request.modules).size());
  EXPECT_EQ(m.Lines(*products.modules[0].result).size(), 2u);
}

TEST(Modules, RefusalsNameTheirParameter) {
  struct Case {
    void (*set)(ParameterValues&);
    const char* key;
  };
  // The first case sets a drainage parameter without drainage. The other two switch it on but set
  // only one of the angle and the density difference, and the refusal must name the one that was
  // set.
  const Case cases[] = {
      {[](ParameterValues& v) { v.Set("contact-angle", 10.0); }, "contact-angle"},
      {[](ParameterValues& v) {
         v.Set("drainage", true);
         v.Set("gravity-angle", 30.0);
       },
       "gravity-angle"},
      {[](ParameterValues& v) {
         v.Set("drainage", true);
         v.Set("density-difference", 800.0);
       },
       "density-difference"},
  };
  const FractureResult f = Plates(0.2);
  for (const Case& c : cases) {
    PipelineRequest request;
    c.set(request.modules);
    try {
      CheckRequest(f, request);
      // Without this failure, a request that is wrongly accepted would pass unnoticed.
      ADD_FAILURE() << c.key << " was taken";
    } catch (const ParameterError& e) {
      EXPECT_EQ(e.key, c.key) << e.what();
    }
  }
  // A map closed along its inlet is nothing to a request without drainage.
  Matrix<double> closed(8, 8);
  for (int i = 0; i < closed.Count(); ++i) closed.Data()[i] = 0.0;
  EXPECT_NO_THROW(CheckRequest(ApertureOnly(std::move(closed), 10.0), PipelineRequest{}));
  Matrix<double> shut(8, 8);
  // Storage is row by row, so i % 8 == 0 picks cells 0, 8, 16 and so on, which is the whole first
  // column. The rest stays open at 0.1, so only the x inlet is shut.
  for (int i = 0; i < shut.Count(); ++i) shut.Data()[i] = i % 8 == 0 ? 0.0 : 0.1;
  PipelineRequest request;
  request.modules.Set("drainage", true);
  try {
    CheckRequest(ApertureOnly(std::move(shut), 10.0), request);
    ADD_FAILURE() << "a map closed along its inlet was taken";
  } catch (const ParameterError& e) {
    EXPECT_EQ(e.key, "drainage");
    EXPECT_NE(std::string(e.what()).find("inlet edge (x)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quarvel
