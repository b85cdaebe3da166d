/*
 * Turns the text typed for a closure run into checked numbers, and finished closure steps into
 * pictures, table cells and CSV text. On the way in, ReadClosureInputs refuses at the first bad
 * field and hands over a complete set of inputs or none. On the way out, MakeClosureStepFigure
 * reduces a step to its scalars and two coloured maps, the aperture map on a scale that
 * ApertureScale fixed beforehand from the unloaded map. The functions keep no state between calls,
 * so the caller has to pass the same plastic flag to the column names, the rows and the CSV for
 * them to line up.
 */
#include "shell/ClosureFigures.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <limits>

#include "shell/NumberInput.h"

namespace quarvel {
namespace {

// Below the top of the range; closed-up apertures below are drawn in the lowest colour.
constexpr int kApertureDecades = 4;
constexpr int kPressureDecades = 4;

// Six significant digits without trailing zeros: 50 gives "50", 1234567 gives "1.23457e+06".
QString Number(double v) { return QString::number(v, 'g', 6); }

// Infinities and NaN are refused here, so the range checks that follow compare finite numbers.
bool ReadNumber(const QString& text, double& value) {
  return ParseDecimal(text.toStdString(), value) && std::isfinite(value);
}

QString Quoted(const QString& text) { return "\"" + text.trimmed() + "\""; }

// Three significant digits: 0.01234 gives "1.23 %". Rounding can reach the ends, as 0.9996 reads
// "100 %".
QString Percent(double fraction) { return fraction == 0 ? QString("0 %") : QString::number(100 * fraction, 'g', 3) + " %"; }

}  // namespace

// Stops at the first bad item, with the good ones before it left in `values`. `why` must be empty
// on entry, because the loop takes text in it as a refusal.
bool ReadAscendingList(const QString& text, const QString& noun, const QString& plural, std::vector<double>& values,
                       QString& why) {
  // A run of separators counts as one, so "1, ;2" gives two items. As the comma separates, "0,5"
  // reads as the two numbers 0 and 5.
  static const QRegularExpression separators("[,;\\s]+");
  const QStringList parts = text.split(separators, Qt::SkipEmptyParts);
  values.clear();
  if (parts.isEmpty()) {
    why = "the list is empty; give one " + noun + " or more, e.g. 0, 1, 5.";
    return false;
  }
  for (const QString& part : parts) {
    double v = 0;
    if (!ReadNumber(part, v)) why = Quoted(part) + " is not a number.";
    else if (v < 0) why = Quoted(part) + " is negative; " + plural + " are 0 or more.";
    else if (!values.empty() && v == values.back()) why = Quoted(part) + " is listed twice.";
    else if (!values.empty() && v < values.back())
      why = Quoted(part) + " comes after " + Number(values.back()) + "; list the " + plural + " in ascending order.";
    // Reached with `why` empty only when the item passed all four tests, so back() is always the
    // largest value so far.
    if (!why.isEmpty()) return false;
    values.push_back(v);
  }
  return true;
}

QString ClosureFieldCaption(ClosureField field) {
  switch (field) {
    case ClosureField::Stresses: return "Stresses (MPa)";
    case ClosureField::YoungModulus: return "Young's modulus (GPa)";
    case ClosureField::PoissonRatio: return "Poisson's ratio";
    case ClosureField::Hardness: return "Hardness (GPa)";
    case ClosureField::None: break;
  }
  return {};
}

// Fields are checked from left to right, and the hardness last because it is compared with the
// stresses already read.
ClosureField ReadClosureInputs(const QString& stressText, const QString& modulusText, const QString& ratioText,
                               const QString& hardnessText, ClosureInputs& inputs, QString& problem) {
  // Filled aside and moved out at the end, so a refusal leaves the caller's `inputs` as they were.
  ClosureInputs read;
  auto refuse = [&problem](ClosureField field, const QString& why) {
    problem = ClosureFieldCaption(field) + ": " + why;
    return field;
  };
  QString why;
  if (!ReadAscendingList(stressText, "stress", "stresses", read.stresses, why)) return refuse(ClosureField::Stresses, why);
  if (!ReadNumber(modulusText, read.youngModulus))
    return refuse(ClosureField::YoungModulus, Quoted(modulusText) + " is not a number.");
  if (!(read.youngModulus > 0))
    return refuse(ClosureField::YoungModulus, "must be more than 0, is " + Number(read.youngModulus) + ".");
  if (!ReadNumber(ratioText, read.poissonRatio))
    return refuse(ClosureField::PoissonRatio, Quoted(ratioText) + " is not a number.");
  if (!(read.poissonRatio > -1 && read.poissonRatio < 0.5))
    return refuse(ClosureField::PoissonRatio,
                  "must lie between -1 and 0.5 (both excluded), is " + Number(read.poissonRatio) + ".");
  // Blank text skips the block and leaves the hardness unset, which stands for purely elastic
  // closure.
  if (!hardnessText.trimmed().isEmpty()) {
    double hardness = 0;
    if (!ReadNumber(hardnessText, hardness))
      return refuse(ClosureField::Hardness, Quoted(hardnessText) + " is not a number; leave it empty for none.");
    // The stresses are in MPa and the hardness in GPa, hence the factor 1000 below: with a
    // hardness of 2, a stress of 1999 passes and 2000 is refused.
    if (!(hardness > 0)) return refuse(ClosureField::Hardness, "must be more than 0, is " + Number(hardness) + ".");
    // At or above it every cell would yield.
    for (const double s : read.stresses)
      if (!(s < 1000 * hardness))
        return refuse(ClosureField::Hardness, "stress " + Number(s) + " MPa is not below the hardness " +
                                                  Number(hardness) + " GPa (1 GPa = 1000 MPa).");
    read.hardness = hardness;
  }
  inputs = std::move(read);
  problem.clear();
  return ClosureField::None;
}

// Subtracting the smallest aperture moves the walls until they just touch: 0.2, 0.5 and 1.2 become
// 0, 0.3 and 1.0, and the decades are fitted to those.
DecadeRange ApertureScale(const Matrix<double>& aperture) {
  const double* v = aperture.Data();
  double low = std::numeric_limits<double>::infinity();
  // A NaN cell never replaces `low`, since std::min keeps its first argument when the comparison
  // is false.
  for (std::int32_t i = 0; i < aperture.Count(); ++i) low = std::min(low, v[i]);
  Matrix<double> touching(aperture.Rows(), aperture.Columns());
  for (std::int32_t i = 0; i < aperture.Count(); ++i) touching.Data()[i] = v[i] - low;
  DecadeRange range;
  if (!FitDecades(touching, kApertureDecades, range)) range = DecadeRange{-3, 0};  // flat: every cell in contact
  return range;
}

// The scalars are copied one by one so that the two full maps stay behind with the step. A scalar
// added to ClosureStep has to be copied here too, or the table and the CSV show its default.
ClosureStepFigure MakeClosureStepFigure(const ClosureStep& step, const DecadeRange& apertureScale) {
  ClosureStepFigure figure;
  figure.step.stress = step.stress;
  figure.step.contactFraction = step.contactFraction;
  figure.step.meanAperture = step.meanAperture;
  figure.step.normalClosure = step.normalClosure;
  figure.step.plasticFraction = step.plasticFraction;
  figure.step.hydraulicApertureX = step.hydraulicApertureX;
  figure.step.hydraulicApertureY = step.hydraulicApertureY;
  figure.step.iterations = step.iterations;
  figure.step.relativeError = step.relativeError;

  ScalarMapPicture& a = figure.aperture;
  a.range = apertureScale;
  a.caption = QString("Aperture under %1: contact on %2 of the cells").arg(StressLabel(step.stress), Percent(step.contactFraction));
  a.barCaption = "aperture (mm)";
  a.legend.push_back({kContactPixel, "contact (aperture 0)"});
  // One cell with a value under the low end is enough to set the flag, so the loop stops there.
  const double low = a.range.Low();
  for (std::int32_t i = 0; i < step.aperture.Count() && !a.clippedBelow; ++i)
    a.clippedBelow = HasValue(step.aperture.Data()[i]) && step.aperture.Data()[i] < low;
  a.cells = ToImage(LogScaleImage(step.aperture, a.range, kContactPixel));

  ScalarMapPicture& p = figure.pressure;
  p.barCaption = "contact pressure (MPa)";
  p.legend.push_back({kNoValuePixel, "open (no contact pressure)"});
  // Starting from 0 makes a step without contact pressure end with a peak of 0, which selects the
  // "none" caption.
  double peak = 0;
  for (std::int32_t i = 0; i < step.pressure.Count(); ++i) peak = std::max(peak, step.pressure.Data()[i]);
  // Unlike the aperture scale, this range is fitted anew for each step, so equal colours at two
  // stresses need not mean equal pressures.
  if (!FitDecades(step.pressure, kPressureDecades, p.range)) p.range = DecadeRange{};
  p.caption = peak > 0 ? QString("Contact pressure under %1: peak %2 MPa").arg(StressLabel(step.stress), Number(peak))
                       : QString("Contact pressure under %1: none").arg(StressLabel(step.stress));
  const double pLow = p.range.Low();
  for (std::int32_t i = 0; i < step.pressure.Count() && !p.clippedBelow; ++i)
    p.clippedBelow = HasValue(step.pressure.Data()[i]) && step.pressure.Data()[i] < pLow;
  p.cells = ToImage(LogScaleImage(step.pressure, p.range));
  return figure;
}

// The order must match the values in ClosureRow, which are paired with these names by position
// alone.
QStringList ClosureColumnNames(bool plastic) {
  QStringList names = {"stress (MPa)",
                       "contact fraction",
                       "mean aperture (mm)",
                       "normal closure (mm)",
                       "hydraulic aperture x (mm)",
                       "hydraulic aperture y (mm)",
                       "iterations"};
  if (plastic) names << "plastic fraction";
  return names;
}

// `value` keeps the full number while `text` is rounded: 0.0123456789 is shown as 0.0123457.
std::vector<TableCell> NumberCells(const std::vector<double>& values) {
  std::vector<TableCell> row;
  for (double v : values) {
    TableCell cell;
    cell.value = v;
    if (std::isfinite(v)) {
      cell.text = Number(v);
    } else {
      cell.text = QString::fromUtf8("–");
      cell.toolTip = "none: no cell is open to flow";
    }
    row.push_back(cell);
  }
  return row;
}

// The iteration count becomes a double so that it can share the list with the other figures.
std::vector<TableCell> ClosureRow(const ClosureStep& s, bool plastic) {
  std::vector<double> values = {s.stress, s.contactFraction, s.meanAperture, s.normalClosure, s.hydraulicApertureX,
                                s.hydraulicApertureY, static_cast<double>(s.iterations)};
  if (plastic) values.push_back(s.plasticFraction);
  return NumberCells(values);
}

QString StressLabel(double stress) { return Number(stress) + " MPa"; }

// Same column order as the table, but with plain names that carry the units. Without steps the
// result is the header line alone, not empty text.
QString ClosureCsv(const std::vector<ClosureStep>& steps, bool plastic) {
  QString text = "stress_mpa,contact_fraction,mean_aperture_mm,normal_closure_mm,hydraulic_aperture_x_mm,"
                 "hydraulic_aperture_y_mm,iterations";
  text += plastic ? ",plastic_fraction\n" : "\n";
  for (const ClosureStep& s : steps) {
    QStringList fields{CsvNumber(s.stress), CsvNumber(s.contactFraction), CsvNumber(s.meanAperture),
                       CsvNumber(s.normalClosure), CsvNumber(s.hydraulicApertureX), CsvNumber(s.hydraulicApertureY),
                       QString::number(s.iterations)};
    // Added under the same flag as its title, so the rows and the header have equally many fields.
    if (plastic) fields << CsvNumber(s.plasticFraction);
    text += fields.join(',') + '\n';
  }
  return text;
}

}  // namespace quarvel
