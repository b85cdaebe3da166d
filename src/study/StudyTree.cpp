#include "study/StudyTree.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <toml.hpp>

namespace quarvel {
namespace {

// toml11 finds a value's line by counting from the file's start and copies
// the whole line each time it is asked: asking every value of a long line
// makes reading quadratic. A list that lies on one line gives its line to
// everything in it without asking.
class Converter {
 public:
  Converter(const std::string& text, const std::vector<int>& studyLine, const Progress* stop)
      : text(text), studyLine(studyLine), stop(stop) {
    lineStarts.push_back(0);
    for (size_t k = 0; k < text.size(); ++k)
      if (text[k] == '\n') lineStarts.push_back(k + 1);
  }

  // The study's line of a line of the text read.
  int StudyLine(size_t line) const { return line < studyLine.size() ? studyLine[line] : static_cast<int>(line); }

  // `line` > 0: the value lies on that line.
  StudyNode Convert(const toml::value& value, int line = 0) {
    if ((++visited & 1023) == 0 && stop && stop->Cancelled()) throw CancelledError();
    StudyNode node;
    bool oneLine = line > 0;
    if (!oneLine) {
      const toml::source_location at = value.location();
      line = StudyLine(at.line());
      // An array of tables stands where its first header does: its tables say where they are.
      oneLine = value.is_array() && OnOneLine(at) &&
                !std::all_of(value.as_array().begin(), value.as_array().end(),
                             [](const toml::value& item) { return item.is_table(); });
    }
    node.line = line;
    switch (value.type()) {
      case toml::value_t::boolean:
        node.kind = StudyNode::Kind::Boolean;
        node.boolean = value.as_boolean();
        break;
      case toml::value_t::integer:
        node.kind = StudyNode::Kind::Integer;
        node.integer = value.as_integer();
        break;
      case toml::value_t::floating:
        node.kind = StudyNode::Kind::Float;
        node.number = value.as_floating();
        break;
      case toml::value_t::string:
        node.kind = StudyNode::Kind::Text;
        node.text = value.as_string().str;
        break;
      case toml::value_t::array:
        node.kind = StudyNode::Kind::List;
        node.items.reserve(value.as_array().size());
        for (const toml::value& item : value.as_array()) node.items.push_back(Convert(item, oneLine ? line : 0));
        break;
      case toml::value_t::table: {
        node.kind = StudyNode::Kind::Table;
        // toml11 keeps a table unordered: the order written comes back from
        // where each value stands.
        struct Entry {
          std::uint_least32_t line, column;
          const std::string* key;
          const toml::value* value;
        };
        std::vector<Entry> entries;
        for (const auto& [key, item] : value.as_table()) {
          const toml::source_location at = item.location();
          entries.push_back({static_cast<std::uint_least32_t>(StudyLine(at.line())), at.column(), &key, &item});
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
          return a.line != b.line ? a.line < b.line : a.column != b.column ? a.column < b.column : *a.key < *b.key;
        });
        for (const Entry& e : entries) node.entries.emplace_back(*e.key, Convert(*e.value, oneLine ? line : 0));
        break;
      }
      default:
        node.kind = StudyNode::Kind::Other;
        node.text = "a date or time";
        break;
    }
    return node;
  }

 private:
  // Whether the value lies on one line of the study (lines broken here count as one).
  bool OnOneLine(const toml::source_location& at) const {
    if (at.line() < 1 || at.line() > lineStarts.size() || at.column() < 1 || at.region() < 1) return false;
    const size_t start = lineStarts[at.line() - 1] + at.column() - 1;
    if (start >= text.size()) return false;
    const size_t last = std::min(text.size(), start + at.region()) - 1;
    const size_t lastLine = static_cast<size_t>(std::upper_bound(lineStarts.begin(), lineStarts.end(), last) - lineStarts.begin());
    return StudyLine(at.line()) == StudyLine(lastLine);
  }

  const std::string& text;
  const std::vector<int>& studyLine;
  const Progress* const stop;
  std::vector<size_t> lineStarts;
  long visited = 0;
};

// Lines longer than this have their lists broken after each comma before
// toml11 reads them: it scans a value's whole line for comments, once per
// value, which is quadratic on one long line.
constexpr size_t kLongLine = 4096;

// The text toml11 reads: the study's, with long lines of lists broken, and
// the line of the study each of its lines comes from (from 1). Lists and
// tables nested deeper than any study needs are refused first, before
// toml11, whose parser recurses once per level, sees them. Strings and
// comments are skipped, so that brackets and commas in them do not count.
struct Prepared {
  std::string text;
  std::vector<int> line = {0, 1};  // by line of `text`, from 1
};

Prepared Prepare(const std::string& source, const std::string& name, const Progress* stop) {
  Prepared out;
  out.text.reserve(source.size());
  std::vector<char> open;  // the brackets open, innermost last
  int line = 1;
  size_t lineStart = 0, keyStart = 0, keyEnd = 0;
  bool longLine = source.find('\n') > kLongLine;
  auto newLine = [&](size_t next) {
    ++line;
    lineStart = next;
    const size_t end = source.find('\n', next);
    longLine = (end == std::string::npos ? source.size() : end) - next > kLongLine;
    out.line.push_back(line);
  };
  for (size_t k = 0; k < source.size(); ++k) {
    if ((k & 0xFFFF) == 0 && stop && stop->Cancelled()) throw CancelledError();
    const char c = source[k];
    out.text += c;
    if (c == '\n') {
      newLine(k + 1);
    } else if (c == '#') {
      for (; k + 1 < source.size() && source[k + 1] != '\n'; ++k) out.text += source[k + 1];
    } else if (c == '"' || c == '\'') {
      const bool triple = source.compare(k, 3, std::string(3, c)) == 0;
      const size_t from = k;
      for (k += triple ? 3 : 1; k < source.size(); ++k) {
        if (source[k] == '\\' && c == '"') {
          ++k;
        } else if (source[k] == '\n' && !triple) {
          --k;  // not closed: the parser says so
          break;
        } else if (source[k] == c && (!triple || source.compare(k, 3, std::string(3, c)) == 0)) {
          if (triple) k += 2;
          break;
        }
      }
      k = std::min(k, source.size() - 1);
      for (size_t j = from + 1; j <= k; ++j) {
        out.text += source[j];
        if (source[j] == '\n') newLine(j + 1);
      }
    } else if (c == '=' && open.empty()) {
      keyStart = lineStart;
      keyEnd = k;
    } else if (c == '[' || c == '{') {
      open.push_back(c);
      if (static_cast<int>(open.size()) > kDeepestStudyNesting) {
        std::string key = source.substr(keyStart, keyEnd - keyStart);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        throw StudyError(name + ":" + std::to_string(line) + ": " + (key.empty() ? "study" : key) +
                         ": nested more than " + std::to_string(kDeepestStudyNesting) + " deep");
      }
    } else if ((c == ']' || c == '}') && !open.empty()) {
      open.pop_back();
    } else if (c == ',' && longLine && !open.empty() && open.back() == '[' &&
               std::find(open.begin(), open.end(), '{') == open.end()) {
      out.text += '\n';  // a list may span lines; an inline table may not
      out.line.push_back(line);
    }
  }
  return out;
}

// toml11's message, "[error] toml::parse_array: missing ..." and a picture of
// the place, as one line: what is wrong, and the text of the line.
std::string SyntaxMessage(const toml::syntax_error& e) {
  std::string what = e.what();
  what = what.substr(0, what.find('\n'));
  if (what.rfind("[error] ", 0) == 0) what.erase(0, 8);
  if (what.rfind("toml::", 0) == 0) {
    const auto colon = what.find(": ");
    if (colon != std::string::npos) what.erase(0, colon + 2);
  }
  std::string line = e.location().line_str();
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return what + (line.empty() ? "" : " (in \"" + line + "\")");
}

}  // namespace

std::string StudyNode::KindName() const {
  switch (kind) {
    case Kind::Boolean: return "true or false";
    case Kind::Integer: return "a whole number";
    case Kind::Float: return "a number";
    case Kind::Text: return "a string";
    case Kind::List: return "a list";
    case Kind::Table: return "a table";
    case Kind::Other: return text;
  }
  return text;
}

StudyNode ParseStudyTree(const std::string& text, const std::string& name, const Progress* stop) {
  const Prepared prepared = Prepare(text, name, stop);
  auto studyLine = [&](std::uint_least32_t line) {
    return std::to_string(line < prepared.line.size() ? prepared.line[line] : static_cast<int>(line));
  };
  std::istringstream in(prepared.text);
  try {
    const toml::value root = toml::parse(in, name);
    if (stop && stop->Cancelled()) throw CancelledError();
    return Converter(prepared.text, prepared.line, stop).Convert(root);
  } catch (const toml::syntax_error& e) {
    throw StudyError(name + ":" + studyLine(e.location().line()) + ": " + SyntaxMessage(e));
  } catch (const toml::exception& e) {
    throw StudyError(name + ":" + studyLine(e.location().line()) + ": " + e.what());
  }
}

StudyNode ReadStudyTree(const std::string& path, const Progress* stop) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    throw StudyReadError(path + ": not a regular file");
  if (status.st_size > kLargestStudyFile)
    throw StudyReadError(path + ": " + std::to_string(status.st_size) + " bytes, larger than a study file may be (" +
                         std::to_string(kLargestStudyFile >> 20) + " MB)");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StudyReadError(path + ": " + std::strerror(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw StudyReadError(path + ": cannot be read");
  return ParseStudyTree(text.str(), path, stop);
}

}  // namespace quarvel
