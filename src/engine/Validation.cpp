/*
 * Checks run inputs in two grades: problems that stop a run, returned one at a time as a field and
 * a message, and warnings that let it go on. MethodUses decides which fields count for the chosen
 * method, and Describe words each message. An empty result, whose field is None, means the inputs
 * passed. Seeds are typed text and are parsed separately.
 */
#include "engine/Validation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace quarvel {
namespace {

// The classic locale keeps numbers alike on every machine; a global locale could print 0.5 with a
// comma or group the digits of 8192.
std::string Describe(const char* field, double value, const char* why) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << field << " " << value << " " << why;
  return out.str();
}

}  // namespace

bool MethodUses(MethodKind method, ParameterField field) {
  switch (field) {
    case ParameterField::TransitionLength:
    case ParameterField::MinMatchingFraction: return method == MethodKind::Vesk;
    case ParameterField::MaxMatchingFraction: return method == MethodKind::Kestle || method == MethodKind::Vesk;
    case ParameterField::None: return false;
    // A new ParameterField counts as used by every method unless it gets its own case above.
    default: return true;
  }
}

ParameterProblem CheckParameters(const GenerationInputs& p, MethodKind method) {
  using F = ParameterField;
  // This pass must come before the range tests: comparisons with NaN are false, so a NaN
  // transition length would slip through "< 0" further down. The first failing field ends the
  // check.
  for (const NumberInput& n : kNumberInputs)
    if (MethodUses(method, n.field) && !std::isfinite(p.*n.member))
      return {n.field, Describe(n.name, p.*n.member, "is not a finite number.")};
  if (!(p.physicalSize > 0)) return {F::PhysicalSize, Describe("Physical size", p.physicalSize, "must be positive.")};
  if (!(p.mismatchLength > 0))
    return {F::MismatchLength, Describe("Mismatch length", p.mismatchLength, "must be positive.")};
  if (!(p.standardDeviation > 0))
    return {F::StandardDeviation, Describe("Standard deviation", p.standardDeviation, "must be positive.")};
  if (p.anisotropy == 0) return {F::Anisotropy, Describe("Anisotropy factor", p.anisotropy, "must not be zero.")};
  // A power of two has a single bit set, so n & (n - 1) is 0: 128 & 127 = 0 passes, 96 & 95 = 64
  // is refused.
  for (const int n : {p.columns, p.rows})
    if (n < 64 || n > 8192 || (n & (n - 1)) != 0)
      return {F::Resolution, Describe(p.rows == p.columns ? "Resolution" : n == p.rows ? "Rows" : "Columns", n,
                                      "must be a power of two from 64 to 8192.")};
  if (method == MethodKind::Vesk) {
    if (p.transitionLength < 0)
      return {F::TransitionLength, Describe("Transition length", p.transitionLength, "must not be negative.")};
    if (p.maxMatchingFraction <= -0.1 || p.maxMatchingFraction >= 1.1)
      return {F::MaxMatchingFraction,
              Describe("Max matching fraction", p.maxMatchingFraction, "must lie between -0.1 and 1.1 for VESK.")};
    if (p.minMatchingFraction <= -0.1 || p.minMatchingFraction >= 1.1)
      return {F::MinMatchingFraction,
              Describe("Min matching fraction", p.minMatchingFraction, "must lie between -0.1 and 1.1 for VESK.")};
  }
  return {};
}

std::vector<ParameterProblem> ParameterWarnings(const GenerationInputs& p, MethodKind method) {
  std::vector<ParameterProblem> warnings;
  if (MethodUses(method, ParameterField::FractalDimension) && !(p.fractalDimension >= 2 && p.fractalDimension <= 3))
    warnings.push_back({ParameterField::FractalDimension,
                        Describe("Fractal dimension", p.fractalDimension,
                                 "lies outside 2 .. 3, where a surface's dimension lies; the walls are made with it "
                                 "as given.")});
  return warnings;
}

std::string ValidateParameters(const GenerationInputs& p, MethodKind method) {
  return CheckParameters(p, method).message;
}

bool ParseSeed(const std::string& text, const std::string& fieldName, int& seed, std::string& message) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  std::int64_t value = 0;
  // Eleven digits at most keep the number far inside 64 bits, so from_chars cannot overflow and
  // its result needs no check. Leading zeros count towards the limit: "00000000042" gives 42, one
  // more zero is refused.
  bool ok = !trimmed.empty() && trimmed.size() <= 11;
  for (char c : trimmed) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    ok = value <= 2147483647;
  }
  // On failure `seed` keeps its old value; on success `message` does.
  if (!ok) {
    message = fieldName + " \"" + trimmed + "\" is not a seed: use a whole number from 0 to 2147483647.";
    return false;
  }
  seed = static_cast<int>(value);
  return true;
}

}  // namespace quarvel
