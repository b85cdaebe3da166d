// The summary of many runs: the figures of each run (its columns follow from
// the products asked for), and the CSV that ensembles and batches write, one
// row per run in run order as the runs finish; the mean, standard deviation,
// minimum and maximum of every column per group of runs go to a file of their
// own beside it.
//
// The columns of a product are named and filled in one place (Summary.cpp,
// kProducts), so that the names and the values cannot drift apart.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "engine/FractureResult.h"
#include "export/SafeFile.h"
#include "pipeline/Pipeline.h"

namespace quarvel {

// One field of a summary row: empty, text, a whole number or a figure.
using SummaryCell = std::variant<std::monostate, std::string, std::int64_t, double>;
using SummaryRow = std::vector<SummaryCell>;

// The shortest text that reads back as the same number ("20", "0.5"): the
// command line's names of stresses and displacements.
std::string ShortestNumber(double value);

// A number as the summary prints it: 10 significant digits, C locale; empty
// when it is not finite (a figure that could not be computed).
std::string SummaryNumber(double value);

// A cell as CSV text: figures with 10 digits, or, `exact`, in the shortest
// text that reads back as the same double (a run's own figures file).
std::string CellText(const SummaryCell& cell, bool exact = false);

// The fields joined by commas, with a newline.
std::string CsvLine(const std::vector<std::string>& fields);
std::string CsvLine(const SummaryRow& row, bool exact = false);

// The figure columns of a run that `request` describes (the analysis must be
// among it): mean_aperture_mm, aperture_std_mm, contact_fraction, the fractal
// dimensions of the walls, the hydraulic apertures with flow, then per stress
// closure_<S>MPa_..., per displacement shear_<U>mm_....
std::vector<std::string> FigureColumns(const PipelineRequest& request);

// The figures of a run, in the order of FigureColumns(request).
std::vector<double> RunFigures(const FractureResult& fracture, const PipelineProducts& products,
                               const PipelineRequest& request);

// The streamed summary. Rows come in any order from any thread and go out
// in index order, so a long series takes memory for the rows in flight only
// (plus every row when kept for the caller). The statistics, for each group
// that had rows, are four rows: the mean (sum in index order over the rows
// with a value), the sample standard deviation, the minimum and the maximum
// of each figure column.
class SummaryTable {
 public:
  struct Layout {
    std::vector<std::string> leading;  // the columns before the figures
    std::vector<std::string> figures;
    // Per group: the leading cells of its statistics rows; the first is
    // replaced by "mean", "std", "min" or "max".
    std::vector<SummaryRow> groups;
  };
  // Rows from index `first` on. Writes the rows to `path` and the statistics
  // to `statisticsPath` unless they are empty (the files replace their
  // targets at Commit only); keeps every row when `keep`.
  SummaryTable(Layout layout, long first, const std::string& path, bool keep, const std::string& statisticsPath = "");

  // The header line's fields.
  std::vector<std::string> Columns() const;
  // False, with Error(), when the file cannot be written.
  bool Ok() const;

  // Thread-safe.
  void Add(long index, int group, SummaryRow leading, std::vector<double> figures);

  // The statistics rows, then the files replace their targets. False, with
  // the reason in Error(), when they could not be written.
  bool Commit();
  std::string Error() const;

  // Every row in order (figures as double cells, NaN where none), and the
  // statistics rows after Commit; only when kept.
  const std::vector<SummaryRow>& Rows() const { return rows; }
  const std::vector<SummaryRow>& Statistics() const { return statistics; }

 private:
  // Welford's running squares for the spread, which needs no second pass;
  // the plain sum in index order for the mean.
  struct Figure {
    double sum = 0.0, mean = 0.0, squares = 0.0, low = 0.0, high = 0.0;
    long count = 0;
    void Take(double v);
    double Of(int k) const;
  };
  struct Pending {
    int group;
    SummaryRow leading;
    std::vector<double> figures;
  };
  void Emit(const SummaryRow& row);

  const Layout layout;
  std::unique_ptr<SafeFile> file, statisticsFile;
  const bool keep;
  std::mutex mutex;
  std::map<long, Pending> waiting;  // finished, not yet written: a later one came first
  long next;
  std::vector<std::vector<Figure>> figures;  // per group, per column
  std::vector<bool> seen;                    // per group: it had rows
  std::vector<SummaryRow> rows, statistics;
};

}  // namespace quarvel
