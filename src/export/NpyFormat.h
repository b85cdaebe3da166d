// NumPy's .npy format 1.0 for one matrix of doubles.
//
// Layout: "\x93NUMPY", version 1.0, little-endian uint16 header length, the
// header dict {'descr': '<f8', 'fortran_order': False, 'shape': (rows, columns), }
// padded with blanks and a final '\n' so that the data starts at a multiple
// of 64 bytes, then the rows as the matrix stores them (little-endian
// float64). numpy.load gives the matrix bit for bit.
//
// Reentrant; writes only to the stream it is given.
#pragma once

#include <cstdio>
#include <string>

#include "numerics/Matrix.h"

namespace quarvel {

// The header (magic to '\n') for a rows x columns float64 array.
std::string NpyHeader(int rows, int columns);

// Writes the whole file at the stream's position. False when the stream
// failed; the caller owns the stream, the file and the message.
bool WriteNpy(std::FILE* file, const Matrix<double>& matrix);

}  // namespace quarvel
