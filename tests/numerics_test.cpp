/*
 * Pins down what callers may rely on in Matrix and its views: initial state, statistics, ownership
 * of storage, write-through rows and columns, bounds errors and the binary file layout. Make
 * builds small matrices from literals, so that the expected numbers can be worked out by hand.
 * CapturedReports diverts error reports for as long as it is in scope, which lets the subscript
 * test count them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "numerics/Matrix.h"

using namespace quarvel;

namespace {

// Values fill the matrix row by row. There must be no more of them than rows * columns, since each
// is written straight into the storage.
Matrix<double> Make(int rows, int columns, std::initializer_list<double> values) {
  Matrix<double> m(rows, columns);
  int i = 0;
  for (double v : values) m.Data()[i++] = v;
  return m;
}

// Captures what the engine reports instead of writing it to stderr.
struct CapturedReports {
  std::vector<std::pair<std::string, std::string>> reports;
  ErrorReporter previous;
  CapturedReports() {
    // The reporter holds a pointer to this object, so the object must stay where it is until the
    // destructor puts the previous reporter back.
    previous = SetErrorReporter([this](const std::string& t, const std::string& c) { reports.emplace_back(t, c); });
  }
  ~CapturedReports() { SetErrorReporter(previous); }
};

}  // namespace

TEST(Matrix, DefaultAndConstructedStates) {
  Matrix<double> empty;
  EXPECT_EQ(empty.Rows(), 0);
  EXPECT_EQ(empty.Columns(), 0);
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_EQ(empty.Data(), nullptr);
  EXPECT_FALSE(empty.OwnsData());

  Matrix<std::complex<double>> z(8, 8);
  for (int i = 0; i < z.Count(); ++i) ASSERT_EQ(z.Data()[i], std::complex<double>(0, 0));
  EXPECT_TRUE(z.OwnsData());
  EXPECT_EQ(z.Count(), 64);
}

TEST(Matrix, Statistics) {
  const Matrix<double> m = Make(2, 2, {1, 2, 3, 4});
  EXPECT_DOUBLE_EQ(m.Mean(), 2.5);
  // The squared deviations from 2.5 add up to 5, and dividing by all 4 values gives 1.25. A sample
  // deviation would divide by 3.
  EXPECT_DOUBLE_EQ(m.StandardDeviation(2.5), std::sqrt(1.25));  // population, not sample
  EXPECT_EQ(Make(1, 4, {3, 1, 1, 2}).Minimum(), 1);
  EXPECT_EQ(Make(1, 3, {2, 5, 5}).Maximum(), 5);

  Matrix<double> s = Make(1, 3, {1, -2, 4});
  // Both calls change s in place, and their order matters: -2 becomes -4 and then -5, whereas
  // shifting first would give -2.
  s.Scale(2).Shift(1);
  EXPECT_EQ(s(0, 0), 1);
  EXPECT_EQ(s(0, 1), -5);
  EXPECT_EQ(s(0, 2), 7);
}

TEST(Matrix, DifferenceTakesOverStorageAndAssignmentCopies) {
  const Matrix<double> a = Make(1, 3, {5, 6, 7});
  const Matrix<double> b = Make(1, 3, {1, 1, 2});
  Matrix<double> m(1, 3);
  {
    ReturnMatrix r = a - b;
    EXPECT_TRUE(r.OwnsData());
    m = r;  // deep copy
    EXPECT_NE(m.Data(), r.Data());
    // Changing r after the assignment shows that m has its own block, because m(0, 0) must still
    // be 4.
    r.Data()[0] = 100;
  }  // r releases its block once (ASan checks)
  EXPECT_EQ(m(0, 0), 4);
  EXPECT_EQ(m(0, 1), 5);
  EXPECT_EQ(m(0, 2), 5);

  Matrix<std::complex<double>> z(1, 2);
  z.Data()[0] = {1.5, 9};
  z.Data()[1] = {-2, 3};
  ReturnMatrix re = RealPart(z);
  EXPECT_EQ(re(0, 0), 1.5);
  EXPECT_EQ(re(0, 1), -2);
}

TEST(Matrix, RowAndColumnViewsWriteThrough) {
  Matrix<double> m(4, 4);
  for (int i = 0; i < 16; ++i) m.Data()[i] = i;
  auto row = m.Row(2);
  // Row 2 starts after two rows of 4, at element 8. A column steps by the row length, hence the
  // stride of 4 below.
  EXPECT_EQ(row.Data(), m.Data() + 8);
  EXPECT_EQ(row.Stride(), 1);
  EXPECT_EQ(row.Length(), 4);
  auto column = m.Column(3);
  EXPECT_EQ(column.Data(), m.Data() + 3);
  EXPECT_EQ(column.Stride(), 4);
  EXPECT_EQ(column.Length(), 4);
  row[1] = -1;
  column[2] = -2;  // element (2, 3)
  EXPECT_EQ(m(2, 1), -1);
  EXPECT_EQ(m(2, 3), -2);
  // Column 0 holds 0, 4, 8 and 12, untouched by the two writes above, so the mean is 6.
  EXPECT_DOUBLE_EQ(m.Column(0).Mean(), (0 + 4 + -1 * 0 + 8 + 12) / 4.0);

  Vector v(3);
  v[0] = 1;
  v[1] = 2;
  v[2] = 6;
  EXPECT_DOUBLE_EQ(v.Mean(), 3);
}

TEST(Matrix, OutOfRangeSubscriptIsReportedAndThrows) {
  CapturedReports captured;
  Matrix<double> m(3, 3);
  auto column = m.Column(1);
  for (int bad : {3, 4, -1, -1000}) {
    EXPECT_THROW(column[bad], std::out_of_range) << bad;
  }
  Matrix<std::complex<double>> z(2, 2);
  auto zrow = z.Row(0);
  // Element 2 would still lie inside the 4 stored values, so the check must use the length of the
  // view and not the size of the matrix.
  EXPECT_THROW(zrow[2], std::out_of_range);
  // Four bad subscripts on the column and one on the complex row make five reports, each made as
  // well as the exception.
  ASSERT_EQ(captured.reports.size(), 5u);
  EXPECT_EQ(captured.reports[0].first, "Vector [] : Out of vector array");
  EXPECT_EQ(captured.reports[0].second, "Error");
}

TEST(Matrix, WriteBinaryLayout) {
  Matrix<double> m = Make(2, 3, {1.5, -0.0, 3, 4, 5, 6.25});
  std::FILE* f = std::tmpfile();
  ASSERT_TRUE(m.WriteBinary(f));
  std::rewind(f);
  // The header is three 4-byte integers holding rows, columns and count, lowest byte first. The 6
  // doubles follow in 48 bytes, and nothing may come after them.
  unsigned char bytes[12 + 48];
  ASSERT_EQ(std::fread(bytes, 1, sizeof bytes, f), sizeof bytes);
  EXPECT_EQ(std::fgetc(f), EOF);
  std::fclose(f);
  const unsigned char header[12] = {2, 0, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes, header, 12), 0);
  EXPECT_EQ(std::memcmp(bytes + 12, m.Data(), 48), 0);
  // -0.0 keeps its sign bit
  EXPECT_EQ(bytes[12 + 15], 0x80);
}
