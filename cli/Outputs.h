// What the command line makes of one fracture once the pipeline has worked
// on it: the files, the lines it prints and the report. The same for a single
// fracture and for every realisation of an ensemble.
#pragma once

#include <string>

#include "Options.h"
#include "export/SafeFile.h"
#include "pipeline/Pipeline.h"

namespace quarvel::cli {

// The files of this fracture named from `name`: its formats, then the flow
// maps (NAME.flow-x.EXT), the pressures (NAME.pressure-x.EXT) and the
// closure maps (NAME.closure-S.aperture.EXT, NAME.closure-S.pressure.EXT) in
// the matrix formats, all added to `save`.
void AddFiles(SaveTransaction& save, const std::string& name, const FractureResult& fracture,
              const PipelineProducts& products, const Options& options);

// Why the files of `name` (formats and maps), the report file and the input
// cannot all be written as asked: two of them are one file. Empty when none
// are.
std::string TargetClash(const std::string& name, const std::string& report, bool walls, const Options& options);

// What the command line says when a step of the pipeline ("flow",
// "closure", "analysis") failed: the option that asked for it, and for a
// lack of memory the step and the map's size; the input file, if any.
std::string StepFailure(const std::string& step, const FractureResult& fracture, const std::exception& failure,
                        const std::string& input = "");

// The option that asks for a step of the pipeline ("--flow"; "--report"
// for the analysis).
std::string StepOption(const std::string& step);

// Why a target cannot be written, found before any work (a write failure,
// exit 1): its folder (--output's with formats, --report's, --summary's) is
// not there. Empty when every one is.
std::string MissingFolder(const Options& options);

// The lines printed for a fracture: statistics, hydraulic apertures, closure
// (with the plastic fraction when the options give a hardness).
std::string ResultLines(const FractureResult& fracture, const PipelineProducts& products, const Options& options);

// The JSON report, as text.
std::string ReportText(const FractureResult& fracture, const PipelineProducts& products, const Options& options);

// "NAME-0007" style names for realisation i of `count`.
std::string RealisationName(const std::string& name, int realisation, int count);

}  // namespace quarvel::cli
