#include "Ensemble.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <mutex>

#include "Outputs.h"
#include "engine/Ensemble.h"
#include "export/SafeFile.h"
#include "numerics/Parallel.h"
#include "study/Summary.h"

namespace quarvel::cli {
namespace {

// The summary CSV: a row per realisation (realisation, seeds, the figures
// of study/Summary.h), then their mean, std, min and max.
SummaryTable::Layout SummaryLayout(const Options& o) {
  SummaryTable::Layout layout;
  layout.leading = {"realisation", "seed1", "seed2"};
  layout.figures = FigureColumns(o.work);
  layout.groups = {SummaryRow(layout.leading.size())};
  return layout;
}

}  // namespace

int RunEnsemble(const Options& o, const Progress& stop) {
  const int count = o.lastRealisation - o.firstRealisation + 1;
  // hypre's solves are taken one at a time inside an MPI job of several
  // processes: there the realisations go one after another too.
  const bool mpiJob = std::getenv("OMPI_COMM_WORLD_SIZE") && std::atoi(std::getenv("OMPI_COMM_WORLD_SIZE")) > 1;
  const int threads = ResolveThreads(o.work.threads);
  const int jobs = mpiJob ? 1 : std::min(o.jobs > 0 ? o.jobs : threads, count);
  // The threads shared out over the realisations that run side by side.
  const int threadsPerJob = std::max(1, threads / jobs);
  const bool speaks = !std::getenv("OMPI_COMM_WORLD_RANK") || std::atoi(std::getenv("OMPI_COMM_WORLD_RANK")) == 0;
  const bool showProgress = speaks && !o.quiet && isatty(STDERR_FILENO);

  if (const std::string clash = TargetClash(RealisationName(o.output, o.firstRealisation, o.lastRealisation),
                                            RealisationName(o.report, o.firstRealisation, o.lastRealisation), true, o);
      !clash.empty()) {
    std::cerr << "quarvel-cli: " << clash << "\n";
    return kExitBadInput;
  }

  Progress everything(&stop);  // also stops the others when one fails
  SummaryTable summary(SummaryLayout(o), o.firstRealisation, o.summary, false);
  std::atomic<int> next{0};
  std::mutex mutex;  // guards what follows
  int finished = 0;
  std::string failure;
  int failureStatus = kExitOk;
  auto fail = [&](int status, const std::string& message) {
    std::lock_guard lock(mutex);
    if (failure.empty()) {
      failure = message;
      failureStatus = status;
    }
    everything.Cancel();
  };
  auto done = [&] {
    std::lock_guard lock(mutex);
    ++finished;
    if (!showProgress) return;
    const int width = 30, filled = finished * width / count;
    std::fprintf(stderr, "\r\033[Krealisations [%.*s%*s] %d/%d", filled, "##############################",
                 width - filled, "", finished, count);
    std::fflush(stderr);
  };

  PipelineRequest work = o.work;
  work.threads = threadsPerJob;
  auto worker = [&] {
    for (int k; (k = next.fetch_add(1)) < count && !everything.Cancelled();) {
      const int realisation = o.firstRealisation + k;
      const RealisationSeeds seeds = SeedsOfRealisation(o.request.choices.seed1, o.request.choices.seed2, realisation);
      GenerationRequest request = o.request;
      request.choices.seed1 = seeds.seed1;
      request.choices.seed2 = seeds.seed2;
      request.threads = threadsPerJob;
      GenerationOutcome outcome;
      try {
        Progress generation(&everything);
        outcome = GenerateFracture(request, generation);
      } catch (const CancelledError&) {
        return;
      }
      if (!outcome.Completed()) {
        const std::string option = OptionForField(outcome.failure.field);
        std::string message = "realisation " + std::to_string(realisation) + ": ";
        if (!option.empty()) message += option + ": ";
        fail(kExitBadInput, message + outcome.failure.message);
        return;
      }
      const FractureResult& fracture = outcome.fracture;
      try {
        CheckFormats(fracture, o.formats, o.solids);
      } catch (const std::invalid_argument& e) {
        fail(kExitBadInput, "realisation " + std::to_string(realisation) + ": --format: " + e.what());
        return;
      }
      PipelineProducts products;
      std::string step;
      try {
        Progress progress(&everything);
        PipelineObserver observer;
        observer.stepBegins = [&](const char* name) { step = name; };
        products = RunPipeline(fracture, work, progress, observer);
      } catch (const CancelledError&) {
        return;
      } catch (const std::exception& e) {
        fail(kExitBadInput, "realisation " + std::to_string(realisation) + ": " + StepFailure(step, fracture, e));
        return;
      }
      if (speaks && (!o.formats.empty() || !o.report.empty())) {
        SaveTransaction save(&everything);
        if (!o.formats.empty())
          AddFiles(save, RealisationName(o.output, realisation, o.lastRealisation), fracture, products, o);
        if (!o.report.empty()) {
          SafeFile& file = save.Add(RealisationName(o.report, realisation, o.lastRealisation));
          const std::string text = ReportText(fracture, products, o);
          if (file.Ok()) file.Write(text.data(), text.size());
        }
        const bool saved = save.Commit();
        if (save.Cancelled()) return;
        if (!saved) {
          std::string errors;
          for (const std::string& e : save.Errors()) {
            if (!errors.empty()) errors += '\n';
            errors += "cannot write ";
            errors += e;
          }
          fail(kExitWriteFailed, errors);
          return;
        }
      }
      if (products.analysis)
        summary.Add(realisation, 0, {std::int64_t{realisation}, std::int64_t{seeds.seed1}, std::int64_t{seeds.seed2}},
                    RunFigures(fracture, products, o.work));
      done();
    }
  };
  // The jobs on the program's pool: as many at once as it has threads.
  ParallelFor(0, jobs, jobs, [&](long first, long last, int) {
    for (long j = first; j < last; ++j) worker();
  });
  if (showProgress) std::fprintf(stderr, "\r\033[K");
  if (!failure.empty()) {
    std::cerr << "quarvel-cli: " << failure << "\n";
    return failureStatus;
  }
  if (stop.Cancelled()) {
    std::cerr << "quarvel-cli: cancelled; the realisations finished before stay written, no summary\n";
    return kExitCancelled;
  }
  if (!speaks) return kExitOk;
  if (!summary.Commit()) {
    std::cerr << "quarvel-cli: cannot write " << summary.Error() << "\n";
    return kExitWriteFailed;
  }
  std::printf("%d realisations made (%d to %d)\n", count, o.firstRealisation, o.lastRealisation);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitWriteFailed;
}

}  // namespace quarvel::cli
