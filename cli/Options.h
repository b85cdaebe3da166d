// What the command line was asked to do, parsed and checked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/GenerationRun.h"
#include "engine/Validation.h"
#include "export/SaveResults.h"
#include "pipeline/Pipeline.h"

namespace quarvel::cli {

constexpr int kExitOk = 0;
constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitCancelled = 130;

struct Options {
  GenerationRequest request;          // the generation (when there is no input file)
  std::string input;                  // a fracture to read instead, or empty
  std::string output;                 // name the files are derived from, or empty
  std::vector<SaveFormat> formats;    // in the order asked
  SolidOptions solids;                // for stl and voxels
  bool bitmaps = false;               // .bmp among the formats
  std::string report;                 // JSON report path, "-" for stdout, or empty
  PipelineRequest work;               // flow, closure, analysis and the threads for all work
  int realisations = 0;               // 0: one fracture, not an ensemble
  int firstRealisation = 1;           // the range made, from 1, inclusive
  int lastRealisation = 0;            // inclusive
  int jobs = 0;                       // realisations side by side; 0 = all cores
  std::string summary;                // CSV path or empty
  bool quiet = false;
  std::string batch;                  // a study file (--batch), or empty
  bool resume = false;                // keep the study's runs complete from before
  long batchFirst = 1;                // --batch-range: runs batchFirst .. batchLast, from 1
  long batchLast = 0;                 // inclusive; 0: to the study's last run
  std::string pauseAt;                // test seam

  bool Ensemble() const { return realisations > 0; }
  bool Batch() const { return !batch.empty(); }
  // MPI runs the flow solves, of the fracture and of its loaded maps.
  bool NeedsFlow() const {
    return SolvesFlow(work);
  }
};

// This process within an MPI job (from MPI itself): only the first one
// writes and speaks; the others help with the flow solves.
struct Process {
  int rank = 0;
  int processes = 1;
  bool First() const { return rank == 0; }
};

// A number as the statistics lines print it: 10 significant digits, C locale.
std::string Number(double value);

// The option that sets a parameter ("--std-dev"), or empty.
std::string OptionForField(ParameterField field);

// Parses and checks the arguments. Returns -1 to go on, or the exit status
// (after --help, --version, or a message on stderr naming the bad option).
int ParseOptions(int argc, char** argv, Options& options);

}  // namespace quarvel::cli
