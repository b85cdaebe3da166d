// A study as a tree of plain values, whatever it was written in: a TOML file
// read here, or a table a caller built (Python's dict). Tables keep their
// entries in the order written.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "numerics/Progress.h"

namespace quarvel {

struct StudyNode {
  enum class Kind { Boolean, Integer, Float, Text, List, Table, Other };
  Kind kind = Kind::Table;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0.0;
  std::string text;  // Text; for Other, what it is ("a date")
  std::vector<StudyNode> items;                            // List
  std::vector<std::pair<std::string, StudyNode>> entries;  // Table, in written order
  int line = 0;  // where it is written, from 1; 0 when it comes from no file

  // "a whole number", "a list", ... for messages.
  std::string KindName() const;
};

// A study that cannot be run: the message names the file and line when there
// is one, the key and what is wrong ("study.toml:7: sweep.std-dev: ...").
class StudyError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A study file that cannot be read at all (missing, not a regular file).
class StudyReadError : public StudyError {
 public:
  using StudyError::StudyError;
};

// The largest study file read, and the deepest nesting of lists and tables
// in it: a study needs far less, and more would exhaust memory or the stack.
constexpr long long kLargestStudyFile = 16ll << 20;
constexpr int kDeepestStudyNesting = 64;

// Reads a TOML study file. Throws StudyError naming the file and line of a
// syntax error or of nesting too deep, StudyReadError naming the file when it
// cannot be read or is larger than kLargestStudyFile. A cancel of `stop`
// ends the reading (CancelledError).
StudyNode ReadStudyTree(const std::string& path, const Progress* stop = nullptr);

// The same from TOML text; `name` stands for the file in messages.
StudyNode ParseStudyTree(const std::string& text, const std::string& name, const Progress* stop = nullptr);

}  // namespace quarvel
