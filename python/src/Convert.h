// Between the engine's types and Python's: matrices as NumPy arrays, JSON as
// dicts, paths, and the ValueError that names the caller's argument.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "numerics/Matrix.h"

namespace quarvel::python {

namespace py = pybind11;

// An argument taken as any object and checked by hand, named in help() by
// Tag::kName.
template <typename Tag>
struct Loose {
  py::object object;
};
struct PathTag {
  static constexpr char kName[] = "Union[str, bytes, os.PathLike]";
};
struct FormatsTag {
  static constexpr char kName[] = "Union[str, Sequence[str]]";
};
struct ApertureTag {
  static constexpr char kName[] = "Union[Fracture, numpy.ndarray]";
};
// clang-format off
struct RealTag { static constexpr char kName[] = "float"; };
struct WholeTag { static constexpr char kName[] = "int"; };
struct RealsTag { static constexpr char kName[] = "Sequence[float]"; };
// clang-format on
// Numeric keywords, taken as given and converted by Real, Whole and Reals,
// which name the keyword in every error: one conversion for every function.
using RealArgument = Loose<RealTag>;
using WholeArgument = Loose<WholeTag>;
using RealsArgument = Loose<RealsTag>;
using PathArgument = Loose<PathTag>;
using FormatsArgument = Loose<FormatsTag>;
using ApertureArgument = Loose<ApertureTag>;

// ValueError "argument: message", the argument as the Python caller spells it.
[[noreturn]] void ThrowArgument(const std::string& argument, const std::string& message);

// A read-only array over the storage of `m`, no copy; `owner` keeps that
// storage alive for as long as the array (or a view of it) lives. None when
// `m` is empty.
py::object ViewOf(const Matrix<double>& m, std::shared_ptr<const void> owner);

// A writable array that takes over the storage of `m`, no copy. None when
// `m` is empty.
py::object Adopt(Matrix<double>&& m);

// A copy of a 2-D array-like of numbers as a matrix. TypeError when it is not
// numbers, ValueError naming `argument` when it is not 2-D and at least 2 x 2
// or holds a value that is not finite.
Matrix<double> MatrixFrom(const py::handle& values, const std::string& argument);

// JSON as Python objects; numbers that are not finite become None, as they
// do in the JSON text.
py::object FromJson(const nlohmann::json& value);

// A path as the file system wants it: str, bytes or os.PathLike.
std::string PathFrom(const py::handle& path, const std::string& argument);

// The `threads` argument: 0 (all cores) up to 4096, else ValueError.
int ThreadCount(std::int64_t threads);

// A number given as any real number (int, float, a NumPy scalar or 0-d
// array); TypeError naming `argument` for a bool (True is not 1 mm) or
// anything that is not a number.
double NumberFrom(const py::handle& value, const std::string& argument);

// The keyword's value: Real as NumberFrom; Whole any integer (int, a NumPy
// integer or 0-d integer array; not a bool or a float), ValueError beyond
// int64; Reals a sequence or 1-D array of numbers, each as NumberFrom. The
// Optional forms give nullopt for None.
double Real(const RealArgument& value, const std::string& argument);
std::optional<double> OptionalReal(const RealArgument& value, const std::string& argument);
std::int64_t Whole(const WholeArgument& value, const std::string& argument);
std::optional<std::int64_t> OptionalWhole(const WholeArgument& value, const std::string& argument);
std::vector<double> Reals(const RealsArgument& value, const std::string& argument);
std::optional<std::vector<double>> OptionalReals(const RealsArgument& value, const std::string& argument);

// A finite number > 0, else ValueError naming `argument`.
void RequirePositive(double value, const std::string& argument, const char* what);

// `value` as the command line prints numbers: 10 significant digits, C locale.
std::string Number(double value);

}  // namespace quarvel::python

namespace pybind11::detail {
template <typename Tag>
struct type_caster<quarvel::python::Loose<Tag>> {
  PYBIND11_TYPE_CASTER(quarvel::python::Loose<Tag>, const_name(Tag::kName));
  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const quarvel::python::Loose<Tag>& v, return_value_policy, handle) {
    return v.object.inc_ref();
  }
};
}  // namespace pybind11::detail
