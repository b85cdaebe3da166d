// Reading the fluid's fields the flow and transport windows share: the
// pressure drop, the viscosity and the fluid's density, each a number > 0.
#pragma once

#include <QString>

#include "flow/Flow.h"

namespace quarvel {

enum class FluidField { None, PressureDrop, Viscosity, Density };

// As the windows label the fields and their messages name them.
QString FluidFieldCaption(FluidField field);

// A finite number > 0 as the program's fields take it (a decimal comma
// too); false with `why`, a sentence about the text, otherwise.
bool ReadPositiveNumber(const QString& text, double& value, QString& why);

// The three fields into `fluid`; a null `density` leaves fluid.density as it
// is (transport does not need it). The field at fault (None when all are
// good), with `problem` starting with its caption; `fluid` is left alone then.
FluidField ReadFluid(const QString& pressureDrop, const QString& viscosity, const QString* density, Fluid& fluid,
                     QString& problem);

}  // namespace quarvel
