/*
 * Turns a run into named figures and gathers the figures of many runs into a CSV with statistics
 * per group. One list of product functions is walked twice, once for the column names and once for
 * the values, and only the request decides which columns appear. The table takes finished rows in
 * whatever order they come, holds back those whose predecessors are not in yet, and feeds each row
 * it releases to running statistics and to the output. Committing comes last: it appends the
 * statistics rows and lets the finished files replace their targets.
 */
#include "study/Summary.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>
#include <utility>

namespace quarvel {
namespace {

// A product's columns are named and filled side by side: the same function
// lists the names (values == nullptr) or computes the values of a run.
class Columns {
 public:
  Columns(std::vector<std::string>* names, std::vector<double>* values, const FractureResult* fracture,
          const PipelineProducts* products)
      : fracture(fracture), products(products), names(names), values(values) {}
  // `value` is a callable, run only when values are wanted. While names are listed the fracture
  // and the products are null, so whatever reads them must stay inside the callable.
  template <typename Value>
  void Add(const std::string& name, Value&& value) {
    if (names)
      names->push_back(name);
    else
      values->push_back(value());
  }
  const FractureResult* const fracture;
  const PipelineProducts* const products;

 private:
  std::vector<std::string>* names;
  std::vector<double>* values;
};

// These first ones are the ensemble summary's columns of old, in their order:
// files and scripts rely on it. New products add their columns after them.
void Statistics(const PipelineRequest&, Columns& c) {
  c.Add("mean_aperture_mm", [&] { return c.fracture->statistics.meanAperture; });
  c.Add("aperture_std_mm", [&] { return c.products->analysis->aperture.statistics.standardDeviation; });
  c.Add("contact_fraction", [&] { return c.products->analysis->contactFraction; });
  c.Add("fractal_dimension_top", [&] { return c.products->analysis->top.fit.dimension; });
  c.Add("fractal_dimension_bottom", [&] { return c.products->analysis->bottom.fit.dimension; });
}

void Flow(const PipelineRequest& r, Columns& c) {
  // Transport alone brings these columns too, so the flow product must be there whenever either
  // was asked for.
  if (!r.flow && !r.transport) return;
  c.Add("hydraulic_aperture_x_mm", [&] { return c.products->flow->x.hydraulicAperture; });
  c.Add("hydraulic_aperture_y_mm", [&] { return c.products->flow->y.hydraulicAperture; });
}

// Per stress, named as the command line names the stress's files.
void Closure(const PipelineRequest& r, Columns& c) {
  for (size_t k = 0; k < r.stresses.size(); ++k) {
    const std::string stem = "closure_" + ShortestNumber(r.stresses[k]) + "MPa_";
    // Step k of the product must belong to stress k of the request, as the names come from the one
    // and the figures from the other. A stress of 20 gives closure_20MPa_contact_fraction.
    auto step = [&c, k]() -> const ClosureStep& { return (*c.products->closure)[k]; };
    c.Add(stem + "contact_fraction", [&] { return step().contactFraction; });
    c.Add(stem + "mean_aperture_mm", [&] { return step().meanAperture; });
    // Without closure flow a stress has two columns instead of four; this rests on the request, so
    // names and values skip alike.
    if (!r.closureFlow) continue;
    c.Add(stem + "hydraulic_aperture_x_mm", [&] { return step().hydraulicApertureX; });
    c.Add(stem + "hydraulic_aperture_y_mm", [&] { return step().hydraulicApertureY; });
  }
}

void Shear(const PipelineRequest& r, Columns& c) {
  for (size_t k = 0; k < r.shear.size(); ++k) {
    const std::string stem = "shear_" + ShortestNumber(r.shear[k]) + "mm_";
    auto step = [&c, k]() -> const ShearStep& { return (*c.products->shear)[k]; };
    c.Add(stem + "dilation_mm", [&] { return step().map.dilation; });
    c.Add(stem + "contact_fraction", [&] { return step().map.contactFraction; });
    c.Add(stem + "hydraulic_aperture_x_mm", [&] { return step().hydraulicApertureX; });
    c.Add(stem + "hydraulic_aperture_y_mm", [&] { return step().hydraulicApertureY; });
  }
}

void Transport(const PipelineRequest& r, Columns& c) {
  if (!r.transport) return;
  for (const char* axis : {"x", "y"}) {
    // An axis without flow gets no columns at all, rather than empty ones.
    if (!(axis[0] == 'x' ? r.flowX : r.flowY)) continue;
    auto d = [&c, axis]() -> const TransportDirection& {
      return axis[0] == 'x' ? c.products->transport->x : c.products->transport->y;
    };
    const std::string stem = std::string("transport_") + axis + "_";
    c.Add(stem + "first_arrival_s", [&] { return d().firstArrival; });
    c.Add(stem + "median_arrival_s", [&] { return d().quantiles[2]; });
    c.Add(stem + "mean_arrival_s", [&] { return d().meanTime; });
    c.Add(stem + "mean_velocity_m_per_s", [&] { return d().meanVelocity; });
    c.Add(stem + "dispersivity_m", [&] { return d().dispersivity; });
    c.Add(stem + "tortuosity", [&] { return d().tortuosity; });
    c.Add(stem + "channelling", [&] { return d().channelling; });
  }
}

void Tensor(const PipelineRequest& r, Columns& c) {
  if (!r.tensor) return;
  auto t = [&c]() -> const TransmissivityTensor& { return *c.products->tensor; };
  // The factor 1e-9 takes mm^3 to the m^3 of the column's name: 2 goes out as 2e-9.
  c.Add("tensor_xx_m3", [&] { return t().xx * 1e-9; });
  c.Add("tensor_xy_m3", [&] { return t().xy * 1e-9; });
  c.Add("tensor_yy_m3", [&] { return t().yy * 1e-9; });
  c.Add("tensor_angle_degrees", [&] { return t().angleDegrees; });
  c.Add("tensor_hydraulic_aperture_major_mm", [&] { return t().hydraulicApertureMajor; });
  c.Add("tensor_hydraulic_aperture_minor_mm", [&] { return t().hydraulicApertureMinor; });
}

// The walls' dimensions fitted to their profile spectra along x and y. The
// rings' fit (fractal_dimension_top) of generated walls gives back the input
// to rounding: their spectrum is the power law itself. The profiles show
// what the grid's cut-off and the anisotropy make of it.
void ProfileFits(const PipelineRequest&, Columns& c) {
  c.Add("fractal_dimension_top_x", [&] { return c.products->analysis->top.fitX.dimension; });
  c.Add("fractal_dimension_top_y", [&] { return c.products->analysis->top.fitY.dimension; });
  c.Add("fractal_dimension_bottom_x", [&] { return c.products->analysis->bottom.fitX.dimension; });
  c.Add("fractal_dimension_bottom_y", [&] { return c.products->analysis->bottom.fitY.dimension; });
}

// Every product's columns, in column order. A new product adds its function
// here, at the end: scripts read the columns by place too.
// The capability modules' columns, in the order of Modules().
void ModuleColumns(const PipelineRequest& r, Columns& c) {
  for (const Capability* m : Modules()) {
    if (!m->Asked(r.modules)) continue;
    const std::vector<std::string> names = m->SummaryColumns();
    std::vector<double> figures;
    // Null in the pass for the names, where the figures stay empty and are not read.
    if (c.products)
      for (const ModuleProduct& p : c.products->modules)
        if (p.module == m) figures = m->SummaryFigures(*p.result);
    // at() throws when the module has no product or gives fewer figures than names; a shorter row
    // would shift the columns that follow. Figures beyond the names are left out.
    for (size_t k = 0; k < names.size(); ++k) c.Add(names[k], [&] { return figures.at(k); });
  }
}

// The order here is the column order in both passes, which keeps name k beside value k.
constexpr void (*kProducts[])(const PipelineRequest&, Columns&) = {
    Statistics, Flow, Closure, Shear, Transport, Tensor, ProfileFits, ModuleColumns};

// Indexed by the same k as Figure::Of, so the two orders must change together.
const char* const kLabels[] = {"mean", "std", "min", "max"};

}  // namespace

std::string ShortestNumber(double value) {
  // The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
  // to_chars writes no terminator; the end it returns bounds the text.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

std::string SummaryNumber(double value) {
  if (!std::isfinite(value)) return {};
  std::ostringstream out;
  // A global locale with a decimal comma would otherwise split a figure into two CSV fields.
  out.imbue(std::locale::classic());
  out.precision(10);
  out << value;
  return out.str();
}

std::string CellText(const SummaryCell& cell, bool exact) {
  if (const auto* text = std::get_if<std::string>(&cell)) return *text;
  if (const auto* whole = std::get_if<std::int64_t>(&cell)) return std::to_string(*whole);
  if (const auto* number = std::get_if<double>(&cell)) {
    if (!std::isfinite(*number)) return {};
    return exact ? ShortestNumber(*number) : SummaryNumber(*number);
  }
  // Only the empty cell gets here.
  return {};
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string text;
  for (size_t k = 0; k < fields.size(); ++k) {
    if (k > 0) text += ',';
    text += fields[k];
  }
  return text + "\n";
}

std::string CsvLine(const SummaryRow& row, bool exact) {
  std::vector<std::string> fields;
  fields.reserve(row.size());
  for (const SummaryCell& cell : row) fields.push_back(CellText(cell, exact));
  return CsvLine(fields);
}

std::vector<std::string> FigureColumns(const PipelineRequest& request) {
  std::vector<std::string> names;
  Columns columns(&names, nullptr, nullptr, nullptr);
  for (const auto product : kProducts) product(request, columns);
  return names;
}

std::vector<double> RunFigures(const FractureResult& fracture, const PipelineProducts& products,
                               const PipelineRequest& request) {
  std::vector<double> values;
  // The request must be the one the names were listed with, or the values no longer line up with
  // them.
  Columns columns(nullptr, &values, &fracture, &products);
  for (const auto product : kProducts) product(request, columns);
  return values;
}

// Welford's update. Values 2, 4, 6 move the mean through 2, 3, 4 and the squares through 0, 2, 8,
// so the sample deviation is sqrt(8 / 2) = 2. A value that is not finite is skipped, so each
// column has its own count.
void SummaryTable::Figure::Take(double v) {
  if (!std::isfinite(v)) return;
  ++count;
  sum += v;
  const double delta = v - mean;
  mean += delta / static_cast<double>(count);
  // One factor uses the mean before this value, the other the mean after it; the update of the
  // mean must stay between them.
  squares += delta * (v - mean);
  // The first value replaces the initial 0, which would otherwise remain the minimum of positive
  // figures.
  low = count == 1 ? v : std::min(low, v);
  high = count == 1 ? v : std::max(high, v);
}

// NaN stands for a statistic that does not exist: all four without values, the deviation with a
// single one. It prints as an empty field.
double SummaryTable::Figure::Of(int k) const {
  if (count == 0) return NAN;
  if (k == 0) return sum / static_cast<double>(count);
  if (k == 1) return count > 1 ? std::sqrt(squares / static_cast<double>(count - 1)) : NAN;
  return k == 2 ? low : high;
}

// The parameter `layout` has been moved from by the time the later members are set up, hence
// this->layout. That needs the member declared before `figures` and `seen`.
SummaryTable::SummaryTable(Layout layout, long first, const std::string& path, bool keep,
                           const std::string& statisticsPath)
    : layout(std::move(layout)),
      keep(keep),
      next(first),
      figures(this->layout.groups.size(), std::vector<Figure>(this->layout.figures.size())),
      seen(this->layout.groups.size(), false) {
  const std::string header = CsvLine(Columns());
  for (const auto& [target, at] : {std::pair{&path, &file}, std::pair{&statisticsPath, &statisticsFile}}) {
    // No path leaves the pointer null, which the other methods take to mean that this output is
    // not wanted.
    if (target->empty()) continue;
    *at = std::make_unique<SafeFile>(*target);
    (*at)->Write(header.data(), header.size());
  }
}

std::vector<std::string> SummaryTable::Columns() const {
  std::vector<std::string> columns = layout.leading;
  columns.insert(columns.end(), layout.figures.begin(), layout.figures.end());
  return columns;
}

bool SummaryTable::Ok() const { return (!file || file->Ok()) && (!statisticsFile || statisticsFile->Ok()); }

void SummaryTable::Emit(const SummaryRow& row) {
  if (file) {
    const std::string text = CsvLine(row);
    file->Write(text.data(), text.size());
  }
  if (keep) rows.push_back(row);
}

// `group` must be an index into layout.groups, and there may be no more values than figure
// columns. A second row for an index still waiting is dropped, as emplace keeps the first.
void SummaryTable::Add(long index, int group, SummaryRow leading, std::vector<double> values) {
  if (!file && !statisticsFile && !keep) return;
  std::lock_guard lock(mutex);
  waiting.emplace(index, Pending{group, std::move(leading), std::move(values)});
  // With next = 0 and rows arriving as 2, 0, 1: row 2 waits, row 0 goes out at once, and row 1
  // releases itself and then row 2. An index that never comes holds back all later ones.
  for (auto it = waiting.find(next); it != waiting.end(); it = waiting.find(next)) {
    Pending& row = it->second;
    std::vector<Figure>& running = figures[static_cast<size_t>(row.group)];
    seen[static_cast<size_t>(row.group)] = true;
    for (size_t c = 0; c < row.figures.size(); ++c) {
      // Taken in index order, so that rounding in the sums does not depend on which thread
      // finished first.
      running[c].Take(row.figures[c]);
      row.leading.emplace_back(row.figures[c]);
    }
    Emit(row.leading);
    // `row` refers into this entry, so it may go only after the row is emitted.
    waiting.erase(it);
    ++next;
  }
}

// Takes no lock, so every Add must have returned before. Call it once: the statistics rows are
// appended on each call.
bool SummaryTable::Commit() {
  if (!file && !statisticsFile && !keep) return true;
  for (size_t g = 0; g < layout.groups.size(); ++g) {
    if (!seen[g]) continue;
    for (int k = 0; k < 4; ++k) {
      SummaryRow row = layout.groups[g];
      // A group without leading cells gets no label, and its rows are told apart by their order
      // only.
      if (!row.empty()) row[0] = std::string(kLabels[k]);
      for (const Figure& f : figures[g]) row.emplace_back(f.Of(k));
      if (statisticsFile) {
        const std::string text = CsvLine(row);
        statisticsFile->Write(text.data(), text.size());
      }
      if (keep) statistics.push_back(std::move(row));
    }
  }
  // Both written before either replaces its target.
  return (!file || file->Finish()) && (!statisticsFile || statisticsFile->Finish()) && (!file || file->Replace()) &&
         (!statisticsFile || statisticsFile->Replace());
}

std::string SummaryTable::Error() const {
  // The rows' file comes first; the statistics file's reason shows only when that one has none.
  if (file && !file->Error().empty()) return file->Error();
  return statisticsFile ? statisticsFile->Error() : std::string();
}

}  // namespace quarvel
