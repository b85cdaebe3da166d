// What a generation is asked to make: the grid and the eight numbers of the
// spectrum and of the matching of the walls. Plain values; no file layout.
#pragma once

#include <array>

namespace quarvel {

// The inputs, so that each front end can name its own option or argument.
enum class ParameterField {
  None,
  PhysicalSize,
  MismatchLength,
  TransitionLength,
  StandardDeviation,
  Anisotropy,
  FractalDimension,
  MaxMatchingFraction,
  MinMatchingFraction,
  Resolution,
};

// The defaults are the window's start values.
struct GenerationInputs {
  // Grid points of each wall, each a power of two; cells are square.
  int rows = 64;
  int columns = 64;
  double physicalSize = 100.0;       // mm, length along the columns (x)
  double standardDeviation = 1.0;    // mm, asked of the heights
  double anisotropy = 1.0;           // divides the column wave number
  double fractalDimension = 2.1;     // D; Hurst exponent 3 - D
  double mismatchLength = 15.0;      // mm
  double transitionLength = 10.0;    // mm ("VESK")
  double maxMatchingFraction = 1.0;  // "Kestle et al" and "VESK"
  double minMatchingFraction = 0.0;  // "VESK"
  // Periodic walls repeat at their edges; others are cut from walls twice as
  // long each way, as a sample is cut from a larger fracture.
  bool periodic = true;

  void SetResolution(int side) { rows = columns = side; }
  // Side of one square cell, mm.
  double CellSize() const { return physicalSize / columns; }
  // Length along the rows (y), mm.
  double LengthY() const { return physicalSize * rows / columns; }
};

// The eight numbers, in the order the window lists them, with the name the
// engine's messages use. The front ends pair the field with their own name.
struct NumberInput {
  ParameterField field;
  double GenerationInputs::*member;
  const char* name;
};
inline constexpr std::array<NumberInput, 8> kNumberInputs = {{
    {ParameterField::PhysicalSize, &GenerationInputs::physicalSize, "Physical size"},
    {ParameterField::MismatchLength, &GenerationInputs::mismatchLength, "Mismatch length"},
    {ParameterField::TransitionLength, &GenerationInputs::transitionLength, "Transition length"},
    {ParameterField::StandardDeviation, &GenerationInputs::standardDeviation, "Standard deviation"},
    {ParameterField::Anisotropy, &GenerationInputs::anisotropy, "Anisotropy factor"},
    {ParameterField::FractalDimension, &GenerationInputs::fractalDimension, "Fractal dimension"},
    {ParameterField::MaxMatchingFraction, &GenerationInputs::maxMatchingFraction, "Max matching fraction"},
    {ParameterField::MinMatchingFraction, &GenerationInputs::minMatchingFraction, "Min matching fraction"},
}};

// The number of a field (not Resolution or None, which have none).
double& InputValue(GenerationInputs& inputs, ParameterField field);
double InputValue(const GenerationInputs& inputs, ParameterField field);

}  // namespace quarvel
