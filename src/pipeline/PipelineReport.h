// The JSON report of a pipeline's products, apart from Pipeline.h so that the
// many files that run the pipeline do not compile nlohmann/json.
#pragma once

#include <nlohmann/json.hpp>

#include "pipeline/Pipeline.h"

namespace quarvel {

// The JSON report of the fracture and what the pipeline made of it.
nlohmann::json PipelineReport(const FractureResult& fracture, const PipelineProducts& products,
                              const PipelineRequest& request);

}  // namespace quarvel
