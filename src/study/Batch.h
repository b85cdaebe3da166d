// The runs of a study, side by side on the pool: each generated, worked on
// by the pipeline, its files written all or nothing, then its figures row
// (OUTPUT/NAME.figures.csv, the run's summary row in full precision) on its
// own: a run whose figures row is there and matches the study is complete.
// The summary CSV gets a row per run in run order, then per point the mean,
// standard deviation, minimum and maximum rows.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "numerics/Progress.h"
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

struct BatchResult {
  std::vector<std::string> columns;  // the summary's
  std::vector<SummaryRow> rows;      // with keepRows: the runs', then the statistics rows
  long first = 1, last = 0;
  long made = 0, kept = 0;
};

class BatchError : public std::runtime_error {
 public:
  enum class Kind { BadInput, WriteFailed };
  BatchError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
  const Kind kind;
};

// Makes the runs (first, last) of the study. `progress` is set to the
// fraction of the runs made, on the calling thread only (a few times a second
// while any run goes on); its cancel stops every run (CancelledError: the runs
// finished before stay written, no summary). Throws BatchError naming the
// run: BadInput when its parameters give no sound walls or a step refuses
// them, WriteFailed when a file cannot be written. The same rows for every
// jobs and threads.
BatchResult RunBatch(const Study& study, const BatchOptions& options, Progress& progress,
                     const BatchObserver& observer = {});

// The figures of a run complete from before: its figures row matches the
// study (columns, name, parameters, seeds) and every file it writes is there.
// Empty when not.
std::optional<std::vector<double>> CompleteRunFigures(const Study& study, const StudyRun& run);

}  // namespace quarvel
