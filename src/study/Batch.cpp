#include "study/Batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/Ensemble.h"
#include "numerics/Parallel.h"
#include "study/RunFiles.h"

namespace quarvel {
namespace {

// Often enough for a caller that looks at Ctrl-C from the progress.
constexpr auto kReportInterval = std::chrono::milliseconds(50);

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return fields;
    start = comma + 1;
  }
}

bool RegularFile(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

std::vector<std::string> Columns(const Study& study) {
  std::vector<std::string> columns = study.LeadingColumns();
  const std::vector<std::string> figures = FigureColumns(study.points.front().work);
  columns.insert(columns.end(), figures.begin(), figures.end());
  return columns;
}

ProductFiles FilesOf(const Study& study, int threads) { return {study.formats, study.solids, threads}; }

// What a step's failure says: the key that asked for the step, and for a lack
// of memory the step and the map's size.
std::string StepFailure(const std::string& step, const FractureResult& f, const std::exception& failure) {
  const char* key = step == "flow"        ? "flow"
                    : step == "transport" ? "transport"
                    : step == "tensor"    ? "tensor"
                    : step == "closure"   ? "closure"
                    : step == "shear"     ? "shear"
                                          : "analysis";
  if (dynamic_cast<const std::bad_alloc*>(&failure))
    return std::string(key) + ": not enough memory for the " + step + " of a " + std::to_string(f.aperture.Rows()) +
           " x " + std::to_string(f.aperture.Columns()) + " map";
  std::string what = failure.what();
  if (what.rfind(step + ": ", 0) == 0) what.erase(0, step.size() + 2);
  return std::string(key) + ": " + what;
}

}  // namespace

std::optional<std::vector<double>> CompleteRunFigures(const Study& study, const StudyRun& run) {
  if (study.output.empty()) return std::nullopt;
  std::ifstream in(study.FiguresPath(run), std::ios::binary);
  std::string header, row, extra;
  if (!in || !std::getline(in, header) || !std::getline(in, row) || std::getline(in, extra)) return std::nullopt;
  const std::vector<std::string> columns = Columns(study);
  if (header + "\n" != CsvLine(columns)) return std::nullopt;
  const std::vector<std::string> fields = SplitFields(row);
  const SummaryRow leading = study.LeadingCells(run);
  if (fields.size() != columns.size()) return std::nullopt;
  for (size_t k = 0; k < leading.size(); ++k)
    if (fields[k] != CellText(leading[k], true)) return std::nullopt;
  std::vector<double> figures;
  for (size_t k = leading.size(); k < fields.size(); ++k) {
    const std::string& text = fields[k];
    double value = NAN;
    if (!text.empty()) {
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    }
    figures.push_back(value);
  }
  const StudyPoint& point = study.points[static_cast<size_t>(run.point)];
  for (const std::string& file : ProductTargets(study.ProductsName(run), point.work, FilesOf(study, 0)))
    if (!RegularFile(file)) return std::nullopt;
  if (study.report && !RegularFile(study.RunBase(run) + ".json")) return std::nullopt;
  return figures;
}

BatchResult RunBatch(const Study& study, const BatchOptions& o, Progress& progress, const BatchObserver& observer) {
  BatchResult result;
  result.first = o.first;
  result.last = o.last > 0 ? o.last : study.Runs();
  if (result.first < 1 || result.last < result.first || result.last > study.Runs())
    throw BatchError(BatchError::Kind::BadInput, "the range " + std::to_string(result.first) + ":" +
                                                     std::to_string(result.last + 1) + " is not within runs 1 to " +
                                                     std::to_string(study.Runs()));
  result.columns = Columns(study);
  const std::string summaryPath = !o.writes ? "" : !o.summary.empty() ? o.summary : study.summary;
  const bool files = o.writes && !study.output.empty();

  // The runs complete from before, then those to make.
  std::vector<std::pair<long, std::vector<double>>> kept;
  std::vector<long> toMake;
  for (long index = result.first; index <= result.last; ++index) {
    if (o.resume)
      if (auto figures = CompleteRunFigures(study, study.Run(index))) {
        kept.emplace_back(index, std::move(*figures));
        continue;
      }
    toMake.push_back(index);
  }
  result.kept = static_cast<long>(kept.size());

  if (files) {
    std::error_code error;
    std::filesystem::create_directories(study.output, error);
    if (error)
      throw BatchError(BatchError::Kind::WriteFailed, "cannot make the folder " + study.output + ": " + error.message());
  }
  if (!summaryPath.empty() && files) {
    // The summary is no run's file.
    const std::filesystem::path folder = std::filesystem::path(summaryPath).parent_path();
    if (SameFile(folder.empty() ? "." : folder.string(), study.output))
      for (long index = result.first; index <= result.last; ++index) {
        const StudyRun run = study.Run(index);
        std::vector<std::string> targets = ProductTargets(study.ProductsName(run), study.points[static_cast<size_t>(run.point)].work, FilesOf(study, 0));
        targets.push_back(study.RunBase(run) + ".json");
        targets.push_back(study.FiguresPath(run));
        for (const std::string& target : targets)
          if (SameFile(target, summaryPath))
            throw BatchError(BatchError::Kind::BadInput, "summary: " + summaryPath + " is also a file of run " +
                                                             study.RunName(run));
      }
  }

  SummaryTable::Layout layout;
  layout.leading = study.LeadingColumns();
  layout.figures = FigureColumns(study.points.front().work);
  for (const StudyPoint& p : study.points) {
    SummaryRow statistics = {SummaryCell()};
    statistics.insert(statistics.end(), p.values.begin(), p.values.end());
    statistics.resize(layout.leading.size());
    layout.groups.push_back(std::move(statistics));
  }
  SummaryTable summary(std::move(layout), result.first, summaryPath, o.keepRows);
  if (!summary.Ok()) throw BatchError(BatchError::Kind::WriteFailed, "cannot write " + summary.Error());
  for (auto& [index, figures] : kept) {
    const StudyRun run = study.Run(index);
    summary.Add(index, run.point, study.LeadingCells(run), std::move(figures));
  }
  if (observer.started) observer.started(result.kept, static_cast<long>(toMake.size()));

  const long count = static_cast<long>(toMake.size());
  const int threads = ResolveThreads(o.threads);
  const int jobs = static_cast<int>(std::max<long>(1, std::min<long>(o.jobs > 0 ? o.jobs : threads, count)));
  // The threads shared out over the runs that go side by side.
  const int threadsPerJob = std::max(1, threads / jobs);

  Progress everything(&progress);  // also stops the others when one fails
  std::mutex mutex;                // guards what follows
  std::condition_variable ended;
  size_t cursor = 0;
  long inFlight = 0, made = 0;
  std::string failure;
  BatchError::Kind failureKind = BatchError::Kind::BadInput;
  auto fail = [&](BatchError::Kind kind, const std::string& message) {
    std::lock_guard lock(mutex);
    if (failure.empty()) {
      failure = message;
      failureKind = kind;
    }
    everything.Cancel();
  };
  auto take = [&]() -> long {
    std::lock_guard lock(mutex);
    if (everything.Cancelled() || cursor >= toMake.size()) return 0;
    ++inFlight;
    return toMake[cursor++];
  };
  // The progress, from the calling thread only.
  std::atomic<long> madeSoFar{0};
  auto report = [&] { progress.Set(count > 0 ? static_cast<double>(madeSoFar.load()) / static_cast<double>(count) : 1.0); };

  auto makeRun = [&](long index, bool callingThread) {
    const StudyRun run = study.Run(index);
    const StudyPoint& point = study.points[static_cast<size_t>(run.point)];
    const std::string name = study.RunName(run);
    const RealisationSeeds seeds = SeedsOfRealisation(point.request.choices.seed1, point.request.choices.seed2,
                                                      run.realisation);
    GenerationRequest request = point.request;
    request.choices.seed1 = seeds.seed1;
    request.choices.seed2 = seeds.seed2;
    request.threads = threadsPerJob;
    GenerationOutcome outcome;
    try {
      Progress generation(&everything);
      if (callingThread) generation.observer = [&](double) { report(); };
      outcome = GenerateFracture(request, generation);
    } catch (const CancelledError&) {
      return;
    } catch (const std::bad_alloc&) {
      fail(BatchError::Kind::BadInput, "run " + name + ": not enough memory to generate a " +
                                           std::to_string(request.inputs.rows) + " x " +
                                           std::to_string(request.inputs.columns) + " fracture");
      return;
    }
    if (!outcome.Completed()) {
      const std::string key = StudyKeyOf(outcome.failure.field);
      fail(BatchError::Kind::BadInput, "run " + name + ": " + (key.empty() ? "" : key + ": ") + outcome.failure.message);
      return;
    }
    const FractureResult& fracture = outcome.fracture;
    const ProductFiles productFiles = FilesOf(study, threadsPerJob);
    try {
      CheckFormats(fracture, productFiles.formats, productFiles.solids);
    } catch (const std::invalid_argument& e) {
      fail(BatchError::Kind::BadInput, "run " + name + ": format: " + e.what());
      return;
    }
    PipelineRequest work = point.work;
    work.threads = threadsPerJob;
    PipelineProducts products;
    std::string step;
    try {
      Progress steps(&everything);
      if (callingThread) steps.observer = [&](double) { report(); };
      PipelineObserver stepObserver;
      stepObserver.stepBegins = [&](const char* begun) { step = begun; };
      products = RunPipeline(fracture, work, steps, stepObserver);
    } catch (const CancelledError&) {
      return;
    } catch (const std::exception& e) {
      fail(BatchError::Kind::BadInput, "run " + name + ": " + StepFailure(step, fracture, e));
      return;
    }
    const std::vector<double> figures = RunFigures(fracture, products, work);
    const SummaryRow leading = study.LeadingCells(run);
    if (files) {
      const std::string base = study.RunBase(run);
      if (!study.formats.empty() || study.report) {
        SaveTransaction save(&everything);
        if (!study.formats.empty()) AddProductFiles(save, study.ProductsName(run), fracture, products, productFiles);
        if (study.report) {
          SafeFile& file = save.Add(base + ".json");
          const std::string text = ProductReportText(fracture, products, work);
          if (file.Ok()) file.Write(text.data(), text.size());
        }
        const bool saved = save.Commit();
        if (save.Cancelled()) return;
        if (!saved) {
          std::string errors;
          for (const std::string& e : save.Errors()) errors += (errors.empty() ? "cannot write " : "\ncannot write ") + e;
          fail(BatchError::Kind::WriteFailed, errors);
          return;
        }
      }
      // Last, once every other file of the run is in place: the run is complete.
      SummaryRow row = leading;
      for (const double v : figures) row.emplace_back(v);
      SafeFile file(study.FiguresPath(run), &everything);
      const std::string text = CsvLine(Columns(study)) + CsvLine(row, true);
      if (file.Ok()) file.Write(text.data(), text.size());
      if (!file.Commit()) {
        if (file.Cancelled()) return;
        fail(BatchError::Kind::WriteFailed, "cannot write " + file.Error());
        return;
      }
    }
    summary.Add(index, run.point, leading, figures);
    std::lock_guard lock(mutex);
    ++made;
    madeSoFar.store(made);
    if (observer.runFinished) observer.runFinished({name, index, made, count});
  };

  auto worker = [&](bool callingThread) {
    for (long index; (index = take()) != 0;) {
      try {
        makeRun(index, callingThread);
      } catch (const CancelledError&) {
        // stopped: the batch says so once all have
      } catch (const std::exception& e) {
        fail(BatchError::Kind::WriteFailed, "run " + study.RunName(study.Run(index)) + ": " + e.what());
      }
      std::lock_guard lock(mutex);
      --inFlight;
      ended.notify_all();
    }
    if (!callingThread) return;
    // The others' runs go on: keep the progress coming from here.
    std::unique_lock lock(mutex);
    while (inFlight > 0) {
      ended.wait_for(lock, kReportInterval);
      lock.unlock();
      report();
      lock.lock();
    }
  };
  report();
  // The jobs on the program's pool; the calling thread runs part 0.
  ParallelFor(0, jobs, jobs, [&](long first, long last, int part) {
    for (long j = first; j < last; ++j) worker(part == 0 && j == first);
  });
  if (!failure.empty()) throw BatchError(failureKind, failure);
  if (progress.Cancelled()) throw CancelledError();
  result.made = made;
  report();
  if (!summary.Commit()) throw BatchError(BatchError::Kind::WriteFailed, "cannot write " + summary.Error());
  result.rows = summary.Rows();
  return result;
}

}  // namespace quarvel
