/*
 * Takes one fracture through the steps the options ask for and turns what comes out into files,
 * printed lines and a report. Compute runs flow, closure and analysis in that order and leaves a
 * step that was not asked for as an empty optional. AddFiles, ResultLines and ReportText then read
 * those optionals, so an absent step simply adds no maps, lines or report input. The steps share
 * one progress bar, each reporting into its own stretch of it.
 */
#include "Pipeline.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "export/SaveResults.h"
#include "pixels/ColourMap.h"
#include "report/Report.h"
#include "analysis/ReportJson.h"

namespace quarvel::cli {
namespace {

// A part [from, to] of a parent's progress.
struct PartOf {
  // Built on the parent, and handed to a step as if it were the whole bar.
  Progress part;
  PartOf(Progress& parent, double from, double to) : part(&parent) {
    // Maps the step's own 0..1 onto [from, to]: with from 0.25 and to 1, a step half done sets the
    // parent to 0.625. The parent is held by reference, so it must outlive this object.
    part.observer = [&parent, from, to](double f) { parent.Set(from + (to - from) * f); };
  }
};

// Used in file names as well as in text, so the classic locale matters: a decimal comma or digit
// grouping would change the names. 2.5 gives "2.5" and 10 gives "10", hence closure-10.aperture.
std::string StressText(double stress) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(10);
  out << stress;
  return out.str();
}

}  // namespace

std::string Number(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(10);
  out << v;
  return out.str();
}

Products Compute(const FractureResult& f, const Options& o, Progress& progress, Activity& activity, int threads) {
  Products products;
  // Shares of the progress bar, by what usually takes longest.
  const double flowShare = o.flow ? 1.0 : 0.0, closureShare = o.closure.empty() ? 0.0 : 3.0,
               analysisShare = o.NeedsAnalysis() ? 0.5 : 0.0;
  // With all three steps the total is 4.5, so flow fills the bar to 0.22, closure to 0.89 and
  // analysis the rest. With flow and closure alone the total is 4 and flow ends at 0.25.
  const double total = std::max(flowShare + closureShare + analysisShare, 1e-9);
  double done = 0.0;
  if (o.flow) {
    activity.label = "flow";
    PartOf share(progress, done / total, (done + flowShare) / total);
    FlowOptions options;
    options.physicalSize = f.physicalSize;
    // The maps are kept for AddFiles; without formats there is no file to put them in.
    options.keepCellFlow = !o.formats.empty();
    options.threads = threads;
    products.flow = ComputeFlow(f.aperture, options, share.part);
    done += flowShare;
  }
  if (!o.closure.empty()) {
    activity.label = "closure";
    PartOf share(progress, done / total, (done + closureShare) / total);
    ClosureOptions options;
    options.physicalSize = f.physicalSize;
    options.youngModulus = o.youngModulus;
    options.poissonRatio = o.poissonRatio;
    options.keepMaps = !o.formats.empty();
    options.threads = threads;
    products.closure = ComputeClosure(f.aperture, o.closure, options, share.part);
    done += closureShare;
  }
  if (o.NeedsAnalysis()) {
    activity.label = "analysis";
    // The last step ends at exactly 1, whatever the shares before it add up to.
    PartOf share(progress, done / total, 1.0);
    AnalysisOptions options;
    options.cellSize = f.CellSize();
    options.hannWindow = o.hannWindow;
    options.threads = threads;
    // The generation record is read only for a generated fracture; one read from a file has no
    // method to report.
    if (f.Generated()) options.generation = GenerationInfo{f.generation->method, f.inputs};
    AnalysisInput input;
    // The input only points into the fracture. The wall pointers stay as they were for a fracture
    // that holds an aperture alone.
    if (f.HasWalls()) {
      input.top = &f.topSurface;
      input.bottom = &f.bottomSurface;
    }
    input.aperture = &f.aperture;
    products.analysis = AnalyseFracture(input, options, share.part);
  }
  // Fills the bar even when no step was asked for and nothing else has reported.
  progress.Set(1.0);
  return products;
}

void AddFiles(SaveTransaction& save, const std::string& name, const FractureResult& f, const Products& products,
              const Options& o, int threads) {
  ResultBitmaps bitmaps;  // 12 bytes a cell: only when asked for
  if (o.bitmaps)
    bitmaps = BuildBitmaps(f.topSurface, f.bottomSurface, f.aperture, f.statistics.bottomMinimum,
                           f.statistics.topMaximum);
  // Each entry pairs a name suffix with a pointer into products, so products must stay unchanged
  // until WriteResults has returned.
  std::vector<NamedMap> maps;
  if (products.flow) {
    // An empty map means it was not kept or that direction has none; it gets no file.
    if (products.flow->x.cellFlow.Count() > 0) maps.push_back({"flow-x", &products.flow->x.cellFlow});
    if (products.flow->y.cellFlow.Count() > 0) maps.push_back({"flow-y", &products.flow->y.cellFlow});
  }
  if (products.closure)
    for (const ClosureStep& step : *products.closure) {
      // The stress is part of the name, which keeps the maps of different steps apart: 5 MPa gives
      // closure-5.aperture and closure-5.pressure.
      const std::string stem = "closure-" + StressText(step.stress);
      if (step.aperture.Count() > 0) maps.push_back({stem + ".aperture", &step.aperture});
      if (step.pressure.Count() > 0) maps.push_back({stem + ".pressure", &step.pressure});
    }
  WriteResults(save, name, o.formats, f, o.bitmaps ? bitmaps.ForSaving() : Pictures{}, threads, maps);
}

std::string ResultLines(const FractureResult& f, const Products& products) {
  std::string text = "mean aperture: " + Number(f.statistics.meanAperture) + "\n";
  // A fracture with an aperture alone has no wall extremes to print.
  if (f.HasWalls()) {
    text += "top maximum: " + Number(f.statistics.topMaximum) + "\n";
    text += "bottom minimum: " + Number(f.statistics.bottomMinimum) + "\n";
  }
  if (products.flow) {
    text += "hydraulic aperture x: " + Number(products.flow->x.hydraulicAperture) + "\n";
    text += "hydraulic aperture y: " + Number(products.flow->y.hydraulicAperture) + "\n";
  }
  if (products.closure)
    for (const ClosureStep& s : *products.closure)
      text += "closure at " + StressText(s.stress) + " MPa: mean aperture " + Number(s.meanAperture) +
              " mm, contact fraction " + Number(s.contactFraction) + ", hydraulic aperture x " +
              Number(s.hydraulicApertureX) + " mm, y " + Number(s.hydraulicApertureY) + " mm\n";
  return text;
}

std::string ReportText(const FractureResult& f, const Products& products, const Options& o) {
  // Carries only the two elastic constants from the command line; its other fields keep their
  // defaults.
  ClosureOptions closure;
  closure.youngModulus = o.youngModulus;
  closure.poissonRatio = o.poissonRatio;
  ReportInputs inputs;
  inputs.fracture = &f;
  // A null pointer tells the report that the step was not run. The pointers lead to products and
  // to the local closure options, so the report is built before this function returns.
  inputs.analysis = products.analysis ? &*products.analysis : nullptr;
  inputs.flow = products.flow ? &*products.flow : nullptr;
  inputs.closure = products.closure ? &*products.closure : nullptr;
  inputs.closureOptions = &closure;
  nlohmann::json report = BuildReport(inputs);
  // Added after the build because the inputs above have no field for the file name.
  if (!o.input.empty()) report["parameters"]["input_file"] = o.input;
  return DumpJson(report, 2) + "\n";
}

std::string RealisationName(const std::string& name, int realisation, int count) {
  // At least four digits, and one more for each power of ten from 10000 on: a count of 9999 keeps
  // 4, 10000 gives 5 and 123456 gives 6. Names of one ensemble thus have equal length and sort in
  // order.
  int width = 4;
  for (int c = count; c >= 10000; c /= 10) ++width;
  std::string number = std::to_string(realisation);
  // The max keeps a number already wider than the width as it is, instead of asking for a negative
  // count of zeros.
  number.insert(0, static_cast<size_t>(std::max(0, width - static_cast<int>(number.size()))), '0');
  // Before the extension the formats replace, so NAME.EXT stays NAME-0001.EXT.
  const auto dot = name.find_last_of('.');
  // A dot before the last slash belongs to a folder, not to an extension: out.d/run becomes
  // out.d/run-0007, while out/run.csv becomes out/run-0007.csv.
  const auto slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return name + "-" + number;
  return name.substr(0, dot) + "-" + number + name.substr(dot);
}

}  // namespace quarvel::cli
