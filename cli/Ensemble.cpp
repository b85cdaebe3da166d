#include "Ensemble.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>

#include "Outputs.h"
#include "engine/Ensemble.h"
#include "export/SafeFile.h"
#include "numerics/Parallel.h"

namespace quarvel::cli {
namespace {

struct Row {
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

// The summary CSV, written row by row in realisation order as the rows
// come (side by side they finish out of order), with running figures per
// column: memory for the rows in flight, not for the ensemble.
class Summary {
 public:
  Summary(const Options& o) : first(o.firstRealisation), columns(Columns(o)), figures(columns.size()) {
    if (o.summary.empty()) return;
    file = std::make_unique<SafeFile>(o.summary);
    std::string text = "realisation,seed1,seed2";
    for (const std::string& c : columns) text += ',' + c;
    Write(text + "\n");
  }

  // Thread-safe.
  void Add(int realisation, Row row) {
    if (!file) return;
    std::lock_guard lock(mutex);
    waiting.emplace(realisation, std::move(row));
    for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
      std::string text = std::to_string(next) + ',' + std::to_string(it->second.seed1) + ',' +
                         std::to_string(it->second.seed2);
      for (size_t c = 0; c < columns.size(); ++c) {
        const double v = it->second.values[c];
        text += ',' + Field(v);
        figures[c].Take(v);
      }
      Write(text + "\n");
      waiting.erase(it);
      ++next;
    }
  }

  // The mean, sample standard deviation, minimum and maximum of each column
  // over the realisations with a value, then the file replaces its target.
  // False, with the reason in Error(), when it could not be written.
  bool Commit() {
    if (!file) return true;
    const char* labels[] = {"mean", "std", "min", "max"};
    for (int k = 0; k < 4; ++k) {
      std::string text = std::string(labels[k]) + ",,";
      for (const Figure& f : figures) text += ',' + Field(f.Of(k));
      Write(text + "\n");
    }
    return file->Commit();
  }
  std::string Error() const { return file ? file->Error() : std::string(); }

 private:
  // The sum in realisation order for the mean; Welford's running squares
  // for the spread, which needs no second pass.
  struct Figure {
    double sum = 0.0, mean = 0.0, squares = 0.0, low = NAN, high = NAN;
    long count = 0;
    void Take(double v) {
      if (!std::isfinite(v)) return;
      ++count;
      sum += v;
      const double delta = v - mean;
      mean += delta / static_cast<double>(count);
      squares += delta * (v - mean);
      low = count == 1 ? v : std::min(low, v);
      high = count == 1 ? v : std::max(high, v);
    }
    double Of(int k) const {
      if (count == 0) return NAN;
      if (k == 0) return sum / static_cast<double>(count);
      if (k == 1) return count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : NAN;
      return k == 2 ? low : high;
    }
  };
  void Write(const std::string& text) { file->Write(text.data(), text.size()); }

  const int first;
  const std::vector<std::string> columns;
  std::unique_ptr<SafeFile> file;
  std::mutex mutex;
  std::map<int, Row> waiting;  // finished, not yet written: a later one came first
  int next = first;
  std::vector<Figure> figures;
};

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
  Summary summary(o);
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
      if (products.analysis) summary.Add(realisation, Row{seeds.seed1, seeds.seed2, Figures(fracture, products, o)});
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
