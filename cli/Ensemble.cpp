/*
 * Makes numbered realisations of one request through the runner that the study batch uses.
 * RunEnsemble first checks the target names, then hands MakeRuns an EnsemblePlan, which tells it
 * for a given index what to generate and which files to save, together with the summary table. The
 * table is committed only after the runner has completed. In an MPI job each process goes through
 * the runs, but the summary, the progress bar and the closing line belong to the first.
 */
#include "Ensemble.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "Batch.h"
#include "Outputs.h"
#include "study/Batch.h"

namespace quarvel::cli {
namespace {

// The summary CSV: a row per realisation (realisation, seeds, the figures
// of study/Summary.h); their mean, std, min and max beside it.
SummaryTable::Layout SummaryLayout(const Options& o) {
  SummaryTable::Layout layout;
  layout.leading = {"realisation", "seed1", "seed2"};
  layout.figures = FigureColumns(o.work);
  // Takes the number of leading columns, 3 here, so this must follow the filling of leading.
  layout.groups = {SummaryRow(layout.leading.size())};
  return layout;
}

// The realisations for the runner, named as the command line names them.
class EnsemblePlan : public RunPlan {
 public:
  explicit EnsemblePlan(const Options& o) : o(o) {}
  PlannedRun Plan(long index) const override {
    PlannedRun run;
    run.index = index;
    run.label = run.name = "realisation " + std::to_string(index);
    run.request = RealisationRequest(o.request, index);
    run.work = o.work;
    // Same order as SummaryLayout's leading columns. The seeds are read back from the request just
    // built, so the row shows those this realisation uses.
    run.leading = {std::int64_t{index}, std::int64_t{run.request.choices.seed1}, std::int64_t{run.request.choices.seed2}};
    return run;
  }
  std::string ParameterKey(ParameterField field) const override { return OptionForField(field); }
  std::string StepKey(const std::string& step) const override { return StepOption(step); }
  std::string FormatKey() const override { return "--format"; }
  ProductFiles Files() const override { return {o.formats, o.solids, o.work.threads}; }
  bool AddFiles(SaveTransaction& save, const PlannedRun& run, const FractureResult& fracture,
                const PipelineProducts& products, int) const override {
    // False says that nothing was added to the save.
    if (o.formats.empty() && o.report.empty()) return false;
    const int realisation = static_cast<int>(run.index);
    // The cli:: is needed: inside the class, the plain name finds this member and hides the
    // namespace's function.
    if (!o.formats.empty()) cli::AddFiles(save, RealisationName(o.output, realisation, o.lastRealisation), fracture, products, o);
    if (!o.report.empty()) {
      SafeFile& file = save.Add(RealisationName(o.report, realisation, o.lastRealisation));
      const std::string text = ReportText(fracture, products, o);
      if (file.Ok()) file.Write(text.data(), text.size());
    }
    return true;
  }

 private:
  // A reference, so the Options must outlive the plan.
  const Options& o;
};

}  // namespace

int RunEnsemble(const Options& o, const Progress& stop, const Process& process) {
  const int count = o.lastRealisation - o.firstRealisation + 1;
  const bool showProgress = process.First() && !o.quiet && isatty(STDERR_FILENO);

  // Only the first realisation's names are tested, before anything is generated.
  if (const std::string clash = TargetClash(RealisationName(o.output, o.firstRealisation, o.lastRealisation),
                                            RealisationName(o.report, o.firstRealisation, o.lastRealisation), true, o);
      !clash.empty()) {
    std::cerr << "quarvel-cli: " << clash << "\n";
    return kExitBadInput;
  }

  const bool writes = process.First();
  // Empty on the other processes, which also leaves their statistics path empty.
  const std::string summaryPath = writes ? o.summary : "";
  SummaryTable summary(SummaryLayout(o), o.firstRealisation, summaryPath, false,
                       summaryPath.empty() ? "" : StatisticsPath(summaryPath));
  RunnerOptions runner;
  runner.first = o.firstRealisation;
  runner.last = o.lastRealisation;
  // hypre's solves are taken one at a time inside an MPI job of several
  // processes: there the realisations go one after another too.
  runner.jobs = process.processes > 1 ? 1 : o.jobs;
  runner.threads = o.work.threads;
  runner.writes = writes;
  // Guards the terminal, as finishing runs may report from several threads at once.
  std::mutex mutex;
  auto finished = [&](const BatchEvent& e) {
    if (!showProgress) return;
    std::lock_guard lock(mutex);
    // Whole characters only: 7 of 20 made fills 10 of 30, from 10.5.
    const long width = 30, filled = e.made * width / count;
    std::fprintf(stderr, "\r\033[Krealisations [%.*s%*s] %ld/%d", static_cast<int>(filled),
                 "##############################", static_cast<int>(width - filled), "", e.made, count);
    std::fflush(stderr);
  };
  auto clear = [&] {
    if (showProgress) std::fprintf(stderr, "\r\033[K");
  };
  Progress progress(&stop);
  // The temporary plan lives until the MakeRuns call ends, which is as long as the runner needs
  // it.
  const int status = RunnerStatus([&] { MakeRuns(EnsemblePlan(o), runner, summary, progress, finished); }, clear,
                                  "realisations", "");
  // Returning here skips Commit, which keeps RunnerStatus's word that a cancelled ensemble leaves
  // no summary.
  if (status >= 0) return status;
  if (!writes) return kExitOk;
  if (!summary.Commit()) {
    std::cerr << "quarvel-cli: cannot write " << summary.Error() << "\n";
    return kExitWriteFailed;
  }
  std::printf("%d realisations made (%d to %d)\n", count, o.firstRealisation, o.lastRealisation);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitWriteFailed;
}

}  // namespace quarvel::cli
