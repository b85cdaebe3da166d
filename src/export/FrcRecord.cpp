/*
 * Copies a fracture's generation inputs and result statistics into the flat .frc record and back,
 * field by field. Going out, a fracture with known inputs passes them on, while one without gets
 * default inputs that carry its own size and grid; both paths end in the first overload. Coming
 * back, the record overwrites the inputs, statistics and physical size in place and marks the
 * inputs as known.
 */
#include "export/FrcRecord.h"

namespace quarvel {

FrcRecord ToFrcRecord(const GenerationInputs& inputs, const FractureStatistics& statistics) {
  FrcRecord r;
  r.physicalSize = inputs.physicalSize;
  r.standardDeviation = inputs.standardDeviation;
  r.anisotropy = inputs.anisotropy;
  r.bottomMinimum = statistics.bottomMinimum;
  r.topMaximum = statistics.topMaximum;
  r.meanAperture = statistics.meanAperture;
  r.fractalDimension = inputs.fractalDimension;
  r.mismatchLength = inputs.mismatchLength;
  r.transitionLength = inputs.transitionLength;
  r.maxMatchingFraction = inputs.maxMatchingFraction;
  r.minMatchingFraction = inputs.minMatchingFraction;
  // Rows have no place in the record: a map of 200 rows and 300 columns stores 300.
  r.resolution = inputs.columns;
  return r;
}

FrcRecord ToFrcRecord(const FractureResult& fracture) {
  if (fracture.inputsKnown) return ToFrcRecord(fracture.inputs, fracture.statistics);
  // Fields not set below keep the values a GenerationInputs starts with.
  GenerationInputs inputs;
  inputs.physicalSize = fracture.physicalSize;
  inputs.rows = fracture.aperture.Rows();
  inputs.columns = fracture.aperture.Columns();
  return ToFrcRecord(inputs, fracture.statistics);
}

void FromFrcRecord(const FrcRecord& r, FractureResult& fracture) {
  GenerationInputs& inputs = fracture.inputs;
  FractureStatistics& statistics = fracture.statistics;
  fracture.inputsKnown = true;
  fracture.physicalSize = r.physicalSize;
  inputs.SetResolution(r.resolution);
  inputs.physicalSize = r.physicalSize;
  inputs.standardDeviation = r.standardDeviation;
  inputs.anisotropy = r.anisotropy;
  inputs.fractalDimension = r.fractalDimension;
  inputs.mismatchLength = r.mismatchLength;
  inputs.transitionLength = r.transitionLength;
  inputs.maxMatchingFraction = r.maxMatchingFraction;
  inputs.minMatchingFraction = r.minMatchingFraction;
  statistics.meanAperture = r.meanAperture;
  statistics.topMaximum = r.topMaximum;
  statistics.bottomMinimum = r.bottomMinimum;
}

}  // namespace quarvel
