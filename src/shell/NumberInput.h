// Reading the numbers a user types into the window's fields.
#pragma once

#include <string>

namespace quarvel {

// A decimal number as users of these fields type it: blanks around are
// ignored; "1.", ".5", "1e-3", "-2" are accepted; "." is the decimal point,
// and a decimal comma ("1,5", as typed on a German desktop) is accepted too.
// Returns false for empty text, anything else after the number, or an overflow.
bool ParseDecimal(const std::string& text, double& value);

}  // namespace quarvel
