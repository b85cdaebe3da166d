// A capability as one module: its parameters, its request made from their
// values, its run, its part of the report, its summary columns, its files and
// the command line's lines. The pipeline runs the list of them in order; the
// command line, study files, Python and the windows all go through these.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/FractureResult.h"
#include "export/SaveResults.h"
#include "numerics/Progress.h"
#include "parameters/Parameter.h"

namespace quarvel {

// What a module hands over; each module knows its own kind.
class ModuleResult {
 public:
  virtual ~ModuleResult() = default;
};

// What every module's run may use besides its own parameters.
struct ModuleContext {
  const FractureResult& fracture;
  double physicalSize = 100.0;  // mm along the columns
  int threads = 0;              // 0: all cores; no figure depends on it
  bool keepMaps = false;        // its files will be written
};

class Capability {
 public:
  virtual ~Capability() = default;
  // Its name: the report's key, the flag that asks for it (--drainage).
  virtual std::string_view Name() const = 0;
  // Its parameters; the first is the flag that asks for the module.
  virtual std::span<const ParameterSpec> Parameters() const = 0;
  // Whether `values` ask for it: its flag is on.
  bool Asked(const ParameterValues& values) const;
  // Throws ParameterError when the values cannot go together or do not suit
  // the fracture, before any work starts.
  virtual void Check(const ParameterValues& values, const FractureResult& fracture) const = 0;
  // Whether its run solves flow (and so needs the flow session).
  virtual bool SolvesFlow(const ParameterValues&) const { return false; }
  // The work; progress and cancel as everywhere (CancelledError).
  virtual std::unique_ptr<ModuleResult> Run(const ParameterValues& values, const ModuleContext& context,
                                            Progress& progress) const = 0;
  // Its part of the report: one object under Name(). Python's results are
  // made from it too.
  virtual void Report(const ModuleResult& result, const ParameterValues& values, nlohmann::json& out) const = 0;
  // Its summary columns and a run's figures in them (NaN when absent).
  virtual std::vector<std::string> SummaryColumns() const = 0;
  virtual std::vector<double> SummaryFigures(const ModuleResult& result) const = 0;
  // Its maps, written beside the fracture as NAME.<name>.EXT.
  virtual std::vector<NamedMap> Maps(const ModuleResult& result) const = 0;
  // The names those maps will have, for the values given (for checking
  // targets before the work).
  virtual std::vector<std::string> MapNames(const ParameterValues& values) const = 0;
  // The command line's lines after a run.
  virtual std::vector<std::string> Lines(const ModuleResult& result) const = 0;
};

}  // namespace quarvel
