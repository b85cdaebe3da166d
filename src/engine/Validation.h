// The one check of a run's inputs, shared by the window and the command line:
// refuses what would divide by zero, index past the VESK tables or give heights
// that are not finite. Unusual but finite values stay accepted.
#pragma once

#include <string>
#include <vector>

#include "engine/FractureMethod.h"
#include "engine/GenerationInputs.h"

namespace quarvel {

struct ParameterProblem {
  ParameterField field = ParameterField::None;
  std::string message;  // one line naming the field and value; empty when none
  explicit operator bool() const { return field != ParameterField::None; }
};

// Whether the method reads the field: the transition length and the min
// matching fraction only "VESK", the max matching fraction "Kestle et al" and
// "VESK"; the other fields every method.
bool MethodUses(MethodKind method, ParameterField field);

// What stops these inputs from being run, if anything. Only the fields the
// method uses are checked. Refused: non-finite values; a physical size,
// mismatch length or standard deviation that is not positive; a negative
// transition length; an anisotropy of 0; VESK fractions outside (-0.1, 1.1);
// rows or columns that are not a power of two from 64 to 8192, or not equal.
ParameterProblem CheckParameters(const GenerationInputs& inputs, MethodKind method);

// Inputs that run but are likely not what was meant, each with its field and
// a line naming the field and value: a fractal dimension outside 2 .. 3 (a
// surface's lies between them; the walls are still made with it as given).
std::vector<ParameterProblem> ParameterWarnings(const GenerationInputs& inputs, MethodKind method);

// CheckParameters' message: empty when the inputs can be run.
std::string ValidateParameters(const GenerationInputs& inputs, MethodKind method);

// Seed text as typed: blanks around are allowed; digits only; 0 .. 2147483647.
// Returns false and a message naming `fieldName` when the text is not such a seed.
bool ParseSeed(const std::string& text, const std::string& fieldName, int& seed, std::string& message);

}  // namespace quarvel
