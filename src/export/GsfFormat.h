// Gwyddion Simple Field (.gsf) for one matrix: heights in mm by default, or
// another quantity in its own SI unit (MapUnit).
//
// Layout: the text header
//   Gwyddion Simple Field 1.0
//   XRes = <columns>          YRes = <rows>
//   XReal = <width, m>        YReal = <height, m>
//   XYUnits = m               ZUnits = m
//   Title = <title>
// one "Key = value" line each, numbers in the C locale whatever the process
// locale; then 1 to 4 NUL bytes so that the header is a multiple of 4 bytes
// long; then the values in metres (or the map's SI unit, with its ZUnits;
// none for a pure number) as little-endian float32, row by row.
// Cells are square: width = physicalSizeMm, height = physicalSizeMm * rows /
// columns.
//
// Reentrant; writes only to the stream it is given.
#pragma once

#include <cstdio>
#include <string>

#include "numerics/Matrix.h"

namespace quarvel {

// What a map's values are, and so the SI unit a .gsf gives them.
enum class MapUnit {
  Millimetre,   // lengths: metres in the file
  Megapascal,   // pressures: pascals
  CubicMillimetre,  // flow per unit of pressure drop over viscosity: m^3
  Fraction,     // pure numbers: as they are, no unit
};

// The header with its NUL padding. Line breaks and NULs in `title` become blanks.
std::string GsfHeader(int rows, int columns, double physicalSizeMm, const std::string& title,
                      MapUnit unit = MapUnit::Millimetre);

// Writes the whole file at the stream's position; `matrix` non-empty,
// physicalSizeMm finite and positive. False when the stream failed; the caller
// owns the stream, the file and the message.
bool WriteGsf(std::FILE* file, const Matrix<double>& matrix, double physicalSizeMm, const std::string& title,
              MapUnit unit = MapUnit::Millimetre);

}  // namespace quarvel
