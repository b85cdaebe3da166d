// What the closure window reads and shows, without widgets: its four
// fields read and checked, the pictures of one step's maps (made on the
// worker with the step), the table's cells and the CSV text.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "contact/Closure.h"
#include "shell/AnalysisFigures.h"
#include "shell/ReliefScene.h"
#include "view/ScalarMapPlot.h"

namespace quarvel {

enum class ClosureField { None, Stresses, YoungModulus, PoissonRatio, Hardness };

struct ClosureInputs {
  std::vector<double> stresses;  // MPa, ascending, each once, >= 0
  double youngModulus = 50.0;    // GPa, > 0
  double poissonRatio = 0.25;    // in (-1, 0.5)
  std::optional<double> hardness;  // GPa, > 0 and above every stress; none: purely elastic
};

// Reads the fields as typed: stresses separated by commas, semicolons or
// blanks ('.' decimals); the modulus and ratio as the program's other
// fields (a decimal comma too); the hardness likewise, blank for none.
// Returns the field at fault (None when all are good) with `problem`
// starting with that field's caption.
ClosureField ReadClosureInputs(const QString& stresses, const QString& youngModulus, const QString& poissonRatio,
                               const QString& hardness, ClosureInputs& inputs, QString& problem);
// Without a hardness.
inline ClosureField ReadClosureInputs(const QString& stresses, const QString& youngModulus,
                                      const QString& poissonRatio, ClosureInputs& inputs, QString& problem) {
  return ReadClosureInputs(stresses, youngModulus, poissonRatio, QString(), inputs, problem);
}

// Numbers separated by commas, semicolons or blanks ('.' decimals), each
// finite, >= 0, in ascending order and once; false with `why` (a sentence
// naming the bad item, in terms of `noun` and `plural`) otherwise.
bool ReadAscendingList(const QString& text, const QString& noun, const QString& plural, std::vector<double>& values,
                       QString& why);

// The captions of the fields, as the window labels them and messages name them.
QString ClosureFieldCaption(ClosureField field);

// Contact cells on the aperture map: a red viridis never reaches.
inline constexpr std::uint32_t kContactPixel = 0xFFD62728u;

// One step as the window keeps it: its figures (maps left out) and pictures.
struct ClosureStepFigure {
  ClosureStep step;            // aperture and pressure empty
  ScalarMapPicture aperture;   // loaded aperture, log scale, contact cells in kContactPixel
  ScalarMapPicture pressure;   // contact pressure, log scale, open cells in kNoValuePixel
  std::shared_ptr<const ReliefScene> relief;  // the loaded aperture for the 3-D view
};

// The colour scale of the loaded apertures of a whole run: the decades of
// the unloaded map once moved to touch (minimum 0), so every stress is drawn
// on the same scale; closed-up apertures fall below it.
DecadeRange ApertureScale(const Matrix<double>& aperture);

ClosureStepFigure MakeClosureStepFigure(const ClosureStep& step, const DecadeRange& apertureScale);

// The table: one row per step; the plastic fraction last, when a hardness
// was given.
QStringList ClosureColumnNames(bool plastic = false);
std::vector<TableCell> ClosureRow(const ClosureStep& step, bool plastic = false);

// Figures of one row as the tables show them: a value that is not finite
// as a dash whose tip says why.
std::vector<TableCell> NumberCells(const std::vector<double>& values);

// "5 MPa".
QString StressLabel(double stress);

// The figures per step as CSV (see SpectrumCsv for the number format); the
// plastic fraction last, when a hardness was given.
QString ClosureCsv(const std::vector<ClosureStep>& steps, bool plastic = false);

}  // namespace quarvel
