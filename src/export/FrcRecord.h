// The 120-byte parameter record of a .frc file: the inputs of the generation,
// three statistics of its result, reserved bytes and -1 placeholders. The file
// holds the struct's byte image, so its layout is fixed to the byte (checked
// below). Only the .frc writer and reader use it; the rest of the program
// works with GenerationInputs and FractureStatistics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "engine/FractureResult.h"

namespace quarvel {

// The defaults are a record that no fracture has filled in.
struct FrcRecord {
  std::int32_t reserved0 = 0;                 // always 0
  std::uint8_t reserved4[4] = {};             // always zero
  double physicalSize = -1.0;                 // mm, edge of the square sample
  double standardDeviation = -1.0;            // mm, requested for the heights
  double anisotropy = -1.0;                   // divides the column wave number
  double bottomMinimum = 0.0;                 // mm, result statistic
  double topMaximum = 0.0;                    // mm, result statistic
  double meanAperture = 0.0;                  // mm, result statistic
  double fractalDimension = -1.0;             // D; Hurst exponent is 3 - D
  double mismatchLength = -1.0;               // mm
  double transitionLength = -1.0;             // mm ("VESK")
  double maxMatchingFraction = -1.0;          // "Kestle et al" and "VESK"
  double minMatchingFraction = -1.0;          // "VESK"
  std::int32_t resolution = -1;               // the columns of each wall (N for a square)
  std::int32_t reserved100 = -1;              // always -1
  std::int32_t reserved104 = -1;              // always -1
  std::uint8_t reserved108[12] = {};          // always zero
};

static_assert(std::is_standard_layout_v<FrcRecord>);
static_assert(sizeof(FrcRecord) == 120);
static_assert(offsetof(FrcRecord, reserved0) == 0);
static_assert(offsetof(FrcRecord, reserved4) == 4);
static_assert(offsetof(FrcRecord, physicalSize) == 8);
static_assert(offsetof(FrcRecord, standardDeviation) == 16);
static_assert(offsetof(FrcRecord, anisotropy) == 24);
static_assert(offsetof(FrcRecord, bottomMinimum) == 32);
static_assert(offsetof(FrcRecord, topMaximum) == 40);
static_assert(offsetof(FrcRecord, meanAperture) == 48);
static_assert(offsetof(FrcRecord, fractalDimension) == 56);
static_assert(offsetof(FrcRecord, mismatchLength) == 64);
static_assert(offsetof(FrcRecord, transitionLength) == 72);
static_assert(offsetof(FrcRecord, maxMatchingFraction) == 80);
static_assert(offsetof(FrcRecord, minMatchingFraction) == 88);
static_assert(offsetof(FrcRecord, resolution) == 96);
static_assert(offsetof(FrcRecord, reserved100) == 100);
static_assert(offsetof(FrcRecord, reserved104) == 104);
static_assert(offsetof(FrcRecord, reserved108) == 108);

// The record of these inputs and statistics; the resolution is the columns
// (the matrix blocks give the rows).
FrcRecord ToFrcRecord(const GenerationInputs& inputs, const FractureStatistics& statistics = {});

// The record of a fracture. Where its inputs are unknown, the record holds
// the window's start values with the fracture's physical size and columns.
FrcRecord ToFrcRecord(const FractureResult& fracture);

// What a record says of a fracture: its inputs (known; rows and columns both
// the resolution, for the caller to set the rows from the maps), statistics
// and physical size. The matrices and the
// generation choices are left as they are.
void FromFrcRecord(const FrcRecord& record, FractureResult& fracture);

}  // namespace quarvel
