/*
 * Turns text into typed parameter values and tests them against a spec. ParseValue reads the text
 * by the spec's kind and hands the result to CheckValue, so parsed text and values that arrive
 * already typed meet the same rules. Faults come back as message strings, and an empty string
 * means accepted. The getters for numbers, whole numbers and choices fall back on the spec's
 * default text, which they read without a range check.
 */
#include "parameters/Parameter.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace quarvel {
namespace {

// to_chars without a precision writes the shortest text that reads back as the same double, in any
// locale; that takes at most 24 characters, so the buffer suffices.
std::string Text(double v) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

// "\"text\" what", built by appending (GCC 12 warns falsely on "\"" + string).
std::string Quoted(std::string_view text, std::string_view what) {
  std::string out("\"");
  return out.append(text).append("\" ").append(what);
}

std::string CheckNumber(const ParameterSpec& s, double v) {
  if (!std::isfinite(v)) return "the value must be a finite number";
  // An open end excludes the bound itself: for [0, 90) in degrees, 90 fails v < 90 and gives "90
  // degrees is not in [0, 90)".
  const bool low = s.lowestOpen ? !(v > s.lowest) : !(v >= s.lowest);
  const bool high = s.highestOpen ? !(v < s.highest) : !(v <= s.highest);
  if (!low && !high) return {};
  std::string out = Text(v);
  if (!s.unit.empty()) out.append(" ").append(s.unit);
  return out.append(" is not ").append(RangeText(s));
}

// The pieces are views into the spec's own text and must not outlive it. An empty text gives no
// choices.
std::vector<std::string_view> Choices(const ParameterSpec& s) {
  std::vector<std::string_view> out;
  std::string_view rest = s.choices;
  while (!rest.empty()) {
    const auto bar = rest.find('|');
    out.push_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace

bool ParseNumber(std::string_view text, double& value) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars takes a leading minus but no plus, so the plus is stepped over here.
  if (begin != end && *begin == '+') ++begin;
  const auto [stop, ec] = std::from_chars(begin, end, value);
  // Text left over, as in "5 mm", fails the stop test although 5 is already in `value`, so callers
  // may use `value` only after true. "inf" and "nan" parse; CheckNumber turns them away.
  return begin != end && ec == std::errc() && stop == end;
}

std::string RangeText(const ParameterSpec& s) {
  // The spec's default ends of -1e308 and 1e308 stand for no bound on that side.
  const bool hasLow = s.lowest > -1e308, hasHigh = s.highest < 1e308;
  std::string out;
  if (hasLow && hasHigh) {
    out.append("in ").append(s.lowestOpen ? "(" : "[").append(Text(s.lowest)).append(", ");
    out.append(Text(s.highest)).append(s.highestOpen ? ")" : "]");
  } else if (hasLow) {
    out.append(s.lowestOpen ? "> " : ">= ").append(Text(s.lowest));
  } else if (hasHigh) {
    out.append(s.highestOpen ? "< " : "<= ").append(Text(s.highest));
  }
  return out;
}

std::string PythonKeyword(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '-') c = '_';
  return out;
}

// The variant must hold exactly the type of the kind: a long long given for a Number is refused,
// not converted.
std::string CheckValue(const ParameterSpec& s, const ParameterValue& value) {
  switch (s.kind) {
    case ValueKind::Flag:
      return std::holds_alternative<bool>(value) ? std::string() : "must be true or false";
    case ValueKind::Number:
      if (!std::holds_alternative<double>(value)) return "must be a number";
      return CheckNumber(s, std::get<double>(value));
    case ValueKind::Whole:
      if (!std::holds_alternative<long long>(value)) return "must be a whole number";
      return CheckNumber(s, static_cast<double>(std::get<long long>(value)));
    case ValueKind::Choice: {
      if (!std::holds_alternative<std::string>(value)) return "must be one of " + std::string(s.choices);
      for (std::string_view c : Choices(s))
        if (c == std::get<std::string>(value)) return {};
      return Quoted(std::get<std::string>(value), "is not one of ") + std::string(s.choices);
    }
    case ValueKind::NumberList: {
      if (!std::holds_alternative<std::vector<double>>(value)) return "must be a list of numbers";
      const auto& list = std::get<std::vector<double>>(value);
      if (list.empty()) return "the list is empty";
      for (size_t i = 0; i < list.size(); ++i) {
        if (const std::string m = CheckNumber(s, list[i]); !m.empty()) return m;
        // Strictly greater, so 1, 2, 2 fails at the third value.
        if (i > 0 && !(list[i] > list[i - 1])) return "the values must be in ascending order, none twice";
      }
      return {};
    }
  }
  return {};
}

// The value is built in a local and moved to `out` only once CheckValue accepts it, so a failure
// leaves `out` as it was.
std::string ParseValue(const ParameterSpec& s, std::string_view text, ParameterValue& out) {
  ParameterValue value;
  switch (s.kind) {
    case ValueKind::Flag:
      value = true;
      break;
    case ValueKind::Number: {
      double v;
      if (!ParseNumber(text, v)) return Quoted(text, "is not a number");
      // Adding 0.0 turns -0.0 into plain 0, so "-0" is not later shown with a sign.
      value = v + 0.0;
      break;
    }
    case ValueKind::Whole: {
      long long v;
      const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      // The whole text must be consumed: "2.5" stops at the point and "1e3" at the e, and both are
      // refused, as is a number too big for long long.
      if (text.empty() || ec != std::errc() || stop != text.data() + text.size())
        return Quoted(text, "is not a whole number");
      value = v;
      break;
    }
    case ValueKind::Choice:
      value = std::string(text);
      break;
    case ValueKind::NumberList: {
      std::vector<double> list;
      std::string_view rest = text;
      for (;;) {
        const auto comma = rest.find(',');
        double v;
        // A trailing or doubled comma leaves an empty piece, which ParseNumber refuses; an empty
        // text fails the same way.
        if (!ParseNumber(rest.substr(0, comma), v))
          return Quoted(rest.substr(0, comma), "is not a number");
        list.push_back(v + 0.0);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      value = std::move(list);
      break;
    }
  }
  if (std::string message = CheckValue(s, value); !message.empty()) return message;
  out = std::move(value);
  return {};
}

bool ParameterValues::Flag(const ParameterSpec& s) const {
  const auto it = values.find(std::string(s.key));
  return it != values.end() && std::get<bool>(it->second);
}

double ParameterValues::Number(const ParameterSpec& s) const {
  const auto it = values.find(std::string(s.key));
  if (it != values.end()) return std::get<double>(it->second);
  double v;
  return ParseNumber(s.value, v) ? v : std::numeric_limits<double>::quiet_NaN();
}

long long ParameterValues::Whole(const ParameterSpec& s) const {
  const auto it = values.find(std::string(s.key));
  if (it != values.end()) return std::get<long long>(it->second);
  // Starts at 0 because from_chars leaves it untouched when the default text is empty.
  long long v = 0;
  std::from_chars(s.value.data(), s.value.data() + s.value.size(), v);
  return v;
}

std::string ParameterValues::Choice(const ParameterSpec& s) const {
  const auto it = values.find(std::string(s.key));
  return it != values.end() ? std::get<std::string>(it->second) : std::string(s.value);
}

std::vector<double> ParameterValues::Numbers(const ParameterSpec& s) const {
  const auto it = values.find(std::string(s.key));
  return it != values.end() ? std::get<std::vector<double>>(it->second) : std::vector<double>{};
}

}  // namespace quarvel
