// quarvel.generate, quarvel.load, Fracture.save and what they share.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Convert.h"
#include "engine/GenerationRun.h"

namespace quarvel::python {

namespace py = pybind11;

// A fracture handed to Python. Never changed once made: its arrays are views
// of these matrices, and several threads may read it at once.
struct Fracture {
  std::shared_ptr<const FractureResult> result;
  std::string file;  // the path it was read from, as given; empty when generated
};

// generate()'s keywords, as the caller gave them.
struct GenerateArguments {
  std::string method = "brown";
  std::optional<std::int64_t> resolution;  // 64 when neither it nor rows and columns are given
  std::string generator = "park-miller";
  std::int64_t seed1 = 79975397;
  std::int64_t seed2 = 737375979;
  double physicalSize = 100.0;
  double mismatchLength = 15.0;
  double transitionLength = 10.0;
  double standardDeviation = 1.0;
  double anisotropy = 1.0;
  double fractalDimension = 2.1;
  double maxMatching = 1.0;
  double minMatching = 0.0;
  std::int64_t threads = 0;
  py::object progress = py::none();
  std::optional<std::int64_t> rows, columns;
  bool periodic = true;
};

Fracture Generate(const GenerateArguments& arguments);
Fracture Load(const PathArgument& path, double physicalSize);
// The files written, in writing order.
py::list Save(const Fracture& fracture, const PathArgument& path, const FormatsArgument& formats,
              std::int64_t threads, double baseThickness, const py::object& voxelSize, const py::object& progress);

// The void of the fracture as voxels: a uint8 array (layers, rows, columns),
// 1 open; voxelSize None for the cell edge.
py::array_t<std::uint8_t> Voxelise(const Fracture& fracture, const py::object& voxelSize);

// The inputs, seeds, method, generator and statistics, under generate()'s
// keywords. What a loaded file does not record is None.
py::dict ParametersOf(const FractureResult& result);

// (seed1, seed2) of a realisation (from 1) of the ensemble started from the seeds.
py::tuple SeedsOf(std::int64_t realisation, std::int64_t seed1, std::int64_t seed2);

std::string Describe(const Fracture& fracture);

}  // namespace quarvel::python
