// The parameter record of one fracture. Its 120-byte image is the parameter
// block of the .frc file, so its layout is fixed to the byte (checked below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quarvel {

struct FractureParameters {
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
  std::int32_t resolution = -1;               // N, rows and columns of each wall
  std::int32_t reserved100 = -1;              // always -1
  std::int32_t reserved104 = -1;              // always -1
  std::uint8_t reserved108[12] = {};          // always zero
};

static_assert(std::is_standard_layout_v<FractureParameters>);
static_assert(sizeof(FractureParameters) == 120);
static_assert(offsetof(FractureParameters, reserved0) == 0);
static_assert(offsetof(FractureParameters, reserved4) == 4);
static_assert(offsetof(FractureParameters, physicalSize) == 8);
static_assert(offsetof(FractureParameters, standardDeviation) == 16);
static_assert(offsetof(FractureParameters, anisotropy) == 24);
static_assert(offsetof(FractureParameters, bottomMinimum) == 32);
static_assert(offsetof(FractureParameters, topMaximum) == 40);
static_assert(offsetof(FractureParameters, meanAperture) == 48);
static_assert(offsetof(FractureParameters, fractalDimension) == 56);
static_assert(offsetof(FractureParameters, mismatchLength) == 64);
static_assert(offsetof(FractureParameters, transitionLength) == 72);
static_assert(offsetof(FractureParameters, maxMatchingFraction) == 80);
static_assert(offsetof(FractureParameters, minMatchingFraction) == 88);
static_assert(offsetof(FractureParameters, resolution) == 96);
static_assert(offsetof(FractureParameters, reserved100) == 100);
static_assert(offsetof(FractureParameters, reserved104) == 104);
static_assert(offsetof(FractureParameters, reserved108) == 108);

// The window's start values (physical size 100, mismatch 15, transition 10,
// standard deviation 1, anisotropy 1, D 2.1, max 1, min 0) and N = 64.
FractureParameters DefaultInputs();

// N for an item of the resolution choice (0..4 -> 64..1024; anything else 256).
int ResolutionForItem(int itemIndex);

}  // namespace quarvel
