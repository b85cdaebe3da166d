// What the statistics-and-spectra window shows, made from one analysis: the
// curves of its charts, the fitted lines, the statistics table and the CSV
// text of each chart. No widgets here: the window only turns these into
// charts, so everything it draws can be checked without drawing.
#pragma once

#include <QList>
#include <QPointF>
#include <QString>
#include <QStringList>
#include <vector>

#include "analysis/Analysis.h"

namespace quarvel {

// One line of a chart; x and y as drawn.
struct Curve {
  QString key;   // "top", "bottom", "aperture", "phase_agreement", "coherence", ...
  QString name;  // legend text
  QList<QPointF> points;
};

// Ring power spectra against wavelength (log-log): only the points a log axis
// can show (power > 0).
struct SpectrumFigure {
  std::vector<Curve> spectra;  // the surfaces present: top, bottom, aperture
  std::vector<Curve> fits;     // the walls with a dimension: their line over the fit band
  QString note;                // what the legend cannot say (why the aperture has no D); lines split by '\n'
};

struct MatchingFigure {
  bool present = false;
  QString emptyReason;  // why there is nothing to draw
  Curve phaseAgreement, coherence;  // NaN rings left out
  double kcMm = 0.0;    // mismatch wavelength; NaN when not known
  QString kcReason;     // why it is not known
  bool hasBand = false; // VESK's transition band, as wavelengths
  WavelengthBand band;
  QString method;       // of the generation; empty for a file
};

struct HistogramFigure {
  bool present = false;
  Curve outline;        // the bars' stepped outline, from (first edge, 0) to (last edge, 0)
  double contactFraction = 0.0;
  QString title;        // states the contact fraction
};

struct TableCell {
  double value = 0.0;   // NaN when it could not be computed
  QString text;         // as shown and copied
  QString toolTip;      // why a value is missing; the error of a D
};

struct StatisticsTable {
  QStringList rowKeys;      // the JSON keys (analysis/ReportJson.h) of the rows
  QStringList rowNames;
  QStringList columnKeys;   // the surfaces present: "top", "bottom", "aperture"
  QStringList columnNames;
  std::vector<std::vector<TableCell>> cells;  // [row][column]
};

struct AnalysisFigures {
  FractureAnalysis analysis;
  QString summary;  // one line: what was analysed and how
  SpectrumFigure spectrum;
  MatchingFigure matching;
  HistogramFigure histogram;
  StatisticsTable table;
};

AnalysisFigures MakeAnalysisFigures(FractureAnalysis analysis);

// "D = 2.487 ± 0.004": decimals enough for the error's first digit.
QString DimensionText(const FractalFit& fit);

// The fitted line of a wall over its fit band, as drawn on the spectrum:
// slope 8 - 2D in log power against log wavelength (the analysis' D), placed
// through the plotted rings of the band by least squares. The analysis fits
// the rings' geometric means, which it does not hand out; the same slope
// through the arithmetic means is the line that sits on the points shown.
// Empty when the wall has no D or no ring with power in its band.
QList<QPointF> FitLinePoints(const SurfaceAnalysis& surface, const std::vector<double>& ringWavelengthMm);

// The data of each chart as CSV: a header line of names with units, then one
// line per point; '.' decimals and the shortest text that reads back to the
// same double, whatever the locale; an empty field where a value could not
// be computed. Only the surfaces present get a column.
QString SpectrumCsv(const FractureAnalysis& analysis);
QString MatchingCsv(const FractureAnalysis& analysis);
QString HistogramCsv(const FractureAnalysis& analysis);

// The shortest round-trip text of v ('.' decimals); empty for NaN or infinity.
QString CsvNumber(double v);

// Rows of cells as tab-separated lines (each line ends with '\n').
QString TabSeparated(const std::vector<QStringList>& rows);

}  // namespace quarvel
