// The file writers of the six save formats.
//
// Each format has two forms. The first writes into a SafeFile the caller
// owns (one file of a SaveTransaction, say) and returns false once the file
// failed; the file keeps the reason and replaces nothing until committed.
// The second writes the file at `path` on its own and returns an empty string
// on success, otherwise "file name: reason".
//
// Numbers are written with "." as the decimal point whatever the process
// locale is, and a value too wide for its field widens the line. `threads`:
// threads formatting the text formats, 0 = all cores; the bytes are the same
// for every count.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "export/FixedFormat.h"
#include "export/FrcRecord.h"
#include "export/SafeFile.h"
#include "numerics/Matrix.h"

namespace quarvel {

// .frc: "FCD1\0", int32 120, the 120-byte record, blanks to 1024, then the
// three matrix blocks.
bool WriteFractureDescription(SafeFile& file, const FrcRecord& record, const Matrix<double>& top,
                              const Matrix<double>& bottom, const Matrix<double>& aperture);
std::string WriteFractureDescription(const std::string& path, const FrcRecord& record,
                                     const Matrix<double>& top, const Matrix<double>& bottom,
                                     const Matrix<double>& aperture);
// Appends blanks until the file size is a multiple of 1024. False on failure.
bool PadToBlock(SafeFile& file);
bool PadToBlock(std::FILE* file);  // the same at a stream's position

// .frt: one line per row, each value in `format` followed by a blank; CRLF.
bool WriteElevationTable(SafeFile& file, const Matrix<double>& matrix, FixedFormat format, int threads = 0);
std::string WriteElevationTable(const Matrix<double>& matrix, const std::string& path, FixedFormat format,
                                int threads = 0);

// .xyz: "%d %d " row and column, the value in `format`; CRLF.
bool WriteXyzFile(SafeFile& file, const Matrix<double>& matrix, FixedFormat format, int threads = 0);
std::string WriteXyzFile(const Matrix<double>& matrix, const std::string& path, FixedFormat format, int threads = 0);

// .fre: "%4d %4d " then top, bottom, aperture each "%7.3f "; CRLF.
bool WriteXyzzzFile(SafeFile& file, const Matrix<double>& top, const Matrix<double>& bottom,
                    const Matrix<double>& aperture, int threads = 0);
std::string WriteXyzzzFile(const std::string& path, const Matrix<double>& top, const Matrix<double>& bottom,
                           const Matrix<double>& aperture, int threads = 0);

// .m2d: one matrix block (int32 rows, columns, count, then the doubles row by
// row, little-endian).
bool WriteMatrixFile(SafeFile& file, const Matrix<double>& matrix);
std::string WriteMatrixFile(const Matrix<double>& matrix, const std::string& path);

// .bmp: BITMAPFILEHEADER + BITMAPINFOHEADER, 32 bits per pixel, bottom-up rows.
// `pixels` are 0xFFRRGGBB, row 0 at the top.
bool WriteBitmapFile(SafeFile& file, const Matrix<std::uint32_t>& pixels);
std::string WriteBitmapFile(const Matrix<std::uint32_t>& pixels, const std::string& path);

}  // namespace quarvel
