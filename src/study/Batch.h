// The runner of many runs, side by side on the pool: each generated, worked
// on by the pipeline, its files written all or nothing, then (for a study)
// its figures row on its own. A study's batch, the command line's ensemble
// and Python's sweep all go through it; what differs between them (names,
// files, the keys messages name) is a RunPlan.
//
// A study's run writes OUTPUT/NAME.figures.csv last: the summary's header and
// the run's row in full precision, with a fingerprint of everything the run
// was made from (every parameter, its seeds, the formats, the program's
// version), of the row and of its files' sizes. A run whose figures file is
// whole and whose fingerprint matches is complete.
// The summary CSV gets a row per run in run order; the mean, standard
// deviation, minimum and maximum per point go to NAME.stats.csv beside it.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Progress.h"
#include "study/RunFiles.h"
#include "study/Study.h"
#include "study/Summary.h"

namespace quarvel {

struct BatchOptions {
  long first = 1;        // the runs made: first .. last, from 1, inclusive
  long last = 0;         // 0: to the study's last run
  bool resume = false;   // keep the runs complete from before (and their rows)
  int jobs = 0;          // runs side by side; 0: as many as threads
  int threads = 0;       // for all the work; 0: all cores; no figure depends on it
  bool writes = true;    // files and summary; false for the MPI processes that only help
  bool keepRows = false; // hand the summary's rows back
  std::string summary;   // instead of the study's, when not empty
};

struct BatchEvent {
  std::string name;  // of the run
  long index = 0;    // its number, from 1
  long made = 0;     // runs made so far, this one included
  long toMake = 0;   // runs this batch makes: the range less the runs kept
};

struct BatchObserver {
  // Once the runs complete from before are known, before any run starts.
  std::function<void(long kept, long toMake)> started;
  // Every run made, once its files and row are written; under a lock, on
  // any thread.
  std::function<void(const BatchEvent&)> runFinished;
};

// Why runs complete from before were made again, by reason.
struct RemadeRuns {
  long missing = 0;   // a file of the run was not there, or not a regular file
  long changed = 0;   // made from other inputs (or by another version)
  long damaged = 0;   // its figures row cut short or edited, a file of another size
  long Total() const { return missing + changed + damaged; }
};

struct BatchResult {
  std::vector<std::string> columns;  // the summary's
  std::vector<SummaryRow> rows;      // with keepRows: the runs'
  std::vector<SummaryRow> statistics;  // with keepRows: per point mean, std, min, max
  long first = 1, last = 0;
  long made = 0, kept = 0;
  RemadeRuns remade;                 // with resume: the runs found but made again
  long temporariesRemoved = 0;       // with resume: left by a run that was killed
};

class BatchError : public std::runtime_error {
 public:
  enum class Kind { BadInput, WriteFailed };
  BatchError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  const Kind kind;
};

// One run as the runner makes it.
struct PlannedRun {
  long index = 0;
  int group = 0;             // of the statistics rows
  std::string name;          // "D2.3-m15-0007": progress lines
  std::string label;         // "run D2.3-m15-0007", "realisation 7": messages
  GenerationRequest request; // with the run's own seeds
  PipelineRequest work;
  SummaryRow leading;        // the summary row's cells before the figures
};

// What differs between the runs of a study and of an ensemble.
class RunPlan {
 public:
  virtual ~RunPlan() = default;
  virtual PlannedRun Plan(long index) const = 0;
  // What messages name for a parameter, a step ("flow", "analysis", ...),
  // the formats: a study's key or the command line's option.
  virtual std::string ParameterKey(ParameterField field) const = 0;
  virtual std::string StepKey(const std::string& step) const = 0;
  virtual std::string FormatKey() const = 0;
  virtual ProductFiles Files() const = 0;  // the formats and solids every run writes
  // Adds the run's files to `save` (products and report); false when it has none.
  virtual bool AddFiles(SaveTransaction& save, const PlannedRun& run, const FractureResult& fracture,
                        const PipelineProducts& products, int threads) const = 0;
  // Writes what marks the run complete, once its other files are in place;
  // false with `error` when it cannot.
  virtual bool Finish(const PlannedRun&, const std::vector<double>& /*figures*/, const Progress* /*stop*/,
                      std::string& /*error*/) const {
    return true;
  }
};

struct RunnerOptions {
  long first = 1, last = 0;  // inclusive
  int jobs = 0;              // 0: as many as threads
  int threads = 0;
  bool writes = true;
  const std::vector<long>* skipped = nullptr;  // ascending: runs not made (kept from before)
};

// Makes the runs first .. last of `plan` (less the skipped ones), adding each
// row to `summary`. `progress` is set to the fraction made, on the calling
// thread only; its cancel stops every run (CancelledError). Throws BatchError
// naming the run. Returns the runs made.
long MakeRuns(const RunPlan& plan, const RunnerOptions& options, SummaryTable& summary, Progress& progress,
              const std::function<void(const BatchEvent&)>& runFinished = {});

// The request of realisation `realisation` (from 1): the seeds an ensemble
// gives it.
GenerationRequest RealisationRequest(const GenerationRequest& request, long realisation);

// The study key that asks for a pipeline step ("flow", ...; "analysis" for
// the analysis and the report).
std::string StepKeyOf(const std::string& step);

// What a step's failure says: the key that asked for the step, and for a lack
// of memory the step and the map's size.
std::string StepFailure(const std::string& step, const std::string& key, const FractureResult& fracture,
                        const std::exception& failure);

// Makes the runs (first, last) of the study. `progress` is set to the
// fraction of the runs made, on the calling thread only (a few times a second
// while any run goes on); its cancel stops every run (CancelledError: the runs
// finished before stay written, no summary). Throws BatchError naming the
// run: BadInput when its parameters give no sound walls or a step refuses
// them, WriteFailed when a file cannot be written. The same rows for every
// jobs and threads.
BatchResult RunBatch(const Study& study, const BatchOptions& options, Progress& progress,
                     const BatchObserver& observer = {});

// Why a run of the study is not complete from before, or nothing (its figures
// in `figures`). Never opens anything but a regular file.
enum class RunState { Complete, Missing, Changed, Damaged };
RunState CheckRun(const Study& study, const StudyRun& run, std::vector<double>* figures = nullptr);

// The figures of a run complete from before; empty when not.
std::optional<std::vector<double>> CompleteRunFigures(const Study& study, const StudyRun& run);

// The statistics file beside a summary: NAME.stats.csv for NAME.csv.
std::string StatisticsPath(const std::string& summary);

}  // namespace quarvel
