// printf's "%<width>.<precision>f" in the C locale, fast: what the text
// formats spend most of their time on. The bytes are printf's for every value
// (the tests compare with snprintf).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quarvel {

// A printf-style fixed conversion "%<width>.<precision>f".
struct FixedFormat {
  int width = 6;
  int precision = 2;
};

// Appends `value` as "%<width>.<precision>f" (C locale) to `out`; returns the new end.
char* AppendFixed(char* out, double value, FixedFormat format);

// Room a single field may need: more than the widest double in fixed notation.
inline constexpr int kFixedFieldRoom = 400;

// Any value and precision, through std::to_chars (exact, slower).
char* AppendFixedExact(char* out, double value, FixedFormat format);

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline int DigitCount(std::uint32_t v) {
  int digits = 1;
  while (v >= 10) {
    v /= 10;
    ++digits;
  }
  return digits;
}

inline constexpr std::uint64_t kIntPowersOfTen[] = {1, 10, 100, 1000};

// Text pieces of a field that fills its width, as 4-byte little-endian words:
// the integer part with its point ("%3u." for i, " -i." or "-ii." at
// 1000 + i), and the decimals with their leading zeros.
struct FieldTables {
  std::uint32_t prefix[1100];
  std::uint32_t decimals[3][1000];
};
extern const FieldTables kFieldTables;  // built at compile time
static_assert(std::endian::native == std::endian::little);

// printf's fixed conversion rounds the exact binary value. Scaling by 10^p in
// double is off by at most half an ulp, which decides the rounding the same
// way unless the scaled value lies next to a half; those values, and large or
// non-finite ones, take the exact (slower) conversion. At most
// kFixedFieldRoom bytes from `out` may be written.
template <int Precision>
[[gnu::always_inline]] inline char* AppendFixedFast(char* out, double value, int width) {
  constexpr std::uint32_t kScale = static_cast<std::uint32_t>(kIntPowersOfTen[Precision]);
  const double magnitude = std::fabs(value);
  if (!(magnitude < 1e6)) return AppendFixedExact(out, value, {width, Precision});
  const double scaled = magnitude * kScale;  // below 1e9: fits, and truncation is floor
  const auto whole = static_cast<std::uint32_t>(scaled);
  const double fraction = scaled - whole;
  if (std::fabs(fraction - 0.5) < 1e-6) [[unlikely]]
    return AppendFixedExact(out, value, {width, Precision});
  // Round half up as an integer: no data-dependent branch.
  const std::uint32_t n = static_cast<std::uint32_t>(scaled + 0.5);
  std::uint32_t integer = n / kScale;
  std::uint32_t decimals = n % kScale;
  const bool negative = std::signbit(value);

  // The common case: the text fills the field exactly ("%6.2f" of a value
  // below 1000, "%7.3f" likewise). Two table words make the text, stored
  // with one 8-byte write and a constant advance, so consecutive values do not
  // wait on each other's length.
  if (width == Precision + 4 && integer < (negative ? 100u : 1000u)) {
    const std::uint64_t word = kFieldTables.prefix[integer + (negative ? 1000 : 0)] |
                               (std::uint64_t{kFieldTables.decimals[Precision - 1][decimals]} << 32);
    std::memcpy(out, &word, 8);  // the byte after the field is overwritten later
    return out + width;
  }

  // Digits go straight to their final place (building them elsewhere and
  // copying stalls on store forwarding), two at a time from a table.
  const int integerDigits = DigitCount(integer);
  const int length = negative + integerDigits + 1 + Precision;
  for (int i = length; i < width; ++i) *out++ = ' ';
  char* p = out + length;
  int d = Precision;
  for (; d >= 2; d -= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (decimals % 100), 2);
    decimals /= 100;
  }
  if (d == 1) *--p = static_cast<char>('0' + decimals % 10);
  *--p = '.';
  while (integer >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (integer % 100), 2);
    integer /= 100;
  }
  if (integer >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * integer, 2);
  } else {
    *--p = static_cast<char>('0' + integer);
  }
  if (negative) *--p = '-';
  return out + length;
}

// Calls body(append) with append(out, value) specialised for the format's
// precision, so that the writers' inner loops inline the conversion.
template <typename Body>
decltype(auto) WithFixedFormat(FixedFormat format, Body body) {
  const int width = format.width;
  switch (format.precision) {
    case 1: return body([width](char* out, double v) { return AppendFixedFast<1>(out, v, width); });
    case 2: return body([width](char* out, double v) { return AppendFixedFast<2>(out, v, width); });
    case 3: return body([width](char* out, double v) { return AppendFixedFast<3>(out, v, width); });
    default: return body([format](char* out, double v) { return AppendFixedExact(out, v, format); });
  }
}

}  // namespace quarvel
