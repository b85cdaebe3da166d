/*
 * Carries values between Python and the engine's C++ types, in both directions. Matrices leave as
 * NumPy arrays laid over the engine's own memory, and JSON leaves as plain Python objects.
 * Arguments come in through checks that name the offending argument: a wrong kind of object raises
 * TypeError, and a value out of range raises ValueError through ThrowArgument. The scalar readers
 * share one path, in which Scalar unwraps 0-d arrays, IsFlag rejects booleans, and Real, Whole and
 * Reals build on that. The Optional variants only add None as "not given".
 */
#include "Convert.h"

#include <cmath>
#include <locale>
#include <sstream>

namespace quarvel::python {

void ThrowArgument(const std::string& argument, const std::string& message) {
  throw py::value_error(argument + ": " + message);
}

// The classic locale keeps the decimal separator a point whatever the process locale is. Ten
// significant digits print 0.1 as 0.1, without binary rounding noise.
std::string Number(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(10);
  out << value;
  return out.str();
}

namespace {

// Strides are in bytes and row-major: with 3 columns of double they are 24 and 8. Passing a base
// makes pybind11 wrap the memory instead of copying it, so the base must keep the matrix alive for
// as long as the array.
py::array ArrayOver(const Matrix<double>& m, py::handle base) {
  const auto rows = static_cast<py::ssize_t>(m.Rows());
  const auto columns = static_cast<py::ssize_t>(m.Columns());
  const auto item = static_cast<py::ssize_t>(sizeof(double));
  return py::array(py::dtype::of<double>(), {rows, columns}, {columns * item, item}, m.Data(), base);
}

}  // namespace

// The capsule holds a heap copy of the shared pointer as the array's base, so the owner lives
// until Python drops the last reference to the array. An empty matrix becomes None.
py::object ViewOf(const Matrix<double>& m, std::shared_ptr<const void> owner) {
  if (m.Count() == 0) return py::none();
  py::capsule keeper(new std::shared_ptr<const void>(std::move(owner)),
                     [](void* p) { delete static_cast<std::shared_ptr<const void>*>(p); });
  py::array array = ArrayOver(m, keeper);
  // The walls and statistics of a fracture must stay as the engine made them.
  py::detail::array_proxy(array.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return array;
}

// The matrix is moved to the heap first and the array is built over the moved one, since the
// argument no longer holds the data. The capsule deletes it with the array, which stays writable,
// unlike the one from ViewOf.
py::object Adopt(Matrix<double>&& m) {
  if (m.Count() == 0) return py::none();
  auto* owned = new Matrix<double>(std::move(m));
  py::capsule keeper(owned, [](void* p) { delete static_cast<Matrix<double>*>(p); });
  return ArrayOver(*owned, keeper);
}

Matrix<double> MatrixFrom(const py::handle& values, const std::string& argument) {
  auto typeName = [](const py::handle& h) { return std::string(py::str(py::type::handle_of(h).attr("__name__"))); };
  // None is refused first: NumPy would take it as a NaN scalar.
  if (values.is_none()) throw py::type_error(argument + ": expected a 2-D array of numbers, got None");
  const py::module_ numpy = py::module_::import("numpy");
  // A mask says which values are not there; dropping it would make them data.
  if (py::isinstance(values, numpy.attr("ma").attr("MaskedArray")))
    throw py::type_error(argument + ": a masked array; give its data with the masked cells filled "
                                    "(numpy.ma.filled), for example with 0 for closed cells");
  // As it is, without a copy: its type is checked before any conversion.
  py::array array;
  try {
    array = numpy.attr("asarray")(values);
  } catch (const py::error_already_set& e) {
    // Running out of memory says nothing about the argument, so it passes through unchanged.
    if (e.matches(PyExc_MemoryError)) throw;
    throw py::type_error(argument + ": expected a 2-D array of numbers, got " + typeName(values));
  }
  // Only floating, signed and unsigned integer kinds pass; boolean, complex, string and object
  // arrays are refused.
  const char kind = array.dtype().kind();
  if (kind != 'f' && kind != 'i' && kind != 'u')
    throw py::type_error(argument + ": expected a 2-D array of numbers, got " +
                         (py::isinstance<py::array>(values) ? "an array of " + std::string(py::str(array.dtype()))
                                                            : typeName(values)));
  if (array.ndim() != 2)
    ThrowArgument(argument, "expected a 2-D array, got " + std::to_string(array.ndim()) + " dimensions");
  const py::ssize_t rows = array.shape(0), columns = array.shape(1);
  if (rows < 2 || columns < 2)
    ThrowArgument(argument, "the map is " + std::to_string(rows) + " x " + std::to_string(columns) +
                                " cells; it needs at least 2 x 2");
  // Dividing avoids overflow in the product. With 65536 x 32768 cells the quotient is 65535, so
  // the map is refused. Passing also guarantees that both sizes, and the cell count, fit an int.
  if (rows > 0x7fffffff / columns) ThrowArgument(argument, "the map has more than 2^31 - 1 cells");
  // Straight into the matrix, whatever the layout and number type: one copy.
  Matrix<double> m(static_cast<int>(rows), static_cast<int>(columns));
  // The None base makes this array a writable window on the matrix; without a base pybind11 would
  // copy, and copyto would fill the copy instead.
  py::array_t<double> target({rows, columns}, m.Data(), py::none());
  // Under "safe" casting NumPy accepts integers and narrower floats, but raises TypeError for a
  // type wider than double, such as an extended long double.
  numpy.attr("copyto")(target, array, py::arg("casting") = "safe");
  const double* out = m.Data();
  // Cells are scanned in row-major order, so the index gives the position: with 3 columns, i = 7
  // is row 2, column 1. The first bad cell is reported.
  for (py::ssize_t i = 0; i < rows * columns; ++i)
    if (!std::isfinite(out[i]))
      ThrowArgument(argument, "the value at row " + std::to_string(i / columns) + ", column " +
                                  std::to_string(i % columns) + " is " + Number(out[i]) + ", not a finite number");
  return m;
}

// Recurses through arrays and objects. NaN and infinities become None, as do null, binary and
// discarded values. Unsigned integers have their own case so that values above the int64 maximum
// survive.
py::object FromJson(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::boolean: return py::bool_(value.get<bool>());
    case T::number_integer: return py::int_(value.get<std::int64_t>());
    case T::number_unsigned: return py::int_(value.get<std::uint64_t>());
    case T::number_float: {
      const double v = value.get<double>();
      return std::isfinite(v) ? py::object(py::float_(v)) : py::object(py::none());
    }
    case T::string: {
      const std::string& s = value.get_ref<const std::string&>();
      // As the JSON text has it: invalid bytes become U+FFFD.
      PyObject* text = PyUnicode_DecodeUTF8(s.data(), static_cast<py::ssize_t>(s.size()), "replace");
      if (!text) throw py::error_already_set();
      // The decoder returned a new reference, so it is taken over without another increment, which
      // would leak the string.
      return py::reinterpret_steal<py::object>(text);
    }
    case T::array: {
      py::list list;
      for (const auto& item : value) list.append(FromJson(item));
      return list;
    }
    case T::object: {
      py::dict dict;
      for (const auto& [key, item] : value.items()) dict[py::str(key)] = FromJson(item);
      return dict;
    }
    case T::null:
    case T::binary:
    case T::discarded: break;
  }
  return py::none();
}

// The type is checked first so that the error names the argument. os.fsencode then resolves path
// objects, encodes str with the filesystem encoding and leaves bytes as they are.
std::string PathFrom(const py::handle& path, const std::string& argument) {
  if (!py::isinstance<py::str>(path) && !py::isinstance<py::bytes>(path) &&
      !py::hasattr(path, "__fspath__"))
    throw py::type_error(argument + ": expected a str, bytes or os.PathLike path, got " +
                         std::string(py::str(py::type::handle_of(path).attr("__name__"))));
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(path);
  return std::string(encoded);
}

// The range is checked before narrowing to int, so a huge value cannot wrap into a valid count.
int ThreadCount(std::int64_t threads) {
  if (threads < 0 || threads > 4096)
    ThrowArgument("threads", std::to_string(threads) + " threads: use 0 (all cores) up to 4096.");
  return static_cast<int>(threads);
}

namespace {

[[noreturn]] void ThrowType(const std::string& argument, const char* expected, const py::handle& value) {
  throw py::type_error(argument + ": expected " + expected + ", got " +
                       std::string(py::str(py::type::handle_of(value).attr("__name__"))));
}

// A 0-d array as the scalar it holds; anything else as it is.
py::object Scalar(const py::handle& value) {
  if (py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() == 0)
    return value.attr("item")();
  return py::reinterpret_borrow<py::object>(value);
}

// Python's bool is a subclass of int, so without this test True would be read as the number 1.
bool IsFlag(const py::handle& value) {
  return py::isinstance<py::bool_>(value) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

}  // namespace

// Accepts what registers as numbers.Real, including NumPy's integer and floating scalars, but not
// strings. NaN and infinity pass here; RequirePositive is what rejects them.
double NumberFrom(const py::handle& given, const std::string& argument) {
  const py::object value = Scalar(given);
  if (IsFlag(value) || !py::isinstance(value, py::module_::import("numbers").attr("Real")))
    ThrowType(argument, "a number", given);
  return py::float_(value).cast<double>();
}

double Real(const RealArgument& value, const std::string& argument) { return NumberFrom(value.object, argument); }

std::optional<double> OptionalReal(const RealArgument& value, const std::string& argument) {
  if (value.object.is_none()) return std::nullopt;
  return Real(value, argument);
}

// A float is refused even when its value is whole, so 3.0 raises TypeError. operator.index turns
// NumPy integers into a Python int, and one that does not fit int64, such as 2**63, ends in a
// ValueError.
std::int64_t Whole(const WholeArgument& given, const std::string& argument) {
  const py::object value = Scalar(given.object);
  if (IsFlag(value) || !py::isinstance(value, py::module_::import("numbers").attr("Integral")))
    ThrowType(argument, "a whole number", given.object);
  const py::int_ whole = py::module_::import("operator").attr("index")(value);
  try {
    return whole.cast<std::int64_t>();
  } catch (const py::cast_error&) {
    ThrowArgument(argument, std::string(py::repr(whole)) + " is too large.");
  }
}

std::optional<std::int64_t> OptionalWhole(const WholeArgument& value, const std::string& argument) {
  if (value.object.is_none()) return std::nullopt;
  return Whole(value, argument);
}

std::vector<double> Reals(const RealsArgument& given, const std::string& argument) {
  const py::handle value = given.object;
  const bool array = py::isinstance<py::array>(value);
  // str, bytes and dict would pass as sequences, so they are refused by name. Sets and generators
  // fail the sequence test, and an array must have exactly one dimension.
  if (array ? py::reinterpret_borrow<py::array>(value).ndim() != 1
            : py::isinstance<py::str>(value) || py::isinstance<py::bytes>(value) || py::isinstance<py::dict>(value) ||
                  !py::isinstance<py::sequence>(value))
    ThrowType(argument, "a sequence of numbers", value);
  std::vector<double> out;
  std::size_t k = 0;
  // Each item is checked under its own indexed name, so a bad third entry of stresses is reported
  // as stresses[2]. An empty sequence gives an empty vector.
  for (const py::handle item : value) out.push_back(NumberFrom(item, argument + "[" + std::to_string(k++) + "]"));
  return out;
}

std::optional<std::vector<double>> OptionalReals(const RealsArgument& value, const std::string& argument) {
  if (value.object.is_none()) return std::nullopt;
  return Reals(value, argument);
}

void RequirePositive(double value, const std::string& argument, const char* what) {
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // too; infinity is caught by the second test.
  if (!(value > 0) || !std::isfinite(value))
    ThrowArgument(argument, std::string(what) + " " + Number(value) + " must be a finite number > 0.");
}

}  // namespace quarvel::python
