// VTK XML ImageData (.vti) holding several maps of one fracture, for
// ParaView and VTK's readers.
//
// One piece of rows x columns points: WholeExtent "0 columns-1 0 rows-1 0 0",
// Origin "d/2 d/2 0", Spacing "d d d" with d the cell size in mm; column c
// is x = (c + 1/2) d and row r is y = (r + 1/2) d, the cell's centre, as in
// every output (the cells span 0 .. columns d). Each map is a named Float64 point-data
// array in format="appended"; the single <AppendedData encoding="raw">
// section holds, per array in order, a little-endian UInt64 byte count and
// the values row by row (header_type="UInt64", so arrays may pass 4 GiB).
//
// Reentrant; writes only to the stream it is given.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "numerics/Matrix.h"

namespace quarvel {

// (name, map) pairs; the matrices are borrowed for the call only.
using VtiArrays = std::vector<std::pair<std::string, const Matrix<double>*>>;

// The XML up to and including the "_" that starts the appended data (names
// escaped for XML attributes); empty when WriteVti would refuse the arrays.
std::string VtiHead(const VtiArrays& arrays, double cellSizeMm);

// Writes the whole file at the stream's position. Returns false, writing
// nothing, when `arrays` is empty, holds a null or empty matrix, matrices of
// different shapes, an empty or repeated name, or a cell size that is not
// finite and positive; otherwise false when the stream failed. The caller owns
// the stream, the file and the message.
bool WriteVti(std::FILE* file, const VtiArrays& arrays, double cellSizeMm);

}  // namespace quarvel
