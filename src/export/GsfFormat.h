// Gwyddion Simple Field (.gsf) for one matrix of heights in mm.
//
// Layout: the text header
//   Gwyddion Simple Field 1.0
//   XRes = <columns>          YRes = <rows>
//   XReal = <width, m>        YReal = <height, m>
//   XYUnits = m               ZUnits = m
//   Title = <title>
// one "Key = value" line each, numbers in the C locale whatever the process
// locale; then 1 to 4 NUL bytes so that the header is a multiple of 4 bytes
// long; then the values in metres as little-endian float32, row by row.
// Cells are square: width = physicalSizeMm, height = physicalSizeMm * rows /
// columns.
//
// Reentrant; writes only to the stream it is given.
#pragma once

#include <cstdio>
#include <string>

#include "numerics/Matrix.h"

namespace quarvel {

// The header with its NUL padding. Line breaks and NULs in `title` become blanks.
std::string GsfHeader(int rows, int columns, double physicalSizeMm, const std::string& title);

// Writes the whole file at the stream's position; `matrix` non-empty,
// physicalSizeMm finite and positive. False when the stream failed; the caller
// owns the stream, the file and the message.
bool WriteGsf(std::FILE* file, const Matrix<double>& matrix, double physicalSizeMm, const std::string& title);

}  // namespace quarvel
