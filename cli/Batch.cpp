#include "Batch.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "flow/Flow.h"
#include "study/Batch.h"

namespace quarvel::cli {
namespace {

// "1 min 5 s", for the time left.
std::string Duration(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// A line per run made and, under them, a bar of all the runs with the time
// left, on a terminal only (as the other progress displays).
class BatchDisplay {
 public:
  explicit BatchDisplay(bool shown) : shown(shown) {}
  ~BatchDisplay() { Clear(); }
  void Started(long kept, long toMake) {
    if (!shown) return;
    if (kept > 0) std::fprintf(stderr, "%ld runs complete from before, kept\n", kept);
    start = std::chrono::steady_clock::now();
    Bar(0, toMake);
  }
  void Finished(const BatchEvent& e) {
    if (!shown) return;
    std::fprintf(stderr, "\r\033[Kfinished %s (%ld of %ld)\n", e.name.c_str(), e.made, e.toMake);
    Bar(e.made, e.toMake);
  }
  void Clear() {
    if (drawn) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn = false;
  }

 private:
  void Bar(long made, long toMake) {
    if (toMake == 0) return;
    const int width = 30, filled = static_cast<int>(made * width / toMake);
    std::string left;
    if (made > 0 && made < toMake) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      left = ", about " + Duration(elapsed / static_cast<double>(made) * static_cast<double>(toMake - made)) + " left";
    }
    std::fprintf(stderr, "\r\033[Kruns [%.*s%*s] %ld/%ld%s", filled, "##############################", width - filled,
                 "", made, toMake, left.c_str());
    std::fflush(stderr);
    drawn = true;
  }

  const bool shown;
  bool drawn = false;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
};

int Refuse(const std::string& option, const std::string& message) {
  std::cerr << "quarvel-cli: " << option << ": " << message << "\n";
  return kExitBadInput;
}

}  // namespace

int RunStudyBatch(const Options& o, const Progress& stop) {
  Study study;
  try {
    study = ReadStudy(o.batch);
  } catch (const StudyError& e) {
    return Refuse("--batch", e.what());
  }
  if (o.summary.empty() && study.summary.empty())
    return Refuse("--batch", o.batch + ": give output (the folder of the runs' files) or summary, or --summary");
  if (o.resume && study.output.empty())
    return Refuse("--resume", "needs the study's output: complete runs are found by their files");
  const long runs = study.Runs();
  if (o.batchLast > runs)
    return Refuse("--batch-range", std::to_string(o.batchFirst) + ":" + std::to_string(o.batchLast + 1) +
                                       " must satisfy 1 <= A < B <= " + std::to_string(runs + 1) + " (the study has " +
                                       std::to_string(runs) + " runs)");

  // Under mpirun every process makes every run, one at a time (hypre's
  // solves are shared), and only the first one writes and speaks.
  const char* size = std::getenv("OMPI_COMM_WORLD_SIZE");
  const bool mpiJob = size && std::atoi(size) > 1;
  const char* rank = std::getenv("OMPI_COMM_WORLD_RANK");
  const bool speaks = !rank || std::atoi(rank) == 0;

  // MPI starts before any other thread exists.
  std::optional<FlowSession> session;
  if (study.NeedsFlow()) {
    try {
      session.emplace();
    } catch (const std::exception& e) {
      std::cerr << "quarvel-cli: the flow solver cannot start: " << e.what() << "\n";
      return kExitBadInput;
    }
  }

  BatchOptions b;
  b.first = o.batchFirst;
  b.last = o.batchLast;
  b.resume = o.resume;
  b.jobs = mpiJob ? 1 : o.jobs;
  b.threads = o.work.threads;
  b.writes = speaks;
  b.summary = o.summary;
  BatchDisplay display(speaks && !o.quiet && isatty(STDERR_FILENO));
  BatchObserver observer;
  observer.started = [&](long kept, long toMake) { display.Started(kept, toMake); };
  observer.runFinished = [&](const BatchEvent& e) { display.Finished(e); };
  Progress progress(&stop);
  BatchResult result;
  try {
    result = RunBatch(study, b, progress, observer);
  } catch (const CancelledError&) {
    display.Clear();
    std::cerr << "quarvel-cli: cancelled; the runs finished before stay written, no summary\n";
    return kExitCancelled;
  } catch (const BatchError& e) {
    display.Clear();
    std::cerr << "quarvel-cli: " << (e.kind == BatchError::Kind::BadInput ? "--batch: " : "") << e.what() << "\n";
    return e.kind == BatchError::Kind::BadInput ? kExitBadInput : kExitWriteFailed;
  }
  display.Clear();
  if (!speaks) return kExitOk;
  const long count = result.last - result.first + 1;
  if (result.kept > 0)
    std::printf("%ld runs (%ld to %ld): %ld made, %ld complete from before\n", count, result.first, result.last,
                result.made, result.kept);
  else
    std::printf("%ld runs made (%ld to %ld)\n", count, result.first, result.last);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitWriteFailed;
}

}  // namespace quarvel::cli
