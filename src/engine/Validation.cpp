#include "engine/Validation.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace quarvel {
namespace {

std::string Describe(const char* field, double value, const char* why) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << field << " " << value << " " << why;
  return out.str();
}

}  // namespace

std::string ValidateParameters(const FractureParameters& p, MethodKind method) {
  const struct {
    const char* name;
    double value;
  } fields[] = {
      {"Physical size", p.physicalSize},          {"Mismatch length", p.mismatchLength},
      {"Transition length", p.transitionLength},  {"Standard deviation", p.standardDeviation},
      {"Anisotropy factor", p.anisotropy},        {"Fractal dimension", p.fractalDimension},
      {"Max matching fraction", p.maxMatchingFraction}, {"Min matching fraction", p.minMatchingFraction},
  };
  for (const auto& f : fields)
    if (!std::isfinite(f.value)) return Describe(f.name, f.value, "is not a finite number.");
  if (p.physicalSize == 0) return Describe("Physical size", p.physicalSize, "must not be zero.");
  if (p.mismatchLength == 0) return Describe("Mismatch length", p.mismatchLength, "must not be zero.");
  if (p.anisotropy == 0) return Describe("Anisotropy factor", p.anisotropy, "must not be zero.");
  const int n = p.resolution;
  if (n != 64 && n != 128 && n != 256 && n != 512 && n != 1024)
    return Describe("Resolution", n, "must be 64, 128, 256, 512 or 1024.");
  if (method == MethodKind::Vesk) {
    if (p.maxMatchingFraction <= -0.1 || p.maxMatchingFraction >= 1.1)
      return Describe("Max matching fraction", p.maxMatchingFraction, "must lie between -0.1 and 1.1 for VESK.");
    if (p.minMatchingFraction <= -0.1 || p.minMatchingFraction >= 1.1)
      return Describe("Min matching fraction", p.minMatchingFraction, "must lie between -0.1 and 1.1 for VESK.");
  }
  return {};
}

bool ParseSeed(const std::string& text, const std::string& fieldName, int& seed, std::string& message) {
  const auto first = text.find_first_not_of(" \t");
  const auto last = text.find_last_not_of(" \t");
  const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  std::int64_t value = 0;
  bool ok = !trimmed.empty() && trimmed.size() <= 11;
  for (char c : trimmed) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
    ok = value <= 2147483647;
  }
  if (!ok) {
    message = fieldName + " \"" + trimmed + "\" is not a seed: use a whole number from 0 to 2147483647.";
    return false;
  }
  seed = static_cast<int>(value);
  return true;
}

}  // namespace quarvel
