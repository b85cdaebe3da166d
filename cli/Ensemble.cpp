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

namespace quarvel::cli {
namespace {

struct Row {
  bool done = false;
  int seed1 = 0, seed2 = 0;
  std::vector<double> values;  // the summary's figures, in column order
};

std::vector<std::string> Columns(const Options& o) {
  std::vector<std::string> columns = {"mean_aperture_mm", "aperture_std_mm", "contact_fraction",
                                      "fractal_dimension_top", "fractal_dimension_bottom"};
  if (o.work.flow) {
    columns.push_back("hydraulic_aperture_x_mm");
    columns.push_back("hydraulic_aperture_y_mm");
  }
  return columns;
}

std::vector<double> Figures(const FractureResult& f, const PipelineProducts& p, const Options& o) {
  const SurfaceAnalysis& aperture = p.analysis->aperture;
  std::vector<double> v = {f.statistics.meanAperture, aperture.statistics.standardDeviation,
                           p.analysis->contactFraction, p.analysis->top.fit.dimension,
                           p.analysis->bottom.fit.dimension};
  if (o.work.flow) {
    v.push_back(p.flow->x.hydraulicAperture);
    v.push_back(p.flow->y.hydraulicAperture);
  }
  return v;
}

// Empty for a figure that could not be computed.
std::string Field(double v) { return std::isfinite(v) ? Number(v) : std::string(); }

std::string SummaryText(const Options& o, const std::vector<Row>& rows) {
  const std::vector<std::string> columns = Columns(o);
  std::string text = "realisation,seed1,seed2";
  for (const std::string& c : columns) {
    text += ',';
    text += c;
  }
  text += "\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    text += std::to_string(o.firstRealisation + static_cast<int>(i));
    text += ',';
    text += std::to_string(rows[i].seed1);
    text += ',';
    text += std::to_string(rows[i].seed2);
    for (double v : rows[i].values) {
      text += ',';
      text += Field(v);
    }
    text += "\n";
  }
  // Over the realisations with a value; std is the sample standard deviation.
  const char* labels[] = {"mean", "std", "min", "max"};
  for (int s = 0; s < 4; ++s) {
    text += labels[s];
    text += ",,";
    for (size_t c = 0; c < columns.size(); ++c) {
      std::vector<double> values;
      for (const Row& r : rows)
        if (std::isfinite(r.values[c])) values.push_back(r.values[c]);
      double figure = NAN;
      if (!values.empty()) {
        double sum = 0;
        for (double v : values) sum += v;
        const double mean = sum / values.size();
        if (s == 0) figure = mean;
        if (s == 1 && values.size() > 1) {
          double squares = 0;
          for (double v : values) squares += (v - mean) * (v - mean);
          figure = std::sqrt(squares / (values.size() - 1));
        }
        if (s == 2) figure = *std::min_element(values.begin(), values.end());
        if (s == 3) figure = *std::max_element(values.begin(), values.end());
      }
      text += ',';
      text += Field(figure);
    }
    text += "\n";
  }
  return text;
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
  std::vector<Row> rows(static_cast<size_t>(count));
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
      Row& row = rows[static_cast<size_t>(k)];
      row.seed1 = seeds.seed1;
      row.seed2 = seeds.seed2;
      if (products.analysis) row.values = Figures(fracture, products, o);
      row.done = true;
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
  if (!o.summary.empty()) {
    const std::string text = SummaryText(o, rows);
    SafeFile file(o.summary);
    if (file.Ok()) file.Write(text.data(), text.size());
    if (!file.Commit()) {
      std::cerr << "quarvel-cli: cannot write " << file.Error() << "\n";
      return kExitWriteFailed;
    }
  }
  std::printf("%d realisations made (%d to %d)\n", count, o.firstRealisation, o.lastRealisation);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitWriteFailed;
}

}  // namespace quarvel::cli
