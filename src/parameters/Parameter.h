// What a parameter is, said once: its key, kind of value, unit, range or
// choices, default, what it needs, and its help. The command line's options
// (--key), the study files' keys (key =), Python's keywords (key with "_"
// for "-") and the windows' field checks are all made from these.
//
// Checks return the message alone; each front end names the parameter in its
// own spelling ("--contact-angle: ...", "s.toml:4: contact-angle: ...",
// "contact_angle: ...").
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarvel {

enum class ValueKind {
  Flag,        // on when given
  Number,      // a finite real within the range
  Whole,       // a whole number within the range
  Choice,      // one of `choices`
  NumberList,  // comma-separated reals within the range, ascending, none twice
};

struct ParameterSpec {
  std::string_view key;       // "contact-angle"
  ValueKind kind = ValueKind::Number;
  std::string_view unit;      // "degrees", "N/m", "" for pure numbers
  double lowest = -1e308, highest = 1e308;
  bool lowestOpen = false, highestOpen = false;  // the end itself is outside the range
  std::string_view choices;   // "aperture|full"
  std::string_view value;     // the default as text, "" for none
  std::string_view needs;     // the key this one needs ("drainage"), or ""
  std::string_view help;
};

using ParameterValue = std::variant<bool, double, long long, std::string, std::vector<double>>;

// A fault in one parameter's value; the front end names it in its own
// spelling before the message.
class ParameterError : public std::invalid_argument {
 public:
  ParameterError(std::string_view key, const std::string& message)
      : std::invalid_argument(message), key(key) {}
  const std::string key;
};

// Values by key, as a front end parsed them.
class ParameterValues {
 public:
  void Set(std::string_view key, ParameterValue value) { values[std::string(key)] = std::move(value); }
  bool Has(std::string_view key) const { return values.count(std::string(key)) > 0; }
  // The value given, else the spec's default (false, NaN, 0, "" or {} without one).
  bool Flag(const ParameterSpec& spec) const;
  double Number(const ParameterSpec& spec) const;
  long long Whole(const ParameterSpec& spec) const;
  std::string Choice(const ParameterSpec& spec) const;
  std::vector<double> Numbers(const ParameterSpec& spec) const;
  const std::map<std::string, ParameterValue>& All() const { return values; }

 private:
  std::map<std::string, ParameterValue> values;
};

// Strict: the whole text is one number in the C locale (an optional leading
// "+"), whatever the process locale; an empty text is none.
bool ParseNumber(std::string_view text, double& value);

// Reads `text` as the spec's kind and checks it: empty on success, else what
// is wrong ("90 degrees is not below 90").
std::string ParseValue(const ParameterSpec& spec, std::string_view text, ParameterValue& out);

// Checks a value already typed (Python, a study's TOML value).
std::string CheckValue(const ParameterSpec& spec, const ParameterValue& value);

// "contact_angle".
std::string PythonKeyword(std::string_view key);

// The range as the help says it: "in [0, 90)", "> 0", "".
std::string RangeText(const ParameterSpec& spec);

}  // namespace quarvel
