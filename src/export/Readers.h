// Reading fractures and maps that may come from anywhere: every size a file
// claims is checked against the file's real length before anything is
// allocated for it, and a malformed file gives a message, never a crash.
//
// Every reader returns an empty string on success, otherwise
// "PATH: what is wrong" (the path as given). Its output is assigned only on
// success. Maps holding NaN or infinity are refused, naming the first such
// cell (row and column counted from 0). Numbers in text headers are read in
// the C locale whatever the process locale. Reentrant: no shared state.
#pragma once

#include <string>

#include "engine/FractureResult.h"
#include "export/FrcRecord.h"
#include "numerics/Matrix.h"

namespace quarvel {

struct LoadedFracture {
  // From a .frc; otherwise the record of the window's start values with
  // physicalSize (mm) and resolution = columns set.
  FrcRecord record;
  bool hasParameters = false;  // true for a .frc
  bool hasWalls = false;       // true for a .frc
  Matrix<double> top, bottom;  // mm; empty when absent
  Matrix<double> aperture;     // mm
};

// Reads by extension, case-insensitive:
//   .frc  our complete description: parameters, top, bottom, aperture;
//   .m2d  one matrix block (int32 rows, columns, count, float64 values),
//         taken as the aperture in mm;
//   .npy  a 2-D NumPy array, taken as the aperture in mm;
//   .gsf  a Gwyddion Simple Field in metres, taken as the aperture; its XReal
//         gives the physical size.
// physicalSizeMm (finite, > 0) is the physical size for files that carry none.
std::string ReadFracture(const std::string& path, double physicalSizeMm, LoadedFracture& out);

// The same, as a fracture to show, analyse or save like a generated one (no
// generation choices; inputs known for a .frc only). For a file with only an
// aperture the walls stay empty and the statistics describe the aperture
// (FractureStatistics).
std::string ReadFracture(const std::string& path, double physicalSizeMm, FractureResult& out);

// One matrix block and nothing else.
std::string ReadM2d(const std::string& path, Matrix<double>& out);

// A 2-D .npy of versions 1.0, 2.0 or 3.0, in C or Fortran order, of float64,
// float32 or integers of 1 to 8 bytes, little- or big-endian. Values become
// doubles (integers beyond 2^53 round).
std::string ReadNpy(const std::string& path, Matrix<double>& out);

struct GsfField {
  Matrix<double> values;  // mm (ZUnits m, mm, um or nm; metres when absent)
  double widthMm = 0.0;   // XReal in mm (XYUnits as ZUnits); 0 when there is no XReal
  std::string title;      // empty when there is no Title
};

// A Gwyddion Simple Field: header keys in any order, unknown keys ignored,
// XRes and YRes required, float32 values.
std::string ReadGsf(const std::string& path, GsfField& out);

// The heights of one scanned wall, mm. NaN marks a point the scan missed.
struct HeightGrid {
  Matrix<double> heights;  // rows by increasing y, columns by increasing x
  double spacing = 0.0;    // mm between points, from the file; 0 when it states none
};

// By extension: .npy, .m2d (NaN for missing points), .gsf (its own units and
// spacing), ESRI ASCII .asc (cellsize, NODATA_value; its first line is the
// largest y) and .xyz text (x y z in mm per line, a regular grid in any order;
// absent points are missing). Infinite heights are refused; so are
// non-finite ones in text files, which mark missing points by NODATA or
// absence.
std::string ReadHeightGrid(const std::string& path, HeightGrid& out);

}  // namespace quarvel
