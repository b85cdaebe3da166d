// quarvel-cli: the fracture generator without a window, for scripts and batch work.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <iostream>

#include "Batch.h"
#include "Ensemble.h"
#include "Interrupt.h"
#include "Options.h"
#include "Outputs.h"
#include "export/Readers.h"
#include "export/SaveResults.h"
#include "flow/Flow.h"

using namespace quarvel;
using namespace quarvel::cli;

namespace {

// Whether a launcher (mpirun, srun) started this process: then MPI starts
// even for work without flow, so that MPI says which process writes.
bool Launched() {
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK", "PMI_SIZE"})
    if (std::getenv(name)) return true;
  return false;
}

// A progress bar on stderr, redrawn a few times a second from the work's own
// progress reports.
class ProgressLine {
 public:
  explicit ProgressLine(bool shown) : shown(shown) {}
  ~ProgressLine() { Clear(); }
  void Clear() {
    if (drawn) std::fprintf(stderr, "\r\033[K");
    drawn = false;
  }
  template <typename Draw>
  void Maybe(Draw&& draw) {
    if (!shown) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn && now - last < std::chrono::milliseconds(100)) return;
    last = now;
    drawn = true;
    draw();
  }

 private:
  const bool shown;
  bool drawn = false;
  std::chrono::steady_clock::time_point last;
};

void ShowWorkProgress(const char* label, double fraction, int labelWidth = 10) {
  const int width = 30;
  const int filled = static_cast<int>(fraction * width + 0.5);
  std::fprintf(stderr, "\r\033[K%-*s [%.*s%*s] %3d%%", labelWidth, label, filled, "##############################",
               width - filled, "", static_cast<int>(fraction * 100 + 0.5));
  std::fflush(stderr);
}

// A wall at a time: its four stages make one bar.
void ShowGenerationProgress(const Progress& progress) {
  const int stage = progress.Stage();
  const double fraction = std::clamp(progress.Fraction(), 0.0, 1.0);
  const int labelWidth = 23;
  if (stage < 0) return;
  if (stage == 0) return ShowWorkProgress("generating, preparing", fraction, labelWidth);
  const int wallStage = (stage - 1) % kStagesPerWall;
  ShowWorkProgress(stage <= kStagesPerWall ? "generating, top wall" : "generating, bottom wall",
                   (wallStage + fraction) / kStagesPerWall, labelWidth);
}

// Test seam: stops the process (SIGSTOP) at a named point so that a test can
// send a signal exactly there and then let it go on.
void PauseAt(const Options& o, const char* point) {
  if (o.pauseAt == point) std::raise(SIGSTOP);
}

int Cancelled(const Options& o) {
  if (!o.quiet && isatty(STDERR_FILENO)) std::fprintf(stderr, "\r\033[K");
  std::cerr << "quarvel-cli: cancelled; nothing written\n";
  return kExitCancelled;
}

// Writes to stdout and reports whether it got there.
bool PrintOut(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0 ||
      std::ferror(stdout)) {
    std::cerr << "quarvel-cli: cannot write to standard output: " << std::strerror(errno ? errno : EIO) << "\n";
    return false;
  }
  return true;
}

int OneFracture(const Options& o, const Progress& stop, const Process& process) {
  const bool speaks = process.First();
  ProgressLine line(speaks && !o.quiet && isatty(STDERR_FILENO));

  FractureResult fracture;
  PauseAt(o, "start");
  if (!o.input.empty()) {
    const std::string error = ReadFracture(o.input, o.request.inputs.physicalSize, fracture);
    if (!error.empty()) {
      std::cerr << "quarvel-cli: --input: " << error << "\n";
      return kExitBadInput;
    }
    for (const SaveFormat format : o.formats)
      if (FormatNeedsWalls(format) && !fracture.HasWalls()) {
        std::cerr << "quarvel-cli: --format " << SaveExtensions(format).front().substr(1)
                  << ": needs both walls, and " << o.input << " holds only an aperture\n";
        return kExitBadInput;
      }
  } else {
    Progress progress(&stop);
    progress.observer = [&](double) { line.Maybe([&] { ShowGenerationProgress(progress); }); };
    GenerationOutcome outcome;
    try {
      outcome = GenerateFracture(o.request, progress);
    } catch (const CancelledError&) {
      line.Clear();
      return Cancelled(o);
    } catch (const std::bad_alloc&) {
      line.Clear();
      std::cerr << "quarvel-cli: not enough memory to generate a " << o.request.inputs.rows << " x "
                << o.request.inputs.columns << " fracture\n";
      return kExitBadInput;
    }
    line.Clear();
    if (!outcome.Completed()) {
      const std::string option = OptionForField(outcome.failure.field);
      std::cerr << "quarvel-cli: " << (option.empty() ? "" : option + ": ") << outcome.failure.message << "\n";
      return kExitBadInput;
    }
    fracture = std::move(outcome.fracture);
  }
  PauseAt(o, "generated");
  if (stop.Cancelled()) return Cancelled(o);
  if (const std::string clash = TargetClash(o.output, o.report, fracture.HasWalls(), o); !clash.empty()) {
    std::cerr << "quarvel-cli: " << clash << "\n";
    return kExitBadInput;
  }
  try {
    CheckFormats(fracture, o.formats, o.solids);  // before the work, not after it
  } catch (const std::invalid_argument& e) {
    std::cerr << "quarvel-cli: --format: " << e.what() << "\n";
    return kExitBadInput;
  }
  if (!o.work.shear.empty()) {
    ShearOptions shear;
    shear.directionDegrees = o.work.shearDirection;
    shear.periodic = !fracture.Generated() || fracture.inputs.periodic;
    try {
      CheckShear(fracture, o.work.shear, shear);  // before the flow and closure of the unsheared walls
    } catch (const std::invalid_argument& e) {
      std::cerr << "quarvel-cli: --shear: " << e.what() << (o.input.empty() ? "" : " (" + o.input + ")") << "\n";
      return kExitBadInput;
    }
  }

  try {
    CheckRequest(fracture, o.work);  // a tensor or particles it cannot have, before any work
  } catch (const ParameterError& e) {
    std::cerr << "quarvel-cli: --" << e.key << ": " << e.what()
              << (e.key == "tensor" && !fracture.Generated() ? " (--periodic)" : "") << "\n";
    return kExitBadInput;
  }

  Progress progress(&stop);
  const char* step = "";
  progress.observer = [&](double fraction) { line.Maybe([&] { ShowWorkProgress(step, fraction); }); };
  PipelineObserver observer;
  observer.stepBegins = [&](const char* name) { step = name; };
  PipelineProducts products;
  try {
    products = RunPipeline(fracture, o.work, progress, observer);
    line.Clear();
  } catch (const CancelledError&) {
    line.Clear();
    return Cancelled(o);
  } catch (const std::exception& e) {
    line.Clear();
    std::cerr << "quarvel-cli: " << StepFailure(step, fracture, e, o.input) << "\n";
    return kExitBadInput;
  }
  if (!speaks) return kExitOk;

  PauseAt(o, "saving");
  if (stop.Cancelled()) return Cancelled(o);
  // Every file (and the report) in one save: none replaces its target unless
  // all are complete, and a stop up to then replaces nothing.
  SaveTransaction save(&stop);
  if (!o.formats.empty()) AddFiles(save, o.output, fracture, products, o);
  if (!o.report.empty() && o.report != "-") {
    SafeFile& file = save.Add(o.report);
    const std::string text = ReportText(fracture, products, o);
    if (file.Ok()) file.Write(text.data(), text.size());
  }
  PauseAt(o, "committing");
  const bool saved = save.Commit();
  if (save.Cancelled()) return Cancelled(o);

  std::string out = ResultLines(fracture, products, o);
  if (o.report == "-") {
    // stdout carries the JSON alone; the usual lines go to stderr.
    std::cerr << out;
    out = ReportText(fracture, products, o);
  }
  const bool printed = PrintOut(out);
  for (const std::string& failure : save.Errors()) std::cerr << "quarvel-cli: cannot write " << failure << "\n";
  return saved && printed ? kExitOk : kExitWriteFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // First of all: a signal from here on ends the program as a stop does.
  const Progress& stop = InstallInterruptHandlers();
  Options options;
  const int parsed = ParseOptions(argc, argv, options);
  if (parsed >= 0) return parsed;
  if (stop.Cancelled()) return Cancelled(options);
  // MPI starts here, before any other thread exists (its start writes
  // environment variables): for the flow solves, and under a launcher for
  // the rank, so that only the first process writes and speaks. A study's
  // runs may solve flow, an ensemble's are many: they always have it.
  std::optional<FlowSession> session;
  Process process;
  if (options.NeedsFlow() || options.Batch() || options.Ensemble() || Launched()) {
    try {
      session.emplace();
      process.rank = session->Rank();
      process.processes = session->Processes();
    } catch (const std::exception& e) {
      // Work without flow goes on as a process of its own.
      if (options.NeedsFlow()) {
        std::cerr << "quarvel-cli: the flow solver cannot start: " << e.what() << "\n";
        return kExitBadInput;
      }
    }
  }
  if (!process.First() && !std::freopen("/dev/null", "w", stderr)) return kExitWriteFailed;
  // Every target's folder, before any work.
  if (const std::string missing = MissingFolder(options); !missing.empty()) {
    std::cerr << "quarvel-cli: " << missing << "\n";
    return kExitWriteFailed;
  }
  if (options.Batch()) return RunStudyBatch(options, stop, process);
  return options.Ensemble() ? RunEnsemble(options, stop, process) : OneFracture(options, stop, process);
}
