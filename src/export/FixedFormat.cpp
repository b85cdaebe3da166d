/*
 * Builds the lookup tables behind the fast fixed-point conversion and supplies the exact
 * conversion it falls back on. AppendFixed picks between them by precision for a single value.
 */
#include "export/FixedFormat.h"

#include <charconv>

namespace quarvel {
namespace {

constexpr std::uint32_t Word(const char (&text)[4]) {
  std::uint32_t word = 0;
  for (int k = 3; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(text[k]);
  return word;  // little-endian: text[0] is the first byte in memory
}

constexpr FieldTables BuildFieldTables() {
  FieldTables tables{};
  for (std::uint32_t i = 0; i < 1100; ++i) {
    char text[4] = {' ', ' ', ' ', '.'};
    std::uint32_t rest = i >= 1000 ? i - 1000 : i;
    int k = 2;
    // Runs at least once so that 0 still gets a digit; k ends just left of the number, where the
    // sign goes: 1007 gives " -7.".
    do {
      text[k--] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    } while (rest);
    if (i >= 1000) text[k] = '-';
    tables.prefix[i] = Word(text);
  }
  for (int p = 1; p <= 3; ++p) {
    for (std::uint32_t i = 0; i < kIntPowersOfTen[p]; ++i) {
      // Unused places stay blank: p = 2, i = 5 gives "05" and two blanks.
      char text[4] = {' ', ' ', ' ', ' '};
      std::uint32_t rest = i;
      for (int k = p - 1; k >= 0; --k) {
        text[k] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      }
      tables.decimals[p - 1][i] = Word(text);
    }
  }
  return tables;
}

}  // namespace

constexpr FieldTables kFieldTables = BuildFieldTables();

char* AppendFixedExact(char* out, double value, FixedFormat format) {
  char digits[kFixedFieldRoom];
  // The error code can be dropped because the buffer is ample: the longest double at precision 3
  // takes 314 characters.
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, format.precision);
  (void)ec;
  const int length = static_cast<int>(end - digits);
  for (int i = length; i < format.width; ++i) *out++ = ' ';
  std::memcpy(out, digits, length);
  return out + length;
}

char* AppendFixed(char* out, double value, FixedFormat format) {
  return WithFixedFormat(format, [&](auto append) { return append(out, value); });
}

}  // namespace quarvel
