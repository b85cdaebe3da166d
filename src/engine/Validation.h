// The one check of a run's inputs, shared by the window and the command line:
// refuses what would divide by zero, index past the VESK tables or give heights
// that are not finite. Unusual but finite values stay accepted.
#pragma once

#include <string>

#include "engine/FractureMethod.h"
#include "engine/FractureParameters.h"

namespace quarvel {

// Empty when the inputs can be run; otherwise one line naming the field and value.
std::string ValidateParameters(const FractureParameters& parameters, MethodKind method);

// Seed text as typed: blanks around are allowed; digits only; 0 .. 2147483647.
// Returns false and a message naming `fieldName` when the text is not such a seed.
bool ParseSeed(const std::string& text, const std::string& fieldName, int& seed, std::string& message);

}  // namespace quarvel
