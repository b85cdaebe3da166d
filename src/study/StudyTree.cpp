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
  Converter(const std::string& text, const Progress* stop) : text(text), stop(stop) {
    lineStarts.push_back(0);
    for (size_t k = 0; k < text.size(); ++k)
      if (text[k] == '\n') lineStarts.push_back(k + 1);
  }

  // `line` > 0: the value lies on that line.
  StudyNode Convert(const toml::value& value, int line = 0) {
    if ((++visited & 1023) == 0 && stop && stop->Cancelled()) throw CancelledError();
    StudyNode node;
    bool oneLine = line > 0;
    if (!oneLine) {
      const toml::source_location at = value.location();
      line = static_cast<int>(at.line());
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
          entries.push_back({at.line(), at.column(), &key, &item});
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
  bool OnOneLine(const toml::source_location& at) const {
    if (at.line() < 1 || at.line() > lineStarts.size() || at.column() < 1) return false;
    const size_t start = lineStarts[at.line() - 1] + at.column() - 1;
    if (start >= text.size()) return false;
    const size_t end = std::min(text.size(), start + at.region());
    return std::find(text.begin() + static_cast<long>(start), text.begin() + static_cast<long>(end), '\n') ==
           text.begin() + static_cast<long>(end);
  }

  const std::string& text;
  const Progress* const stop;
  std::vector<size_t> lineStarts;
  long visited = 0;
};

// Lists and tables nested deeper than any study needs are refused before
// toml11, whose parser recurses once per level, sees them. Strings and
// comments are skipped, so that brackets in them do not count.
void CheckNesting(const std::string& text, const std::string& name, const Progress* stop) {
  int depth = 0, line = 1;
  size_t lineStart = 0, keyStart = 0, keyEnd = 0;
  for (size_t k = 0; k < text.size(); ++k) {
    if ((k & 0xFFFF) == 0 && stop && stop->Cancelled()) throw CancelledError();
    const char c = text[k];
    if (c == '\n') {
      ++line;
      lineStart = k + 1;
    } else if (c == '#') {
      while (k + 1 < text.size() && text[k + 1] != '\n') ++k;
    } else if (c == '"' || c == '\'') {
      const bool triple = text.compare(k, 3, std::string(3, c)) == 0;
      for (k += triple ? 3 : 1; k < text.size(); ++k) {
        if (text[k] == '\\' && c == '"') {
          if (k + 1 < text.size() && text[k + 1] == '\n') ++line;
          ++k;
        } else if (text[k] == '\n') {
          ++line;
          if (!triple) break;  // not closed: the parser says so
          lineStart = k + 1;
        } else if (text[k] == c && (!triple || text.compare(k, 3, std::string(3, c)) == 0)) {
          if (triple) k += 2;
          break;
        }
      }
    } else if (c == '=' && depth == 0) {
      keyStart = lineStart;
      keyEnd = k;
    } else if (c == '[' || c == '{') {
      if (++depth > kDeepestStudyNesting) {
        std::string key = text.substr(keyStart, keyEnd - keyStart);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        throw StudyError(name + ":" + std::to_string(line) + ": " + (key.empty() ? "study" : key) +
                         ": nested more than " + std::to_string(kDeepestStudyNesting) + " deep");
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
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
  CheckNesting(text, name, stop);
  std::istringstream in(text);
  try {
    const toml::value root = toml::parse(in, name);
    if (stop && stop->Cancelled()) throw CancelledError();
    return Converter(text, stop).Convert(root);
  } catch (const toml::syntax_error& e) {
    throw StudyError(name + ":" + std::to_string(e.location().line()) + ": " + SyntaxMessage(e));
  } catch (const toml::exception& e) {
    throw StudyError(name + ":" + std::to_string(e.location().line()) + ": " + e.what());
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
