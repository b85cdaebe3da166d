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

StudyNode Convert(const toml::value& value) {
  StudyNode node;
  node.line = static_cast<int>(value.location().line());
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
      for (const toml::value& item : value.as_array()) node.items.push_back(Convert(item));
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
      for (const Entry& e : entries) node.entries.emplace_back(*e.key, Convert(*e.value));
      break;
    }
    default:
      node.kind = StudyNode::Kind::Other;
      node.text = "a date or time";
      break;
  }
  return node;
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

StudyNode ParseStudyTree(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  try {
    return Convert(toml::parse(in, name));
  } catch (const toml::syntax_error& e) {
    throw StudyError(name + ":" + std::to_string(e.location().line()) + ": " + SyntaxMessage(e));
  } catch (const toml::exception& e) {
    throw StudyError(name + ":" + std::to_string(e.location().line()) + ": " + e.what());
  }
}

StudyNode ReadStudyTree(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
    throw StudyReadError(path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StudyReadError(path + ": " + std::strerror(errno ? errno : ENOENT));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw StudyReadError(path + ": cannot be read");
  return ParseStudyTree(text.str(), path);
}

}  // namespace quarvel
