// The file writers of the six save formats. Every writer goes through a
// SafeFile: the target is replaced only by a complete file. Each returns an
// empty string on success, otherwise "file name: reason".
//
// Numbers are written with "." as the decimal point whatever the process
// locale is, and a value too wide for its field widens the line.
#pragma once

#include <cstdio>
#include <string>

#include "engine/FractureParameters.h"
#include "numerics/Matrix.h"

namespace quarvel {

// A printf-style fixed conversion "%<width>.<precision>f".
struct FixedFormat {
  int width = 6;
  int precision = 2;
};

// "FCD1\0", int32 120, the 120-byte record, blanks to 1024, then the three
// matrix blocks.
std::string WriteFractureDescription(const std::string& path, const FractureParameters& parameters,
                                     const Matrix<double>& top, const Matrix<double>& bottom,
                                     const Matrix<double>& aperture);
// Appends blanks until the file position is a multiple of 1024. False on failure.
bool PadToBlock(std::FILE* file);

// .frt: one line per row, each value in `format` followed by a blank; CRLF.
std::string WriteElevationTable(const Matrix<double>& matrix, const std::string& path, FixedFormat format);
// .xyz: "%d %d " row and column, the value in `format`; CRLF.
std::string WriteXyzFile(const Matrix<double>& matrix, const std::string& path, FixedFormat format);
// .fre: "%4d %4d " then top, bottom, aperture each "%7.3f "; CRLF.
std::string WriteXyzzzFile(const std::string& path, const Matrix<double>& top, const Matrix<double>& bottom,
                           const Matrix<double>& aperture);
// .m2d: one matrix block.
std::string WriteMatrixFile(const Matrix<double>& matrix, const std::string& path);
// .bmp: BITMAPFILEHEADER + BITMAPINFOHEADER, 32 bits per pixel, bottom-up rows.
// `pixels` are 0xFFRRGGBB, row 0 at the top.
std::string WriteBitmapFile(const Matrix<std::uint32_t>& pixels, const std::string& path);

// Appends `value` as "%<width>.<precision>f" (C locale) to `out`; returns the new end.
char* AppendFixed(char* out, double value, FixedFormat format);

}  // namespace quarvel
