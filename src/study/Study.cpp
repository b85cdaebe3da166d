/*
 * Turns the tree of a study's tables into its list of points, and a run's number into its point,
 * name, paths and leading cells. Reader takes one node at a time, by the type of its key, and
 * checks the value on its own; Composer lays a point's own values over the shared ones, checks
 * what depends on several values and fills the requests. StudyFromTree drives both: first the
 * shared keys, then the points, crossed from a sweep or listed as run tables. The shared keys must
 * be read before the first point is composed. What is wrong in the input ends in a StudyError
 * naming the line and key.
 */
#include "study/Study.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <set>
#include <tuple>

#include "engine/Ensemble.h"
#include "pipeline/Modules.h"
#include "shear/Shear.h"

namespace quarvel {
namespace {

// Decides which kinds of node Reader accepts and which field of Value it fills; Text() and Code()
// then read that same field. Number and Direction share `number`.
enum class Type { Flag, Whole, Number, Text, Numbers, Formats, Direction };

// A key of a study: the command line's long option name. Keys with a code
// may vary from point to point (in [sweep] and [[run]] tables); the code
// names the value in the points' names ("" : the value names itself).
struct Key {
  const char* name;
  Type type;
  // Null for a key that may not vary, which is all that Varies tests; an empty code is not null,
  // so such a key still varies.
  const char* code = nullptr;
};

// Values and columns keep pointers to these entries and compare keys by address, so the table has
// to stay in static storage. The codes build the points' names: fractal-dimension 2.3 and then
// mismatch-length 15 make "D2.3-m15".
constexpr Key kKeys[] = {
    // What the study writes and makes: the same for every run.
    {"output", Type::Text},
    {"summary", Type::Text},
    {"format", Type::Formats},
    {"report", Type::Flag},
    {"base-thickness", Type::Number},
    {"voxel-size", Type::Number},
    {"flow", Type::Flag},
    {"closure", Type::Numbers},
    {"shear", Type::Numbers},
    {"hann-window", Type::Flag},
    {"non-periodic", Type::Flag},
    {"transport", Type::Flag},
    {"particles", Type::Whole},
    {"injection", Type::Text},
    {"paths", Type::Whole},
    {"tensor", Type::Flag},
    {"seed1", Type::Whole},
    {"seed2", Type::Whole},
    {"realisations", Type::Whole},
    // What may vary.
    {"method", Type::Text, ""},
    {"generator", Type::Text, ""},
    {"resolution", Type::Whole, "n"},
    {"rows", Type::Whole, "r"},
    {"columns", Type::Whole, "c"},
    {"physical-size", Type::Number, "L"},
    {"mismatch-length", Type::Number, "m"},
    {"transition-length", Type::Number, "t"},
    {"std-dev", Type::Number, "s"},
    {"anisotropy", Type::Number, "a"},
    {"fractal-dimension", Type::Number, "D"},
    {"max-matching", Type::Number, "X"},
    {"min-matching", Type::Number, "N"},
    {"young-modulus", Type::Number, "E"},
    {"poisson-ratio", Type::Number, "nu"},
    {"hardness", Type::Number, "H"},
    {"shear-direction", Type::Direction, "dir"},
    {"pressure-drop", Type::Number, "dP"},
    {"viscosity", Type::Number, "mu"},
    {"fluid-density", Type::Number, "rho"},
    {"diffusion", Type::Number, "Dm"},
};

// Ties a generation parameter to its key, in both directions: Compose goes from key to field to
// set the inputs, StudyKeyOf from field to key to name a problem.
struct FieldKey {
  ParameterField field;
  const char* key;
};
// Resolution is here only for StudyKeyOf. Loops that read or set a single number skip it, because
// it stands for both rows and columns.
constexpr FieldKey kFieldKeys[] = {
    {ParameterField::PhysicalSize, "physical-size"},
    {ParameterField::MismatchLength, "mismatch-length"},
    {ParameterField::TransitionLength, "transition-length"},
    {ParameterField::StandardDeviation, "std-dev"},
    {ParameterField::Anisotropy, "anisotropy"},
    {ParameterField::FractalDimension, "fractal-dimension"},
    {ParameterField::MaxMatchingFraction, "max-matching"},
    {ParameterField::MinMatchingFraction, "min-matching"},
    {ParameterField::Resolution, "resolution"},
};

template <typename Kind>
struct Named {
  const char* name;
  Kind kind;
};
constexpr Named<MethodKind> kMethods[] = {
    {"brown", MethodKind::Brown}, {"kestle", MethodKind::Kestle}, {"vesk", MethodKind::Vesk}};
constexpr Named<GeneratorKind> kGenerators[] = {{"park-miller", GeneratorKind::ParkMiller},
                                                {"bays-durham", GeneratorKind::BaysDurham},
                                                {"lecuyer", GeneratorKind::LEcuyer}};
constexpr Named<SaveFormat> kFormats[] = {
    {"frc", SaveFormat::Frc}, {"frt", SaveFormat::Frt}, {"fre", SaveFormat::Fre},
    {"xyz", SaveFormat::Xyz}, {"m2d", SaveFormat::M2d}, {"bmp", SaveFormat::Bmp},
    {"npy", SaveFormat::Npy}, {"vti", SaveFormat::Vti}, {"gsf", SaveFormat::Gsf},
    {"stl", SaveFormat::Stl}, {"voxels", SaveFormat::Voxels}};

template <typename Kind, size_t N>
std::string NamesOf(const Named<Kind> (&table)[N]) {
  std::string names;
  for (const auto& entry : table) names += std::string(names.empty() ? "" : ", ") + entry.name;
  return names;
}

// Null when the name is not in the table. The match is exact, case included, so "Brown" is not a
// method.
template <typename Kind, size_t N>
const Named<Kind>* Find(const Named<Kind> (&table)[N], const std::string& name) {
  for (const auto& entry : table)
    if (name == entry.name) return &entry;
  return nullptr;
}

// Keys are written as the command line's options ("std-dev"); Python's
// spelling ("std_dev") means the same.
std::string Canonical(std::string key) {
  std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

// The capability modules' keys, from their parameters; each may vary, named
// in points by its own key.
const std::vector<Key>& ModuleKeys() {
  // Built on the first call and not changed afterwards, so pointers to its elements stay good for
  // the rest of the program.
  static const std::vector<Key> keys = [] {
    std::vector<Key> out;
    for (const Capability* m : Modules())
      for (const ParameterSpec& s : m->Parameters()) {
        const Type type = s.kind == ValueKind::Flag     ? Type::Flag
                          : s.kind == ValueKind::Whole  ? Type::Whole
                          : s.kind == ValueKind::Choice ? Type::Text
                          : s.kind == ValueKind::NumberList ? Type::Numbers
                                                            : Type::Number;
        // The keys are literals: their views end in a NUL.
        out.push_back({s.key.data(), type, s.kind == ValueKind::NumberList ? nullptr : s.key.data()});
      }
    return out;
  }();
  return keys;
}

// Expects the canonical spelling, with hyphens. Modules are searched first, so a module's key
// would win over one of the same name in kKeys. Null for an unknown key.
const Key* KeyNamed(const std::string& name) {
  for (const Key& key : ModuleKeys())
    if (name == key.name) return &key;
  for (const Key& key : kKeys)
    if (name == key.name) return &key;
  return nullptr;
}

bool Varies(const Key& key) { return key.code != nullptr; }

// Summary columns use underscores: "std-dev" becomes the column "std_dev".
std::string Column(const Key& key) {
  std::string column = key.name;
  std::replace(column.begin(), column.end(), '-', '_');
  return column;
}

// One value of a key, read and checked, with where it was written.
struct Value {
  // Points into kKeys or ModuleKeys and is not owned. Text() and Code() read through it, so it
  // must be set before either is called.
  const Key* key = nullptr;
  std::string path;  // "sweep.std-dev", "run[2].method", "flow"
  int line = 0;
  bool flag = false;
  std::int64_t whole = 0;
  double number = 0.0;  // also a direction, in degrees
  std::string text;
  std::vector<double> numbers;
  std::vector<SaveFormat> formats;

  // What tells two values of one key apart, for a set of them.
  std::tuple<std::int64_t, double, std::string> Identity() const { return {whole, number, text}; }
  // The value as text, for fingerprints: what tells one value from another.
  std::string Text() const {
    std::string text = std::string(key->name) + "=";
    switch (key->type) {
      case Type::Flag: return text + (flag ? "true" : "false");
      case Type::Whole: return text + std::to_string(whole);
      // The length goes before the text, as in "method=5:brown", so that text holding a line break
      // or an equals sign cannot pass for other keys of the fingerprint.
      case Type::Text: return text + std::to_string(this->text.size()) + ":" + this->text;
      case Type::Numbers:
        for (const double x : numbers) text += ShortestNumber(x) + ",";
        return text;
      case Type::Formats:
        // Uses the enumerators' numbers and the order the formats were given in: renumbering
        // SaveFormat, or listing the same formats in another order, changes the fingerprint text.
        for (const SaveFormat f : formats) text += std::to_string(static_cast<int>(f)) + ",";
        return text;
      default: return text + ShortestNumber(number);
    }
  }
  // How it shows in a point's name.
  std::string Code() const {
    // The key must vary: a null code cannot become a string. Both callers test Varies before they
    // get here.
    std::string code = key->code;
    switch (key->type) {
      case Type::Whole: return code + std::to_string(whole);
      case Type::Text: return code + text;
      default: return code + ShortestNumber(number);
    }
  }
};

using Settings = std::map<std::string, Value>;  // by key name

// A power of two has a single bit set, so taking 1 away clears it and sets the bits below: 128 &
// 127 is 0, while 96 & 95 leaves 64 and is refused. The lower bound is tested first, which keeps
// zero and negative numbers from the bit test.
bool PowerOfTwoGrid(std::int64_t n) { return n >= 64 && n <= 8192 && (n & (n - 1)) == 0; }

// Looks only at what follows the last slash: "out/summary.csv" passes, while "out/" leaves nothing
// there and "out/.." names a folder, so both are refused.
bool NamesAFile(const std::string& name) {
  const auto slash = name.find_last_of('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

// Holds nothing but the source's name for messages, so one Reader serves the whole study. Composer
// borrows it to report problems in the same form.
class Reader {
 public:
  explicit Reader(std::string source) : source(std::move(source)) {}

  [[noreturn]] void Fail(int line, const std::string& path, const std::string& message) const {
    std::string where;
    if (!source.empty()) where = source + ":" + (line > 0 ? std::to_string(line) + ":" : "") + " ";
    throw StudyError(where + path + ": " + message);
  }
  [[noreturn]] void Fail(const Value& v, const std::string& message) const { Fail(v.line, v.path, message); }

  // The value of `key` at `node`, of the right type and in range.
  Value Read(const Key& key, const StudyNode& node, const std::string& path) const {
    Value v;
    v.key = &key;
    v.path = path;
    v.line = node.line;
    // `at` may be an item of a list rather than the list itself, so the message gives the item's
    // own line. Fail throws, so nothing after a call to this runs.
    auto expected = [&](const std::string& what, const StudyNode& at) {
      Fail(at.line, path, "expected " + what + ", got " + at.KindName());
    };
    switch (key.type) {
      case Type::Flag:
        if (node.kind != StudyNode::Kind::Boolean) expected("true or false", node);
        v.flag = node.boolean;
        break;
      case Type::Whole:
        // A float is refused even when it has no fraction: 512.0 is not a resolution. The other
        // way round, a Number takes an integer.
        if (node.kind != StudyNode::Kind::Integer) expected("a whole number", node);
        v.whole = node.integer;
        break;
      case Type::Number:
        if (node.kind == StudyNode::Kind::Integer)
          v.number = static_cast<double>(node.integer);
        else if (node.kind == StudyNode::Kind::Float)
          v.number = node.number;
        else
          expected("a number", node);
        break;
      case Type::Text:
        if (node.kind != StudyNode::Kind::Text) expected("a string", node);
        v.text = node.text;
        break;
      case Type::Direction:
        if (node.kind == StudyNode::Kind::Text) {
          if (node.text != "x" && node.text != "y")
            Fail(node.line, path, "\"" + node.text + "\" is not x, y or an angle in degrees");
          // Text becomes an angle at once, so "x" and 0, or "y" and 90, are the same value in
          // names, fingerprints and requests.
          v.number = node.text == "x" ? 0.0 : 90.0;
        } else if (node.kind == StudyNode::Kind::Integer || node.kind == StudyNode::Kind::Float) {
          v.number = node.kind == StudyNode::Kind::Integer ? static_cast<double>(node.integer) : node.number;
          if (!std::isfinite(v.number)) Fail(node.line, path, "the direction is not a finite angle");
          // Adding zero turns -0 into 0, so that both spellings give one name and one fingerprint.
          v.number += 0.0;
        } else {
          expected("x, y or an angle in degrees", node);
        }
        break;
      case Type::Numbers: {
        if (node.kind != StudyNode::Kind::List) expected("a list of numbers", node);
        const std::string noun = key.name == std::string("closure") ? "stress" : "displacement";
        const std::string unit = noun == "stress" ? " MPa" : " mm";
        for (const StudyNode& item : node.items) {
          if (item.kind != StudyNode::Kind::Integer && item.kind != StudyNode::Kind::Float)
            expected("a list of numbers", item);
          double x = item.kind == StudyNode::Kind::Integer ? static_cast<double>(item.integer) : item.number;
          // The finite test is needed besides the sign test, because a NaN is not less than 0 and
          // would pass it.
          if (!std::isfinite(x) || x < 0) Fail(item.line, path, noun + " " + ShortestNumber(x) + unit + " is not >= 0");
          x += 0.0;  // -0 is 0, in the names
          // Comparing with the last value is enough because the list has to ascend: 5, 5 stops
          // here as a repeat, and 0, 5, 3 stops at the next test. Equality goes first so that a
          // repeat gets its own message.
          if (!v.numbers.empty() && x == v.numbers.back())
            Fail(item.line, path, noun + " " + ShortestNumber(x) + unit + " is given twice");
          if (!v.numbers.empty() && x < v.numbers.back())
            Fail(item.line, path, std::string("the ") + (noun == "stress" ? "stresses" : "displacements") +
                                      " must be in ascending order");
          v.numbers.push_back(x);
        }
        if (v.numbers.empty()) Fail(node.line, path, "an empty list");
        break;
      }
      case Type::Formats: {
        std::vector<std::pair<std::string, int>> names;
        // Cuts at each comma and trims nothing: "frc,bmp" gives two names, while "frc," also gives
        // an empty one, which is then refused as an unknown format. Each name keeps its line for
        // that message.
        auto split = [&](const std::string& text, int line) {
          size_t start = 0;
          for (;;) {
            const size_t comma = text.find(',', start);
            names.emplace_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                               line);
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
        };
        if (node.kind == StudyNode::Kind::Text) {
          split(node.text, node.line);
        } else if (node.kind == StudyNode::Kind::List) {
          for (const StudyNode& item : node.items) {
            if (item.kind != StudyNode::Kind::Text) expected("a list of format names", item);
            split(item.text, item.line);
          }
        } else {
          expected("a format name or a list of them", node);
        }
        // A list without items gets through with no formats, which later means that no product
        // files are written. A format named twice is kept once, at its first place.
        for (const auto& [name, line] : names) {
          const auto* format = Find(kFormats, name);
          if (!format) Fail(line, path, "\"" + name + "\" is not one of " + NamesOf(kFormats));
          if (std::find(v.formats.begin(), v.formats.end(), format->kind) == v.formats.end())
            v.formats.push_back(format->kind);
        }
        break;
      }
    }
    // Runs after the switch because the checks read the fields it filled.
    CheckRange(v);
    return v;
  }

 private:
  // What each value must be on its own; what depends on others is checked
  // once a point is put together.
  void CheckRange(const Value& v) const {
    // Checks go by name, so a key without a line here is limited only by its type. Numbers are
    // tested as !(x > 0) rather than x <= 0 so that a NaN fails too. Module values get their range
    // check in Compose, through CheckValue.
    const std::string name = v.key->name;
    if (name == "method" && !Find(kMethods, v.text))
      Fail(v, "\"" + v.text + "\" is not one of " + NamesOf(kMethods));
    if (name == "generator" && !Find(kGenerators, v.text))
      Fail(v, "\"" + v.text + "\" is not one of " + NamesOf(kGenerators));
    if ((name == "resolution" || name == "rows" || name == "columns") && !PowerOfTwoGrid(v.whole))
      Fail(v, std::to_string(v.whole) + " is not a power of two from 64 to 8192");
    // The upper bound is the largest int, so the casts in Compose lose nothing; the same holds for
    // realisations below.
    if ((name == "seed1" || name == "seed2") && (v.whole < 0 || v.whole > 2147483647))
      Fail(v, std::to_string(v.whole) + " is not a seed: use a whole number from 0 to 2147483647");
    if (name == "realisations" && (v.whole < 1 || v.whole > 2147483647))
      Fail(v, std::to_string(v.whole) + " must be a whole number from 1 to 2147483647");
    if (name == "young-modulus" || name == "hardness" || name == "base-thickness" || name == "voxel-size") {
      if (!(v.number > 0) || !std::isfinite(v.number)) Fail(v, ShortestNumber(v.number) + " must be positive");
    }
    if ((name == "pressure-drop" || name == "viscosity" || name == "fluid-density") &&
        (!(v.number > 0) || !std::isfinite(v.number)))
      Fail(v, ShortestNumber(v.number) + " must be positive");
    if (name == "diffusion" && (!(v.number >= 0) || !std::isfinite(v.number)))
      Fail(v, ShortestNumber(v.number) + " m^2/s must be >= 0");
    if (name == "particles" && (v.whole < 1 || v.whole > 1000000000))
      Fail(v, std::to_string(v.whole) + " must be a whole number from 1 to 1000000000");
    // Only the lower bound can be tested here. The upper one is the number of particles, another
    // key, so Compose checks it.
    if (name == "paths" && v.whole < 0) Fail(v, std::to_string(v.whole) + " must be >= 0");
    if (name == "injection" && v.text != "flux" && v.text != "uniform")
      Fail(v, "\"" + v.text + "\" is not one of flux, uniform");
    // Both limits are themselves refused: 0.5 is not a valid ratio here.
    if (name == "poisson-ratio" && !(v.number > -1 && v.number < 0.5))
      Fail(v, "Poisson's ratio " + ShortestNumber(v.number) + " must lie between -1 and 0.5");
    if (name == "output" && v.text.empty()) Fail(v, "needs a folder name");
    if (name == "summary" && !NamesAFile(v.text)) Fail(v, "\"" + v.text + "\" does not name a file");
  }

  std::string source;
};

// The leading cells of a point's parameter column `key` as the point has it.
SummaryCell CellOf(const Key& key, const StudyPoint& p) {
  // Cells are read from the composed point, not from the values written for it. A run table that
  // leaves out a key another table gives still shows the shared or default value it is run with.
  const GenerationInputs& in = p.request.inputs;
  const std::string name = key.name;
  if (name == "method") {
    for (const auto& m : kMethods)
      if (m.kind == p.request.choices.method) return std::string(m.name);
  }
  if (name == "generator") {
    for (const auto& g : kGenerators)
      if (g.kind == p.request.choices.generator) return std::string(g.name);
  }
  // Empty when the grid is not square. That happens when one run table gives resolution and
  // another gives rows and columns that differ.
  if (name == "resolution") return in.rows == in.columns ? SummaryCell(std::int64_t{in.rows}) : SummaryCell();
  if (name == "rows") return std::int64_t{in.rows};
  if (name == "columns") return std::int64_t{in.columns};
  for (const FieldKey& f : kFieldKeys)
    if (name == f.key && f.field != ParameterField::Resolution) return InputValue(in, f.field);
  if (name == "young-modulus") return p.work.closure.youngModulus;
  if (name == "poisson-ratio") return p.work.closure.poissonRatio;
  // Empty when no hardness was given, which keeps that case apart from any number.
  if (name == "hardness") return p.work.closure.hardness ? SummaryCell(*p.work.closure.hardness) : SummaryCell();
  if (name == "shear-direction") return p.work.shearDirection;
  if (name == "pressure-drop") return p.work.fluid.pressureDrop;
  if (name == "viscosity") return p.work.fluid.viscosity;
  if (name == "fluid-density") return p.work.fluid.density;
  if (name == "diffusion") return p.work.transportOptions.diffusion;
  return {};
}

// Keeps references to the reader and the shared settings, so both must outlive it. It also sees
// changes made to the settings later: StudyFromTree adds a sweep's realisations after making the
// Composer and before the first point.
class Composer {
 public:
  Composer(const Reader& reader, const Settings& shared, bool files) : reader(reader), shared(shared), files(files) {}

  // A point from the shared settings and its own.
  StudyPoint Compose(const std::vector<Value>& own) const {
    // Starts from a copy of the shared settings, so a point's own value wins for that point and
    // the next one starts afresh. With std-dev 0.5 shared and 1 in a run table, that run gets 1.
    Settings s = shared;
    for (const Value& v : own) s[v.key->name] = v;
    auto given = [&](const char* key) -> const Value* {
      const auto it = s.find(key);
      return it == s.end() ? nullptr : &it->second;
    };
    // Points at the place where the value was written when the study gives it; otherwise it has
    // only the key to name, without a line. Both ways throw.
    auto fail = [&](const char* key, const std::string& message) {
      if (const Value* v = given(key)) reader.Fail(*v, message);
      reader.Fail(0, key, message);
    };

    StudyPoint p;
    GenerationInputs& in = p.request.inputs;
    GenerationChoices& c = p.request.choices;
    PipelineRequest& w = p.work;
    if (const Value* v = given("method")) c.method = Find(kMethods, v->text)->kind;
    if (const Value* v = given("generator")) c.generator = Find(kGenerators, v->text)->kind;
    if (const Value* v = given("seed1")) c.seed1 = static_cast<int>(v->whole);
    if (const Value* v = given("seed2")) c.seed2 = static_cast<int>(v->whole);
    const Value* resolution = given("resolution");
    const Value* rows = given("rows");
    const Value* columns = given("columns");
    // Tested on the merged settings, so a resolution given outside the run tables also clashes
    // with rows and columns given inside one.
    if (resolution && (rows || columns)) fail("resolution", "give either resolution or rows and columns");
    if (rows && !columns) fail("rows", "needs columns too");
    if (columns && !rows) fail("columns", "needs rows too");
    if (resolution) in.SetResolution(static_cast<int>(resolution->whole));
    // Columns cannot be null here, since rows without columns has just failed.
    if (rows) {
      in.rows = static_cast<int>(rows->whole);
      in.columns = static_cast<int>(columns->whole);
    }
    if (const Value* v = given("non-periodic")) in.periodic = !v->flag;
    // InputValue gives access to the field itself, so the assignment writes into the point's
    // inputs. Keys not given leave the defaults.
    for (const FieldKey& f : kFieldKeys)
      if (f.field != ParameterField::Resolution)
        if (const Value* v = given(f.key)) InputValue(in, f.field) = v->number;
    // Has to follow the method, the grid and every parameter above, because it judges them
    // together. Its field is turned back into the key the study uses.
    if (const ParameterProblem problem = CheckParameters(in, c.method)) {
      std::string key = StudyKeyOf(problem.field);
      // Without a resolution key the problem belongs to rows or columns, and only the start of the
      // message tells which. Rewording messages that begin with "Columns" in CheckParameters would
      // make this name the wrong key.
      if (problem.field == ParameterField::Resolution && !resolution)
        key = problem.message.rfind("Columns", 0) == 0 ? "columns" : "rows";
      fail(key.c_str(), problem.message);
    }
    p.realisations = static_cast<int>(given("realisations") ? given("realisations")->whole : 1);

    if (const Value* v = given("flow")) w.flow = v->flag;
    if (const Value* v = given("hann-window")) w.hannWindow = v->flag;
    if (const Value* v = given("closure")) w.stresses = v->numbers;
    if (const Value* v = given("shear")) w.shear = v->numbers;
    if (const Value* v = given("young-modulus")) w.closure.youngModulus = v->number;
    if (const Value* v = given("poisson-ratio")) w.closure.poissonRatio = v->number;
    // Stresses are in MPa and hardness in GPa, hence the factor 1000: with hardness 2, a stress of
    // 1999 passes and 2000 fails. The stresses must be set before this point.
    if (const Value* v = given("hardness")) {
      if (w.stresses.empty()) fail("hardness", "needs closure");
      for (const double stress : w.stresses)
        if (!(stress < 1000.0 * v->number))
          fail("hardness", "stress " + ShortestNumber(stress) + " MPa is not below the hardness " +
                               ShortestNumber(v->number) + " GPa");
      w.closure.hardness = v->number;
    }
    if (const Value* v = given("shear-direction")) {
      if (w.shear.empty()) fail("shear-direction", "needs shear");
      w.shearDirection = v->number;
    }
    // Has to come after the shear direction is set, since the overlap is judged along it. Periodic
    // walls skip the check.
    if (!w.shear.empty() && !in.periodic) CheckOverlap(p, fail);
    if (const Value* v = given("pressure-drop")) w.fluid.pressureDrop = v->number;
    if (const Value* v = given("viscosity")) w.fluid.viscosity = v->number;
    if (const Value* v = given("fluid-density")) w.fluid.density = v->number;
    for (const Capability* m : Modules())
      for (const ParameterSpec& spec : m->Parameters()) {
        // Only keys the study gives are checked and set; a parameter left out is simply not set in
        // the request.
        const Value* v = given(spec.key.data());
        if (!v) continue;
        ParameterValue value;
        // Each kind reads the field that Reader filled for the matching Type in ModuleKeys, so the
        // two mappings must be changed together.
        switch (spec.kind) {
          case ValueKind::Flag: value = v->flag; break;
          case ValueKind::Whole: value = static_cast<long long>(v->whole); break;
          case ValueKind::Choice: value = v->text; break;
          case ValueKind::NumberList: value = v->numbers; break;
          case ValueKind::Number: value = v->number; break;
        }
        if (const std::string message = CheckValue(spec, value); !message.empty()) fail(spec.key.data(), message);
        w.modules.Set(spec.key, std::move(value));
      }
    // Must come before the loop below, which refuses the particles' keys unless transport is on.
    // Writing transport = false beside one of them fails as well.
    if (const Value* v = given("transport")) w.transport = v->flag;
    for (const char* key : {"particles", "injection", "paths", "diffusion"})
      if (given(key) && !w.transport) fail(key, "needs transport");
    TransportOptions& t = w.transportOptions;
    if (const Value* v = given("particles")) t.particles = static_cast<long>(v->whole);
    if (const Value* v = given("paths")) t.keepPaths = static_cast<long>(v->whole);
    // Compared once both are known, so a given number of paths is held against the default number
    // of particles when that is not given.
    if (t.keepPaths > t.particles) fail("paths", "must lie between 0 and particles");
    // CheckRange has let only "flux" and "uniform" through, so whatever is not uniform is flux.
    if (const Value* v = given("injection")) t.injection = v->text == "uniform" ? Injection::Uniform : Injection::FluxWeighted;
    if (const Value* v = given("diffusion")) t.diffusion = v->number;
    if (const Value* v = given("tensor")) w.tensor = v->flag;
    if (w.tensor && !in.periodic) fail("tensor", "the walls are made non-periodic; the tensor needs a map that repeats");
    // What the work keeps follows from what is written; the summary needs the analysis.
    w.keepCellFlow = w.keepPressure = files;
    w.closure.keepMaps = files;
    w.keepShearMaps = files;
    w.analysis = true;
    return p;
  }

 private:
  // Walls that do not repeat must keep two cells of overlap at every
  // displacement; a stand-in of the grid's shape answers it (never touched).
  template <typename Fail>
  static void CheckOverlap(const StudyPoint& p, Fail& fail) {
    // Carries only what the overlap check is given to work with: the physical size and an aperture
    // matrix of the real rows and columns. The surfaces are single cells to save memory.
    FractureResult standIn;
    try {
      standIn.physicalSize = p.request.inputs.physicalSize;
      standIn.topSurface = standIn.bottomSurface = Matrix<double>(1, 1);
      standIn.aperture = Matrix<double>(p.request.inputs.rows, p.request.inputs.columns);
    } catch (const std::bad_alloc&) {
      return;  // the run checks it itself, before its work
    }
    ShearOptions options;
    options.directionDegrees = p.work.shearDirection;
    options.periodic = false;
    // Only std::invalid_argument is turned into a study error, placed at the shear key; other
    // exceptions pass on.
    try {
      CheckShear(standIn, p.work.shear, options);
    } catch (const std::invalid_argument& e) {
      fail("shear", e.what());
    }
  }

  const Reader& reader;
  const Settings& shared;
  const bool files;
};

std::string Digits(long n) { return std::to_string(n); }

}  // namespace

// Empty for a field that kFieldKeys does not list.
std::string StudyKeyOf(ParameterField field) {
  for (const FieldKey& f : kFieldKeys)
    if (f.field == field) return f.key;
  return {};
}

long Study::Runs() const {
  long runs = 0;
  for (const StudyPoint& p : points) runs += p.realisations;
  return runs;
}

// Walks the points, taking each one's realisations off what is left. With points of 3 and 2
// realisations, run 4 starts with 3 left, passes the first point with 0 left, and is realisation 1
// of the second. Run 6 is past the end and throws. Points count from 0, realisations and runs from
// 1.
StudyRun Study::Run(long index) const {
  StudyRun run;
  run.index = index;
  long rest = index - 1;
  for (size_t k = 0; k < points.size(); ++k) {
    if (rest < points[k].realisations) {
      run.point = static_cast<int>(k);
      run.realisation = static_cast<int>(rest + 1);
      return run;
    }
    rest -= points[k].realisations;
  }
  throw std::out_of_range("run " + std::to_string(index) + " of " + std::to_string(Runs()));
}

std::string Study::RunName(const StudyRun& run) const {
  std::string number = std::to_string(run.realisation);
  // Pads with zeros to nameWidth, so that a point's names sort in run order: 7 at width 4 becomes
  // "0007". The max keeps a number longer than the width from giving a negative count, which the
  // cast would make huge.
  number.insert(0, static_cast<size_t>(std::max(0, nameWidth - static_cast<int>(number.size()))), '0');
  return points[static_cast<size_t>(run.point)].name + "-" + number;
}

std::string Study::RunBase(const StudyRun& run) const {
  std::string folder = output;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes are gone by now except when the folder is the root, which must not give
  // "//NAME". The output has to be set: an empty one would put the run directly under the root.
  return (folder == "/" ? "" : folder) + "/" + RunName(run);
}

// The other files' names are made from this one by replacing its extension. It is needed even when
// no frc file is written, since a point's name such as "D2.3-m15" has a dot of its own.
std::string Study::ProductsName(const StudyRun& run) const { return RunBase(run) + ".frc"; }

std::string Study::FiguresPath(const StudyRun& run) const { return RunBase(run) + ".figures.csv"; }

bool Study::NeedsFlow() const {
  for (const StudyPoint& p : points)
    if (SolvesFlow(p.work)) return true;
  return false;
}

// Must keep the order of LeadingCells: the run, the parameters, then realisation, seed1 and seed2.
// The parameters line up with a point's values because both are made from the same list of keys.
std::vector<std::string> Study::LeadingColumns() const {
  std::vector<std::string> columns = {"run"};
  columns.insert(columns.end(), parameters.begin(), parameters.end());
  for (const char* c : {"realisation", "seed1", "seed2"}) columns.emplace_back(c);
  return columns;
}

SummaryRow Study::LeadingCells(const StudyRun& run) const {
  const StudyPoint& p = points[static_cast<size_t>(run.point)];
  // The row shows the seeds this realisation is made with, derived from the point's seeds and the
  // realisation's number.
  const RealisationSeeds seeds = SeedsOfRealisation(p.request.choices.seed1, p.request.choices.seed2, run.realisation);
  SummaryRow row = {RunName(run)};
  row.insert(row.end(), p.values.begin(), p.values.end());
  row.emplace_back(std::int64_t{run.realisation});
  row.emplace_back(std::int64_t{seeds.seed1});
  row.emplace_back(std::int64_t{seeds.seed2});
  return row;
}

Study ReadStudy(const std::string& path, const Progress* stop) {
  return StudyFromTree(ReadStudyTree(path, stop), path);
}

// The tree must stay alive during the call, as the entries point into it; the Study returned keeps
// values only.
Study StudyFromTree(const StudyNode& root, const std::string& source) {
  const Reader reader(source);
  if (root.kind != StudyNode::Kind::Table) reader.Fail(root.line, "study", "expected a table, got " + root.KindName());

  // Keys once each, whichever way they are spelt.
  struct Entry {
    std::string name;  // canonical
    const Key* key;    // null for the sweep and run tables
    const StudyNode* node;
    std::string path;  // as written, for messages: "sweep.std_dev"
  };
  // Only the top level, with an empty prefix, knows the sweep and run tables. Inside them those
  // names are unknown keys, so there `key` is never null and can be used without a test. The path
  // keeps the spelling of the input, while the lookup uses the canonical one.
  auto entries = [&](const StudyNode& table, const std::string& prefix) {
    std::vector<Entry> out;
    std::map<std::string, int> seen;
    for (const auto& [raw, node] : table.entries) {
      const std::string name = Canonical(raw);
      const std::string path = prefix + raw;
      if (const auto it = seen.find(name); it != seen.end())
        reader.Fail(node.line, path, "given twice" + (it->second > 0 ? " (also on line " + std::to_string(it->second) + ")"
                                                                    : std::string()));
      seen[name] = node.line;
      if (prefix.empty() && (name == "sweep" || name == "run")) {
        out.push_back({name, nullptr, &node, path});
        continue;
      }
      const Key* key = KeyNamed(name);
      if (!key) reader.Fail(node.line, path, "unknown key");
      out.push_back({name, key, &node, path});
    }
    return out;
  };

  Study study;
  study.source = source;
  // Sorted by key name, so sharedInputs comes out the same in whatever order the study writes its
  // keys.
  Settings shared;
  const StudyNode* sweep = nullptr;
  const StudyNode* runs = nullptr;
  for (const auto& [name, key, node, path] : entries(root, "")) {
    // The tables are told apart by name first, because their key is null and the last branch reads
    // through it.
    if (name == "sweep") {
      if (node->kind != StudyNode::Kind::Table) reader.Fail(node->line, "sweep", "expected a table, got " + node->KindName());
      sweep = node;
    } else if (name == "run") {
      if (node->kind != StudyNode::Kind::List) reader.Fail(node->line, "run", "expected [[run]] tables, got " + node->KindName());
      runs = node;
    } else {
      shared[key->name] = reader.Read(*key, *node, path);
    }
  }
  // The message goes to whichever of the two comes later in the source.
  if (sweep && runs)
    reader.Fail(std::max(sweep->line, runs->line), sweep->line > runs->line ? "sweep" : "run",
                "give either a [sweep] table or [[run]] tables, not both");
  if (!sweep && !runs) reader.Fail(0, "sweep", "a study needs a [sweep] table or [[run]] tables");

  // What is written, the same for every run.
  auto value = [&](const char* key) -> const Value* {
    const auto it = shared.find(key);
    return it == shared.end() ? nullptr : &it->second;
  };
  for (const char* key : {"output", "summary"})
    if (const Value* v = value(key); v && v->text.find('\0') != std::string::npos)
      reader.Fail(*v, "the path holds a NUL character");
  // Where the files go and how many realisations there are change no run.
  for (const auto& [name, v] : shared)
    if (name != "output" && name != "summary" && name != "realisations") study.sharedInputs += v.Text() + "\n";
  if (const Value* v = value("output")) study.output = v->text;
  if (const Value* v = value("format")) study.formats = v->formats;
  if (const Value* v = value("report")) study.report = v->flag;
  if (const Value* v = value("base-thickness")) study.solids.baseThickness = v->number;
  if (const Value* v = value("voxel-size")) study.solids.voxelSize = v->number;
  // An empty format list or report = false needs no folder, so only settings that would write
  // files are refused.
  if (study.output.empty()) {
    if (const Value* v = value("format"); v && !study.formats.empty()) reader.Fail(*v, "needs output, the folder of the runs' files");
    if (const Value* v = value("report"); v && study.report) reader.Fail(*v, "needs output, the folder of the runs' files");
  }
  if (const Value* v = value("summary"))
    study.summary = v->text;
  else if (!study.output.empty())
    study.summary = study.output + (study.output.back() == '/' ? "" : "/") + "summary.csv";

  // The last argument says whether any format is written; without one, the points do not ask for
  // the maps to be kept.
  const Composer composer(reader, shared, !study.formats.empty());
  // Runs' files are named from the point, so two points of one name would write the same files.
  // Two run tables without any varying key, for example, would both be named "run", and the second
  // is refused.
  std::set<std::string> names;
  // A point's varied values, its name from them.
  auto addPoint = [&](const std::vector<Value>& own, const std::vector<const Key*>& columns, int line,
                      const std::string& path) {
    StudyPoint p = composer.Compose(own);
    std::string name;
    for (const Value& v : own) {
      // Codes join in the order the keys are written. Realisations has no code and is left out of
      // the inputs as well, so asking for more realisations leaves a point's inputs text as it
      // was.
      if (Varies(*v.key)) name += (name.empty() ? "" : "-") + v.Code();
      if (v.key->name != std::string("realisations")) p.inputs += v.Text() + "\n";
    }
    p.name = name.empty() ? "run" : name;
    for (const Key* key : columns) p.values.push_back(CellOf(*key, p));
    if (!names.insert(p.name).second) reader.Fail(line, path, "makes the runs named " + p.name + "-... a second time");
    study.points.push_back(std::move(p));
  };

  constexpr long kMostRuns = 2147483647;
  if (sweep) {
    std::vector<std::vector<Value>> lists;
    std::vector<const Key*> columns;
    for (const auto& [name, key, node, path] : entries(*sweep, "sweep.")) {
      if (key->name == std::string("realisations")) {
        if (value("realisations")) reader.Fail(node->line, path, "also given outside [sweep] (line " + std::to_string(value("realisations")->line) + ")");
        // A single number, not a list, that holds for every point of the sweep. Placed in the
        // shared settings, it reaches the points through the Composer's reference.
        shared["realisations"] = reader.Read(*key, *node, path);
        continue;
      }
      if (!Varies(*key)) reader.Fail(node->line, path, "cannot be swept: give it once, outside [sweep]");
      if (const Value* outside = value(key->name))
        reader.Fail(node->line, path, "also given outside [sweep] (line " + std::to_string(outside->line) + ")");
      if (node->kind != StudyNode::Kind::List) reader.Fail(node->line, path, "expected a list of values, got " + node->KindName());
      if (node->items.empty()) reader.Fail(node->line, path, "an empty list: give at least one value");
      std::vector<Value> values;
      // Compares values as read, not as written: 1 and 1.0 for a key that takes numbers are the
      // same and the second is refused.
      std::set<std::tuple<std::int64_t, double, std::string>> seen;  // a set: a long list stays linear
      for (const StudyNode& item : node->items) {
        Value v = reader.Read(*key, item, path);
        // The message drops the code from the front of Code(), leaving the bare value: "D2.3"
        // shows as 2.3.
        if (!seen.insert(v.Identity()).second)
          reader.Fail(v, "value " + v.Code().substr(std::string(key->code).size()) + " is given twice");
        values.push_back(std::move(v));
      }
      lists.push_back(std::move(values));
      columns.push_back(key);
    }
    // Stays 1 for a sweep without any lists, which makes a single point named "run".
    long points = 1;
    for (const auto& list : lists) {
      // Divides before multiplying so that the product cannot overflow: with 65536 points so far
      // and a list of 40000, the limit is 53687 and the study is refused. Empty lists were refused
      // above, so the size is not 0.
      if (points > kMostRuns / static_cast<long>(list.size())) reader.Fail(sweep->line, "sweep", "more than 2147483647 points");
      points *= static_cast<long>(list.size());
    }
    const long realisations = value("realisations") ? value("realisations")->whole : 1;
    if (points > kMostRuns / realisations) reader.Fail(sweep->line, "sweep", "more than 2147483647 runs");
    // Each point is held, with its requests, while the study runs (its
    // realisations are not): more would exhaust the memory before any run.
    constexpr long kMostPoints = 1l << 22;
    // The limit is 4194304 points. It is tested before any point is built, and realisations do not
    // count towards it.
    if (points > kMostPoints)
      reader.Fail(sweep->line, "sweep", std::to_string(points) + " points, more than the " + std::to_string(kMostPoints) +
                                            " a study holds: split it, or give realisations");
    for (const Key* key : columns) study.parameters.push_back(Column(*key));
    // Crossed in the order written: the last list varies fastest.
    std::vector<size_t> at(lists.size(), 0);
    // `at` counts like an odometer. Lists of 2 and 3 values give (0,0), (0,1), (0,2), (1,0) and so
    // on: the last place goes up, and one that reaches the end of its list returns to 0 and
    // carries to the place before it.
    for (long k = 0; k < points; ++k) {
      std::vector<Value> own;
      for (size_t j = 0; j < lists.size(); ++j) own.push_back(lists[j][at[j]]);
      addPoint(own, columns, sweep->line, "sweep");
      for (size_t j = lists.size(); j-- > 0;) {
        if (++at[j] < lists[j].size()) break;
        at[j] = 0;
      }
    }
  } else {
    if (runs->items.empty()) reader.Fail(runs->line, "run", "an empty list of runs");
    // All tables are read before any point is made, because the columns are the keys of all of
    // them, in order of first appearance. Points made along the way would have fewer cells than
    // the summary has columns.
    std::vector<std::vector<Value>> tables;
    std::vector<const Key*> columns;
    for (size_t k = 0; k < runs->items.size(); ++k) {
      const StudyNode& table = runs->items[k];
      const std::string prefix = "run[" + std::to_string(k + 1) + "].";
      if (table.kind != StudyNode::Kind::Table) reader.Fail(table.line, "run[" + std::to_string(k + 1) + "]", "expected a table, got " + table.KindName());
      std::vector<Value> own;
      for (const auto& [name, key, node, path] : entries(table, prefix)) {
        // Realisations is the one key without a code that a run table may hold; it sets the count
        // for that table alone and wins over a shared one.
        if (!Varies(*key) && key->name != std::string("realisations"))
          reader.Fail(node->line, path, "is the same for every run: give it once, outside the [[run]] tables");
        own.push_back(reader.Read(*key, *node, path));
        if (Varies(*key) && std::find(columns.begin(), columns.end(), key) == columns.end()) columns.push_back(key);
      }
      tables.push_back(std::move(own));
    }
    long total = 0;
    for (const Key* key : columns) study.parameters.push_back(Column(*key));
    for (size_t k = 0; k < tables.size(); ++k) {
      const int line = runs->items[k].line;
      // The place given is that of the whole table, counted from 1, because a repeated name comes
      // from all its keys together.
      addPoint(tables[k], columns, line, "run[" + std::to_string(k + 1) + "]");
      total += study.points.back().realisations;
      if (total > kMostRuns) reader.Fail(line, "run", "more than 2147483647 runs");
    }
  }
  long most = 1;
  for (const StudyPoint& p : study.points) most = std::max<long>(most, p.realisations);
  // One width for the whole study, at least 4 and set by the largest count: with 12000
  // realisations in one point it is 5, and realisation 7 of any point is "00007".
  study.nameWidth = std::max(4, static_cast<int>(Digits(most).size()));
  return study;
}

}  // namespace quarvel
