// quarvel.analyse, quarvel.flow, quarvel.closure and quarvel.shear: the pipeline's products
// as Python objects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "FractureApi.h"
#include "pipeline/Modules.h"

namespace quarvel::python {

namespace py = pybind11;

struct AnalyseArguments {
  std::optional<bool> hannWindow;
  bool flow = false;
  std::optional<std::vector<double>> closure;  // stresses, MPa
  double youngModulus = 50.0;
  double poissonRatio = 0.25;
  std::int64_t threads = 0;
  py::object progress = py::none();
  std::optional<double> hardness;  // GPa
  double pressureDrop = 1000.0, viscosity = 1.002e-3, fluidDensity = 998.2;
};
py::dict Analyse(const Fracture& fracture, const AnalyseArguments& arguments);

struct FlowArguments {
  std::optional<double> physicalSize;
  bool computeX = true;
  bool computeY = true;
  double tolerance = 1e-10;
  bool keepCellFlow = true;
  bool keepPressure = true;
  bool keepFaceFlow = true;
  std::int64_t threads = 0;
  py::object progress = py::none();
  double pressureDrop = 1000.0, viscosity = 1.002e-3, fluidDensity = 998.2;
  bool tensor = false;
  std::optional<bool> periodic;  // an array's map repeats at its edges (for the tensor)
};
py::dict Flow(const ApertureArgument& aperture, const FlowArguments& arguments);

struct ClosureArguments {
  std::vector<double> stresses;
  double youngModulus = 50.0;
  double poissonRatio = 0.25;
  std::optional<double> physicalSize;
  double tolerance = 1e-8;
  std::int64_t maxIterations = 20000;
  bool computeFlow = true;
  bool keepMaps = true;
  std::int64_t threads = 0;
  py::object progress = py::none();
  std::optional<double> hardness;  // GPa
};
py::dict Closure(const ApertureArgument& aperture, const ClosureArguments& arguments);

struct ShearArguments {
  std::vector<double> displacements;  // mm
  py::object direction;               // "x", "y" or degrees
  std::optional<std::vector<double>> stresses;
  double youngModulus = 50.0;
  double poissonRatio = 0.25;
  std::optional<double> hardness;
  std::int64_t threads = 0;
  py::object progress = py::none();
};
py::dict Shear(const Fracture& fracture, const ShearArguments& arguments);

struct TransportArguments {
  std::int64_t particles = 10000;
  std::string direction = "both";  // "x", "y" or "both"
  std::string injection = "flux";  // or "uniform"
  double diffusion = 0.0;          // m^2/s
  std::int64_t paths = 100;
  std::optional<double> physicalSize;
  double pressureDrop = 1000.0, viscosity = 1.002e-3;
  std::int64_t seed1 = 79975397, seed2 = 737375979;  // for an array; a generated fracture has its own
  std::int64_t threads = 0;
  py::object progress = py::none();
};
py::dict Transport(const ApertureArgument& aperture, const TransportArguments& arguments);

// A capability module's run (pipeline/Modules.h): its parameters as keywords
// (Python's spelling), physical_size, threads and progress; the dict of its
// part of the report, with its maps as arrays.
py::dict RunModule(const Capability& module, const py::object& aperture, const py::kwargs& keywords);

// The stresses closure() uses when none are given, MPa.
std::vector<double> DefaultStresses();

}  // namespace quarvel::python
