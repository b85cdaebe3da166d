/*
 * Turns Python calls into engine runs and engine results into Python objects: making, reading,
 * writing, voxelising and describing a fracture. Generate and Load produce a Fracture whose
 * FractureResult is shared and const; Save, Voxelise and Describe read it from there, and
 * ParametersOf takes the result itself. Name tables link the Python spellings to the engine's
 * kinds in both directions, so the words accepted and the words reported are the same. Arguments
 * are checked before the long work begins, and refusals are raised as Python exceptions.
 */
#include "FractureApi.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "Cancellable.h"
#include "Convert.h"
#include "engine/Ensemble.h"
#include "engine/Validation.h"
#include "export/Readers.h"
#include "export/SaveResults.h"
#include "export/VoxelFormat.h"
#include "pixels/ColourMap.h"

namespace quarvel::python {
namespace {

// One row of a name table, read both ways: Choose goes from the name to the kind and NameOf back.
// A kind without a row makes NameOf give an empty string, not an error, so a new kind needs its
// row.
template <typename Kind>
struct Named {
  const char* name;
  Kind kind;
};

// The command line's names.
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

// Scans the table for an exact, case-sensitive match, so "Brown" is refused where "brown" is
// taken. ThrowArgument does not return, which is why the failing path has no return value.
template <typename Kind, size_t N>
Kind Choose(const Named<Kind> (&table)[N], const std::string& name, const char* argument) {
  for (const auto& entry : table)
    if (name == entry.name) return entry.kind;
  std::string names;
  for (const auto& entry : table) names += std::string(names.empty() ? "" : ", ") + entry.name;
  ThrowArgument(argument, "\"" + name + "\" is not one of " + names + ".");
}

template <typename Kind, size_t N>
const char* NameOf(const Named<Kind> (&table)[N], Kind kind) {
  for (const auto& entry : table)
    if (entry.kind == kind) return entry.name;
  return "";
}

// generate()'s keyword of each number, also its key in Fracture.parameters.
struct NumberArgument {
  ParameterField field;
  const char* keyword;
  double GenerateArguments::*argument;
};
// Three places loop over this table: Generate copies the values, ArgumentOf names the argument in
// an error, ParametersOf fills the dict. A number left out here would be ignored by Generate. The
// grid size has no row because it is an optional integer, not a double.
constexpr NumberArgument kNumberArguments[] = {
    {ParameterField::PhysicalSize, "physical_size", &GenerateArguments::physicalSize},
    {ParameterField::MismatchLength, "mismatch_length", &GenerateArguments::mismatchLength},
    {ParameterField::TransitionLength, "transition_length", &GenerateArguments::transitionLength},
    {ParameterField::StandardDeviation, "std_dev", &GenerateArguments::standardDeviation},
    {ParameterField::Anisotropy, "anisotropy", &GenerateArguments::anisotropy},
    {ParameterField::FractalDimension, "fractal_dimension", &GenerateArguments::fractalDimension},
    {ParameterField::MaxMatchingFraction, "max_matching", &GenerateArguments::maxMatching},
    {ParameterField::MinMatchingFraction, "min_matching", &GenerateArguments::minMatching},
};

const char* ArgumentOf(ParameterField field) {
  if (field == ParameterField::Resolution) return "resolution";
  for (const NumberArgument& n : kNumberArguments)
    if (n.field == field) return n.keyword;
  return "";
}

[[noreturn]] void ThrowProblem(ParameterField field, const std::string& message) {
  if (field == ParameterField::None) throw py::value_error(message);
  ThrowArgument(ArgumentOf(field), message);
}

// The range is tested on the 64-bit value, before the cast: 2147483647 is the largest 32-bit int,
// so 2147483648 is refused instead of wrapping.
int Seed(std::int64_t value, const char* argument) {
  if (value < 0 || value > 2147483647)
    ThrowArgument(argument, std::to_string(value) + " is not a seed: use a whole number from 0 to 2147483647.");
  return static_cast<int>(value);
}

// The last part of the name must name a file: the files are named from it.
bool NamesAFile(const std::string& name) {
  // "runs/f1" leaves "f1" and passes; "runs/" leaves an empty part and fails, as do "." and
  // "runs/..". A name without a slash is its own last part.
  const auto slash = name.find_last_of('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

// Takes one str or an iterable of str and splits every item at its commas: ["frc,m2d", "npy"]
// gives three formats. Order and duplicates are kept.
std::vector<SaveFormat> FormatsFrom(const py::handle& formats) {
  std::vector<std::string> names;
  auto add = [&](const std::string& text) {  // "frc,m2d" as the command line takes it
    size_t start = 0;
    // For "frc,m2d" the first comma is at 3: "frc" is stored, start becomes 4, the next search
    // finds none, so the rest, "m2d", is stored and the loop ends. Empty pieces and spaces are
    // kept, so "frc," and "frc, m2d" are refused later by Choose.
    for (;;) {
      const size_t comma = text.find(',', start);
      names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  };
  // A str must be tested first: it is iterable too, and "frc" would be read as "f", "r", "c".
  // Bytes are kept out of the loop since their items are ints.
  if (py::isinstance<py::str>(formats)) {
    add(formats.cast<std::string>());
  } else if (py::isinstance<py::iterable>(formats) && !py::isinstance<py::bytes>(formats)) {
    for (const py::handle item : formats) {
      if (!py::isinstance<py::str>(item))
        throw py::type_error("formats: expected format names (str), got " +
                             std::string(py::str(py::type::handle_of(item).attr("__name__"))));
      add(item.cast<std::string>());
    }
  } else {
    throw py::type_error("formats: expected a str or a list of str, got " +
                         std::string(py::str(py::type::handle_of(formats).attr("__name__"))));
  }
  if (names.empty()) ThrowArgument("formats", "no format given.");
  std::vector<SaveFormat> chosen;
  for (const std::string& name : names) chosen.push_back(Choose(kFormats, name, "formats"));
  return chosen;
}

py::object Decoded(const std::string& path) { return py::module_::import("os").attr("fsdecode")(py::bytes(path)); }

// The error must be set in Python first: error_already_set picks up the pending error when it is
// constructed.
[[noreturn]] void ThrowOsError(const std::string& message) {
  PyErr_SetString(PyExc_OSError, message.c_str());
  throw py::error_already_set();
}

}  // namespace

Fracture Generate(const GenerateArguments& a) {
  GenerationRequest request;
  GenerationChoices& c = request.choices;
  c.method = Choose(kMethods, a.method, "method");
  c.generator = Choose(kGenerators, a.generator, "generator");
  c.seed1 = Seed(a.seed1, "seed1");
  c.seed2 = Seed(a.seed2, "seed2");
  request.threads = ThreadCount(a.threads);
  GenerationInputs& p = request.inputs;
  for (const NumberArgument& n : kNumberArguments) InputValue(p, n.field) = a.*n.argument;
  // Out of int range is as wrong as any other value that is not a power of two.
  const auto side = [](std::int64_t n, const char* argument, const char* name) {
    // A power of two has one bit set, so n & (n - 1) is 0: 256 & 255 is 0, but 96 & 95 is 64. The
    // range test also rejects 0, which would pass the bit test, and makes the cast to int
    // lossless.
    if (n < 64 || n > 8192 || (n & (n - 1)) != 0)
      ThrowArgument(argument, std::string(name) + " " + std::to_string(n) + " must be a power of two from 64 to 8192.");
    return static_cast<int>(n);
  };
  // Rows and columns come as a pair and exclude resolution. With just one given, the error names
  // the one the caller wrote.
  if (a.rows || a.columns) {
    if (a.resolution) ThrowArgument("resolution", "give either resolution or rows and columns.");
    if (!a.columns) ThrowArgument("rows", "needs columns too.");
    if (!a.rows) ThrowArgument("columns", "needs rows too.");
    p.rows = side(*a.rows, "rows", "Rows");
    p.columns = side(*a.columns, "columns", "Columns");
  } else {
    p.SetResolution(side(a.resolution.value_or(64), "resolution", "Resolution"));
  }
  p.periodic = a.periodic;
  if (const ParameterProblem invalid = CheckParameters(p, c.method)) ThrowProblem(invalid.field, invalid.message);
  // PyErr_WarnEx gives nonzero when the caller's filters turn the warning into an exception; that
  // exception is already pending, so it is passed on before the run starts.
  for (const ParameterProblem& w : ParameterWarnings(p, c.method))  // runs, as given, but said
    if (PyErr_WarnEx(PyExc_UserWarning, (std::string(ArgumentOf(w.field)) + ": " + w.message).c_str(), 1) != 0)
      throw py::error_already_set();  // warnings turned into errors

  Progress progress;
  GenerationOutcome outcome;
  // The caller hears of the whole run, not of the stage.
  py::object overall = py::none();
  // The wrapper holds progress by reference, so it must not be called after this function returns.
  // With no callback, overall stays None.
  if (!a.progress.is_none())
    overall = py::cpp_function([&progress, callback = a.progress](double fraction) {
      // A negative stage counts as 0. At stage 1 and fraction 0.5 the caller gets 1.5 /
      // kGenerationStages; clamping the fraction keeps a stage from spilling into the next.
      const int stage = std::max(0, progress.Stage());
      callback((stage + std::clamp(fraction, 0.0, 1.0)) / kGenerationStages);
    });
  RunCancellable(
      progress, [&] { outcome = GenerateFracture(request, progress); }, "quarvel.generate: the run was cancelled.",
      overall);
  if (!outcome.Completed()) ThrowProblem(outcome.failure.field, outcome.failure.message);
  return {std::make_shared<const FractureResult>(std::move(outcome.fracture)), {}};
}

Fracture Load(const PathArgument& path, double physicalSize) {
  const std::string file = PathFrom(path.object, "path");
  RequirePositive(physicalSize, "physical_size", "Physical size");
  auto result = std::make_shared<FractureResult>();
  std::string error;
  {
    // The read touches no Python object, so other Python threads may run. The block ends before
    // the error is raised, since raising it needs the GIL back.
    py::gil_scoped_release release;
    error = ReadFracture(file, physicalSize, *result);
  }
  if (!error.empty()) ThrowOsError(error);
  return {std::move(result), file};
}

namespace {

// voxel_size=None: the cell edge.
SolidOptions SolidsFrom(double baseThickness, const py::object& voxelSize) {
  SolidOptions solids;
  RequirePositive(baseThickness, "base_thickness", "The base thickness (mm)");
  solids.baseThickness = baseThickness;
  // None keeps the default voxelSize of SolidOptions. RequirePositive refuses a 0 from the caller,
  // so it cannot pass for the 0.0 that Voxelise reads as the cell edge.
  if (!voxelSize.is_none()) {
    solids.voxelSize = NumberFrom(voxelSize, "voxel_size");
    RequirePositive(solids.voxelSize, "voxel_size", "The voxel size (mm)");
  }
  return solids;
}

}  // namespace

py::list Save(const Fracture& fracture, const PathArgument& path, const FormatsArgument& formats,
              std::int64_t threads, double baseThickness, const py::object& voxelSize,
              const py::object& progressCallback) {
  const std::string name = PathFrom(path.object, "path");
  if (!NamesAFile(name)) ThrowArgument("path", "\"" + name + "\" does not name a file.");
  const std::vector<SaveFormat> chosen = FormatsFrom(formats.object);
  const FractureResult& result = *fracture.result;
  // Checked here too, to name the argument; the other formats write the aperture alone.
  if (!result.HasWalls())
    for (const SaveFormat format : chosen)
      if (FormatNeedsWalls(format))
        ThrowArgument("formats", std::string("\"") + NameOf(kFormats, format) +
                                     "\" needs both walls, and this fracture has only an aperture.");
  const SolidOptions solids = SolidsFrom(baseThickness, voxelSize);
  try {
    CheckFormats(result, chosen, solids);
  } catch (const std::invalid_argument& e) {
    ThrowArgument("formats", e.what());
  }
  const int saveThreads = ThreadCount(threads);
  Progress progress;
  SaveOutcome outcome;
  RunCancellable(
      progress,
      [&] {
        // Pictures cost 12 bytes a cell: made only when asked for.
        ResultBitmaps bitmaps;
        if (std::find(chosen.begin(), chosen.end(), SaveFormat::Bmp) != chosen.end())
          bitmaps = BuildBitmaps(result.topSurface, result.bottomSurface, result.aperture,
                                 result.statistics.bottomMinimum, result.statistics.topMaximum);
        if (progress.Cancelled()) throw CancelledError();
        SaveOptions options;
        options.stop = &progress;
        options.progress = &progress;
        options.threads = saveThreads;
        options.solids = solids;
        outcome = SaveResults(name, chosen, result, Pictures{&bitmaps.top.Image(), &bitmaps.bottom.Image(), &bitmaps.aperture.Image()}, options);
        if (outcome.cancelled) throw CancelledError();
      },
      "Fracture.save: cancelled; no file was replaced.", progressCallback);
  if (!outcome.failures.empty()) {
    std::string message;
    for (const std::string& failure : outcome.failures) message += (message.empty() ? "" : "; ") + failure;
    ThrowOsError("cannot write " + message);
  }
  py::list saved;
  for (const std::string& file : outcome.saved) saved.append(Decoded(file));
  return saved;
}

py::array_t<std::uint8_t> Voxelise(const Fracture& fracture, const py::object& voxelSize) {
  const FractureResult& result = *fracture.result;
  if (!result.HasWalls()) ThrowArgument("fracture", "the voxels need both walls, and this fracture has only an aperture.");
  // The 5.0 is there to satisfy the base thickness check; the voxel size is the one field used.
  const double size = SolidsFrom(5.0, voxelSize).voxelSize;
  auto grid = std::make_unique<VoxelGrid>();
  try {
    // If the engine throws, unwinding destroys this guard before the handler runs, so
    // ThrowArgument has the GIL again.
    py::gil_scoped_release free;
    *grid = Voxelise(result.topSurface, result.bottomSurface, size == 0.0 ? result.CellSize() : size);
  } catch (const std::invalid_argument& e) {
    ThrowArgument("voxel_size", e.what());
  }
  const VoxelShape shape = grid->shape;
  // Taken before release() gives the grid up to the capsule. The grid object stays where it is on
  // the heap, so the pointer holds until the capsule deletes it.
  std::uint8_t* data = grid->open.data();
  // The array takes over the voxels: a 2^31-voxel grid is not copied.
  py::capsule owner(grid.release(), [](void* p) { delete static_cast<VoxelGrid*>(p); });
  return py::array_t<std::uint8_t>({static_cast<py::ssize_t>(shape.layers), static_cast<py::ssize_t>(shape.rows),
                                    static_cast<py::ssize_t>(shape.columns)},
                                   data, owner);
}

// Two separate marks say what is known: generation covers the method, generator, seeds and
// periodic, inputsKnown the numbers. Grid size, physical size and statistics come from the result
// itself and are not None.
py::dict ParametersOf(const FractureResult& r) {
  // A file of an aperture alone records only what describes that aperture.
  const std::optional<GenerationChoices>& g = r.generation;
  py::dict d;
  d["method"] = g ? py::object(py::str(NameOf(kMethods, g->method))) : py::object(py::none());
  d["resolution"] = r.inputsKnown ? r.inputs.columns : r.aperture.Columns();
  d["rows"] = r.aperture.Rows();
  d["columns"] = r.aperture.Columns();
  d["periodic"] = g ? py::object(py::bool_(r.inputs.periodic)) : py::object(py::none());
  d["generator"] = g ? py::object(py::str(NameOf(kGenerators, g->generator))) : py::object(py::none());
  d["seed1"] = g ? py::object(py::int_(g->seed1)) : py::object(py::none());
  d["seed2"] = g ? py::object(py::int_(g->seed2)) : py::object(py::none());
  for (const NumberArgument& n : kNumberArguments) {
    if (n.field == ParameterField::PhysicalSize)
      d[n.keyword] = r.physicalSize;
    else
      d[n.keyword] = r.inputsKnown ? py::object(py::float_(InputValue(r.inputs, n.field))) : py::object(py::none());
  }
  const FractureStatistics& s = r.statistics;
  d["mean_aperture"] = s.meanAperture;
  d["top_maximum"] = s.topMaximum;
  d["bottom_minimum"] = s.bottomMinimum;
  return d;
}

py::tuple SeedsOf(std::int64_t realisation, std::int64_t seed1, std::int64_t seed2) {
  if (realisation < 1 || realisation > (std::int64_t{1} << 62))
    ThrowArgument("realisation", std::to_string(realisation) + " is not a realisation: they count from 1.");
  const RealisationSeeds s = SeedsOfRealisation(Seed(seed1, "seed1"), Seed(seed2, "seed2"), realisation);
  return py::make_tuple(s.seed1, s.seed2);
}

// Serves as __repr__, for example "<quarvel.Fracture 64 x 128, vesk, lecuyer, seeds 1 and 2, mean
// aperture 0.5 mm>". Without recorded choices, "loaded" stands in their place.
std::string Describe(const Fracture& fracture) {
  const FractureResult& r = *fracture.result;
  std::string text = "<quarvel.Fracture " + std::to_string(r.aperture.Rows()) + " x " +
                     std::to_string(r.aperture.Columns());
  if (const std::optional<GenerationChoices>& g = r.generation)
    text += std::string(", ") + NameOf(kMethods, g->method) + ", " + NameOf(kGenerators, g->generator) + ", seeds " +
            std::to_string(g->seed1) + " and " + std::to_string(g->seed2);
  else
    text += r.HasWalls() ? ", loaded" : ", aperture only, loaded";
  return text + ", mean aperture " + Number(r.statistics.meanAperture) + " mm>";
}

}  // namespace quarvel::python
