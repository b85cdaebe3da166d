/*
 * Makes the runs of a study file: reads and checks the study, turns the command line into options
 * for RunBatch, and prints a closing line of counts. The checks made here return their exit status
 * before the runner is called. While it works, one observer reports the start and each finished
 * run to BatchDisplay and another ticks its clock, with one mutex over the state they share.
 * RunnerStatus turns the runner's exceptions into messages and exit statuses, for the study's runs
 * and the ensemble's alike.
 */
#include "Batch.h"

#include <csignal>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <iostream>
#include <mutex>

#include "flow/Flow.h"
#include "study/Batch.h"

namespace quarvel::cli {
namespace {

// "1 min 5 s", for the time left.
std::string Duration(double seconds) {
  // Rounded to the nearest second before the unit is chosen, so 59.6 gives "1 min 0 s" and not "60
  // s". From an hour on the seconds are dropped: 3725 gives "1 h 2 min".
  const long s = static_cast<long>(seconds + 0.5);
  if (s < 60) return std::to_string(s) + " s";
  if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
  return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

// A line per run made and, under them, a bar of all the runs with the time
// left, on a terminal only (as the other progress displays). Lines come from
// the runs' threads, ticks of the clock from the batch's calling thread.
class BatchDisplay {
 public:
  explicit BatchDisplay(bool shown) : shown(shown) {}
  ~BatchDisplay() { Clear(); }
  void Started(long kept, long toMake) {
    if (!shown) return;
    std::lock_guard lock(mutex);
    if (kept > 0) std::fprintf(stderr, "%ld runs complete from before, kept\n", kept);
    total = toMake;
    // Both times start equal, so that the first run's duration is measured from here; Finished
    // moves only lastFinish.
    start = lastFinish = std::chrono::steady_clock::now();
    Bar();
  }
  void Finished(const BatchEvent& e) {
    if (!shown) return;
    std::lock_guard lock(mutex);
    // Returns to the line's start and erases the bar, so the finished run's line takes its place
    // and scrolls up while Bar draws anew beneath it.
    std::fprintf(stderr, "\r\033[Kfinished %s (%ld of %ld)\n", e.name.c_str(), e.made, e.toMake);
    made = e.made;
    lastFinish = std::chrono::steady_clock::now();
    Bar();
  }
  // The time left counts down between the runs' ends.
  void Tick() {
    if (!shown) return;
    std::lock_guard lock(mutex);
    // Redraws at most every half second, however often the clock ticks; a bar not on screen is
    // drawn without waiting.
    if (drawn && std::chrono::steady_clock::now() - lastDrawn < std::chrono::milliseconds(500)) return;
    Bar();
  }
  // Needs no test of shown: a hidden display never sets drawn. A second call, as from the
  // destructor after RunnerStatus, erases nothing.
  void Clear() {
    std::lock_guard lock(mutex);
    if (drawn) std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn = false;
  }

 private:
  // The caller holds the mutex.
  void Bar() {
    // Nothing to draw before Started or when every run was kept; this also keeps the division
    // below from dividing by zero.
    if (total == 0) return;
    const int width = 30, filled = static_cast<int>(made * width / total);
    std::string left;
    const auto now = std::chrono::steady_clock::now();
    if (made > 0 && made < total) {
      // Each run so far took this long, side by side.
      const double each = std::chrono::duration<double>(lastFinish - start).count() / static_cast<double>(made);
      // Counts down from the last finish. With 4 of 10 runs made in 20 s, each counts 5 s and 6
      // remain, so 30 s; 3 s later it shows 27 s. A run slower than the average would take it
      // below zero, hence the max.
      const double since = std::chrono::duration<double>(now - lastFinish).count();
      left = ", about " + Duration(std::max(0.0, each * static_cast<double>(total - made) - since)) + " left";
    }
    // The precision cuts the string of # to the filled part and the empty string is padded to the
    // rest, so that string must be at least width characters long.
    std::fprintf(stderr, "\r\033[Kruns [%.*s%*s] %ld/%ld%s", filled, "##############################", width - filled,
                 "", made, total, left.c_str());
    std::fflush(stderr);
    drawn = true;
    lastDrawn = now;
  }

  // Fixed at construction, so it is read before the lock is taken.
  const bool shown;
  std::mutex mutex;  // guards what follows
  bool drawn = false;
  long made = 0, total = 0;
  std::chrono::steady_clock::time_point start, lastFinish, lastDrawn;
};

// ", 3 made again (2 made from other inputs, 1 with a file missing)".
std::string RemadeText(const BatchResult& r) {
  if (r.remade.Total() == 0) return {};
  std::string why;
  for (const auto& [n, reason] : {std::pair{r.remade.changed, "made from other inputs"},
                                  std::pair{r.remade.missing, "with a file missing"},
                                  std::pair{r.remade.damaged, "with a file damaged"}})
    if (n > 0) why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + reason;
  return ", " + std::to_string(r.remade.Total()) + " made again (" + why + ")";
}

int Refuse(const std::string& option, const std::string& message) {
  std::cerr << "quarvel-cli: " << option << ": " << message << "\n";
  return kExitBadInput;
}

}  // namespace

// Clears before printing, so that a message does not end up on the bar's line. Success is -1
// because 0 would read as a finished program, and callers still have their own output to do.
int RunnerStatus(const std::function<void()>& work, const std::function<void()>& clear, const std::string& runs,
                 const std::string& badInput) {
  try {
    work();
    clear();
    return -1;
  } catch (const CancelledError&) {
    clear();
    std::cerr << "quarvel-cli: cancelled; the " << runs << " finished before stay written, no summary\n";
    return kExitCancelled;
  } catch (const BatchError& e) {
    clear();
    // Only refused input gets the lead-in; the other kinds of BatchError exit as a failed write.
    const bool bad = e.kind == BatchError::Kind::BadInput;
    std::cerr << "quarvel-cli: " << (bad ? badInput : "") << e.what() << "\n";
    return bad ? kExitBadInput : kExitWriteFailed;
  }
}

int RunStudyBatch(const Options& o, const Progress& stop, const Process& process) {
  Study study;
  try {
    study = ReadStudy(o.batch, &stop);
  } catch (const CancelledError&) {
    std::cerr << "quarvel-cli: cancelled; nothing written\n";
    return kExitCancelled;
  } catch (const StudyError& e) {
    return Refuse("--batch", e.what());
  }
  if (o.summary.empty() && study.summary.empty())
    return Refuse("--batch", o.batch + ": give output (the folder of the runs' files) or summary, or --summary");
  if (o.resume && study.output.empty())
    return Refuse("--resume", "needs the study's output: complete runs are found by their files");
  const long runs = study.Runs();
  // batchLast is inclusive while B on the command line is one past it, hence the + 1. For 10 runs,
  // 5:12 arrives as last = 11 and is refused with B <= 11.
  if (o.batchLast > runs)
    return Refuse("--batch-range", std::to_string(o.batchFirst) + ":" + std::to_string(o.batchLast + 1) +
                                       " must satisfy 1 <= A < B <= " + std::to_string(runs + 1) + " (the study has " +
                                       std::to_string(runs) + " runs)");
  if (study.NeedsFlow() && !FlowSession::Running()) {
    std::cerr << "quarvel-cli: the flow solver cannot start\n";
    return kExitBadInput;
  }

  // Under mpirun every process makes every run, one at a time (hypre's
  // solves are shared), and only the first one writes and speaks.
  const bool speaks = process.First();
  BatchOptions b;
  b.first = o.batchFirst;
  b.last = o.batchLast;
  b.resume = o.resume;
  b.jobs = process.processes > 1 ? 1 : o.jobs;
  b.threads = o.work.threads;
  b.writes = speaks;
  b.summary = o.summary;
  BatchDisplay display(speaks && !o.quiet && isatty(STDERR_FILENO));
  BatchObserver observer;
  // The observers hold references to locals of this function, so display and observer must outlive
  // the RunBatch call.
  observer.started = [&](long kept, long toMake) { display.Started(kept, toMake); };
  observer.runFinished = [&](const BatchEvent& e) {
    display.Finished(e);
    // Test seam: stopped once this many runs are made, so that a test signals
    // it at a known point.
    if (o.pauseAt == "made-" + std::to_string(e.made)) std::raise(SIGSTOP);
  };
  Progress progress(&stop);
  progress.observer = [&](double) { display.Tick(); };
  BatchResult result;
  const int status = RunnerStatus([&] { result = RunBatch(study, b, progress, observer); }, [&] { display.Clear(); },
                                  "runs", "--batch: ");
  if (status >= 0) return status;
  if (!speaks) return kExitOk;
  // Both ends count: runs 3 to 7 are 5.
  const long count = result.last - result.first + 1;
  if (result.kept > 0 || result.remade.Total() > 0)
    std::printf("%ld runs (%ld to %ld): %ld made, %ld complete from before%s\n", count, result.first, result.last,
                result.made, result.kept, RemadeText(result).c_str());
  else
    std::printf("%ld runs made (%ld to %ld)\n", count, result.first, result.last);
  // printf may only buffer, so a full disk or closed output can show up as late as the flush;
  // ferror also catches an earlier failure.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? kExitOk : kExitWriteFailed;
}

}  // namespace quarvel::cli
