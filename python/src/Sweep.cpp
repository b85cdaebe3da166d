/*
 * Turns a study given in Python into a batch of runs and hands the summary back as Python rows. A
 * dict is converted by NodeFrom into a StudyNode tree for StudyFromTree, while any other argument
 * is taken as a path for ReadStudy. Sweep then checks the options against the study so obtained,
 * starts the flow session if the study needs it, and lets RunCancellable drive RunBatch.
 * CellObject and RowsType shape the result once the batch has returned.
 */
#include "Sweep.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Cancellable.h"
#include "Convert.h"
#include "Session.h"
#include "flow/Flow.h"
#include "study/Batch.h"

namespace py = pybind11;

namespace quarvel::python {
namespace {

const char* const kSweepDoc = R"doc(Makes the runs of a study, as quarvel-cli --batch does, and returns its
summary.

The study is a TOML study file, or a dict of the same structure: the shared
options under the command line's long option names ("resolution", "flow",
"closure", "format", "output", ...; "std_dev" spells "std-dev" too), then
either "sweep", a dict of lists of values crossed with each other (and
"realisations" per point), or "run", a list of dicts of parameters. Every
run gets the seeds of its realisation (see seeds_of_realisation), so a row
is the row of the single run with the same parameters and seeds. With an
output folder each run writes its files there (OUTPUT/NAME.*, NAME as
"D2.3-m15-0007") and its figures row, and the summary CSV is written (by
default OUTPUT/summary.csv).

Args:
    study: a path (str, bytes or os.PathLike) to a TOML file, or a dict.
    resume: keep the runs whose files are complete from before (needs an
        output folder), and their rows.
    batch_range: None, or (A, B): only runs A .. B-1 (from 1).
    jobs: runs side by side, 0 = as many as threads.
    threads: threads for all the work, 0 = all cores; the rows do not
        depend on it, nor on jobs.
    summary: None, or a path for the summary CSV instead of the study's.
    progress: None, or a callable given the fraction of the runs made.

Returns:
    list of dict: the summary's rows, keys as its CSV columns (run, the
    parameters that vary, realisation, seed1, seed2, then the figures), a
    row per run in run order; None where the CSV field is empty. The list's
    attribute `statistics` holds, per point, the rows whose "run" is "mean",
    "std", "min" and "max" (the summary's NAME.stats.csv). Under mpirun
    only the first process writes files.

Raises:
    ValueError: the study is malformed (the message names the file, line
        and key), or a run's parameters give no sound fracture.
    OSError: a file cannot be written.
    KeyboardInterrupt: Ctrl-C; the runs finished before stay written, and
        no summary is written.
)doc";

// A study given as Python values, as a tree like a file's. `open`: the
// containers being converted, outermost first, so that one that holds itself
// (or a tolist() that gives itself back) and a vast nesting are refused
// rather than recursed into until the interpreter dies.
StudyNode NodeFrom(const py::handle& value, const std::string& path, std::vector<PyObject*>& open) {
  constexpr std::size_t kDeepest = 64;  // far beyond any study's nesting
  const std::string where = path.empty() ? "study" : path;
  // Compares identity, not equality, and only with the values still being converted: a list used
  // twice side by side is accepted, a list inside itself is not.
  if (std::find(open.begin(), open.end(), value.ptr()) != open.end())
    ThrowArgument(where, "contains itself.");
  // The outermost value sees an empty stack, so 64 nested values pass and a 65th is refused.
  // Scalars and the result of a tolist() take a level too.
  if (open.size() >= kDeepest) ThrowArgument(where, "nests more than " + std::to_string(kDeepest) + " levels deep.");
  open.push_back(value.ptr());
  // Pops on every way out, exceptions included, so the stack shared by the recursive calls again
  // matches the caller's nesting.
  struct Close {
    std::vector<PyObject*>& open;
    ~Close() { open.pop_back(); }
  } close{open};
  StudyNode node;
  // Subclasses count as built in, so a numpy.float64, which derives from float, skips the tolist()
  // step and is read as a float below.
  const bool builtin = py::isinstance<py::dict>(value) || py::isinstance<py::bool_>(value) ||
                       py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                       py::isinstance<py::str>(value) || py::isinstance<py::list>(value) ||
                       py::isinstance<py::tuple>(value);
  // NumPy's scalars and arrays (and the like) as the Python values they hold.
  if (!builtin && py::hasattr(value, "tolist")) return NodeFrom(value.attr("tolist")(), path, open);
  if (py::isinstance<py::dict>(value)) {
    node.kind = StudyNode::Kind::Table;
    for (const auto& [key, item] : value.cast<py::dict>()) {
      if (!py::isinstance<py::str>(key))
        throw py::type_error("study: " + path + " has a key that is not a str: " + std::string(py::repr(key)));
      const std::string name = key.cast<std::string>();
      // The dotted path tells error messages where a value sits: "flow" inside "sweep" becomes
      // "sweep.flow".
      node.entries.emplace_back(name, NodeFrom(item, path.empty() ? name : path + "." + name, open));
    }
  } else if (py::isinstance<py::bool_>(value)) {
    // Must be tested before integers: Python's bool derives from int, so True would otherwise be
    // stored as 1.
    node.kind = StudyNode::Kind::Boolean;
    node.boolean = value.cast<bool>();
  } else if (py::isinstance<py::int_>(value) || (py::hasattr(value, "__index__") && !py::isinstance<py::float_>(value))) {
    node.kind = StudyNode::Kind::Integer;
    // operator.index gives an exact int or raises, and never rounds. A float subclass that also
    // defines __index__ is kept out by the test above and stays a float.
    const py::int_ whole = py::module_::import("operator").attr("index")(value);
    try {
      // Python integers have no upper limit, the node has 64 bits: 2**63 - 1 fits, 2**63 ends in
      // the error below.
      node.integer = whole.cast<std::int64_t>();
    } catch (const py::cast_error&) {
      ThrowArgument(path, py::repr(whole).cast<std::string>() + " is too large.");
    }
  } else if (py::isinstance<py::float_>(value) || py::hasattr(value, "__float__")) {
    // Types that merely offer __float__ land here as well, so Fraction(1, 4) becomes 0.25.
    node.kind = StudyNode::Kind::Float;
    node.number = value.cast<double>();
  } else if (py::isinstance<py::str>(value) || py::hasattr(value, "__fspath__")) {
    node.kind = StudyNode::Kind::Text;  // a folder or file given as a path
    node.text = py::module_::import("os").attr("fsdecode")(value).cast<std::string>();
  } else if (py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value)) {
    node.kind = StudyNode::Kind::List;
    // Items carry the list's own path, without an index, so an error in the third item names the
    // list.
    for (const py::handle item : value) node.items.push_back(NodeFrom(item, path, open));
  } else {
    // Not refused here: the node carries a description for whoever reads the tree, "a NoneType"
    // for None.
    node.kind = StudyNode::Kind::Other;
    node.text = "a " + std::string(py::str(py::type::handle_of(value).attr("__name__")));
  }
  return node;
}

py::object CellObject(const SummaryCell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return py::str(*text);
  if (const auto* whole = std::get_if<std::int64_t>(&cell)) return py::int_(*whole);
  // NaN and the infinities become None like an empty cell. Both arms are converted to py::object
  // because the conditional needs one common type.
  if (const auto* number = std::get_if<double>(&cell))
    return std::isfinite(*number) ? py::object(py::float_(*number)) : py::object(py::none());
  return py::none();
}

// A list of the runs' rows that also carries the statistics rows.
py::object RowsType() {
  static py::object* type = nullptr;  // kept past the interpreter's end: never freed
  if (!type) {
    const py::module_ builtins = py::module_::import("builtins");
    py::dict attributes;
    attributes["__doc__"] = "The rows of quarvel.sweep, with the statistics rows in .statistics.";
    attributes["__module__"] = "quarvel";
    // A plain list accepts no new attributes, whereas an instance of a class made by type() does,
    // which is what lets Sweep set `statistics`. The class is made once, so all results share one
    // type.
    type = new py::object(builtins.attr("type")("SweepRows", py::make_tuple(builtins.attr("list")), attributes));
  }
  return *type;
}

// Every argument check comes before RequireFlowSession, so a call refused for its arguments starts
// neither MPI nor a run.
py::object Sweep(const py::object& studyArgument, bool resume, const std::optional<std::pair<std::int64_t, std::int64_t>>& range,
               const WholeArgument& jobsArgument, const WholeArgument& threadsArgument, const py::object& summary,
               const py::object& progress) {
  const std::int64_t jobs = Whole(jobsArgument, "jobs"), threads = Whole(threadsArgument, "threads");
  Study study;
  const std::string path = py::isinstance<py::dict>(studyArgument) ? "" : PathFrom(studyArgument, "study");
  // C file functions stop at the first NUL, so such a path could open a file other than the one
  // named.
  if (path.find('\0') != std::string::npos) ThrowArgument("study", "the path holds a NUL character.");
  try {
    std::vector<PyObject*> open;
    study = path.empty() && py::isinstance<py::dict>(studyArgument) ? StudyFromTree(NodeFrom(studyArgument, "", open), "")
                                                                     : ReadStudy(path);
  } catch (const StudyReadError& e) {
    PyErr_SetString(PyExc_OSError, e.what());
    // error_already_set takes over the pending Python error, so the error has to be set first.
    throw py::error_already_set();
  } catch (const StudyError& e) {
    throw py::value_error(e.what());
  }
  BatchOptions options;
  if (range) {
    const auto [a, b] = *range;
    // B is exclusive and may be one past the last run: with 10 runs, (4, 11) is accepted, while
    // (3, 3), being empty, and (4, 12) are refused.
    if (a < 1 || b <= a || b > study.Runs() + 1)
      ThrowArgument("batch_range", "(" + std::to_string(a) + ", " + std::to_string(b) + ") must satisfy 1 <= A < B <= " +
                                       std::to_string(study.Runs() + 1) + " (the study has " +
                                       std::to_string(study.Runs()) + " runs).");
    options.first = static_cast<long>(a);
    // The batch's last run is inclusive, so (1, 4) becomes first 1 and last 3.
    options.last = static_cast<long>(b - 1);
  }
  if (resume && study.output.empty())
    ThrowArgument("resume", "needs the study's output folder: complete runs are found by their files.");
  // Checked while still 64 bits wide: narrowed to int first, 4294967297 would turn into 1 and
  // pass.
  if (jobs < 0 || jobs > 4096) ThrowArgument("jobs", std::to_string(jobs) + " jobs: use 0 (as many as threads) up to 4096.");
  options.resume = resume;
  options.jobs = static_cast<int>(jobs);
  options.threads = ThreadCount(threads);
  options.keepRows = true;
  if (!summary.is_none()) {
    options.summary = PathFrom(summary, "summary");
    if (options.summary.find('\0') != std::string::npos) ThrowArgument("summary", "the path holds a NUL character.");
  }
  if (study.NeedsFlow()) RequireFlowSession();
  // Has to follow RequireFlowSession: without a session SessionRank gives 0, and each process of
  // an MPI job would take itself for the first.
  options.writes = SessionRank() == 0;

  Progress watched;
  BatchResult result;
  try {
    // The work is handed C++ data only: the study and options were converted from Python
    // beforehand, and the dicts are built afterwards. `watched` is the state it shares with
    // RunCancellable.
    RunCancellable(
        watched, [&] { result = RunBatch(study, options, watched); },
        "quarvel.sweep: cancelled; the runs finished before stay written, no summary.", progress);
  } catch (const BatchError& e) {
    // Only BadInput blames the caller's values and becomes ValueError; every other kind is raised
    // as OSError.
    if (e.kind == BatchError::Kind::BadInput) throw py::value_error(e.what());
    PyErr_SetString(PyExc_OSError, e.what());
    throw py::error_already_set();
  }
  auto dicts = [&](const std::vector<SummaryRow>& from) {
    py::list rows;
    for (const SummaryRow& row : from) {
      py::dict d;
      // Stops at the shorter of the two, so a row of 4 cells under 5 columns gives a dict with 4
      // keys, not a None for the fifth.
      for (size_t k = 0; k < row.size() && k < result.columns.size(); ++k)
        d[py::str(result.columns[k])] = CellObject(row[k]);
      rows.append(d);
    }
    return rows;
  };
  // Calling the type copies the plain list into a SweepRows, which can then take the attribute.
  // The statistics stay a plain list, present even when empty.
  py::object rows = RowsType()(dicts(result.rows));
  rows.attr("statistics") = dicts(result.statistics);
  return rows;
}

}  // namespace

void DefineSweep(py::module_& m) {
  // Everything after `study` must be passed by keyword. The None default of batch_range arrives as
  // an empty std::optional, a conversion that pybind11/stl.h provides.
  m.def("sweep", &Sweep, kSweepDoc, py::arg("study"), py::kw_only(), py::arg("resume") = false,
        py::arg("batch_range") = py::none(), py::arg("jobs") = 0, py::arg("threads") = 0,
        py::arg("summary") = py::none(), py::arg("progress") = py::none());
}

}  // namespace quarvel::python
