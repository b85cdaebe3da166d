// Dense row-major matrices and strided vectors over them.
//
// Matrix<T>: one contiguous block, element (r, c) at r * columns + c.
// ReturnMatrix<double>: the by-value result of operator- and RealPart; it takes
// over the storage of the local it was built from instead of copying it.
// BaseVector<T>: a strided run of elements with a bounds-checked operator[].
// Vector<double> owns its elements; VectorInMatrix<T> is a non-owning row or
// column view, valid only while its matrix keeps the same storage; a const
// matrix gives views of const elements.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "numerics/ErrorReporter.h"
#include "numerics/Memory.h"

namespace quarvel {

template <typename T>
class VectorInMatrix;

template <typename T>
class Matrix {
 public:
  Matrix() = default;

  // double elements are left uninitialised; complex ones start at (0, 0).
  Matrix(int rows, int columns)
      : data(Allocate(static_cast<std::int64_t>(rows) * columns)),
        columns(columns),
        rows(rows),
        count(rows * columns),
        ownsData(true) {}

  Matrix(const Matrix& source) : Matrix() { CopyFrom(source); }
  Matrix(Matrix&& source) noexcept
      : data(source.data), columns(source.columns), rows(source.rows),
        count(source.count), ownsData(source.ownsData) {
    source.ownsData = false;
    source.data = nullptr;
    source.rows = source.columns = source.count = 0;
  }

  ~Matrix() { Release(); }

  // Deep copy; the target keeps owning its (new) block.
  Matrix& operator=(const Matrix& source) {
    if (this != &source) CopyFrom(source);
    return *this;
  }
  Matrix& operator=(Matrix&& source) noexcept {
    if (this != &source) {
      Release();
      data = std::exchange(source.data, nullptr);
      rows = std::exchange(source.rows, 0);
      columns = std::exchange(source.columns, 0);
      count = std::exchange(source.count, 0);
      ownsData = std::exchange(source.ownsData, false);
    }
    return *this;
  }

  std::int32_t Rows() const { return rows; }
  std::int32_t Columns() const { return columns; }
  std::int32_t Count() const { return count; }
  bool OwnsData() const { return ownsData; }
  T* Data() { return data; }
  const T* Data() const { return data; }

  T& operator()(int r, int c) { return data[static_cast<std::int64_t>(r) * columns + c]; }
  const T& operator()(int r, int c) const { return data[static_cast<std::int64_t>(r) * columns + c]; }

  VectorInMatrix<T> Row(int r);
  VectorInMatrix<T> Column(int c);
  VectorInMatrix<const T> Row(int r) const;
  VectorInMatrix<const T> Column(int c) const;

  // Statistics (double instance). Sums run in storage order.
  double Mean() const;
  double StandardDeviation(double mean) const;  // population, about the given mean
  double Minimum() const;
  double Maximum() const;
  Matrix& Scale(double factor);
  Matrix& Shift(double value);  // subtracts value from every element

  // Writes the binary matrix block: int32 rows, columns, count, then the
  // doubles row by row, little-endian. Returns false when the stream failed.
  bool WriteBinary(std::FILE* file) const;

 protected:
  friend class ReturnMatrix;

  static T* Allocate(std::int64_t n) {
    static_assert(std::is_trivially_destructible_v<T>, "elements are never destroyed one by one");
    if (n <= 0) return nullptr;
    T* block = static_cast<T*>(AllocateBlock(static_cast<std::size_t>(n) * sizeof(T)));
    if constexpr (std::is_same_v<T, double>)
      std::uninitialized_default_construct_n(block, n);
    else
      std::uninitialized_value_construct_n(block, n);
    return block;
  }

  void Release() {
    if (ownsData) FreeBlock(data);
    data = nullptr;
    ownsData = false;
  }

  void CopyFrom(const Matrix& source) {
    if (!ownsData || count != source.count) {
      Release();
      data = Allocate(source.count);
      ownsData = true;
    }
    rows = source.rows;
    columns = source.columns;
    count = source.count;
    if (count > 0) std::copy(source.data, source.data + count, data);
  }

  T* data = nullptr;
  std::int32_t columns = 0;
  std::int32_t rows = 0;
  std::int32_t count = 0;
  bool ownsData = false;
};

// A matrix handed back by value: built from a local matrix by taking over its
// block, so the elements are not copied on the way out.
class ReturnMatrix : public Matrix<double> {
 public:
  explicit ReturnMatrix(Matrix<double>& source) {
    rows = source.rows;
    columns = source.columns;
    count = source.count;
    data = source.data;
    ownsData = true;
    source.ownsData = false;
  }
};

template <typename T>
class BaseVector {
 public:
  // Bounds-checked: an index outside 0 .. length-1 is reported and throws
  // std::out_of_range without touching memory.
  T& operator[](int index) {
    if (index < 0 || index >= length) {
      ReportError("Vector [] : Out of vector array", "Error");
      throw std::out_of_range("Vector [] : Out of vector array");
    }
    return data[static_cast<std::int64_t>(index) * stride];
  }
  T& At(int index) { return data[static_cast<std::int64_t>(index) * stride]; }
  std::int32_t Length() const { return length; }
  std::int32_t Stride() const { return stride; }
  T* Data() const { return data; }

  double Mean() const {
    double sum = data[0];
    for (int i = 1; i < length; ++i) sum += data[static_cast<std::int64_t>(i) * stride];
    return sum / length;
  }

 protected:
  BaseVector(T* data, std::int32_t stride, std::int32_t length)
      : data(data), stride(stride), length(length) {}
  ~BaseVector() = default;  // never destroyed through the base
  BaseVector(const BaseVector&) = default;
  BaseVector& operator=(const BaseVector&) = default;

  T* data;
  std::int32_t stride;
  std::int32_t length;
};

// Owning vector of doubles (elements uninitialised).
class Vector : public BaseVector<double> {
 public:
  explicit Vector(int length) : BaseVector<double>(new double[std::max(length, 0)], 1, std::max(length, 0)) {}
  ~Vector() { delete[] data; }
  Vector(const Vector&) = delete;
  Vector& operator=(const Vector&) = delete;
};

template <typename T>
class VectorInMatrix : public BaseVector<T> {
 public:
  VectorInMatrix(T* data, std::int32_t stride, std::int32_t length)
      : BaseVector<T>(data, stride, length) {}
};

template <typename T>
VectorInMatrix<T> Matrix<T>::Row(int r) {
  return VectorInMatrix<T>(data + static_cast<std::int64_t>(r) * columns, 1, columns);
}

template <typename T>
VectorInMatrix<T> Matrix<T>::Column(int c) {
  static_assert(std::is_same_v<T, double>, "column views exist for real matrices only");
  return VectorInMatrix<T>(data + c, columns, rows);
}

template <typename T>
VectorInMatrix<const T> Matrix<T>::Row(int r) const {
  return VectorInMatrix<const T>(data + static_cast<std::int64_t>(r) * columns, 1, columns);
}

template <typename T>
VectorInMatrix<const T> Matrix<T>::Column(int c) const {
  static_assert(std::is_same_v<T, double>, "column views exist for real matrices only");
  return VectorInMatrix<const T>(data + c, columns, rows);
}

template <typename T>
double Matrix<T>::Mean() const {
  double sum = data[0];
  for (std::int32_t i = 1; i < count; ++i) sum += data[i];
  return sum / count;
}

template <typename T>
double Matrix<T>::StandardDeviation(double mean) const {
  double sum = 0.0;
  for (std::int32_t i = 0; i < count; ++i) {
    const double d = data[i] - mean;
    sum += d * d;
  }
  return std::sqrt(sum / count);
}

template <typename T>
double Matrix<T>::Minimum() const {
  double m = data[0];
  for (std::int32_t i = 1; i < count; ++i)
    if (data[i] < m) m = data[i];
  return m;
}

template <typename T>
double Matrix<T>::Maximum() const {
  double m = data[0];
  for (std::int32_t i = 1; i < count; ++i)
    if (data[i] > m) m = data[i];
  return m;
}

template <typename T>
Matrix<T>& Matrix<T>::Scale(double factor) {
  for (std::int32_t i = 0; i < count; ++i) data[i] = factor * data[i];
  return *this;
}

template <typename T>
Matrix<T>& Matrix<T>::Shift(double value) {
  for (std::int32_t i = 0; i < count; ++i) data[i] = data[i] - value;
  return *this;
}

namespace detail {
inline void PutInt32(unsigned char* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<unsigned char>(u >> (8 * b));
}
}  // namespace detail

template <typename T>
bool Matrix<T>::WriteBinary(std::FILE* file) const {
  static_assert(std::is_same_v<T, double>, "only real matrices are written");
  static_assert(std::endian::native == std::endian::little, "the block is little-endian");
  unsigned char header[12];
  detail::PutInt32(header, rows);
  detail::PutInt32(header + 4, columns);
  detail::PutInt32(header + 8, count);
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return false;
  if (count > 0 && std::fwrite(data, sizeof(double), static_cast<std::size_t>(count), file) !=
                       static_cast<std::size_t>(count))
    return false;
  return true;
}

// a - b element by element; b must have at least as many elements as a.
inline ReturnMatrix operator-(const Matrix<double>& a, const Matrix<double>& b) {
  Matrix<double> local(a.Rows(), a.Columns());
  double* out = local.Data();
  const double* pa = a.Data();
  const double* pb = b.Data();
  for (std::int32_t i = 0; i < a.Count(); ++i) out[i] = pa[i] - pb[i];
  return ReturnMatrix(local);
}

inline ReturnMatrix RealPart(const Matrix<std::complex<double>>& z) {
  Matrix<double> local(z.Rows(), z.Columns());
  double* out = local.Data();
  const std::complex<double>* in = z.Data();
  for (std::int32_t i = 0; i < z.Count(); ++i) out[i] = in[i].real();
  return ReturnMatrix(local);
}

}  // namespace quarvel
