/*
 * Turns the texts of the fluid's fields into numbers, working on a copy that replaces the caller's
 * fluid only once each given field has passed.
 */
#include "shell/FluidFields.h"

#include <cmath>

#include "shell/NumberInput.h"

namespace quarvel {

QString FluidFieldCaption(FluidField field) {
  switch (field) {
    case FluidField::PressureDrop: return "Pressure drop (Pa)";
    case FluidField::Viscosity: return "Viscosity (Pa s)";
    case FluidField::Density: return QString("Fluid density (kg/m%1)").arg(QChar(0x00B3));
    case FluidField::None: break;
  }
  return {};
}

bool ReadPositiveNumber(const QString& text, double& value, QString& why) {
  double read = 0;
  if (!ParseDecimal(text.toStdString(), read) || !std::isfinite(read)) {
    why = "\"" + text.trimmed() + "\" is not a number.";
    return false;
  }
  // The value is finite by now, so this turns away 0 and negatives: -2 gives "must be more than 0,
  // is -2."
  if (!(read > 0)) {
    why = "must be more than 0, is " + QString::number(read, 'g', 6) + ".";
    return false;
  }
  value = read;
  return true;
}

FluidField ReadFluid(const QString& pressureDrop, const QString& viscosity, const QString* density, Fluid& fluid,
                     QString& problem) {
  Fluid read = fluid;
  const struct {
    FluidField field;
    const QString* text;
    double* value;
  } fields[] = {{FluidField::PressureDrop, &pressureDrop, &read.pressureDrop},
                {FluidField::Viscosity, &viscosity, &read.viscosity},
                {FluidField::Density, density, &read.density}};
  // The table's order decides which of several bad fields is reported. A null text is skipped, and
  // its value stays as the caller had it.
  for (const auto& f : fields) {
    if (!f.text) continue;
    QString why;
    if (!ReadPositiveNumber(*f.text, *f.value, why)) {
      problem = FluidFieldCaption(f.field) + ": " + why;
      return f.field;
    }
  }
  fluid = read;
  problem.clear();
  return FluidField::None;
}

}  // namespace quarvel
