// The files of one run's products, beside its fracture's: the flow maps
// (NAME.flow-x.EXT), the pressures (NAME.pressure-x.EXT), the closure maps
// (NAME.closure-S.aperture.EXT, NAME.closure-S.pressure.EXT) and the sheared
// maps (NAME.shear-U.aperture.EXT) in the matrix formats, the particles'
// arrivals and paths, and the report. The
// command line's single runs and ensembles, batches and Python all write
// them through here.
#pragma once

#include <string>
#include <vector>

#include "engine/FractureResult.h"
#include "export/SafeFile.h"
#include "export/SaveResults.h"
#include "pipeline/Pipeline.h"

namespace quarvel {

struct ProductFiles {
  std::vector<SaveFormat> formats;
  SolidOptions solids;
  int threads = 0;  // for the writing; the bytes do not depend on it
};

// The names of the maps `request` may write beside the fracture ("flow-x",
// "closure-5.aperture", ...), for SaveTargets.
std::vector<std::string> ProductMapNames(const PipelineRequest& request);

// The particles' files of a request with transport: NAME.arrivals-x.csv,
// NAME.paths-x.vtp and the same for y.
std::vector<std::string> TransportTargets(const std::string& name, const PipelineRequest& request);

// Adds the files of the fracture in `files.formats` and of the maps the
// products kept, named from `name`, to `save` (WriteResults: nothing replaces
// anything before save.Commit()).
void AddProductFiles(SaveTransaction& save, const std::string& name, const FractureResult& fracture,
                     const PipelineProducts& products, const ProductFiles& files);

// Every file AddProductFiles writes for a fracture with walls.
std::vector<std::string> ProductTargets(const std::string& name, const PipelineRequest& request,
                                        const ProductFiles& files);

// The JSON report of the fracture and its products, as text.
std::string ProductReportText(const FractureResult& fracture, const PipelineProducts& products,
                              const PipelineRequest& request);

}  // namespace quarvel
