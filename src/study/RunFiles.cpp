/*
 * Adds the files of a run's products to a save and works out, from the request alone, the names
 * those files may have. The two sides meet only in the names: ProductTargets, through
 * ProductMapNames and TransportTargets, spells what AddProductFiles spells again from the products
 * themselves. A map or suffix renamed on one side therefore has to be renamed on the other. A name
 * may be listed and its file not written, since a map without cells and an axis without computed
 * transport are passed over.
 */
#include "study/RunFiles.h"

#include <algorithm>
#include <utility>

#include "analysis/ReportJson.h"
#include "pixels/ColourMap.h"
#include "pipeline/PipelineReport.h"
#include "study/Summary.h"
#include "transport/TransportFiles.h"

namespace quarvel {
namespace {

// Distinct stresses and displacements get distinct names.
std::string ClosureStem(double stress) { return "closure-" + ShortestNumber(stress); }
std::string ShearStem(double displacement) { return "shear-" + ShortestNumber(displacement); }

bool WritesBitmaps(const ProductFiles& files) {
  return std::find(files.formats.begin(), files.formats.end(), SaveFormat::Bmp) != files.formats.end();
}

}  // namespace

std::vector<std::string> TransportTargets(const std::string& name, const PipelineRequest& request) {
  std::vector<std::string> targets;
  if (request.transport)
    for (const char* axis : {"x", "y"}) {
      targets.push_back(ReplaceExtension(name, std::string(".arrivals-") + axis + ".csv"));
      targets.push_back(ReplaceExtension(name, std::string(".paths-") + axis + ".vtp"));
    }
  return targets;
}

std::vector<std::string> ProductMapNames(const PipelineRequest& request) {
  std::vector<std::string> maps;
  // Transport brings the flow and pressure maps with it here, even when flow itself was not asked
  // for.
  if (request.flow || request.transport)
    for (const char* axis : {"x", "y"})
      for (const char* kind : {"flow-", "pressure-"}) maps.push_back(kind + std::string(axis));
  for (const double stress : request.stresses)
    for (const char* kind : {".aperture", ".pressure"}) maps.push_back(ClosureStem(stress) + kind);
  for (const double displacement : request.shear) maps.push_back(ShearStem(displacement) + ".aperture");
  for (const Capability* m : Modules())
    if (m->Asked(request.modules))
      for (std::string& map : m->MapNames(request.modules)) maps.push_back(std::move(map));
  return maps;
}

void AddProductFiles(SaveTransaction& save, const std::string& name, const FractureResult& f,
                     const PipelineProducts& products, const ProductFiles& files) {
  // Stays empty without the Bmp format, yet the pictures below still point into it, so it has to
  // live until WriteResults returns.
  ResultBitmaps bitmaps;  // 12 bytes a cell: only when asked for
  if (WritesBitmaps(files))
    bitmaps = BuildBitmaps(f.topSurface, f.bottomSurface, f.aperture, f.statistics.bottomMinimum,
                           f.statistics.topMaximum);
  // Holds pointers to the products' maps, not copies of their cells, so the products must stay in
  // place until WriteResults has run.
  std::vector<NamedMap> maps;
  if (products.flow)
    for (const auto& [axis, d] : {std::pair{"x", &products.flow->x}, std::pair{"y", &products.flow->y}}) {
      if (d->cellFlow.Count() > 0) maps.push_back({std::string("flow-") + axis, &d->cellFlow, MapUnit::CubicMillimetre});
      if (d->pressure.Count() > 0) maps.push_back({std::string("pressure-") + axis, &d->pressure, MapUnit::Fraction});
    }
  if (products.closure)
    for (const ClosureStep& step : *products.closure) {
      // The stem comes from the step's own stress, which must print just as the requested one does
      // for the name to match ProductMapNames.
      const std::string stem = ClosureStem(step.stress);
      if (step.aperture.Count() > 0) maps.push_back({stem + ".aperture", &step.aperture});
      if (step.pressure.Count() > 0) maps.push_back({stem + ".pressure", &step.pressure, MapUnit::Megapascal});
    }
  if (products.shear)
    for (const ShearStep& step : *products.shear)
      if (step.map.aperture.Count() > 0) maps.push_back({ShearStem(step.map.displacement) + ".aperture", &step.map.aperture});
  // A module's map is taken only when it has values and cells; the null test has to come before
  // Count().
  for (const ModuleProduct& p : products.modules)
    for (const NamedMap& map : p.module->Maps(*p.result))
      if (map.values && map.values->Count() > 0) maps.push_back(map);
  const Pictures pictures{&bitmaps.top.Image(), &bitmaps.bottom.Image(), &bitmaps.aperture.Image()};
  WriteResults(save, name, files.formats, f, pictures, files.threads, maps, files.solids);
  if (products.transport)
    for (const auto& [axis, d] : {std::pair{"x", &products.transport->x}, std::pair{"y", &products.transport->y}}) {
      if (!d->computed) continue;
      WriteArrivalsCsv(save.Add(ReplaceExtension(name, std::string(".arrivals-") + axis + ".csv")), *d);
      WritePathsVtp(save.Add(ReplaceExtension(name, std::string(".paths-") + axis + ".vtp")), *d);
    }
}

std::vector<std::string> ProductTargets(const std::string& name, const PipelineRequest& request,
                                        const ProductFiles& files) {
  // Without formats the list is empty, the transport's arrivals and paths included.
  if (files.formats.empty()) return {};
  std::vector<std::string> targets =
      SaveTargets(name, files.formats, true, WritesBitmaps(files), ProductMapNames(request));
  for (std::string& t : TransportTargets(name, request)) targets.push_back(std::move(t));
  return targets;
}

std::string ProductReportText(const FractureResult& fracture, const PipelineProducts& products,
                              const PipelineRequest& request) {
  return DumpJson(PipelineReport(fracture, products, request), 2) + "\n";
}

}  // namespace quarvel
