/*
 * Turns the results of a run into what the user sees: files added to a save, lines of text and a
 * JSON report, plus the names and messages that go with them. The checks on targets need only
 * names and options, not results, so they can be made before any computing starts. They and the
 * failure helper return text, with an empty string from a check meaning that nothing is wrong.
 * Optional products are tested before they are read, so the output grows with what was asked for.
 * No state is kept between calls.
 */
#include "Outputs.h"

#include <cmath>
#include <filesystem>
#include <utility>
#include <locale>
#include <sstream>
#include <charconv>

#include "export/SaveResults.h"
#include "pipeline/PipelineReport.h"
#include "analysis/ReportJson.h"
#include "study/Batch.h"
#include "study/RunFiles.h"
#include "study/Summary.h"

namespace quarvel::cli {
namespace {

// The shortest text that reads back as the same number: distinct stresses
// get distinct names.
std::string StressText(double stress) { return ShortestNumber(stress); }

}  // namespace

// The name is passed separately from o, so a name made by RealisationName can be used while the
// formats, solids and threads still come from the options.
void AddFiles(SaveTransaction& save, const std::string& name, const FractureResult& f,
              const PipelineProducts& products, const Options& o) {
  AddProductFiles(save, name, f, products, {o.formats, o.solids, o.work.threads});
}

// Looks for two roles falling on one path: an output or the report over the input, or the report
// over an output. The first clash found is returned as a message.
std::string TargetClash(const std::string& name, const std::string& report, bool walls, const Options& o) {
  const std::vector<std::string> maps = ProductMapNames(o.work);
  std::vector<std::string> files =
      o.formats.empty() ? std::vector<std::string>() : SaveTargets(name, o.formats, walls, o.bitmaps, maps);
  // Transport files are written only along with other formats, so without formats there is nothing
  // of theirs to clash.
  if (!o.formats.empty())
    for (std::string& t : TransportTargets(name, o.work)) files.push_back(std::move(t));
  // "-" means stdout and so is no file to compare.
  const bool reportFile = !report.empty() && report != "-";
  for (const std::string& file : files) {
    if (!o.input.empty() && SameFile(file, o.input))
      return "--output: " + file + " would replace the --input file " + o.input;
    if (reportFile && SameFile(file, report)) return "--report: " + report + " is also a file of --output/--format";
  }
  if (reportFile && !o.input.empty() && SameFile(report, o.input))
    return "--report: " + report + " would replace the --input file";
  return {};
}

std::string StepOption(const std::string& step) {
  const std::string key = StepKeyOf(step);
  // The analysis is the one step whose key is not its option, as it is requested through --report.
  // Any other key is the option's name without the dashes.
  return key == "analysis" ? "--report" : "--" + key;
}

std::string StepFailure(const std::string& step, const FractureResult& f, const std::exception& failure,
                        const std::string& input) {
  // Calls the shared function of the same name, giving it the option to blame, and appends the
  // input file in brackets when there was one.
  return quarvel::StepFailure(step, StepOption(step), f, failure) + (input.empty() ? "" : " (" + input + ")");
}

std::string MissingFolder(const Options& o) {
  // One file stands for all formats, because they derive from the same name and land in the same
  // folder. Empty paths mark outputs that were not asked for and are skipped.
  const std::pair<const char*, std::string> targets[] = {
      {"--output", o.formats.empty() ? "" : SaveTargets(o.output, o.formats, true, o.bitmaps, {}).front()},
      {"--report", o.report == "-" ? "" : o.report},
      {"--summary", o.summary},
      {"--summary", o.summary.empty() ? "" : StatisticsPath(o.summary)}};
  for (const auto& [option, path] : targets) {
    if (path.empty()) continue;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code error;
    // A bare file name has no parent path and goes to the current folder, so nothing is tested.
    // Passing an error code makes a folder that cannot be examined count as missing instead of
    // throwing.
    if (!folder.empty() && !std::filesystem::is_directory(folder, error))
      return std::string(option) + ": cannot write " + path + ": the folder " + folder.string() + " does not exist";
  }
  return {};
}

std::string ResultLines(const FractureResult& f, const PipelineProducts& products, const Options& o) {
  std::string text = "mean aperture: " + Number(f.statistics.meanAperture) + "\n";
  // A fracture read as an aperture map has no walls, hence no extremes to print.
  if (f.HasWalls()) {
    text += "top maximum: " + Number(f.statistics.topMaximum) + "\n";
    text += "bottom minimum: " + Number(f.statistics.bottomMinimum) + "\n";
  }
  if (products.flow) {
    text += "hydraulic aperture x: " + Number(products.flow->x.hydraulicAperture) + "\n";
    text += "hydraulic aperture y: " + Number(products.flow->y.hydraulicAperture) + "\n";
    for (const auto& [axis, d] : {std::pair{"x", &products.flow->x}, std::pair{"y", &products.flow->y}})
      if (d->computed)
        text += std::string("flow ") + axis + ": permeability " + Number(d->permeability) + " m^2, transmissivity " +
                Number(d->transmissivity) + " m^2/s, hydraulic conductivity " + Number(d->conductivity) +
                " m/s, flow rate " + Number(d->flowRate) + " m^3/s\n";
  }
  if (products.transport)
    for (const auto& [axis, d] : {std::pair{"x", &products.transport->x}, std::pair{"y", &products.transport->y}}) {
      if (!d->computed) continue;
      const std::string lost = d->lost > 0 ? ", " + std::to_string(d->lost) + " particles lost" : "";
      // When as many particles were lost as there are entries, none reached the outlet, and the
      // times and velocities below would describe nothing.
      if (d->arrivalTime.size() == static_cast<size_t>(d->lost)) {
        text += std::string("transport ") + axis + ": no particle arrived" + lost + "\n";
        continue;
      }
      // A figure beyond the numbers shows as "none" (the report says why).
      auto figure = [](double v, const char* unit) { return std::isfinite(v) ? Number(v) + unit : std::string("none"); };
      text += std::string("transport ") + axis + ": first arrival " + figure(d->firstArrival, " s") + ", median " +
              figure(d->quantiles[2], " s") + ", mean " + figure(d->meanTime, " s") + ", mean velocity " +
              figure(d->meanVelocity, " m/s") + ", dispersivity " + figure(d->dispersivity, " m") + ", tortuosity " +
              figure(d->tortuosity, "") + ", channelling " + figure(d->channelling, "") + lost + "\n";
    }
  if (products.tensor) {
    const TransmissivityTensor& t = *products.tensor;
    // The tensor is held in mm^3, and 1 mm^3 is 1e-9 m^3, so 0.5 prints as 5e-10. The apertures on
    // the last line stay in mm.
    text += "tensor: xx " + Number(t.xx * 1e-9) + " m^3, xy " + Number(t.xy * 1e-9) + " m^3, yy " +
            Number(t.yy * 1e-9) + " m^3; major " + Number(t.major * 1e-9) + " m^3 at " + Number(t.angleDegrees) +
            " degrees, minor " + Number(t.minor * 1e-9) + " m^3; hydraulic apertures " +
            Number(t.hydraulicApertureMajor) + " and " + Number(t.hydraulicApertureMinor) + " mm\n";
  }
  // The stress's figures, the plastic fraction only when a hardness caps the pressure.
  auto closed = [&](const ClosureStep& s) {
    return StressText(s.stress) + " MPa: mean aperture " + Number(s.meanAperture) + " mm, contact fraction " +
           Number(s.contactFraction) + ", hydraulic aperture x " + Number(s.hydraulicApertureX) + " mm, y " +
           Number(s.hydraulicApertureY) + " mm" +
           (o.work.closure.hardness ? ", plastic fraction " + Number(s.plasticFraction) : "") + "\n";
  };
  if (products.closure)
    for (const ClosureStep& s : *products.closure) text += "closure at " + closed(s);
  if (products.shear)
    for (const ShearStep& s : *products.shear) {
      text += "shear at " + StressText(s.map.displacement) + " mm: dilation " + Number(s.map.dilation) +
              " mm, mean aperture " + Number(s.map.meanAperture) + " mm, contact fraction " +
              Number(s.map.contactFraction) + ", hydraulic aperture x " + Number(s.hydraulicApertureX) + " mm, y " +
              Number(s.hydraulicApertureY) + " mm\n";
      // Indented under its displacement, since these closures belong to the sheared map and not to
      // the original one.
      for (const ClosureStep& c : s.closure) text += "  closed at " + closed(c);
    }
  for (const ModuleProduct& p : products.modules)
    for (const std::string& line : p.module->Lines(*p.result)) text += line + "\n";
  return text;
}

std::string ReportText(const FractureResult& f, const PipelineProducts& products, const Options& o) {
  nlohmann::json report = PipelineReport(f, products, o.work);
  // Added here because PipelineReport is given the results and the work, but not the name of the
  // file they came from.
  if (!o.input.empty()) report["parameters"]["input_file"] = o.input;
  return DumpJson(report, 2) + "\n";
}

// The width follows the total count, not the realisation, so names from one ensemble line up and
// sort in order even if made in separate ranges. Up to 9999 it is 4; a count of 10000 passes the
// loop once and gives 5.
std::string RealisationName(const std::string& name, int realisation, int count) {
  int width = 4;
  for (int c = count; c >= 10000; c /= 10) ++width;
  std::string number = std::to_string(realisation);
  number.insert(0, static_cast<size_t>(std::max(0, width - static_cast<int>(number.size()))), '0');
  // Before the extension the formats replace, so NAME.EXT stays NAME-0001.EXT.
  const auto dot = name.find_last_of('.');
  // A dot before the last slash belongs to a folder: "runs.v2/rock" has no extension and becomes
  // "runs.v2/rock-0001", leaving the folder's name intact.
  const auto slash = name.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return name + "-" + number;
  return name.substr(0, dot) + "-" + number + name.substr(dot);
}

}  // namespace quarvel::cli
