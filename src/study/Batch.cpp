/*
 * Runs a study of many fracture realisations and can resume one that was stopped. RunBatch checks
 * the range and the targets, sorts out with CheckRun which runs are already complete, and gives
 * the rest to MakeRuns, whose workers generate, analyse and save one run at a time. StudyPlan
 * turns a run number into a request and its files. A run's figures row is written after its
 * product files and carries a fingerprint of the inputs and a checksum; CheckRun recomputes both
 * later. Any change to the row's format must therefore be made in Finish and CheckRun together.
 */
#include "study/Batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "engine/Ensemble.h"
#include "numerics/Parallel.h"
#include "study/RunFiles.h"

#ifndef QUARVEL_VERSION
// The version is part of InputsFingerprint, so builds that fall back to this text count as the
// same program when a batch resumes.
#define QUARVEL_VERSION "unknown"
#endif

namespace quarvel {
namespace {

// Often enough for a caller that looks at Ctrl-C from the progress.
constexpr auto kReportInterval = std::chrono::milliseconds(50);
// A figures file is a header and a row: anything larger is not one.
constexpr off_t kLargestFiguresFile = 1 << 20;

// An empty field is kept, also at the end of the line: "1,,3" gives "1", "" and "3", and an empty
// line gives one empty field. CheckRun relies on this, as it compares the number of fields with
// the number of columns.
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

// The figure columns are taken from the first point's work and serve for the whole study, so the
// study must have at least one point.
std::vector<std::string> Columns(const Study& study) {
  std::vector<std::string> columns = study.LeadingColumns();
  const std::vector<std::string> figures = FigureColumns(study.points.front().work);
  columns.insert(columns.end(), figures.begin(), figures.end());
  return columns;
}

// Callers that need only the names or the formats pass 0 threads; AddFiles passes the run's real
// share.
ProductFiles FilesOf(const Study& study, int threads) { return {study.formats, study.solids, threads}; }

// Every file a run of the study writes but its figures row.
std::vector<std::string> RunTargets(const Study& study, const StudyRun& run) {
  // CheckRun rebuilds this list to find the files again and Checksum adds their sizes in this
  // order, so a changed name or order makes runs finished earlier look missing or damaged.
  std::vector<std::string> targets =
      ProductTargets(study.ProductsName(run), study.points[static_cast<size_t>(run.point)].work, FilesOf(study, 0));
  if (study.report) targets.push_back(study.RunBase(run) + ".json");
  return targets;
}

// 64-bit FNV-1a as 16 hex digits: enough to tell inputs or a row apart, not
// a guard against tampering.
std::string Hash(const std::string& text) {
  // The bytes are taken as unsigned, so a character above 127 hashes the same whether the
  // platform's char is signed or not. The product wraps modulo 2^64, as the hash intends.
  std::uint64_t h = 14695981039346656037ull;
  for (const unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char hex[17];
  // The lowest four bits go into the last digit and h is shifted down after each, so the digits
  // read from the highest to the lowest, with leading zeros kept.
  for (int k = 15; k >= 0; --k, h >>= 4) hex[k] = "0123456789abcdef"[h & 15];
  return std::string(hex, 16);
}

// What the run is made from: the program, the study's shared and varying
// values (all but where the files go), the run's row of parameters and seeds.
std::string InputsFingerprint(const Study& study, const StudyRun& run) {
  // The line breaks keep the parts apart, so text moved from the end of one part to the start of
  // the next gives another hash. A new program version alone is enough to make CheckRun answer
  // Changed.
  return Hash(std::string("quarvel ") + QUARVEL_VERSION + "\n" + study.sharedInputs + "\n" +
              study.points[static_cast<size_t>(run.point)].inputs + "\n" + CsvLine(study.LeadingCells(run), true));
}

// The row as written and the sizes its files have now; -1 for one missing
// or not a regular file.
std::string Checksum(const std::string& inputs, const std::string& row, const std::vector<std::string>& targets,
                     bool* missing) {
  // Each part ends with a line break, so sizes 1 and 23 cannot be taken for 12 and 3. Product
  // files are only measured, not read, which keeps the check of a long study quick.
  std::string text = inputs + "\n" + row + "\n";
  for (const std::string& file : targets) {
    struct stat status {};
    const bool regular = stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode);
    // The flag is only ever set, so the caller must start it at false; Finish passes null because
    // it needs the hash alone.
    if (!regular && missing) *missing = true;
    text += std::to_string(regular ? static_cast<long long>(status.st_size) : -1LL) + "\n";
  }
  return Hash(text);
}

// The text of a regular file, never waiting on a FIFO or a device; empty
// when it is none (`exists` false when there is no file at all).
bool ReadSmallRegularFile(const std::string& path, std::string& text, bool& exists) {
  exists = false;
  // Without O_NONBLOCK, opening a FIFO that has no writer would wait here for ever. The file type
  // is checked afterwards on the open descriptor, so it is the type of the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A file that cannot be opened for another reason, such as its permissions, counts as
    // existing, so CheckRun reports the run as Damaged rather than Missing.
    exists = errno != ENOENT;
    return false;
  }
  exists = true;
  struct stat status {};
  bool ok = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= kLargestFiguresFile;
  if (ok) {
    text.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    // A read may return less than asked, so it goes on until the size is reached; one interrupted
    // by a signal is repeated. A return of 0 means the file became shorter since fstat and counts
    // as a failure.
    while (ok && got < text.size()) {
      const ssize_t n = read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) got += static_cast<size_t>(n);
    }
  }
  close(fd);
  return ok;
}

// Removes the temporaries (".NAME.XXXXXX", export/SafeFile.h) that a killed
// batch left of the runs first .. last and of the summary: only names that
// one of those files would have.
long RemoveTemporaries(const Study& study, long first, long last, const std::vector<std::string>& summaries) {
  // Run numbers go through the points in order, and before[p] counts the runs of the points ahead
  // of p. With 3 and 5 realisations it holds 0, 3 and 8, so realisation 2 of the second point is
  // run 5.
  std::unordered_map<std::string, int> pointNamed;
  std::vector<long> before(study.points.size() + 1, 0);
  for (size_t p = 0; p < study.points.size(); ++p) {
    pointNamed.emplace(study.points[p].name, static_cast<int>(p));
    before[p + 1] = before[p] + study.points[p].realisations;
  }
  auto isTemporaryOf = [&](const std::string& entry, const std::string& target) {
    const std::string name = std::filesystem::path(target).filename().string();
    // The 8 extra characters are the two dots and the six random ones: for the target "a.csv" the
    // entry ".a.csv.Ab12Cd" has 5 + 8 = 13.
    if (entry.size() != name.size() + 8 || entry[0] != '.' || entry.compare(1, name.size(), name) != 0 ||
        entry[name.size() + 1] != '.')
      return false;
    return std::all_of(entry.end() - 6, entry.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
  };
  // The run whose files a name may be a temporary of: POINT-DIGITS...
  auto runOf = [&](const std::string& inner) -> long {
    // A point's name may itself hold dashes, so each dash is tried as the end of the name. In
    // "a-b-0002.json" the first dash gives "a", which is no point or is followed by no number; the
    // second gives "a-b" and realisation 2.
    for (size_t dash = inner.find('-'); dash != std::string::npos; dash = inner.find('-', dash + 1)) {
      const auto it = pointNamed.find(inner.substr(0, dash));
      if (it == pointNamed.end()) continue;
      long realisation = 0;
      const char* begin = inner.data() + dash + 1;
      const auto [end, error] = std::from_chars(begin, inner.data() + inner.size(), realisation);
      // A number with fewer digits than the study's names use cannot come from one of its runs.
      if (error != std::errc() || end - begin < study.nameWidth) continue;
      if (realisation < 1 || realisation > study.points[static_cast<size_t>(it->second)].realisations) continue;
      const long index = before[static_cast<size_t>(it->second)] + realisation;
      if (index >= first && index <= last) return index;
    }
    // Runs are numbered from 1, so 0 is free to mean that no run in the range fits.
    return 0;
  };
  long removed = 0;
  auto remove = [&](const std::string& folder, const std::string& entry) {
    const std::string path = folder + "/" + entry;
    struct stat status {};
    // lstat looks at the entry itself, so a symbolic link is left alone even when its name fits.
    // Only files really deleted are counted.
    if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && unlink(path.c_str()) == 0) ++removed;
  };
  auto scan = [&](const std::string& folder, const std::function<bool(const std::string&)>& ours) {
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened is passed over without an error, as there is nothing to
    // remove from it.
    if (!dir) return;
    std::vector<std::string> found;
    while (const dirent* e = readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry.size() > 8 && entry[0] == '.' && ours(entry)) found.push_back(entry);
    }
    closedir(dir);
    // The names are collected first and deleted after the folder is closed, because what readdir
    // returns is not defined for entries removed while it is being read.
    for (const std::string& entry : found) remove(folder, entry);
  };
  scan(study.output, [&](const std::string& entry) {
    // Cuts off the leading dot and the seven characters of ".XXXXXX", which leaves the target's
    // name. runOf narrows it to one run, so only that run's file names are built and compared
    // rather than those of the whole study.
    const long index = runOf(entry.substr(1, entry.size() - 8));
    if (index == 0) return false;
    const StudyRun run = study.Run(index);
    std::vector<std::string> targets = RunTargets(study, run);
    targets.push_back(study.FiguresPath(run));
    return std::any_of(targets.begin(), targets.end(), [&](const std::string& t) { return isTemporaryOf(entry, t); });
  });
  // An empty summary path matches nothing: its temporaries would have names of 8 characters, and
  // scan takes only longer ones.
  for (const std::string& summary : summaries) {
    const std::filesystem::path folder = std::filesystem::path(summary).parent_path();
    scan(folder.empty() ? "." : folder.string(), [&](const std::string& entry) { return isTemporaryOf(entry, summary); });
  }
  return removed;
}

// A study's runs for the runner.
class StudyPlan : public RunPlan {
 public:
  // The study is held by reference, so it must outlive the plan.
  StudyPlan(const Study& study, bool files) : study(study), files(files), header(Columns(study)) {}

  // Called from several workers at once, so it only reads the study and builds each run anew. The
  // request differs between realisations of a point only in its seeds.
  PlannedRun Plan(long index) const override {
    const StudyRun run = study.Run(index);
    const StudyPoint& point = study.points[static_cast<size_t>(run.point)];
    PlannedRun p;
    p.index = index;
    p.group = run.point;
    p.name = study.RunName(run);
    p.label = "run " + p.name;
    p.request = RealisationRequest(point.request, run.realisation);
    p.work = point.work;
    p.leading = study.LeadingCells(run);
    return p;
  }
  std::string ParameterKey(ParameterField field) const override { return StudyKeyOf(field); }
  std::string StepKey(const std::string& step) const override { return StepKeyOf(step); }
  std::string FormatKey() const override { return "format"; }
  ProductFiles Files() const override { return FilesOf(study, 0); }
  bool AddFiles(SaveTransaction& save, const PlannedRun& p, const FractureResult& fracture,
                const PipelineProducts& products, int threads) const override {
    // False tells MakeRuns that nothing was added, so it skips the commit and goes straight on to
    // Finish.
    if (!files || (study.formats.empty() && !study.report)) return false;
    const StudyRun run = study.Run(p.index);
    if (!study.formats.empty()) AddProductFiles(save, study.ProductsName(run), fracture, products, FilesOf(study, threads));
    if (study.report) {
      SafeFile& file = save.Add(study.RunBase(run) + ".json");
      const std::string text = ProductReportText(fracture, products, p.work);
      if (file.Ok()) file.Write(text.data(), text.size());
    }
    return true;
  }
  // The figures row, last: the run is complete.
  bool Finish(const PlannedRun& p, const std::vector<double>& figures, const Progress* stop,
              std::string& error) const override {
    // Must be called after the product files are committed, because the checksum takes their sizes
    // from the disk. A batch killed before this point leaves no new figures row, so the run is not
    // mistaken for a finished one.
    if (!files) return true;
    const StudyRun run = study.Run(p.index);
    SummaryRow row = p.leading;
    for (const double v : figures) row.emplace_back(v);
    std::string line = CsvLine(row, true);
    // Drops the line break that ends the row, so that the two check columns can follow on the same
    // line. The checksum covers the row in this form, and CheckRun cuts it back to the same text.
    line.pop_back();
    const std::string inputs = InputsFingerprint(study, run);
    std::vector<std::string> columns = header;
    columns.push_back("inputs");
    columns.push_back("checksum");
    const std::string text =
        CsvLine(columns) + line + "," + inputs + "," + Checksum(inputs, line, RunTargets(study, run), nullptr) + "\n";
    SafeFile file(study.FiguresPath(run), stop);
    if (file.Ok()) file.Write(text.data(), text.size());
    if (file.Commit()) return true;
    // A cancelled write is thrown, not returned, so that the batch ends as stopped and not as
    // failed.
    if (file.Cancelled()) throw CancelledError();
    error = "cannot write " + file.Error();
    return false;
  }

 private:
  const Study& study;
  const bool files;
  const std::vector<std::string> header;
};

// The summary's statistics rows: per point, its values.
SummaryTable::Layout LayoutOf(const Study& study) {
  SummaryTable::Layout layout;
  layout.leading = study.LeadingColumns();
  layout.figures = FigureColumns(study.points.front().work);
  for (const StudyPoint& p : study.points) {
    // The first cell is left blank, the point's values follow and the row is filled up to the
    // leading columns: with 5 leading columns and 2 values it is blank, value, value, blank,
    // blank.
    SummaryRow statistics = {SummaryCell()};
    statistics.insert(statistics.end(), p.values.begin(), p.values.end());
    statistics.resize(layout.leading.size());
    layout.groups.push_back(std::move(statistics));
  }
  return layout;
}

// The summary is no run's file and not the study's: its name could only be a
// run's when it starts with a point's name.
void CheckSummaryTarget(const Study& study, const std::string& summary, long first, long last) {
  if (!study.source.empty() && SameFile(summary, study.source))
    throw BatchError(BatchError::Kind::BadInput, "summary: " + summary + " would replace the study file " + study.source);
  if (study.output.empty()) return;
  const std::string name = std::filesystem::path(summary).filename().string();
  long before = 0;
  // The step of the loop adds the point's realisations before moving on, also after a continue, so
  // `before` is the number of runs ahead of point p.
  for (size_t p = 0; p < study.points.size(); before += study.points[p++].realisations) {
    const std::string& point = study.points[p].name;
    if (name.compare(0, point.size() + 1, point + "-") != 0) continue;
    long realisation = 0;
    // When no number follows the dash, realisation stays 0 and the test below passes over the
    // point.
    std::from_chars(name.data() + point.size() + 1, name.data() + name.size(), realisation);
    const long index = before + realisation;
    if (realisation < 1 || realisation > study.points[p].realisations || index < first || index > last) continue;
    const StudyRun run = study.Run(index);
    std::vector<std::string> targets = RunTargets(study, run);
    // The report's name is compared even when the study writes no reports.
    targets.push_back(study.RunBase(run) + ".json");
    targets.push_back(study.FiguresPath(run));
    for (const std::string& target : targets)
      if (SameFile(target, summary))
        throw BatchError(BatchError::Kind::BadInput, "summary: " + summary + " is also a file of run " + study.RunName(run));
  }
}

void CheckFolder(const std::string& key, const std::string& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  // An empty parent is the current folder and passes. With the error code given, is_directory does
  // not throw; a folder that cannot be looked at is reported like one that is absent.
  if (!folder.empty() && !std::filesystem::is_directory(folder, error))
    throw BatchError(BatchError::Kind::WriteFailed,
                     key + ": cannot write " + path + ": the folder " + folder.string() + " does not exist");
}

}  // namespace

std::string StatisticsPath(const std::string& summary) {
  const std::filesystem::path path(summary);
  const std::string name = path.filename().string();
  const auto dot = name.find_last_of('.');
  // Only the last extension is replaced: "out/a.b.csv" becomes "out/a.b.stats.csv". A dot at the
  // start is part of the name, so ".runs" becomes ".runs.stats.csv".
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return (path.parent_path() / (stem + ".stats.csv")).string();
}

GenerationRequest RealisationRequest(const GenerationRequest& request, long realisation) {
  // Both seeds follow from the point's own seeds and the realisation number alone, so a run can be
  // made again by itself, in any order and on any worker.
  const RealisationSeeds seeds = SeedsOfRealisation(request.choices.seed1, request.choices.seed2, realisation);
  GenerationRequest own = request;
  own.choices.seed1 = seeds.seed1;
  own.choices.seed2 = seeds.seed2;
  return own;
}

// Names the study key to blame for a failed step. A step that is neither listed here nor a module
// falls under "analysis".
std::string StepKeyOf(const std::string& step) {
  for (const char* key : {"flow", "transport", "tensor", "closure", "shear"})
    if (step == key) return key;
  if (FindModule(step)) return step;
  return "analysis";
}

std::string StepFailure(const std::string& step, const std::string& key, const FractureResult& f,
                        const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure))
    return key + ": not enough memory for the " + step + " of a " + std::to_string(f.aperture.Rows()) + " x " +
           std::to_string(f.aperture.Columns()) + " map";
  std::string what = failure.what();
  // A step "flow" that fails with "flow: no solution" under the key "flow" is reported as "flow:
  // no solution", not with the word twice.
  if (what.rfind(step + ": ", 0) == 0) what.erase(0, step.size() + 2);  // the key says it
  return key + ": " + what;
}

// The order of the tests decides the answer: the shape of the file first, then whether it belongs
// to these inputs, then the product files, and the numbers last. `figures` is filled only when the
// run is Complete.
RunState CheckRun(const Study& study, const StudyRun& run, std::vector<double>* figures) {
  std::string text;
  bool exists = false;
  if (!ReadSmallRegularFile(study.FiguresPath(run), text, exists)) return exists ? RunState::Damaged : RunState::Missing;
  // A header and a whole row: two lines, each ended.
  const size_t end = text.find('\n');
  // With the text "H\nR\n" the first line break is at 1 and the next at 3, the last character, so
  // it passes. A row cut short, a third line or an empty file does not.
  if (text.empty() || text.back() != '\n' || end == std::string::npos || end + 1 == text.size() ||
      text.find('\n', end + 1) != text.size() - 1)
    return RunState::Damaged;
  std::vector<std::string> columns = Columns(study);
  columns.push_back("inputs");
  columns.push_back("checksum");
  // Other columns mean that the study now asks for other figures, so the run counts as changed,
  // not damaged.
  if (text.substr(0, end + 1) != CsvLine(columns)) return RunState::Changed;
  std::string row = text.substr(end + 1, text.size() - end - 2);
  std::vector<std::string> fields = SplitFields(row);
  if (fields.size() != columns.size()) return RunState::Damaged;
  const std::string checksum = fields.back();
  const std::string inputs = fields[fields.size() - 2];
  const std::string expected = InputsFingerprint(study, run);
  if (inputs != expected) return RunState::Changed;
  // Cuts both check fields and their two commas off the end: "1,2,abc,def" becomes "1,2", the text
  // that Finish hashed.
  row.resize(row.size() - checksum.size() - inputs.size() - 2);
  bool missing = false;
  const std::string now = Checksum(expected, row, RunTargets(study, run), &missing);
  // Asked before the checksum is compared, since a missing file enters it as -1 and would
  // otherwise show as damage.
  if (missing) return RunState::Missing;
  if (now != checksum) return RunState::Damaged;
  const size_t leading = study.LeadingColumns().size();
  const SummaryRow cells = study.LeadingCells(run);
  for (size_t k = 0; k < leading; ++k)
    if (fields[k] != CellText(cells[k], true)) return RunState::Changed;
  std::vector<double> values;
  // Stops before the last two fields, the fingerprint and the checksum. An empty field is a figure
  // without a value and becomes NaN; any other must be a finite number to its last character, so
  // "1.5x" and "inf" are refused.
  for (size_t k = leading; k + 2 < fields.size(); ++k) {
    const std::string& field = fields[k];
    double value = NAN;
    if (!field.empty()) {
      const auto [at, error] = std::from_chars(field.data(), field.data() + field.size(), value);
      if (error != std::errc() || at != field.data() + field.size() || !std::isfinite(value)) return RunState::Damaged;
    }
    values.push_back(value);
  }
  if (figures) *figures = std::move(values);
  return RunState::Complete;
}

std::optional<std::vector<double>> CompleteRunFigures(const Study& study, const StudyRun& run) {
  std::vector<double> figures;
  if (study.output.empty() || CheckRun(study, run, &figures) != RunState::Complete) return std::nullopt;
  return figures;
}

// Makes the runs first to last except the skipped ones and returns how many were made. The skipped
// numbers must be ascending and within the range, because take compares only the next of them with
// the cursor.
long MakeRuns(const RunPlan& plan, const RunnerOptions& o, SummaryTable& summary, Progress& progress,
              const std::function<void(const BatchEvent&)>& runFinished) {
  const std::vector<long> none;
  const std::vector<long>& skipped = o.skipped ? *o.skipped : none;
  const long count = o.last - o.first + 1 - static_cast<long>(skipped.size());
  const int threads = ResolveThreads(o.threads);
  // With 8 threads, no number of jobs given and 3 runs to make, 3 jobs go side by side with 8 / 3
  // = 2 threads each. With 12 jobs asked for and runs enough, each gets 1 thread.
  const int jobs = static_cast<int>(std::max<long>(1, std::min<long>(o.jobs > 0 ? o.jobs : threads, count)));
  // The threads shared out over the runs that go side by side.
  const int threadsPerJob = std::max(1, threads / jobs);
  const ProductFiles files = plan.Files();

  Progress everything(&progress);  // also stops the others when one fails
  std::mutex mutex;                // guards what follows
  std::condition_variable ended;
  long cursor = o.first;
  size_t nextSkipped = 0;
  long inFlight = 0, made = 0;
  std::string failure;
  BatchError::Kind failureKind = BatchError::Kind::BadInput;
  // Only the first failure is kept; later ones are often its consequence. It takes the mutex
  // itself, so it must not be called with the mutex held.
  auto fail = [&](BatchError::Kind kind, const std::string& message) {
    std::lock_guard lock(mutex);
    if (failure.empty()) {
      failure = message;
      failureKind = kind;
    }
    everything.Cancel();
  };
  // The runs in order, streamed: no list of them is ever built.
  auto take = [&]() -> long {
    std::lock_guard lock(mutex);
    for (; !everything.Cancelled() && cursor <= o.last; ++cursor) {
      if (nextSkipped < skipped.size() && skipped[nextSkipped] == cursor) {
        ++nextSkipped;
        continue;
      }
      // Counted under the same lock that moves the cursor, so the calling thread cannot see zero
      // runs in flight while one has been taken but not begun.
      ++inFlight;
      return cursor++;
    }
    return 0;
  };
  // The progress, from the calling thread only.
  std::atomic<long> madeSoFar{0};
  // Counts finished runs only; with nothing to make, the progress is complete at once, which also
  // avoids dividing by 0.
  auto report = [&] { progress.Set(count > 0 ? static_cast<double>(madeSoFar.load()) / static_cast<double>(count) : 1.0); };

  auto makeRun = [&](long index, bool callingThread) {
    PlannedRun run = plan.Plan(index);
    run.request.threads = threadsPerJob;
    run.work.threads = threadsPerJob;
    GenerationOutcome outcome;
    try {
      Progress generation(&everything);
      // Only the calling thread gets an observer, so the caller's progress is never touched from
      // another worker.
      if (callingThread) generation.observer = [&](double) { report(); };
      outcome = GenerateFracture(run.request, generation);
    } catch (const std::bad_alloc&) {
      return fail(BatchError::Kind::BadInput, run.label + ": not enough memory to generate a " +
                                                  std::to_string(run.request.inputs.rows) + " x " +
                                                  std::to_string(run.request.inputs.columns) + " fracture");
    }
    if (!outcome.Completed()) {
      const std::string key = plan.ParameterKey(outcome.failure.field);
      return fail(BatchError::Kind::BadInput,
                  run.label + ": " + (key.empty() ? "" : key + ": ") + outcome.failure.message);
    }
    const FractureResult& fracture = outcome.fracture;
    try {
      // Checked before the pipeline, so a format that cannot hold this fracture fails the run
      // before the costly steps.
      CheckFormats(fracture, files.formats, files.solids);
    } catch (const std::invalid_argument& e) {
      return fail(BatchError::Kind::BadInput, run.label + ": " + plan.FormatKey() + ": " + e.what());
    }
    PipelineProducts products;
    std::string step;
    try {
      Progress steps(&everything);
      if (callingThread) steps.observer = [&](double) { report(); };
      PipelineObserver stepObserver;
      // Remembers the step that is running, so that the handler below can name it when it throws.
      stepObserver.stepBegins = [&](const char* begun) { step = begun; };
      products = RunPipeline(fracture, run.work, steps, stepObserver);
    } catch (const CancelledError&) {
      throw;
    } catch (const std::exception& e) {
      return fail(BatchError::Kind::BadInput, run.label + ": " + StepFailure(step, plan.StepKey(step), fracture, e));
    }
    const std::vector<double> figures =
        products.analysis ? RunFigures(fracture, products, run.work) : std::vector<double>();
    // Product files are committed first and the figures row after them; the other way round, the
    // row's checksum would be taken from files not yet in place.
    if (o.writes) {
      SaveTransaction save(&everything);
      if (plan.AddFiles(save, run, fracture, products, threadsPerJob)) {
        const bool saved = save.Commit();
        if (save.Cancelled()) throw CancelledError();
        if (!saved) {
          std::string errors;
          for (const std::string& e : save.Errors()) errors += (errors.empty() ? "cannot write " : "\ncannot write ") + e;
          return fail(BatchError::Kind::WriteFailed, errors);
        }
      }
      std::string error;
      if (!plan.Finish(run, figures, &everything, error)) return fail(BatchError::Kind::WriteFailed, error);
    }
    if (products.analysis) summary.Add(index, run.group, run.leading, figures);
    std::lock_guard lock(mutex);
    ++made;
    madeSoFar.store(made);
    // Called with the mutex held, so the calls come one at a time with `made` rising by one. They
    // may come from any worker, and a slow one holds up the others; it must not start anything
    // here that needs the same mutex.
    if (runFinished) runFinished({run.name, index, made, count});
  };

  auto worker = [&](bool callingThread) {
    // Exceptions end here, run by run, so that inFlight is lowered whatever happens; otherwise the
    // calling thread would wait below without end.
    for (long index; (index = take()) != 0;) {
      try {
        makeRun(index, callingThread);
      } catch (const CancelledError&) {
        // stopped: the batch says so once all have
      } catch (const std::exception& e) {
        fail(BatchError::Kind::WriteFailed, plan.Plan(index).label + ": " + e.what());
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
      // The lock is released while reporting, so the caller's own code does not keep the other
      // workers from finishing their runs.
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
  // A failure also cancels the other runs, so it is looked at first; the caller then gets its
  // message and not a plain cancellation.
  if (!failure.empty()) throw BatchError(failureKind, failure);
  if (progress.Cancelled()) throw CancelledError();
  report();
  return made;
}

BatchResult RunBatch(const Study& study, const BatchOptions& o, Progress& progress, const BatchObserver& observer) {
  BatchResult result;
  result.first = o.first;
  // A last run of 0 means up to the end of the study. The message below writes the range with its
  // end excluded: runs 3 to 10 appear as 3:11.
  result.last = o.last > 0 ? o.last : study.Runs();
  if (result.first < 1 || result.last < result.first || result.last > study.Runs())
    throw BatchError(BatchError::Kind::BadInput, "the range " + std::to_string(result.first) + ":" +
                                                     std::to_string(result.last + 1) + " is not within runs 1 to " +
                                                     std::to_string(study.Runs()));
  result.columns = Columns(study);
  // A summary path in the options goes before the study's own; a batch that writes nothing has
  // neither summary nor statistics path.
  const std::string summaryPath = !o.writes ? "" : !o.summary.empty() ? o.summary : study.summary;
  const std::string statisticsPath = summaryPath.empty() ? "" : StatisticsPath(summaryPath);
  const bool files = o.writes && !study.output.empty();

  // Every target checked before any work.
  if (!summaryPath.empty()) {
    // File calls that take C strings would stop at the NUL and open a file of another name.
    if (summaryPath.find('\0') != std::string::npos)
      throw BatchError(BatchError::Kind::BadInput, "summary: the path holds a NUL character");
    CheckSummaryTarget(study, summaryPath, result.first, result.last);
    CheckSummaryTarget(study, statisticsPath, result.first, result.last);
  }
  if (files) {
    std::error_code error;
    std::filesystem::create_directories(study.output, error);
    if (error)
      throw BatchError(BatchError::Kind::WriteFailed, "cannot make the folder " + study.output + ": " + error.message());
  }
  // Comes after the output folder is made, so a summary inside a new output folder is accepted.
  // Other folders are not created for it.
  if (!summaryPath.empty()) CheckFolder("summary", summaryPath);

  // The runs complete from before; the others are made.
  std::vector<long> kept;
  std::vector<std::vector<double>> keptFigures;
  if (o.resume && files) {
    result.temporariesRemoved = RemoveTemporaries(study, result.first, result.last, {summaryPath, statisticsPath});
    for (long index = result.first; index <= result.last; ++index) {
      // Looks for a stop at every 1024th run number, since checking a large finished study takes
      // time in itself.
      if ((index & 1023) == 0 && progress.Cancelled()) throw CancelledError();
      std::vector<double> figures;
      switch (CheckRun(study, study.Run(index), &figures)) {
        case RunState::Complete:
          kept.push_back(index);
          keptFigures.push_back(std::move(figures));
          // Goes on to the next run, not just out of the switch. Kept numbers are therefore added
          // in ascending order, as MakeRuns needs for its skipped runs.
          continue;
        case RunState::Missing:
          // A run never made has no figures row: it is new, not remade.
          if (struct stat s {}; lstat(study.FiguresPath(study.Run(index)).c_str(), &s) == 0) ++result.remade.missing;
          break;
        case RunState::Changed: ++result.remade.changed; break;
        case RunState::Damaged: ++result.remade.damaged; break;
      }
    }
  }
  result.kept = static_cast<long>(kept.size());

  SummaryTable summary(LayoutOf(study), result.first, summaryPath, o.keepRows, statisticsPath);
  if (!summary.Ok()) throw BatchError(BatchError::Kind::WriteFailed, "cannot write " + summary.Error());
  for (size_t k = 0; k < kept.size(); ++k) {
    const StudyRun run = study.Run(kept[k]);
    // Kept runs enter the summary from their stored figures, so it covers the whole range and not
    // only the runs made this time.
    summary.Add(kept[k], run.point, study.LeadingCells(run), std::move(keptFigures[k]));
  }
  keptFigures.clear();
  const long toMake = result.last - result.first + 1 - result.kept;
  if (observer.started) observer.started(result.kept, toMake);

  const RunnerOptions runner{result.first, result.last, o.jobs, o.threads, o.writes, &kept};
  result.made = MakeRuns(StudyPlan(study, files), runner, summary, progress, observer.runFinished);
  // Reached only when every run was made, since MakeRuns throws on a failure or a stop.
  if (!summary.Commit()) throw BatchError(BatchError::Kind::WriteFailed, "cannot write " + summary.Error());
  result.rows = summary.Rows();
  result.statistics = summary.Statistics();
  return result;
}

}  // namespace quarvel
