/*
 * Turns typed text into a double: it trims blanks, rewrites a lone decimal comma as a point and
 * lets from_chars read what is left.
 */
#include "shell/NumberInput.h"

#include <cerrno>
#include <charconv>
#include <cmath>

namespace quarvel {

bool ParseDecimal(const std::string& text, double& value) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return false;
  const auto last = text.find_last_not_of(" \t\r\n");
  std::string s = text.substr(first, last - first + 1);
  // One decimal comma and no point: a comma-locale user's "1,5".
  const auto comma = s.find(',');
  if (comma != std::string::npos) {
    if (s.find(',', comma + 1) != std::string::npos || s.find('.') != std::string::npos) return false;
    s[comma] = '.';
  }
  const char* begin = s.data();
  if (*begin == '+') ++begin;  // from_chars takes no plus sign
  double parsed = 0.0;
  const auto [end, ec] = std::from_chars(begin, s.data() + s.size(), parsed, std::chars_format::general);
  // Both tests are needed: "12abc" parses as 12 without an error but stops short of the end. On
  // failure value keeps what it held.
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  value = parsed;
  return true;
}

}  // namespace quarvel
