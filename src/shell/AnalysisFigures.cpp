/*
 * Turns the numbers of a fracture analysis into what a window can show and a user can export:
 * curves, notes, table cells and CSV text. MakeAnalysisFigures stores the analysis and has each
 * helper build its part from that stored copy. A value that could not be computed is not finite;
 * it becomes a missing point, a dash with its reason or an empty CSV field, and is not replaced by
 * a number. The CSV functions work from the analysis itself rather than from the figures, so they
 * keep values the drawings leave out.
 */
#include "shell/AnalysisFigures.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace quarvel {
namespace {

// The analysis' own tolerance on band edges (see InBand in analysis/).
constexpr double kBandSlack = 1e-9;
// Rings this far under a curve's peak hold only rounding noise (where the
// walls match exactly, the aperture has no power at all); drawn, they would
// stretch the power axis over dozens of empty decades.
constexpr double kPowerFloor = 1e-12;

// Pairs a surface with the key used in exports and the name shown to the user. The pointer is
// borrowed from the analysis, which must outlive it.
struct SurfaceOf {
  const char* key;
  const char* name;
  const SurfaceAnalysis* surface;
};

// The order top, bottom, aperture fixes the order of curves, table columns and CSV columns.
// Callers skip the surfaces that are not present.
std::array<SurfaceOf, 3> Surfaces(const FractureAnalysis& a) {
  return {SurfaceOf{"top", "top wall", &a.top}, SurfaceOf{"bottom", "bottom wall", &a.bottom},
          SurfaceOf{"aperture", "aperture", &a.aperture}};
}

// The key has to match the one the analysis filed its reason under; otherwise the text falls back
// to "not computable".
QString Reason(const std::map<std::string, std::string>& reasons, const std::string& key) {
  const auto found = reasons.find(key);
  return QString::fromStdString(found != reasons.end() ? found->second : "not computable");
}

QString Significant(double v, int digits = 6) { return QString::number(v, 'g', digits); }

// Takes a fraction, not a percentage: 0.012345 becomes "1.23 %".
QString Percent(double fraction) {
  if (fraction == 0) return "0 %";
  return Significant(100 * fraction, 3) + " %";
}

QString BandText(const WavelengthBand& band) {
  return Significant(band.longestMm, 3) + QString::fromUtf8(" – ") + Significant(band.shortestMm, 3) + " mm";
}

// Writes D with as many decimals as its error justifies, but three at least and four at most. An
// error of 0.02 would ask for two and gets three; 0.0004 gets four, as in "2.3457 ± 0.0004".
// Without a finite error the value stands alone, and without a finite D the text is empty.
QString DimensionValueText(const FractalFit& fit) {
  if (!std::isfinite(fit.dimension)) return {};
  const double error = fit.standardError;
  int decimals = 3;
  if (std::isfinite(error) && error > 0) decimals = std::clamp(static_cast<int>(-std::floor(std::log10(error))), 3, 4);
  QString text = QString::number(fit.dimension, 'f', decimals);
  if (!std::isfinite(error)) return text;
  // An error too small for those decimals (an exact power law) keeps its own digit.
  const bool shows = error >= 0.5 * std::pow(10.0, -decimals);
  return text + QString::fromUtf8(" ± ") + (shows || error == 0 ? QString::number(error, 'f', decimals)
                                                               : QString::number(error, 'g', 1));
}

QString Summary(const FractureAnalysis& a) {
  QString what;
  if (a.generation)
    what = QString("%1 fracture").arg(MethodName(a.generation->method));
  else if (a.top.present && a.bottom.present)
    what = "Fracture read from a file";
  else
    what = "Aperture map read from a file (no walls)";
  return QString("%1, %2 x %3 cells of %4 mm; spectra %5")
      .arg(what)
      .arg(a.rows)
      .arg(a.columns)
      .arg(Significant(a.cellSize, 4))
      .arg(a.hannWindow ? "with a Hann window" : "without a window");
}

// Each present surface gives one curve, while only walls with a finite D also give a fitted line.
// The notes gathered on the way explain each line that is absent for want of a D.
SpectrumFigure Spectrum(const FractureAnalysis& a) {
  SpectrumFigure figure;
  QStringList notes;
  bool dropped = false;
  for (const SurfaceOf& s : Surfaces(a)) {
    if (!s.surface->present) continue;
    Curve curve;
    curve.key = s.key;
    // Compares addresses, which works because Surfaces points into this same analysis; a copied
    // surface would pass for a wall.
    const bool wall = s.surface != &a.aperture;
    const FractalFit& fit = s.surface->fit;
    if (!wall)
      curve.name = QString("%1 (no D)").arg(s.name);
    else if (std::isfinite(fit.dimension))
      curve.name = QString("%1, %2").arg(s.name, DimensionText(fit));
    else
      curve.name = QString("%1 (no D)").arg(s.name);
    const std::vector<double>& power = s.surface->ringPower;
    // The peak has to be found first because the floor is relative to it: with a peak of 2, rings
    // under 2e-12 are not drawn.
    double peak = 0;
    for (double c : power)
      if (std::isfinite(c)) peak = std::max(peak, c);
    for (size_t i = 0; i < power.size() && i < a.ringWavelengthMm.size(); ++i) {
      if (power[i] > 0 && std::isfinite(power[i]) && power[i] >= kPowerFloor * peak)
        curve.points.append({a.ringWavelengthMm[i], power[i]});
      else if (power[i] >= 0)
        dropped = true;
    }
    figure.spectra.push_back(std::move(curve));

    // Leaves before any fit is looked at, so the aperture gets no line even if its fit holds a
    // finite D.
    if (!wall) {
      notes << "aperture: no D, its spectrum follows no single power law";
      continue;
    }
    if (!std::isfinite(fit.dimension)) {
      notes << QString("%1 has no D: %2").arg(s.name, Reason(s.surface->reasons, "fractal_dimension"));
      continue;
    }
    Curve line;
    line.key = QString("fit_") + s.key;
    line.name = QString("fit, %1 (%2)").arg(s.name, BandText(fit.band));
    line.points = FitLinePoints(*s.surface, a.ringWavelengthMm);
    if (!line.points.isEmpty()) figure.fits.push_back(std::move(line));
  }
  if (dropped) notes << QString::fromUtf8("not drawn: rings under 10⁻¹² of a curve's peak (rounding only)");
  // The notes start with a surface name or a plain word in lower case and are never empty, so the
  // first character exists.
  for (QString& note : notes) note[0] = note[0].toUpper();
  figure.note = notes.join("; ");
  if (!figure.fits.empty()) {
    const QString fits = "Dashed: the fitted lines over " + BandText(a.top.present ? a.top.fit.band : a.bottom.fit.band);
    figure.note = figure.note.isEmpty() ? fits : fits + "\n" + figure.note;
  }
  return figure;
}

// Sets kc and the method before testing for walls, so a figure without matching curves can still
// state kc or why it is unknown.
MatchingFigure Matching(const FractureAnalysis& a) {
  MatchingFigure figure;
  const MatchingAnalysis& m = a.matching;
  figure.kcMm = m.mismatchWavelengthMm;
  if (a.generation) figure.method = MethodName(a.generation->method);
  if (!std::isfinite(figure.kcMm))
    figure.kcReason = a.generation ? "kc unknown: " + Reason(m.reasons, "mismatch_wavelength_mm")
                                   : QString("kc unknown: the fracture was not generated here");
  if (!m.present) {
    figure.emptyReason = a.top.present || a.bottom.present
                             ? "No matching: it needs both walls"
                             : "No matching: this fracture has no walls (an aperture map read from a file)";
    return figure;
  }
  figure.present = true;
  figure.phaseAgreement.key = "phase_agreement";
  figure.phaseAgreement.name = "phase agreement";
  figure.coherence.key = "coherence";
  figure.coherence.name = "coherence";
  // Ring i means the same wavelength in each vector. A ring without a finite value adds no point
  // to that curve alone, so the two curves may differ in length.
  for (size_t i = 0; i < a.ringWavelengthMm.size(); ++i) {
    const double x = a.ringWavelengthMm[i];
    if (i < m.phaseAgreement.size() && std::isfinite(m.phaseAgreement[i]))
      figure.phaseAgreement.points.append({x, m.phaseAgreement[i]});
    if (i < m.coherence.size() && std::isfinite(m.coherence[i])) figure.coherence.points.append({x, m.coherence[i]});
  }
  // The band belongs to one generation method and needs a finite short end; the long end may be
  // infinite and is dealt with below.
  if (a.generation && a.generation->method == MethodKind::Vesk && std::isfinite(m.transitionBandMm.shortestMm)) {
    figure.hasBand = true;
    figure.band = m.transitionBandMm;
    // A band reaching wave number 0 has no longest wavelength: shade to the longest ring.
    if (!std::isfinite(figure.band.longestMm))
      figure.band.longestMm = a.ringWavelengthMm.empty() ? figure.band.shortestMm : a.ringWavelengthMm.front();
  }
  return figure;
}

// Returns a figure with present unset unless there is one more edge than counts. That condition is
// what lets the loop read edge i + 1 for each bin.
HistogramFigure MakeHistogram(const FractureAnalysis& a) {
  HistogramFigure figure;
  const Histogram& h = a.apertureHistogram;
  if (!a.aperture.present || h.edgesMm.size() != h.counts.size() + 1 || h.counts.empty()) return figure;
  figure.present = true;
  figure.contactFraction = a.contactFraction;
  figure.outline.key = "histogram";
  figure.outline.name = "cells per bin";
  // The outline starts and ends on the axis with two points per bin between. Edges 0, 1, 2 with
  // counts 5 and 3 give (0,0), (0,5), (1,5), (1,3), (2,3), (2,0).
  figure.outline.points.append({h.edgesMm.front(), 0.0});
  for (size_t i = 0; i < h.counts.size(); ++i) {
    const double count = static_cast<double>(h.counts[i]);
    figure.outline.points.append({h.edgesMm[i], count});
    figure.outline.points.append({h.edgesMm[i + 1], count});
  }
  figure.outline.points.append({h.edgesMm.back(), 0.0});
  figure.title = "Aperture histogram; contact fraction " +
                 (std::isfinite(a.contactFraction) ? Percent(a.contactFraction) + QString::fromUtf8(" (cells with aperture ≤ 0)")
                                                   : QString("unknown"));
  return figure;
}

// Keeps the raw number beside its text, also when it is not finite, so the value is not limited to
// the six digits shown.
TableCell Cell(double value, const std::map<std::string, std::string>& reasons, const std::string& key) {
  TableCell cell;
  cell.value = value;
  if (std::isfinite(value)) {
    cell.text = Significant(value);
  } else {
    cell.text = QString::fromUtf8("–");
    cell.toolTip = Reason(reasons, key);
  }
  return cell;
}

TableCell DimensionCell(const FractalFit& fit, const std::map<std::string, std::string>& reasons,
                        const std::string& key) {
  // Starts from the plain cell so that a missing D keeps its dash and reason; only a finite one
  // gets the text with its error and a tooltip about the fit.
  TableCell cell = Cell(fit.dimension, reasons, key);
  if (std::isfinite(fit.dimension)) {
    cell.text = DimensionValueText(fit);
    cell.toolTip = QString("standard error %1; fitted over %2 (%3 points)")
                       .arg(Significant(fit.standardError, 3), BandText(fit.band))
                       .arg(fit.points);
  }
  return cell;
}

// Rows are fixed and columns depend on the surfaces present, so cells[i][j] belongs to rowKeys[i]
// and columnKeys[j].
StatisticsTable Table(const FractureAnalysis& a) {
  StatisticsTable table;
  struct Row {
    const char* key;
    const char* name;
    // A plain function pointer, so the lambdas below must capture nothing.
    TableCell (*cell)(const SurfaceAnalysis&);
  };
  // Each key is written twice, once as the row's name in exports and once to look up the reason.
  // If the two drift apart, the tooltip of a missing value loses its explanation.
  static const Row rows[] = {
      {"mean", "mean (mm)", [](const SurfaceAnalysis& s) { return Cell(s.statistics.mean, s.reasons, "mean"); }},
      {"std", "standard deviation (mm)",
       [](const SurfaceAnalysis& s) { return Cell(s.statistics.standardDeviation, s.reasons, "std"); }},
      {"min", "minimum (mm)", [](const SurfaceAnalysis& s) { return Cell(s.statistics.minimum, s.reasons, "min"); }},
      {"max", "maximum (mm)", [](const SurfaceAnalysis& s) { return Cell(s.statistics.maximum, s.reasons, "max"); }},
      {"skewness", "skewness",
       [](const SurfaceAnalysis& s) { return Cell(s.statistics.skewness, s.reasons, "skewness"); }},
      {"kurtosis", "kurtosis",
       [](const SurfaceAnalysis& s) { return Cell(s.statistics.kurtosis, s.reasons, "kurtosis"); }},
      {"rms_slope_x", "RMS slope x",
       [](const SurfaceAnalysis& s) { return Cell(s.statistics.rmsSlopeX, s.reasons, "rms_slope_x"); }},
      {"rms_slope_y", "RMS slope y",
       [](const SurfaceAnalysis& s) { return Cell(s.statistics.rmsSlopeY, s.reasons, "rms_slope_y"); }},
      {"fractal_dimension", "D", [](const SurfaceAnalysis& s) { return DimensionCell(s.fit, s.reasons, "fractal_dimension"); }},
      {"fractal_dimension_x", "D along x",
       [](const SurfaceAnalysis& s) { return DimensionCell(s.fitX, s.reasons, "fractal_dimension_x"); }},
      {"fractal_dimension_y", "D along y",
       [](const SurfaceAnalysis& s) { return DimensionCell(s.fitY, s.reasons, "fractal_dimension_y"); }},
      {"correlation_length_x_mm", "correlation length x (mm)",
       [](const SurfaceAnalysis& s) { return Cell(s.correlationLengthX, s.reasons, "correlation_length_x_mm"); }},
      {"correlation_length_y_mm", "correlation length y (mm)",
       [](const SurfaceAnalysis& s) { return Cell(s.correlationLengthY, s.reasons, "correlation_length_y_mm"); }},
  };
  // Filled in the same pass as the column keys and names, which keeps each row's cells in the
  // order of the headings.
  std::vector<const SurfaceAnalysis*> present;
  for (const SurfaceOf& s : Surfaces(a)) {
    if (!s.surface->present) continue;
    table.columnKeys << s.key;
    table.columnNames << s.name;
    present.push_back(s.surface);
  }
  for (const Row& row : rows) {
    table.rowKeys << row.key;
    table.rowNames << row.name;
    std::vector<TableCell> cells;
    for (const SurfaceAnalysis* s : present) cells.push_back(row.cell(*s));
    table.cells.push_back(std::move(cells));
  }
  return table;
}

// One CSV line per row of `columns` (all the same length).
QString Csv(const QStringList& header, const std::vector<const std::vector<double>*>& columns) {
  QString text = header.join(',') + '\n';
  // The first column sets the number of lines. A shorter column is padded with empty fields, a
  // longer one is cut.
  const size_t n = columns.empty() ? 0 : columns.front()->size();
  for (size_t i = 0; i < n; ++i) {
    QStringList fields;
    for (const std::vector<double>* c : columns) fields << (i < c->size() ? CsvNumber((*c)[i]) : QString());
    text += fields.join(',') + '\n';
  }
  return text;
}

}  // namespace

QString DimensionText(const FractalFit& fit) {
  return std::isfinite(fit.dimension) ? "D = " + DimensionValueText(fit) : QString("no D");
}

// Recovers a drawable line from a fit that gives D and its band but no height. The slope follows
// from D, and the height is the mean offset of the rings inside the band, which is the
// least-squares choice for a fixed slope.
QList<QPointF> FitLinePoints(const SurfaceAnalysis& surface, const std::vector<double>& ringWavelengthMm) {
  const FractalFit& fit = surface.fit;
  if (!std::isfinite(fit.dimension)) return {};
  const WavelengthBand& band = fit.band;
  // D = 2.5 gives a slope of 3: half the wavelength has an eighth of the power.
  const double slope = 8 - 2 * fit.dimension;  // d log C / d log wavelength
  double sum = 0;
  int n = 0;
  for (size_t i = 0; i < surface.ringPower.size() && i < ringWavelengthMm.size(); ++i) {
    const double w = ringWavelengthMm[i], c = surface.ringPower[i];
    // The slack keeps a ring lying on the band's edge from being lost to rounding. Written as a
    // negated condition, the test also rejects NaN, for which both comparisons are false.
    if (!(w >= band.shortestMm * (1 - kBandSlack) && w <= band.longestMm * (1 + kBandSlack))) continue;
    if (!(c > 0) || !std::isfinite(c)) continue;
    sum += std::log(c) - slope * std::log(w);
    ++n;
  }
  // No usable ring means no height for the line; Spectrum sees the empty list and leaves the fit
  // out.
  if (n == 0) return {};
  const double intercept = sum / n;
  auto at = [&](double w) { return QPointF(w, std::exp(intercept + slope * std::log(w))); };
  // Two points are enough, since a power law is straight when both axes are logarithmic.
  return {at(band.longestMm), at(band.shortestMm)};
}

AnalysisFigures MakeAnalysisFigures(FractureAnalysis analysis) {
  AnalysisFigures figures;
  figures.analysis = std::move(analysis);
  // Refers to the stored analysis because the parameter has been moved from and must not be read
  // again.
  const FractureAnalysis& a = figures.analysis;
  figures.summary = Summary(a);
  figures.spectrum = Spectrum(a);
  figures.matching = Matching(a);
  figures.histogram = MakeHistogram(a);
  figures.table = Table(a);
  return figures;
}

// Writes the shortest digits that read back as the same double, with a point whatever the locale:
// 0.1 stays "0.1". Such a text has at most 24 characters and no terminating zero, hence the
// explicit length.
QString CsvNumber(double v) {
  if (!std::isfinite(v)) return {};
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? QString::fromLatin1(buffer, static_cast<int>(end - buffer)) : QString();
}

QString SpectrumCsv(const FractureAnalysis& a) {
  QStringList header = {"wavelength_mm", "modes"};
  // Csv takes only columns of doubles, so the counts are converted. It receives pointers, and this
  // vector has to live until the call at the end.
  std::vector<double> modes(a.ringModes.begin(), a.ringModes.end());
  std::vector<const std::vector<double>*> columns = {&a.ringWavelengthMm, &modes};
  for (const SurfaceOf& s : Surfaces(a)) {
    if (!s.surface->present) continue;
    header << QString("%1_psd_mm4").arg(s.key);
    // The whole ring power is exported, including rings under the floor that Spectrum does not
    // draw.
    columns.push_back(&s.surface->ringPower);
  }
  return Csv(header, columns);
}

QString MatchingCsv(const FractureAnalysis& a) {
  // Without matching the file still has its header and wavelengths, but no empty columns for the
  // two curves.
  if (!a.matching.present) return Csv({"wavelength_mm"}, {&a.ringWavelengthMm});
  return Csv({"wavelength_mm", "phase_agreement", "coherence"},
             {&a.ringWavelengthMm, &a.matching.phaseAgreement, &a.matching.coherence});
}

QString HistogramCsv(const FractureAnalysis& a) {
  const Histogram& h = a.apertureHistogram;
  QString text = "bin_low_mm,bin_high_mm,count\n";
  // Stops at whichever runs out first, counts or edges, so an empty histogram gives the header
  // alone.
  for (size_t i = 0; i < h.counts.size() && i + 1 < h.edgesMm.size(); ++i)
    text += CsvNumber(h.edgesMm[i]) + ',' + CsvNumber(h.edgesMm[i + 1]) + ',' + QString::number(h.counts[i]) + '\n';
  return text;
}

// Cells are joined as they are, so none may contain a tab or a line break. The last row ends with
// a line break too.
QString TabSeparated(const std::vector<QStringList>& rows) {
  QString text;
  for (const QStringList& row : rows) text += row.join('\t') + '\n';
  return text;
}

}  // namespace quarvel
