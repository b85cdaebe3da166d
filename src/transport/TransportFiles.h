// Files of a particle-tracking result (transport/Transport.h), written
// through export/SafeFile.h: a failed or cancelled write leaves any earlier
// file at the path as it was.
#pragma once

#include <string>

#include "export/SafeFile.h"
#include "numerics/Progress.h"
#include "transport/Transport.h"

namespace quarvel {

// One row per particle: particle,start_mm,arrival_time_s,path_length_mm.
// Numbers in the shortest form that reads back to the same double, with "."
// decimals whatever the locale; a lost particle's time and length are "nan".
// `stop`, when given, cancels the write (CancelledError).
// Throws std::runtime_error naming the path when the file cannot be written.
void WriteArrivalsCsv(const std::string& path, const TransportDirection& direction, const Progress* stop = nullptr);

// VTK XML PolyData (.vtp): one polyline per kept path in the plane z = 0 (mm),
// a point array "particle" with the particle's index and a cell array
// "arrival_time_s" with its arrival time. Errors as WriteArrivalsCsv.
void WritePathsVtp(const std::string& path, const TransportDirection& direction, const Progress* stop = nullptr);

// The same into a file of a save (export/SafeFile.h), so that they go with
// the save's other files or not at all; failures are kept in the file.
void WriteArrivalsCsv(SafeFile& file, const TransportDirection& direction);
void WritePathsVtp(SafeFile& file, const TransportDirection& direction);

}  // namespace quarvel
