/*
 * Declares the command line with CLI11, parses it and turns the result into an Options that the
 * rest of the program can use without further checks of its form. Most numbers are first bound as
 * text and converted after the parse, so a refusal can quote what was typed and name the option.
 * After the parse the path splits: a study file takes a short branch that returns early, while a
 * single fracture or an ensemble goes through the conversions and then the checks between options.
 * Those checks rely on order, since later ones read fields that earlier ones filled. A refusal
 * goes through one helper that prints and yields the exit status.
 */
#include "Options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iostream>
#include <iterator>
#include <locale>
#include <map>
#include <sstream>

#include "engine/Validation.h"
#include "pipeline/Modules.h"

namespace quarvel::cli {

std::string Number(double v) {
  std::ostringstream out;
  // The classic locale keeps the decimal point a '.' and leaves out digit grouping, whatever the
  // global locale is. With the precision below, 1234567.891234 comes out as 1234567.891.
  out.imbue(std::locale::classic());
  out.precision(10);
  out << v;
  return out.str();
}

namespace {

// Succeeds only if the whole text is one integer: "12x" stops before the end, an empty text has no
// digits, and a number too large for long long sets ec. Blanks and a leading '+' are refused too,
// but a minus sign is accepted, so callers check the range themselves.
bool ParseWhole(const std::string& text, long long& value) {
  const auto [stop, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc() && stop == text.data() + text.size();
}

// A name the output files can be derived from: its last part must name a file.
bool NamesAFile(const std::string& name) {
  // Only '/' separates folders here. "out/run.frc" is judged by "run.frc", while "out/" leaves an
  // empty last part and is refused.
  const auto slash = name.find_last_of('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  return !last.empty() && last != "." && last != "..";
}

// The options of the eight numbers.
struct NumberOption {
  // The field is the link to the value itself: InputValue finds the number in the inputs by it,
  // both for the default shown in the help and for storing what was given.
  ParameterField field;
  const char* name;
  const char* help;
  // True bars the option together with --input. The physical size is the exception, because a file
  // may not carry one.
  bool generationOnly;
};
// One row drives the declaration, the conversion after the parse and the option named in a
// parameter message. A new row therefore needs no other change in ParseOptions, provided
// InputValue knows its field.
constexpr NumberOption kNumberOptions[] = {
    {ParameterField::PhysicalSize, "--physical-size",
     "Length of the sample along x, the columns (mm; cells are square); with --input, for files that give "
     "none", false},
    {ParameterField::MismatchLength, "--mismatch-length", "Mismatch length (mm)", true},
    {ParameterField::TransitionLength, "--transition-length", "Transition length (mm, vesk)", true},
    {ParameterField::StandardDeviation, "--std-dev", "Standard deviation of the heights (mm)", true},
    {ParameterField::Anisotropy, "--anisotropy", "Anisotropy factor", true},
    {ParameterField::FractalDimension, "--fractal-dimension", "Fractal dimension", true},
    {ParameterField::MaxMatchingFraction, "--max-matching", "Max matching fraction (kestle, vesk)", true},
    {ParameterField::MinMatchingFraction, "--min-matching", "Min matching fraction (vesk)", true},
};

// Resolution is answered first because it is an integer option with its own declaration and no row
// in the table.
const char* OptionFor(ParameterField field) {
  if (field == ParameterField::Resolution) return "--resolution";
  for (const NumberOption& n : kNumberOptions)
    if (n.field == field) return n.name;
  return "";
}

// Returns the exit status, so that a check can print its message and leave ParseOptions in one
// statement.
int Refuse(const std::string& option, const std::string& message) {
  std::cerr << "quarvel-cli: " << option << ": " << message << "\n";
  return kExitBadInput;
}

}  // namespace

std::string OptionForField(ParameterField field) { return OptionFor(field); }

// Expects a freshly constructed Options: lists are appended to, and a field whose option is absent
// mostly keeps the value it came with. After a refusal o may be partly filled and should not be
// used.
int ParseOptions(int argc, char** argv, Options& o) {
  CLI::App app{"Generates a synthetic rough-walled fracture (two fractal walls and their aperture), or reads "
               "one, and writes it, its flow, its closure under stress and its analysis.",
               "quarvel-cli"};
  app.set_version_flag("--version", std::string("quarvel-cli ") + QUARVEL_VERSION);

  // CLI11 writes into these locals during the parse, so they must live until it ends. Their
  // initial values are the defaults, and they are copied into o only once they have been checked.
  std::vector<std::string> formats;
  std::string method = "brown", generator = "park-miller";
  int resolution = 64, rows = 0, columns = 0;
  bool nonPeriodic = false;
  // Held in 64 bits so that a value such as 2147483648 reaches the range check as typed. Once the
  // check has passed, the later cast to int loses nothing.
  std::int64_t seed1 = 79975397, seed2 = 737375979;
  GenerationInputs& p = o.request.inputs;
  // These stay empty unless given. Whether an option was given is asked of app.count, not of the
  // text, so an explicit empty value is still noticed.
  std::string pressureDropText, viscosityText, densityText, diffusionText, injection = "flux";
  long long particles = 10000, paths = 100;
  std::string closureText, youngText, poissonText, hardnessText, rangeText, baseText, voxelText, shearText,
      shearDirectionText;
  int realisations = 0, jobs = 0;

  auto* input = app.add_option("--input", o.input,
                               "Read this fracture instead of generating one: .frc (walls and aperture), or .m2d, "
                               ".npy, .gsf (an aperture in mm)");
  app.add_option("--output", o.output, "Name the output files are derived from (extension replaced per format)");
  app.add_option("--format", formats,
                 "frc, frt, fre, xyz, m2d, bmp, npy, vti, gsf, stl (the walls as solids) or voxels (the void); "
                 "repeat or separate with commas (default frc)")
      ->delimiter(',')
      ->check(CLI::IsMember({"frc", "frt", "fre", "xyz", "m2d", "bmp", "npy", "vti", "gsf", "stl", "voxels"}));
  // Gathers the options that describe a fracture to be made. They make no sense for one that is
  // read, and each is barred with --input further down.
  std::vector<CLI::Option*> generation;
  generation.push_back(app.add_option("--method", method, "brown, kestle or vesk")
                           ->check(CLI::IsMember({"brown", "kestle", "vesk"}))
                           ->capture_default_str());
  // Shared by --resolution, --rows and --columns, so a rectangular grid has sides from the same
  // set as a square one.
  const auto powersOfTwo = CLI::IsMember({64, 128, 256, 512, 1024, 2048, 4096, 8192});
  generation.push_back(app.add_option("--resolution", resolution, "Grid points per side: a power of two from 64 to 8192")
                           ->check(powersOfTwo)
                           ->capture_default_str());
  generation.push_back(app.add_option("--rows", rows, "Grid points along y, with --columns instead of --resolution: "
                                                       "a power of two from 64 to 8192")
                           ->check(powersOfTwo));
  generation.push_back(app.add_option("--columns", columns, "Grid points along x (with --rows)")->check(powersOfTwo));
  generation.push_back(app.add_flag("--non-periodic", nonPeriodic,
                                    "Walls that do not repeat at their edges: cut from walls twice as long each way"));
  generation.push_back(app.add_option("--generator", generator, "park-miller, bays-durham or lecuyer")
                           ->check(CLI::IsMember({"park-miller", "bays-durham", "lecuyer"}))
                           ->capture_default_str());
  generation.push_back(app.add_option("--seed1", seed1, "Seed of the top wall's generator, 0..2147483647")
                           ->check(CLI::Range(std::int64_t{0}, std::int64_t{2147483647}))
                           ->capture_default_str());
  generation.push_back(app.add_option("--seed2", seed2, "Seed of the bottom wall's generator, 0..2147483647")
                           ->check(CLI::Range(std::int64_t{0}, std::int64_t{2147483647}))
                           ->capture_default_str());
  // Entry i belongs to row i of kNumberOptions, here and in the conversion loop after the parse.
  // CLI11 keeps references to the strings, so the array must not move or go out of scope before
  // then.
  std::string numberTexts[std::size(kNumberOptions)];
  for (size_t i = 0; i < std::size(kNumberOptions); ++i) {
    const NumberOption& n = kNumberOptions[i];
    // The default in the help is read from the inputs themselves, so it cannot drift from the
    // value a run uses when the option is absent.
    CLI::Option* option =
        app.add_option(n.name, numberTexts[i], n.help)->default_str(Number(InputValue(p, n.field)));
    if (n.generationOnly) generation.push_back(option);
  }
  app.add_flag("--flow", o.work.flow, "Compute the flow in x and y: hydraulic apertures, and the flow-rate maps when "
                                 "matrix formats are written");
  // default_str only sets what the help shows. Without the option the text stays empty and the
  // fluid in o.work keeps its own value.
  app.add_option("--pressure-drop", pressureDropText, "Pressure drop across the sample for the flow rates and "
                                                     "velocities (Pa)")
      ->default_str(Number(Fluid{}.pressureDrop));
  app.add_option("--viscosity", viscosityText, "Dynamic viscosity of the fluid (Pa s; default water at 20 C)")
      ->default_str(Number(Fluid{}.viscosity));
  app.add_option("--fluid-density", densityText, "Density of the fluid, for the transmissivity and hydraulic "
                                                 "conductivity (kg/m^3; default water at 20 C)")
      ->default_str(Number(Fluid{}.density));
  app.add_flag("--transport", o.work.transport, "Track particles through the flow field in x and y (the flow is "
                                                "solved for it): breakthrough, dispersion, channelling");
  app.add_option("--particles", particles, "Particles per direction, for --transport")->capture_default_str();
  app.add_option("--injection", injection, "Where --transport's particles start on the inlet: flux (in proportion "
                                           "to the inflow) or uniform (evenly over the open inlet)")
      ->check(CLI::IsMember({"flux", "uniform"}))
      ->capture_default_str();
  app.add_option("--diffusion", diffusionText, "Molecular diffusion coefficient for --transport (m^2/s)")
      ->default_str("0");
  app.add_option("--paths", paths, "Particles whose paths --transport writes to NAME.paths-x.vtp and -y.vtp")
      ->capture_default_str();
  app.add_flag("--tensor", o.work.tensor, "The 2 x 2 transmissivity tensor of the map repeated in x and y, its "
                                          "principal values and axis (periodic maps only)");
  app.add_flag("--periodic", o.work.periodicInput, "The --input map repeats at its edges (for --tensor)");
  app.add_option("--report", o.report, "Write the analysis (statistics, spectra, fractal dimensions, matching) as "
                                       "JSON to this file, or to stdout with -");
  app.add_flag("--hann-window", o.work.hannWindow, "Apply a Hann window before the report's spectra (for data that is "
                                              "not periodic, such as measured maps)");
  app.add_option("--closure", closureText, "Close the fracture under these normal stresses (MPa, ascending, >= 0, "
                                           "separated by commas)");
  // The "5" is display text alone; the value used without the option is the one SolidOptions
  // starts with, so the two have to be changed together.
  app.add_option("--base-thickness", baseText,
                 "For --format stl: thickness of each wall's solid beyond its lowest (bottom) or highest (top) "
                 "point (mm)")
      ->default_str("5");
  app.add_option("--voxel-size", voxelText, "For --format voxels: height of a voxel (mm; default the cell edge)");
  app.add_option("--shear", shearText, "Slide the top wall over the bottom one by these displacements (mm, "
                                       "ascending, >= 0, separated by commas); each sheared map's flow is solved, and "
                                       "it is closed under every --closure stress");
  app.add_option("--shear-direction", shearDirectionText, "Direction of --shear: x, y or an angle from x towards y "
                                                          "in degrees")
      ->default_str("x");
  app.add_option("--young-modulus", youngText, "Young's modulus of the rock (GPa), for --closure")->default_str("50");
  app.add_option("--poisson-ratio", poissonText, "Poisson's ratio of the rock, for --closure")->default_str("0.25");
  app.add_option("--hardness", hardnessText, "Hardness of the rock (GPa), for --closure: the contact pressure is "
                                             "capped there and cells at it yield (default: none, purely elastic)");
  auto* realisationsOption =
      app.add_option("--realisations", realisations, "Make this many fractures from one set of parameters; "
                                                     "realisation i gets its own seeds (see the README)");
  app.add_option("--jobs", jobs, "Realisations made side by side (default: all cores)");
  // Zero stands for all cores. The range check applies only to a value that was given, so zero can
  // be reached just by leaving the option out.
  int threads = 0;
  app.add_option("--threads", threads, "Threads for all the work (default: all cores); the results do not depend on it")
      ->check(CLI::Range(1, 4096));
  app.add_option("--realisation-range", rangeText, "A:B makes only realisations A .. B-1 (from 1)");
  app.add_option("--summary", o.summary,
                 "Write one CSV row per realisation; their mean, std, min and max go to NAME.stats.csv beside it");
  app.add_flag("--quiet", o.quiet, "No progress display");
  std::string batchRangeText;
  app.add_option("--batch", o.batch, "Make the runs of this study file (TOML: shared options, then a [sweep] table "
                                     "or [[run]] tables; see the README), with one summary");
  app.add_flag("--resume", o.resume, "With --batch: keep the runs whose files are complete from before");
  app.add_option("--batch-range", batchRangeText, "With --batch: A:B makes only runs A .. B-1 (from 1)");
  // The capability modules' options, from their parameters.
  std::map<std::string, std::string> moduleTexts;
  // A std::map does not move its elements when others are added, so the references handed to CLI11
  // stay valid while later modules insert their keys. A vector that grows would break them.
  std::map<std::string, bool> moduleFlags;
  for (const Capability* m : Modules())
    for (const ParameterSpec& s : m->Parameters()) {
      // The module's key is also the option's name, so it must not equal the name of an option
      // declared above: CLI11 throws when a name is added twice.
      const std::string name = "--" + std::string(s.key);
      std::string help(s.help);
      if (!s.unit.empty()) help += " (" + std::string(s.unit) + ")";
      if (!s.choices.empty()) help += ": " + std::string(s.choices);
      if (s.kind == ValueKind::Flag) {
        app.add_flag(name, moduleFlags[std::string(s.key)], help);
      } else {
        // Everything but a flag is taken as text, because the kind is known only at run time.
        // ParseValue converts it after the parse according to the specification.
        CLI::Option* option = app.add_option(name, moduleTexts[std::string(s.key)], help);
        if (!s.value.empty()) option->default_str(std::string(s.value));
      }
    }
  app.add_option("--test-pause-at", o.pauseAt, "")->group("");  // hidden: for the tests
  // Giving both makes app.parse throw, so the clash ends in the ParseError branch below. Barring
  // --realisations as well means that an ensemble is always generated, never read from a file.
  for (CLI::Option* g : generation) input->excludes(g);
  input->excludes(realisationsOption);

  try {
    // Fills the bound variables and runs the validators attached above. Help and version requests
    // also leave by exception, and must be caught before ParseError, which is their base class.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Prints the help text and returns CLI11's status for it, which is 0.
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Printed here and not through app.exit, so that the message has the same form as Refuse's and
    // the status is kExitBadInput instead of one of CLI11's own codes.
    std::cerr << "quarvel-cli: " << e.what() << "\n";
    return kExitBadInput;
  }

  // A study file holds everything but how its runs are made.
  if (app.count("--batch") || app.count("--resume") || app.count("--batch-range")) {
    // Reached when --resume or --batch-range stands alone; if both do, --resume is the one named.
    if (!app.count("--batch")) return Refuse(app.count("--resume") ? "--resume" : "--batch-range", "needs --batch");
    // Goes through every declared option, including those of the modules, so a new option is
    // refused beside --batch unless it is added to the list of names below.
    for (const CLI::Option* option : app.get_options()) {
      if (option->get_lnames().empty()) continue;
      const std::string name = "--" + option->get_lnames().front();
      if (option->count() > 0 && name != "--batch" && name != "--resume" && name != "--batch-range" &&
          name != "--summary" && name != "--jobs" && name != "--threads" && name != "--quiet" &&
          name != "--test-pause-at")
        return Refuse(name, "give it in the study file of --batch");
    }
    // Options::Batch() judges by whether the name is empty, so an empty name let through here
    // would later look like a run without a study.
    if (o.batch.empty()) return Refuse("--batch", "needs a file name");
    if (app.count("--summary") && !NamesAFile(o.summary))
      return Refuse("--summary", "\"" + o.summary + "\" does not name a file");
    // Only a given value is tested, since the untouched 0 means all cores.
    if (app.count("--jobs") && jobs < 1) return Refuse("--jobs", "needs at least 1");
    o.jobs = jobs;
    if (app.count("--batch-range")) {
      const auto colon = batchRangeText.find(':');
      long long a = 0, b = 0;
      if (colon == std::string::npos || !ParseWhole(batchRangeText.substr(0, colon), a) ||
          !ParseWhole(batchRangeText.substr(colon + 1), b))
        return Refuse("--batch-range", "\"" + batchRangeText + "\" is not A:B");
      // B is exclusive and may be one past the largest 32-bit run number, so the stored last run
      // is at most 2147483647 and fits a long of either size.
      if (a < 1 || b <= a || b > 2147483648LL)
        return Refuse("--batch-range", "\"" + batchRangeText + "\" must satisfy 1 <= A < B");
      // From A:B to an inclusive range: "3:6" stores 3 and 5, which makes runs 3, 4 and 5.
      o.batchFirst = static_cast<long>(a);
      o.batchLast = static_cast<long>(b - 1);
    }
    o.request.threads = o.work.threads = threads;
    // Leaves before the conversions and defaults below, so o carries no formats, stresses or
    // generation inputs from this command line; those come from the study file.
    return -1;
  }

  for (const Capability* m : Modules())
    for (const ParameterSpec& s : m->Parameters()) {
      const std::string name = "--" + std::string(s.key);
      // Only options that were given are set, so the request records what was asked for and not
      // the defaults.
      if (app.count(name) == 0) continue;
      ParameterValue value = true;
      // ParseValue reports trouble as a message and success as an empty string. A flag needs no
      // conversion: being given is its value, true.
      if (s.kind != ValueKind::Flag)
        if (const std::string message = ParseValue(s, moduleTexts[std::string(s.key)], value); !message.empty())
          return Refuse(name, message);
      o.work.modules.Set(s.key, std::move(value));
    }
  for (size_t i = 0; i < std::size(kNumberOptions); ++i) {
    const NumberOption& n = kNumberOptions[i];
    if (app.count(n.name) == 0) continue;
    // InputValue gives access to the number inside p, so ParseNumber stores straight into the
    // inputs. Whether the value is sensible is left to CheckParameters at the end, which needs the
    // method and the grid as well.
    if (!ParseNumber(numberTexts[i], InputValue(p, n.field)))
      return Refuse(n.name, "\"" + numberTexts[i] + "\" is not a number");
  }
  // The count catches an explicit empty name, which would otherwise pass for no output at all.
  if (!o.output.empty() || app.count("--output")) {
    if (!NamesAFile(o.output)) return Refuse("--output", "\"" + o.output + "\" does not name a file");
  }
  const std::map<std::string, SaveFormat> saveFormats = {
      {"frc", SaveFormat::Frc}, {"frt", SaveFormat::Frt}, {"fre", SaveFormat::Fre},
      {"xyz", SaveFormat::Xyz}, {"m2d", SaveFormat::M2d}, {"bmp", SaveFormat::Bmp},
      {"npy", SaveFormat::Npy}, {"vti", SaveFormat::Vti}, {"gsf", SaveFormat::Gsf},
      {"stl", SaveFormat::Stl}, {"voxels", SaveFormat::Voxels}};
  for (const std::string& f : formats) {
    // at() cannot miss, because the option's validator has already limited the names to these. A
    // format added to one list has to be added to the other, or at() throws.
    const SaveFormat format = saveFormats.at(f);
    // Keeps the first mention of each format: "stl,frc,stl" becomes stl, frc. A repeated format
    // would otherwise have its files listed twice.
    if (std::find(o.formats.begin(), o.formats.end(), format) == o.formats.end()) o.formats.push_back(format);
  }
  o.bitmaps = std::find(o.formats.begin(), o.formats.end(), SaveFormat::Bmp) != o.formats.end();
  if (!o.formats.empty() && o.output.empty()) return Refuse("--format", "needs --output to name the files");
  if (o.formats.empty() && !o.output.empty()) {
    // A generated fracture falls back to .frc. For one that was read there is no such default, so
    // the format has to be named.
    if (!o.input.empty()) return Refuse("--output", "with --input, say which --format to write");
    o.formats.push_back(SaveFormat::Frc);
  }
  if (o.report == "" && app.count("--report")) return Refuse("--report", "needs a file name, or - for stdout");
  if (o.input.empty() && app.count("--input")) return Refuse("--input", "needs a file name");

  // Comma-separated values >= 0 in ascending order, none twice.
  struct AscendingList {
    // The last member refers to the list inside o.work, so the loop fills the request directly and
    // serves both options with one set of messages.
    const char* option;
    const std::string& text;
    const char* noun;  // "stress": "stress 5 MPa", "the stresses"
    const char* unit;
    std::vector<double>& values;
  };
  for (const AscendingList& l : {AscendingList{"--closure", closureText, "stress", "MPa", o.work.stresses},
                                 AscendingList{"--shear", shearText, "displacement", "mm", o.work.shear}}) {
    if (!app.count(l.option)) continue;
    // The units and nouns go only into the messages; the values are stored as typed, in MPa or mm.
    const std::string noun = l.noun, unit = l.unit, plural = noun == "stress" ? "stresses" : noun + "s";
    std::stringstream list(l.text);
    std::string item;
    while (std::getline(list, item, ',')) {
      double value;
      // Items are checked as they arrive, so the first bad one is the one reported, and values
      // before it are already in the list when the refusal returns.
      if (!ParseNumber(item, value)) return Refuse(l.option, "\"" + item + "\" is not a number");
      if (!std::isfinite(value) || value < 0) return Refuse(l.option, noun + " " + item + " " + unit + " is not >= 0");
      value += 0.0;  // -0 is 0, in the lines and the file names
      // Equality is tested before order so that "0,5,5" is told that 5 is given twice, not that
      // the list is out of order. Comparing with the last value is enough, as the list so far is
      // ascending.
      if (!l.values.empty() && value == l.values.back())
        return Refuse(l.option, noun + " " + item + " " + unit + " is given twice");
      if (!l.values.empty() && value < l.values.back())
        return Refuse(l.option, "the " + plural + " must be in ascending order");
      l.values.push_back(value);
    }
    // getline yields no empty item after a final comma, so "5," would pass as "5" without the
    // second test. For an empty text the first test is already true, and back() is never called on
    // it.
    if (l.values.empty() || l.text.back() == ',')
      return Refuse(l.option, "\"" + l.text + "\" is not a list of " + plural);
  }
  if (app.count("--shear-direction")) {
    // The letters are shorthand for angles measured from x towards y, so x is 0 and y is 90
    // degrees.
    if (shearDirectionText == "x" || shearDirectionText == "y")
      o.work.shearDirection = shearDirectionText == "x" ? 0.0 : 90.0;
    else if (!ParseNumber(shearDirectionText, o.work.shearDirection) || !std::isfinite(o.work.shearDirection))
      return Refuse("--shear-direction", "\"" + shearDirectionText + "\" is not x, y or an angle in degrees");
    // The list is filled by the loop above, so this test must stay after it.
    if (o.work.shear.empty()) return Refuse("--shear-direction", "needs --shear");
  }
  // Binds an option to the field it sets. The number is written to that field before it is
  // checked, which is harmless because a refusal ends the parse.
  struct PositiveOption {
    const char* name;
    const std::string& text;
    const char* what;
    const char* unit;
    double& value;
  };
  for (const PositiveOption& n : {PositiveOption{"--young-modulus", youngText, "Young's modulus", "GPa", o.work.closure.youngModulus},
                                  PositiveOption{"--base-thickness", baseText, "the base thickness", "mm", o.solids.baseThickness},
                                  PositiveOption{"--voxel-size", voxelText, "the voxel size", "mm", o.solids.voxelSize},
                                  PositiveOption{"--pressure-drop", pressureDropText, "the pressure drop", "Pa", o.work.fluid.pressureDrop},
                                  PositiveOption{"--viscosity", viscosityText, "the viscosity", "Pa s", o.work.fluid.viscosity},
                                  PositiveOption{"--fluid-density", densityText, "the fluid density", "kg/m^3", o.work.fluid.density}}) {
    if (!app.count(n.name)) continue;
    if (!ParseNumber(n.text, n.value)) return Refuse(n.name, "\"" + n.text + "\" is not a number");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused along with zero and negative values; isfinite then rules out infinity.
    if (!(n.value > 0) || !std::isfinite(n.value))
      return Refuse(n.name, std::string(n.what) + " " + n.text + " " + n.unit + " must be positive");
  }
  for (const char* option : {"--particles", "--injection", "--diffusion", "--paths"})
    if (app.count(option) && !o.work.transport) return Refuse(option, "needs --transport");
  if (app.count("--periodic") && o.input.empty()) return Refuse("--periodic", "is for an --input map");
  // The upper limit also keeps the cast to long below exact where long has 32 bits.
  if (particles < 1 || particles > 1000000000LL) return Refuse("--particles", "needs 1 to 1000000000 particles");
  if (paths < 0 || paths > particles) return Refuse("--paths", "must lie between 0 and --particles");
  {
    TransportOptions& t = o.work.transportOptions;
    t.particles = static_cast<long>(particles);
    t.keepPaths = static_cast<long>(paths);
    t.injection = injection == "uniform" ? Injection::Uniform : Injection::FluxWeighted;
    if (app.count("--diffusion")) {
      if (!ParseNumber(diffusionText, t.diffusion)) return Refuse("--diffusion", "\"" + diffusionText + "\" is not a number");
      // Zero is allowed here, unlike for the positive options above: it leaves molecular diffusion
      // out. The negated form refuses NaN.
      if (!(t.diffusion >= 0) || !std::isfinite(t.diffusion))
        return Refuse("--diffusion", "the diffusion coefficient " + diffusionText + " m^2/s must be >= 0");
    }
  }
  if (app.count("--hardness")) {
    // The comparison with the stresses below needs the parsed --closure list.
    if (!app.count("--closure")) return Refuse("--hardness", "needs --closure");
    double hardness = 0.0;
    if (!ParseNumber(hardnessText, hardness)) return Refuse("--hardness", "\"" + hardnessText + "\" is not a number");
    if (!(hardness > 0) || !std::isfinite(hardness))
      return Refuse("--hardness", "the hardness " + hardnessText + " GPa must be positive");
    // At or above H every cell would yield and the load could not be carried.
    for (const double stress : o.work.stresses)
      if (!(stress < 1000.0 * hardness))
        return Refuse("--hardness", "stress " + Number(stress) + " MPa is not below the hardness " + hardnessText +
                                        " GPa");
    // Stored only when given. An unset hardness means no cap, and it also keeps the plastic
    // fraction out of the printed lines.
    o.work.closure.hardness = hardness;
  }
  if (app.count("--poisson-ratio")) {
    double& poissonRatio = o.work.closure.poissonRatio;
    if (!ParseNumber(poissonText, poissonRatio))
      return Refuse("--poisson-ratio", "\"" + poissonText + "\" is not a number");
    // Both ends are excluded: they are the limits of a stable isotropic elastic solid, with 0.5
    // being incompressible. NaN fails the comparisons and is refused.
    if (!(poissonRatio > -1 && poissonRatio < 0.5))
      return Refuse("--poisson-ratio", "Poisson's ratio " + poissonText + " must lie between -1 and 0.5");
  }

  if (app.count("--realisations")) {
    if (realisations < 1) return Refuse("--realisations", "needs at least 1");
    // From here on o.Ensemble() is true, which the checks of --realisation-range, --summary,
    // --jobs and --report below depend on. The range starts as the whole ensemble.
    o.realisations = realisations;
    o.firstRealisation = 1;
    o.lastRealisation = realisations;
  }
  if (app.count("--jobs")) {
    if (jobs < 1) return Refuse("--jobs", "needs at least 1");
    o.jobs = jobs;
  }
  if (app.count("--realisation-range")) {
    if (!o.Ensemble()) return Refuse("--realisation-range", "needs --realisations");
    const auto colon = rangeText.find(':');
    long long a = 0, b = 0;
    if (colon == std::string::npos || !ParseWhole(rangeText.substr(0, colon), a) ||
        !ParseWhole(rangeText.substr(colon + 1), b))
      return Refuse("--realisation-range", "\"" + rangeText + "\" is not A:B");
    // The sum is made in long long, because the largest int count plus one would overflow an int.
    // With 10 realisations B may be 11, and "2:5" makes 2, 3 and 4.
    if (a < 1 || b <= a || b > static_cast<long long>(realisations) + 1)
      return Refuse("--realisation-range", "\"" + rangeText + "\" must satisfy 1 <= A < B <= " +
                                               std::to_string(static_cast<long long>(realisations) + 1));
    o.firstRealisation = static_cast<int>(a);
    o.lastRealisation = static_cast<int>(b - 1);
  }
  if (!o.summary.empty() && !o.Ensemble()) return Refuse("--summary", "needs --realisations");
  if ((app.count("--jobs")) && !o.Ensemble()) return Refuse("--jobs", "needs --realisations");
  if (o.Ensemble() && o.report == "-") return Refuse("--report", "an ensemble writes one report per realisation: name a file");

  // As with the formats, the names here must match the validators' lists above, since at() throws
  // for a name it does not hold.
  const std::map<std::string, MethodKind> methods = {
      {"brown", MethodKind::Brown}, {"kestle", MethodKind::Kestle}, {"vesk", MethodKind::Vesk}};
  const std::map<std::string, GeneratorKind> generators = {{"park-miller", GeneratorKind::ParkMiller},
                                                           {"bays-durham", GeneratorKind::BaysDurham},
                                                           {"lecuyer", GeneratorKind::LEcuyer}};
  if (app.count("--rows") || app.count("--columns")) {
    // Two ways to size the grid, and mixing them is refused by count, so even --resolution 64, the
    // default, clashes when typed.
    if (app.count("--resolution")) return Refuse("--resolution", "give either --resolution or --rows and --columns");
    if (!app.count("--columns")) return Refuse("--rows", "needs --columns too");
    if (!app.count("--rows")) return Refuse("--columns", "needs --rows too");
    p.rows = rows;
    p.columns = columns;
  } else {
    p.SetResolution(resolution);
  }
  p.periodic = !nonPeriodic;
  GenerationChoices& c = o.request.choices;
  c.seed1 = static_cast<int>(seed1);
  c.seed2 = static_cast<int>(seed2);
  c.method = methods.at(method);
  c.generator = generators.at(generator);
  o.request.threads = o.work.threads = threads;
  o.work.transportOptions.seed1 = c.seed1;  // a generated fracture's particles draw from its seeds anyway
  o.work.transportOptions.seed2 = c.seed2;
  // What the work keeps follows from what is written.
  const bool files = !o.formats.empty();
  // Maps are kept only for files that will be written. A report alone does not ask for them, so
  // such a run can do without holding the fields in memory.
  o.work.keepCellFlow = o.work.keepPressure = files;
  o.work.closure.keepMaps = files;
  o.work.keepShearMaps = files;
  // A summary row needs the analysis as much as a report does, even if no report is written.
  o.work.analysis = !o.report.empty() || !o.summary.empty();
  if (o.input.empty()) {
    // Comes last because it judges the numbers together with the grid, the periodic flag and the
    // method set just above. The problem names a field, which OptionFor turns back into the option
    // to blame.
    const ParameterProblem invalid = CheckParameters(p, c.method);
    if (invalid) return Refuse(OptionFor(invalid.field), invalid.message);
    for (const ParameterProblem& w : ParameterWarnings(p, c.method))  // runs, as given, but said
      std::cerr << "quarvel-cli: warning: " << OptionFor(w.field) << ": " << w.message << "\n";
  } else if (!(p.physicalSize > 0) || !std::isfinite(p.physicalSize)) {
    return Refuse("--physical-size", "Physical size " + Number(p.physicalSize) + " must be positive.");
  }
  return -1;
}

}  // namespace quarvel::cli
