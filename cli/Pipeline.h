// The work the command line does on one fracture once it exists: flow,
// closure, analysis, the files and the report. The same for a single fracture
// and for every realisation of an ensemble.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Options.h"
#include "analysis/Analysis.h"
#include "contact/Closure.h"
#include "export/SafeFile.h"
#include "flow/Flow.h"
#include "numerics/Progress.h"

namespace quarvel::cli {

struct Products {
  std::optional<FlowResult> flow;
  std::optional<std::vector<ClosureStep>> closure;
  std::optional<FractureAnalysis> analysis;
};

// What is being worked on, for a progress display (a static string).
struct Activity {
  std::atomic<const char*> label{""};
};

// Computes what the options ask for. `threads`: 0 = all cores. Throws
// CancelledError, or std::invalid_argument / std::runtime_error with a message
// naming what went wrong.
Products Compute(const FractureResult& fracture, const Options& options, Progress& progress, Activity& activity,
                 int threads);

// The files of this fracture named from `name`: its formats, then the flow
// maps (NAME.flow-x.EXT) and the closure maps (NAME.closure-S.aperture.EXT,
// NAME.closure-S.pressure.EXT) in the matrix formats, all added to `save`.
void AddFiles(SaveTransaction& save, const std::string& name, const FractureResult& fracture,
              const Products& products, const Options& options, int threads);

// The lines printed for a fracture: statistics, hydraulic apertures, closure.
std::string ResultLines(const FractureResult& fracture, const Products& products);

// The JSON report, as text.
std::string ReportText(const FractureResult& fracture, const Products& products, const Options& options);

// "NAME-0007" style names for realisation i of `count`.
std::string RealisationName(const std::string& name, int realisation, int count);

// A number as the statistics lines print it: 10 significant digits, C locale.
std::string Number(double value);

}  // namespace quarvel::cli
