// quarvel-cli: the fracture generator without a window, for scripts and batch work.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "engine/GenerationRun.h"
#include "engine/Validation.h"
#include "export/SaveResults.h"
#include "pixels/ColourMap.h"

using namespace quarvel;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitWriteFailed = 1;
constexpr int kExitBadInput = 2;
constexpr int kExitCancelled = 130;

extern "C" void OnInterrupt(int) {
  // Lock-free atomic store: safe in a signal handler.
  TheRunState().cancelRequested.store(true);
}

std::string Number(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(10);
  out << v;
  return out.str();
}

void ShowProgress(const RunState& state) {
  const int stage = state.stageIndex.load();
  const double fraction = state.progressFraction.load();
  const int width = 30;
  const int filled = static_cast<int>(fraction * width + 0.5);
  std::fprintf(stderr, "\r\033[K[%d/9] %-45s [%.*s%*s] %3d%%", stage + 1, StageLabel(stage).c_str(), filled,
               "##############################", width - filled, "", static_cast<int>(fraction * 100 + 0.5));
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Generates a synthetic rough-walled fracture (two fractal walls and their aperture) "
               "and writes it in the chosen formats.",
               "quarvel-cli"};
  app.set_version_flag("--version", std::string("quarvel-cli ") + QUARVEL_VERSION);

  std::string output;
  std::vector<std::string> formats;
  std::string method = "brown", generator = "park-miller";
  int resolution = 64;
  std::int64_t seed1 = 79975397, seed2 = 737375979;
  FractureParameters p = DefaultInputs();
  bool quiet = false;

  app.add_option("--output", output, "Name the output files are derived from (extension replaced per format)")
      ->required();
  app.add_option("--format", formats, "frc, frt, fre, xyz, m2d or bmp; repeat or separate with commas (default frc)")
      ->delimiter(',')
      ->check(CLI::IsMember({"frc", "frt", "fre", "xyz", "m2d", "bmp"}));
  app.add_option("--method", method, "brown, kestle or vesk")->check(CLI::IsMember({"brown", "kestle", "vesk"}))
      ->capture_default_str();
  app.add_option("--resolution", resolution, "Grid points per side")
      ->check(CLI::IsMember({64, 128, 256, 512, 1024}))
      ->capture_default_str();
  app.add_option("--generator", generator, "park-miller, bays-durham or lecuyer")
      ->check(CLI::IsMember({"park-miller", "bays-durham", "lecuyer"}))
      ->capture_default_str();
  app.add_option("--seed1", seed1, "Seed of the top wall's generator, 0..2147483647")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{2147483647}))
      ->capture_default_str();
  app.add_option("--seed2", seed2, "Seed of the bottom wall's generator, 0..2147483647")
      ->check(CLI::Range(std::int64_t{0}, std::int64_t{2147483647}))
      ->capture_default_str();
  app.add_option("--physical-size", p.physicalSize, "Edge of the square sample (mm)")->capture_default_str();
  app.add_option("--mismatch-length", p.mismatchLength, "Mismatch length (mm)")->capture_default_str();
  app.add_option("--transition-length", p.transitionLength, "Transition length (mm, vesk)")->capture_default_str();
  app.add_option("--std-dev", p.standardDeviation, "Standard deviation of the heights (mm)")->capture_default_str();
  app.add_option("--anisotropy", p.anisotropy, "Anisotropy factor")->capture_default_str();
  app.add_option("--fractal-dimension", p.fractalDimension, "Fractal dimension")->capture_default_str();
  app.add_option("--max-matching", p.maxMatchingFraction, "Max matching fraction (kestle, vesk)")
      ->capture_default_str();
  app.add_option("--min-matching", p.minMatchingFraction, "Min matching fraction (vesk)")->capture_default_str();
  app.add_flag("--quiet", quiet, "No progress display");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "quarvel-cli: " << e.what() << "\n";
    return kExitBadInput;
  }

  if (formats.empty()) formats.push_back("frc");
  const std::map<std::string, MethodKind> methods = {
      {"brown", MethodKind::Brown}, {"kestle", MethodKind::Kestle}, {"vesk", MethodKind::Vesk}};
  const std::map<std::string, GeneratorKind> generators = {{"park-miller", GeneratorKind::ParkMiller},
                                                           {"bays-durham", GeneratorKind::BaysDurham},
                                                           {"lecuyer", GeneratorKind::LEcuyer}};
  const std::map<std::string, SaveFormat> saveFormats = {{"frc", SaveFormat::Frc}, {"frt", SaveFormat::Frt},
                                                         {"fre", SaveFormat::Fre}, {"xyz", SaveFormat::Xyz},
                                                         {"m2d", SaveFormat::M2d}, {"bmp", SaveFormat::Bmp}};
  RunRequest request;
  p.resolution = resolution;
  request.parameters = p;
  request.seed1 = static_cast<int>(seed1);
  request.seed2 = static_cast<int>(seed2);
  request.method = methods.at(method);
  request.generator = generators.at(generator);
  const std::string invalid = ValidateParameters(request.parameters, request.method);
  if (!invalid.empty()) {
    std::cerr << "quarvel-cli: " << invalid << "\n";
    return kExitBadInput;
  }

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  FractureResult result;
  RunState& state = TheRunState();
  CreateFractureThread run(result, state);
  const std::string refused = run.Start(request);
  if (!refused.empty()) {
    std::cerr << "quarvel-cli: " << refused << "\n";
    return kExitBadInput;
  }
  const bool showProgress = !quiet && isatty(STDERR_FILENO);
  while (run.Running()) {
    if (showProgress) ShowProgress(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (showProgress) std::fprintf(stderr, "\r\033[K");
  if (!run.Finish()) {
    std::cerr << "quarvel-cli: cancelled; nothing written\n";
    return kExitCancelled;
  }

  const ResultBitmaps bitmaps = BuildBitmaps(result.topSurface, result.bottomSurface, result.aperture,
                                             result.parameters.bottomMinimum, result.parameters.topMaximum);
  std::vector<std::string> failures;
  for (const std::string& f : formats) {
    const auto more = SaveResults(output, saveFormats.at(f), result, bitmaps.ForSaving());
    failures.insert(failures.end(), more.begin(), more.end());
  }
  std::cout << "mean aperture: " << Number(result.parameters.meanAperture) << "\n"
            << "top maximum: " << Number(result.parameters.topMaximum) << "\n"
            << "bottom minimum: " << Number(result.parameters.bottomMinimum) << "\n";
  for (const std::string& failure : failures) std::cerr << "quarvel-cli: cannot write " << failure << "\n";
  return failures.empty() ? kExitOk : kExitWriteFailed;
}
