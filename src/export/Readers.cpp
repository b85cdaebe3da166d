/*
 * Reads wall, aperture and height maps from six file formats into matrices of doubles, and refuses
 * a file whose header, length and values disagree. The public functions at the end run a format's
 * body inside Guard, which turns a thrown Malformed into a returned text; an empty text means
 * success. The binary bodies open an Input, compare the claimed size with the file's length,
 * allocate, convert and then check the values. That order keeps a header alone from causing a huge
 * allocation. Results are built in locals and assigned last, so a failed read leaves the caller's
 * object as it was.
 */
#include "export/Readers.h"

#include "engine/PostProcess.h"
#include "parameters/Parameter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <vector>

namespace quarvel {
namespace {

// LittleEndian and the direct reads into matrices and the .frc record copy file bytes unchanged,
// which gives the right numbers only on such a machine.
static_assert(std::endian::native == std::endian::little, "little-endian data are read as stored");

constexpr std::uint64_t kMaxCells = std::numeric_limits<std::int32_t>::max();  // Matrix counts are int32
constexpr size_t kChunkBytes = size_t{1} << 20;  // conversions go through buffers of this size

// Thrown inside a reader, turned into "PATH: what" at its surface.
struct Malformed {
  std::string what;
};

// Being noreturn, it may stand as the last statement of a function that returns a value, as in
// ParseUnit and ParseDescr.
[[noreturn]] void Fail(std::string what) { throw Malformed{std::move(what)}; }

std::string SystemMessage(int errnum) { return std::error_code(errnum, std::generic_category()).message(); }

// "1000 bytes", "128 MiB", "1.5 GiB": to_chars, so no locale's decimal comma.
std::string Bytes(std::uint64_t n) {
  // Exact below 1 KiB; above that the text has one decimal, so 1536 becomes "1.5 KiB".
  if (n < 1024) return std::to_string(n) + (n == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(n) / 1024;
  int unit = 0;
  // The index stops at the last unit. The largest 64-bit size is just under 16 EiB, so the value
  // is below 1024 by then.
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1).ptr;
  // Drops a trailing ".0", so 128.0 prints as "128" while 1.5 keeps its decimal.
  if (end - text >= 2 && end[-1] == '0' && end[-2] == '.') end -= 2;
  return std::string(text, end) + " " + units[unit];
}

// Shortest text that reads back the same; to_chars ignores the locale.
std::string Number(double value) {
  char text[64];
  return std::string(text, std::to_chars(text, text + sizeof text, value, std::chars_format::general).ptr);
}

// A size needed and a size present as texts, told apart even where they round alike.
struct SizeTexts {
  std::string need, have;
};
SizeTexts Sizes(std::uint64_t need, std::uint64_t have) {
  SizeTexts t{Bytes(need), Bytes(have)};
  // For example, 8000012 needed and 8000000 present both round to "7.6 MiB", which would read as
  // no difference at all; the exact byte counts are shown instead.
  if (t.need == t.have && need != have) t = {std::to_string(need) + " bytes", std::to_string(have) + " bytes"};
  return t;
}

std::string Shape(std::int64_t rows, std::int64_t columns) {
  return std::to_string(rows) + " x " + std::to_string(columns);
}

// a * b, or false when it overflows.
bool Multiply(std::uint64_t a, std::uint64_t b, std::uint64_t& product) {
  // Dividing the maximum by a tests for overflow without causing it; a = 0 is let through first
  // because it cannot be a divisor.
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return false;
  product = a * b;
  return true;
}

// Sizes of a map from a header, checked before anything is allocated for them.
void CheckShape(std::int64_t rows, std::int64_t columns) {
  // Signs are tested before the casts below, since a negative size would turn into a huge unsigned
  // one.
  if (rows <= 0 || columns <= 0) Fail("the size " + Shape(rows, columns) + " is not positive");
  std::uint64_t cells = 0;
  // The cell limit also covers the int32 index: 46340 x 46340 = 2147395600 cells pass, 46341 x
  // 46341 = 2147488281 do not.
  if (!Multiply(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(columns), cells) || cells > kMaxCells)
    Fail("the size " + Shape(rows, columns) + " has more than " + std::to_string(kMaxCells) +
         " cells, more than a map can hold");
}

Matrix<double> Allocate(std::int64_t rows, std::int64_t columns) {
  // Callers have already made sure that rows * columns fits an int32, so neither the int casts nor
  // the product in the message can overflow. Catching bad_alloc here names the size that was asked
  // for, which Guard's general message cannot.
  try {
    return Matrix<double>(static_cast<int>(rows), static_cast<int>(columns));
  } catch (const std::bad_alloc&) {
    Fail("not enough memory for " + Shape(rows, columns) + " values (" +
         Bytes(static_cast<std::uint64_t>(rows * columns) * sizeof(double)) + ")");
  }
}

// missingAllowed: NaN marks a point a scan did not measure; infinities stay faults.
void CheckFinite(const Matrix<double>& m, const std::string& which, bool missingAllowed = false) {
  const double* v = m.Data();
  // Stops at the first fault. The flat index gives the place: with 5 columns, index 13 is row 2,
  // column 3.
  for (std::int32_t i = 0; i < m.Count(); ++i) {
    if (!std::isfinite(v[i]) && !(missingAllowed && std::isnan(v[i]))) [[unlikely]] {
      const char* kind = std::isnan(v[i]) ? "NaN" : v[i] > 0 ? "infinite" : "minus infinite";
      Fail(which + "the value at row " + std::to_string(i / m.Columns()) + ", column " +
           std::to_string(i % m.Columns()) + " (from 0) is " + kind);
    }
  }
}

// An open file of known length, read front to back.
class Input {
 public:
  // Until fdopen succeeds the descriptor belongs to no object, and a throwing constructor runs no
  // destructor, so each failure path closes it by hand.
  explicit Input(const std::string& path) {
    if (path.empty()) Fail("no file named");
    // Without blocking: opening a FIFO for reading waits for a writer.
    // Anything but a regular file is refused before a byte is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) Fail("cannot open: " + SystemMessage(errno));
    struct stat status {};
    if (fstat(fd, &status) != 0) {
      // Saved first because close may overwrite errno before the message is made.
      const int error = errno;
      close(fd);
      Fail("cannot read: " + SystemMessage(error));
    }
    // Only a regular file has a length that the size checks of the readers can rely on;
    // directories, FIFOs and devices stop here.
    if (!S_ISREG(status.st_mode)) {
      close(fd);
      Fail("not a regular file");
    }
    // The flag was wanted for the opening alone; reading goes on in the ordinary blocking mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // On success the stream owns the descriptor, and the fclose in Close releases both.
    file.reset(fdopen(fd, "rb"));
    if (!file) {
      const int error = errno;
      close(fd);
      Fail("cannot open: " + SystemMessage(error));
    }
    // Taken once at opening. A file that shrinks later is noticed by Read, not by this number.
    size = static_cast<std::uint64_t>(status.st_size);
  }

  std::uint64_t Size() const { return size; }
  // Needs position <= size, or the unsigned difference would wrap. Callers keep this by checking
  // before Read, and Seek refuses offsets past the end.
  std::uint64_t Remaining() const { return size - position; }

  // Exactly n bytes; callers check n against Remaining() first.
  void Read(void* out, size_t n) {
    // A short count has two causes, told apart by ferror: a device or system error, or an end of
    // file that came before the length seen at opening.
    if (std::fread(out, 1, n, file.get()) != n) {
      if (std::ferror(file.get())) Fail("cannot read: " + SystemMessage(errno));
      Fail("the file ended early while being read (was it changed meanwhile?)");
    }
    // Moves on only after a full read, so Remaining() counts what has really been consumed.
    position += n;
  }

  void Seek(std::uint64_t offset) {
    // The bound is tested before the cast, so an oversized offset never reaches fseeko.
    if (offset > size || fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
      Fail("cannot seek to byte " + std::to_string(offset));
    // Kept in step with the stream; otherwise Remaining() would be wrong after a jump.
    position = offset;
  }

 private:
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, Close> file;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
};

template <typename T>
T LittleEndian(const unsigned char* bytes) {
  // Copying the bytes allows any alignment, which matters for fields such as the record size at
  // byte 5 of a .frc file.
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Runs a reader body; its Malformed and allocation failures become "PATH: what".
template <typename Body>
std::string Guard(const std::string& path, Body body) {
  // The body returns nothing and reports by throwing. Only these two exception types are turned
  // into text; others pass through to the caller.
  try {
    body();
    return {};
  } catch (const Malformed& failure) {
    return path + ": " + failure.what;
  } catch (const std::bad_alloc&) {
    return path + ": not enough memory";
  }
}

// ---- matrix blocks (.m2d, .frc) ----

struct BlockHeader {
  std::int32_t rows = 0, columns = 0, count = 0;
};

BlockHeader ReadBlockHeader(Input& in, const std::string& which) {
  // The block starts with three int32 values: rows, columns and their product.
  if (in.Remaining() < 12)
    Fail(which + "the file ends inside the matrix block header (" + Bytes(in.Remaining()) + " left of 12)");
  unsigned char bytes[12];
  in.Read(bytes, sizeof bytes);
  BlockHeader h{LittleEndian<std::int32_t>(bytes), LittleEndian<std::int32_t>(bytes + 4),
                LittleEndian<std::int32_t>(bytes + 8)};
  if (h.rows <= 0 || h.columns <= 0) Fail(which + "the block says " + Shape(h.rows, h.columns) + ": not a size");
  // The product is formed in 64 bits: in 32 bits, 65536 x 65536 would wrap and could match a count
  // of 0. As it must equal an int32 count, an accepted shape also fits Matrix.
  if (static_cast<std::int64_t>(h.rows) * h.columns != h.count)
    Fail(which + "the block says " + Shape(h.rows, h.columns) + " but a count of " + std::to_string(h.count));
  return h;
}

// Header plus values: a 2 x 3 block takes 12 + 8 * 6 = 60 bytes. The count must be positive, as
// ReadBlockHeader ensures, or the cast would give a huge size.
std::uint64_t BlockBytes(const BlockHeader& h) { return 12 + sizeof(double) * static_cast<std::uint64_t>(h.count); }

Matrix<double> ReadBlockValues(Input& in, const BlockHeader& h, const std::string& which,
                               bool missingAllowed = false) {
  const std::uint64_t bytes = sizeof(double) * static_cast<std::uint64_t>(h.count);
  // More data than needed is fine here, because in a .frc file further blocks may follow; the
  // exact length is checked by the callers.
  if (in.Remaining() < bytes) {
    const SizeTexts t = Sizes(bytes, in.Remaining());
    Fail(which + "the block says " + Shape(h.rows, h.columns) + " float64 (" + t.need + ") but the file holds " +
         t.have + " of data");
  }
  Matrix<double> m = Allocate(h.rows, h.columns);
  // The values are stored row by row as doubles, the same layout as the matrix, so they go
  // straight into it without a buffer.
  in.Read(m.Data(), bytes);
  CheckFinite(m, which, missingAllowed);
  return m;
}

Matrix<double> ReadM2dBody(const std::string& path, bool missingAllowed = false) {
  Input in(path);
  const BlockHeader h = ReadBlockHeader(in, "");
  const std::uint64_t data = sizeof(double) * static_cast<std::uint64_t>(h.count);
  // A .m2d file is a single block, so bytes after the values are refused as firmly as a shortfall.
  if (in.Remaining() != data) {
    const SizeTexts t = Sizes(data, in.Remaining());
    Fail("the block says " + Shape(h.rows, h.columns) + " float64 (" + t.need + ") but the file holds " + t.have +
         " of data");
  }
  return ReadBlockValues(in, h, "", missingAllowed);
}

// Checks run from the start of the file to its end: signature, record size, total length, the
// three blocks, and last the agreement between record, walls and aperture. The target may be half
// filled when a check fails, so ReadFracture passes a local one.
void ReadFrcBody(const std::string& path, LoadedFracture& out) {
  Input in(path);
  constexpr std::uint64_t kRecordAt = 9, kBlocksAt = 1024;
  // Nine bytes hold the signature with its NUL (5) and the int32 record size (4).
  if (in.Size() < kRecordAt) Fail("not a .frc file: only " + Bytes(in.Size()));
  unsigned char head[kRecordAt];
  in.Read(head, sizeof head);
  if (std::memcmp(head, "FCD1\0", 5) != 0) Fail("not a .frc file (it does not start with \"FCD1\" and a NUL)");
  const auto recordSize = LittleEndian<std::int32_t>(head + 5);
  // A record of another size would have other field offsets, and its bytes could not be copied
  // over the struct.
  if (recordSize != static_cast<std::int32_t>(sizeof(FrcRecord)))
    Fail("the parameter record is said to be " + std::to_string(recordSize) + " bytes, not " +
         std::to_string(sizeof(FrcRecord)));
  // This also covers the record, which ends at byte 9 + 120 = 129, so the read below needs no
  // check of its own.
  if (in.Size() < kBlocksAt) Fail("the file ends at byte " + std::to_string(in.Size()) + ", before the matrix blocks at 1024");
  in.Read(&out.record, sizeof out.record);  // the record is the struct's byte image
  // Bytes 129 to 1023 are passed over without being looked at.
  in.Seek(kBlocksAt);

  const char* names[] = {"top wall: ", "bottom wall: ", "aperture: "};
  Matrix<double>* targets[] = {&out.top, &out.bottom, &out.aperture};
  BlockHeader first{};
  for (int b = 0; b < 3; ++b) {
    const BlockHeader h = ReadBlockHeader(in, names[b]);
    if (b == 0) {
      first = h;
      // The first header fixes the length of the whole file before any matrix is allocated. For 2
      // x 2 maps a block is 12 + 32 = 44 bytes, so the file must have 1024 + 3 * 44 = 1156.
      const std::uint64_t total = kBlocksAt + 3 * BlockBytes(h);
      if (in.Size() != total) {
        const SizeTexts t = Sizes(total, in.Size());
        Fail("three " + Shape(h.rows, h.columns) + " float64 blocks need " + t.need + " but the file holds " + t.have);
      }
    } else if (h.rows != first.rows || h.columns != first.columns) {
      Fail(std::string(names[b]) + "the block is " + Shape(h.rows, h.columns) + ", the top wall " +
           Shape(first.rows, first.columns));
    }
    *targets[b] = ReadBlockValues(in, h, names[b]);
  }

  const FrcRecord& p = out.record;
  // The size came from raw bytes and may be NaN, which a comparison with 0 alone would let
  // through.
  if (!std::isfinite(p.physicalSize) || p.physicalSize <= 0)
    Fail("the parameter record gives a physical size of " + Number(p.physicalSize) + " mm");
  // The record's resolution is the columns (the rows are the maps').
  if (p.resolution != first.columns)
    Fail("the parameter record gives a resolution of " + std::to_string(p.resolution) + " but the maps are " +
         Shape(first.rows, first.columns));
  // The aperture is the top wall minus the bottom one (none where they
  // would cross): a block that says otherwise would make the statistics,
  // the flow and the pictures tell different stories.
  const double* t = out.top.Data();
  const double* b = out.bottom.Data();
  const double* a = out.aperture.Data();
  for (std::int32_t i = 0; i < out.aperture.Count(); ++i) {
    const double walls = t[i] - b[i];
    // The tolerance follows the wall heights, not the gap, since the rounding of a difference
    // grows with its operands. Walls at 10 and 9.999 mm are 0.001 mm apart, and the aperture may
    // differ from that by 1e-8 mm.
    const double scale = std::max({std::fabs(t[i]), std::fabs(b[i]), 1e-300});
    // Where the walls cross, an aperture of exactly 0 is accepted too: walls -0.2 mm apart may
    // come with 0.
    if (std::fabs(a[i] - walls) > 1e-9 * scale && !(walls < 0.0 && a[i] == 0.0))
      Fail("the aperture at row " + std::to_string(i / first.columns) + ", column " +
           std::to_string(i % first.columns) + " is " + Number(a[i]) + " mm, but the walls there are " + Number(walls) +
           " mm apart");
  }
}

// ---- .npy ----

// The few Python literals a .npy header dict holds.
struct Literal {
  // Other is both the starting kind and what a bracketed value keeps, so it never passes for one
  // of the three kinds ReadNpyBody asks for.
  enum Kind { String, Boolean, Tuple, Other } kind = Other;
  std::string text;                 // String
  bool flag = false;                // Boolean
  std::vector<std::int64_t> items;  // Tuple
};

// Reads the header dict in one forward pass, with `at` as the next unread byte. The parse methods
// start on the first character of their item and leave `at` just past it; blanks between items are
// skipped by the callers. Faults leave through Fail. The text is held by reference and must
// outlive the parser.
class DictParser {
 public:
  explicit DictParser(const std::string& text) : text(text) {}

  // Calls take(key, value) for each entry.
  template <typename Take>
  void Parse(Take take) {
    Skip();
    if (!Eat('{')) Fail("the header is not a dict: it does not start with '{'");
    for (;;) {
      Skip();
      // Tested at the head of each round, so an empty dict and a comma before the closing brace
      // are both accepted, the latter being how numpy writes it.
      if (Eat('}')) break;
      if (AtEnd()) Unterminated();
      if (Peek() != '\'' && Peek() != '"') Unexpected("a quoted key");
      const std::string key = ParseString();
      Skip();
      if (!Eat(':')) Unexpected("':' after '" + key + "'");
      Skip();
      // The value is parsed whatever the key is, so entries the caller ignores must still be well
      // formed.
      take(key, ParseValue());
      Skip();
      if (Eat(',')) continue;
      if (Eat('}')) break;
      if (AtEnd()) Unterminated();
      Unexpected("',' or '}'");
    }
    Skip();
    // Only the blanks and line end that pad the header may follow the dict.
    if (!AtEnd()) Fail("the header has text after its dict at byte " + std::to_string(at));
  }

 private:
  bool AtEnd() const { return at >= text.size(); }
  // Needs !AtEnd(); callers test that first.
  char Peek() const { return text[at]; }
  bool Eat(char c) {
    if (AtEnd() || Peek() != c) return false;
    ++at;
    return true;
  }
  void Skip() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\n' || Peek() == '\r' || Peek() == '\t')) ++at;
  }
  [[noreturn]] void Unterminated() { Fail("the header dict is not terminated (no closing '}')"); }
  [[noreturn]] void Unexpected(const std::string& expected) {
    // At the end of the text there is no character to show, so the fault is reported as a missing
    // brace instead.
    if (AtEnd()) Unterminated();
    const unsigned char c = static_cast<unsigned char>(Peek());
    // Characters outside printable ASCII are given by number, which keeps control bytes out of the
    // message.
    const std::string shown = c >= 0x20 && c < 0x7F ? std::string("'") + Peek() + "'" : "byte " + std::to_string(c);
    Fail("the header dict has " + shown + " at byte " + std::to_string(at) + " where " + expected + " should be");
  }

  std::string ParseString() {
    // Whichever quote opens the string has to close it; the other kind is an ordinary character
    // inside.
    const char quote = text[at++];
    std::string s;
    while (!AtEnd() && Peek() != quote) {
      // A backslash before a quote thus keeps the quote in the string instead of ending it.
      // Escapes are not translated: a backslash and n give just n.
      if (Peek() == '\\' && at + 1 < text.size()) ++at;  // keep the escaped character itself
      s += text[at++];
    }
    if (!Eat(quote)) Fail("the header has an unterminated string");
    return s;
  }

  std::int64_t ParseInteger() {
    // A negative number is read as such, so that CheckShape can refuse it with the shape in its
    // message.
    const bool negative = Eat('-');
    if (AtEnd() || Peek() < '0' || Peek() > '9') Unexpected("a number");
    std::uint64_t value = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
      // Tested before the digit is added: with value at most (max - 9) / 10, value * 10 + 9 still
      // fits an int64, and so does its negative.
      if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) Fail("the header has a number too large for a size");
      value = value * 10 + static_cast<std::uint64_t>(Peek() - '0');
      ++at;
    }
    if (!AtEnd() && (Peek() == 'L' || Peek() == 'l')) ++at;  // Python 2's long suffix
    return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
  }

  Literal ParseValue() {
    Literal v;
    if (AtEnd()) Unterminated();
    const char c = Peek();
    if (c == '\'' || c == '"') {
      v.kind = Literal::String;
      v.text = ParseString();
    } else if (text.compare(at, 4, "True") == 0 || text.compare(at, 5, "False") == 0) {
      v.kind = Literal::Boolean;
      // One of the two words has matched, so the first letter decides, and with it the length to
      // step over.
      v.flag = c == 'T';
      at += v.flag ? 4 : 5;
    } else if (c == '(') {
      v.kind = Literal::Tuple;
      ++at;
      for (;;) {
        // Accepts "()", "(5,)" and "(3, 4)": after a comma the loop comes back here and may find
        // the closing parenthesis.
        Skip();
        if (Eat(')')) break;
        // Keeps a long header from growing the list without bound.
        if (v.items.size() == 32) Fail("the header's shape has more than 32 dimensions");
        v.items.push_back(ParseInteger());
        Skip();
        if (Eat(',')) continue;
        if (Eat(')')) break;
        Unexpected("',' or ')' in a tuple");
      }
    } else if (c == '[') {
      SkipBrackets();  // a structured dtype: recognised, then refused by name
    } else {
      Unexpected("a value");
    }
    return v;
  }

  void SkipBrackets() {
    // Counts nesting from the opening bracket, where the caller has left `at`, to its partner. The
    // body runs once before the test because depth starts at 0.
    int depth = 0;
    do {
      if (AtEnd()) Unterminated();
      const char c = Peek();
      if (c == '\'' || c == '"') {
        // Strings are stepped over whole, so a bracket inside a field name is not counted. The
        // continue goes to the loop's condition, where depth is still above 0.
        ParseString();
        continue;
      }
      // A comparison counts as 0 or 1, so depth changes only at a bracket; the two kinds share one
      // count and are not matched against each other.
      depth += c == '[' || c == '(';
      depth -= c == ']' || c == ')';
      ++at;
    } while (depth > 0);
  }

  const std::string& text;
  size_t at = 0;
};

using Converter = void (*)(const unsigned char* in, size_t n, double* out);

// The unsigned integer as wide as an N-byte value, so that bytes can be shifted about without sign
// or floating-point effects.
template <size_t N>
using Bits = std::conditional_t<N == 1, std::uint8_t,
                                std::conditional_t<N == 2, std::uint16_t,
                                                   std::conditional_t<N == 4, std::uint32_t, std::uint64_t>>>;

// Turns n packed values of type T into doubles, reversing their bytes first where kSwap is set.
// Input needs no alignment. 64-bit integers beyond 2^53 are rounded to a nearby double, as not
// each of them has one of its own.
template <typename T, bool kSwap>
void Convert(const unsigned char* in, size_t n, double* out) {
  for (size_t i = 0; i < n; ++i) {
    Bits<sizeof(T)> bits;
    std::memcpy(&bits, in + i * sizeof(T), sizeof(T));
    if constexpr (kSwap && sizeof(T) > 1) {
      Bits<sizeof(T)> swapped = 0;
      // Byte b moves to the mirrored place: for two bytes, 0x1234 gives 0x3400 from b = 0 and 0x12
      // from b = 1, together 0x3412.
      for (size_t b = 0; b < sizeof(T); ++b) swapped |= static_cast<Bits<sizeof(T)>>(((bits >> (8 * b)) & 0xFF) << (8 * (sizeof(T) - 1 - b)));
      bits = swapped;
    }
    out[i] = static_cast<double>(std::bit_cast<T>(bits));
  }
}

// Chosen once from the header; the data loop then makes one indirect call per chunk rather than
// deciding on the type for each value.
struct NpyType {
  Converter convert = nullptr;
  size_t size = 0;
  std::string name;  // "float64", "int16 big-endian"
};

template <typename T>
NpyType Make(bool swap, const char* name) {
  return {swap ? &Convert<T, true> : &Convert<T, false>, sizeof(T),
          std::string(name) + (swap ? " big-endian" : "")};
}

NpyType ParseDescr(const std::string& descr) {
  // The text is made up front because several branches below end in the same refusal.
  const std::string refused = "the dtype '" + descr + "' is not supported (float64, float32 or integers only)";
  if (descr.size() < 2) Fail(refused);
  const char order = descr[0];
  // '=' means the machine's own order, here little-endian, and so needs no swap.
  if (order != '<' && order != '>' && order != '|' && order != '=') Fail(refused);
  const char kind = descr[1];
  if (kind == 'O') Fail("the dtype '" + descr + "' holds Python objects, not numbers");
  const std::string width = descr.substr(2);
  // Exactly one of four digits is let through, so the next line can take the number from the first
  // character.
  if (width != "1" && width != "2" && width != "4" && width != "8") Fail(refused);
  const int bytes = width[0] - '0';
  // '|' says that byte order does not apply, which holds for single bytes only: "|u1" is read,
  // "|f8" is not.
  if (order == '|' && bytes != 1) Fail("the dtype '" + descr + "' has no byte order");
  const bool swap = order == '>' && bytes > 1;
  switch (kind) {
    case 'f':
      // Widths of 1 or 2 fall out of the switch to the refusal at the end, as do kinds with no
      // case here.
      if (bytes == 8) return Make<double>(swap, "float64");
      if (bytes == 4) return Make<float>(swap, "float32");
      break;
    case 'i':
      if (bytes == 1) return Make<std::int8_t>(false, "int8");
      if (bytes == 2) return Make<std::int16_t>(swap, "int16");
      if (bytes == 4) return Make<std::int32_t>(swap, "int32");
      // Only width 8 is left at this point; the same goes for the unsigned case.
      return Make<std::int64_t>(swap, "int64");
    case 'u':
      if (bytes == 1) return Make<std::uint8_t>(false, "uint8");
      if (bytes == 2) return Make<std::uint16_t>(swap, "uint16");
      if (bytes == 4) return Make<std::uint32_t>(swap, "uint32");
      return Make<std::uint64_t>(swap, "uint64");
  }
  Fail(refused);
}

std::string TupleText(const std::vector<std::int64_t>& items) {
  std::string s = "(";
  for (size_t i = 0; i < items.size(); ++i) s += (i ? ", " : "") + std::to_string(items[i]);
  // A single item gets Python's trailing comma, "(5,)", to match what the user sees in numpy.
  return s + (items.size() == 1 ? ",)" : ")");
}

Matrix<double> ReadNpyBody(const std::string& path, bool missingAllowed = false) {
  Input in(path);
  constexpr std::uint64_t kMaxHeader = std::uint64_t{1} << 20;  // numpy writes a few hundred bytes
  unsigned char preamble[12];
  // Ten bytes are signature, version and the 2-byte length of version 1.0, so that branch reads
  // its length without another check. The 4-byte length of the later versions needs one.
  if (in.Size() < 10) Fail("not a .npy file: only " + Bytes(in.Size()));
  in.Read(preamble, 8);
  if (std::memcmp(preamble, "\x93NUMPY", 6) != 0) Fail("not a .npy file (it does not start with \\x93NUMPY)");
  const int major = preamble[6], minor = preamble[7];
  if ((major != 1 && major != 2 && major != 3) || minor != 0)
    Fail(".npy version " + std::to_string(major) + "." + std::to_string(minor) + " is not supported (1.0, 2.0, 3.0)");
  std::uint64_t headerLength = 0;
  if (major == 1) {
    in.Read(preamble + 8, 2);
    headerLength = LittleEndian<std::uint16_t>(preamble + 8);
  } else {
    if (in.Remaining() < 4) Fail("the file ends inside the header length");
    in.Read(preamble + 8, 4);
    headerLength = LittleEndian<std::uint32_t>(preamble + 8);
  }
  // Both limits are tested before the header string is allocated, since a 4-byte length can claim
  // up to 4 GiB.
  if (headerLength > in.Remaining())
    Fail("the header is said to be " + Bytes(headerLength) + " long but the file holds " + Bytes(in.Remaining()) +
         " after the preamble");
  if (headerLength > kMaxHeader) Fail("the header is said to be " + Bytes(headerLength) + " long, far beyond any real one");
  std::string header(headerLength, '\0');
  in.Read(header.data(), header.size());

  // Other keys are ignored: later numpy versions may add some.
  const char* keys[] = {"descr", "fortran_order", "shape"};
  Literal values[3];
  bool seen[3] = {};
  // Entries may come in any order; each wanted key is filed under its index in keys, and a second
  // one is refused because it would be unclear which holds.
  DictParser(header).Parse([&](const std::string& key, Literal value) {
    for (int k = 0; k < 3; ++k) {
      if (key != keys[k]) continue;
      if (seen[k]) Fail("the header gives '" + key + "' twice");
      seen[k] = true;
      values[k] = std::move(value);
    }
  });
  for (int k = 0; k < 3; ++k)
    if (!seen[k]) Fail(std::string("the header has no '") + keys[k] + "'");
  const Literal& descr = values[0];
  const Literal& fortran = values[1];
  const Literal& shape = values[2];
  if (descr.kind != Literal::String) Fail("the header's descr is a structured dtype, not a plain number type");
  if (fortran.kind != Literal::Boolean) Fail("the header's fortran_order is not True or False");
  if (shape.kind != Literal::Tuple) Fail("the header's shape is not a tuple");
  const NpyType type = ParseDescr(descr.text);
  // Checked before the items are indexed, as a shorter tuple has no rows or columns to take.
  if (shape.items.size() != 2)
    Fail("the shape " + TupleText(shape.items) + " is " + std::to_string(shape.items.size()) +
         "-D; a map must be 2-D");
  const std::int64_t rows = shape.items[0], columns = shape.items[1];
  CheckShape(rows, columns);

  // CheckShape has limited the count to an int32, so the multiplication by at most 8 bytes cannot
  // overflow.
  const auto count = static_cast<std::uint64_t>(rows * columns);
  const std::uint64_t bytes = count * type.size;
  if (in.Remaining() != bytes) {
    const SizeTexts t = Sizes(bytes, in.Remaining());
    Fail("the header says " + Shape(rows, columns) + " " + type.name + " (" + t.need + ") but the file holds " +
         t.have + " of data");
  }

  Matrix<double> m = Allocate(rows, columns);
  // Comparing the function pointer picks out little-endian float64, the one type that needs no
  // conversion; in row order it can be read in one piece.
  if (type.convert == &Convert<double, false> && !fortran.flag) {
    in.Read(m.Data(), bytes);  // already the matrix's byte image
  } else {
    // The chunk size is a multiple of 1, 2, 4 and 8, so no value is split between two chunks. A
    // smaller file gets a buffer of its own size, which holds at least one value.
    std::vector<unsigned char> raw(std::min<std::uint64_t>(kChunkBytes, bytes));
    std::vector<double> converted(fortran.flag ? raw.size() / type.size : 0);
    const size_t perChunk = raw.size() / type.size;
    // Both live outside the loop because a chunk may end in the middle of a column.
    std::int64_t r = 0, c = 0;  // Fortran order: the next cell, going down the columns
    for (std::uint64_t done = 0; done < count;) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(perChunk, count - done));
      in.Read(raw.data(), n * type.size);
      if (!fortran.flag) {
        // In row order the place in the file is also the place in the matrix.
        type.convert(raw.data(), n, m.Data() + done);
      } else {
        type.convert(raw.data(), n, converted.data());
        for (size_t i = 0; i < n; ++i) {
          // For a 2 x 3 array the six values go to (0,0), (1,0), (0,1), (1,1), (0,2), (1,2).
          m(static_cast<int>(r), static_cast<int>(c)) = converted[i];
          if (++r == rows) {
            r = 0;
            ++c;
          }
        }
      }
      done += n;
    }
  }
  CheckFinite(m, "", missingAllowed);
  return m;
}

// ---- .gsf ----

// Millimetres per unit of a length unit in a .gsf header.
struct LengthUnit {
  // Small units divide by an exact integer because 0.001 has no exact double, and multiplying by
  // it could change the last bit.
  double factor;  // exact integer: multiply by it, or divide by it
  bool divide;
};

LengthUnit ParseUnit(const std::string& key, const std::string& unit) {
  if (unit == "m") return {1000.0, false};
  if (unit == "mm") return {1.0, false};
  // Unicode has two look-alike letters for micro, U+00B5 and U+03BC; both are accepted in UTF-8.
  if (unit == "um" || unit == "\xC2\xB5m" || unit == "\xCE\xBCm") return {1000.0, true};
  if (unit == "nm") return {1e6, true};
  Fail(key + " '" + unit + "' is not a length unit (m, mm, um or nm)");
}

double ToMm(double value, LengthUnit unit) { return unit.divide ? value / unit.factor : value * unit.factor; }

std::string Trim(const std::string& s) {
  // The '\r' takes care of files with CR LF line ends, which are split at '\n' alone.
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

double ParseReal(const std::string& key, const std::string& text) {
  // from_chars takes no leading plus, so one is stepped over. It ignores the locale, and the test
  // on `end` refuses trailing text such as "5 mm".
  const char* begin = text.data() + (!text.empty() && text[0] == '+');
  double value = 0;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || !std::isfinite(value) || value <= 0)
    Fail(key + " '" + text + "' is not a positive number");
  return value;
}

std::int64_t ParseCount(const std::string& key, const std::string& text) {
  std::int64_t value = 0;
  // Negative counts pass here and are refused by CheckShape, while "12.0" stops at the point and
  // is not a whole number.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) Fail(key + " " + text + " is far too large");
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    Fail(key + " '" + text + "' is not a whole number");
  return value;
}

GsfField ReadGsfBody(const std::string& path, bool missingAllowed = false) {
  Input in(path);
  constexpr std::uint64_t kMaxHeader = 64 * 1024;  // a header is a few lines
  static constexpr char kMagic[] = "Gwyddion Simple Field 1.0";
  // Takes up to 64 KiB in one read, which may include the first data bytes; the Seek further down
  // goes back to where the data really start.
  std::string head(static_cast<size_t>(std::min(in.Size(), kMaxHeader)), '\0');
  in.Read(head.data(), head.size());
  const size_t magicLength = sizeof kMagic - 1;
  // The byte after the signature must end the line, so that a version text such as "1.05" is not
  // taken for 1.0.
  if (head.compare(0, magicLength, kMagic) != 0 ||
      (head.size() > magicLength && head[magicLength] != '\n' && head[magicLength] != '\r'))
    Fail("not a Gwyddion Simple Field (the first line is not \"Gwyddion Simple Field 1.0\")");
  const size_t end = head.find('\0');
  if (end == std::string::npos)
    Fail(head.size() < kMaxHeader ? std::string("the header is not ended by a NUL byte")
                                  : "no NUL byte ends the header in its first " + Bytes(kMaxHeader));
  // Rounds up to the next multiple of 4, with at least one NUL: an end of 45 gives 48, and an end
  // of 48 gives 52.
  const std::uint64_t dataAt = end + (4 - end % 4);  // 1 to 4 NULs pad the header
  // Bounded by the bytes read, as the padding may run past the end of `head`.
  for (std::uint64_t i = end; i < std::min<std::uint64_t>(dataAt, head.size()); ++i)
    if (head[i] != '\0') Fail("the header's padding after its NUL holds other bytes");

  std::optional<std::int64_t> xres, yres;  // a value of -1 is a value, refused as such
  double xreal = 0;
  std::string xyUnits = "m", zUnits = "m", title;
  // Starts on the line break itself, so the first round sees an empty line and steps past it.
  // Without a line break, find gives the largest value and min chooses the end.
  size_t line = std::min(head.find('\n'), end);  // past the first line
  while (line < end) {
    size_t next = head.find('\n', line);
    // Cut at the NUL, so that a 0x0A byte among the data cannot stretch the last header line.
    if (next == std::string::npos || next > end) next = end;
    const std::string text = head.substr(line, next - line);
    line = next + 1;
    if (Trim(text).empty()) continue;
    // Splits at the first '=', so a title may contain more of them.
    const auto equals = text.find('=');
    if (equals == std::string::npos) Fail("the header line \"" + Trim(text) + "\" is not \"key = value\"");
    const std::string key = Trim(text.substr(0, equals)), value = Trim(text.substr(equals + 1));
    // Keys not named here are ignored, and of a repeated key the last value counts.
    if (key == "XRes") xres = ParseCount(key, value);
    else if (key == "YRes") yres = ParseCount(key, value);
    else if (key == "XReal") xreal = ParseReal(key, value);
    else if (key == "YReal") ParseReal(key, value);  // checked, unused: cells are taken as square
    else if (key == "XYUnits") xyUnits = value;
    else if (key == "ZUnits") zUnits = value;
    else if (key == "Title") title = value;
  }
  if (!xres) Fail("the header has no XRes");
  if (!yres) Fail("the header has no YRes");
  // Units are parsed after the loop, since their lines may follow the numbers they apply to. A
  // header without them is taken as metres.
  const LengthUnit xyUnit = ParseUnit("XYUnits", xyUnits), zUnit = ParseUnit("ZUnits", zUnits);
  CheckShape(*yres, *xres);
  const auto count = static_cast<std::uint64_t>(*xres * *yres);
  const std::uint64_t bytes = count * sizeof(float);
  // The padding may be cut off by the end of the file; 0 then stands in for a difference that
  // would wrap.
  const std::uint64_t available = in.Size() > dataAt ? in.Size() - dataAt : 0;
  if (available != bytes) {
    const SizeTexts t = Sizes(bytes, available);
    Fail("the header says " + Shape(*yres, *xres) + " float32 (" + t.need + ") but the file holds " + t.have +
         " of data");
  }

  GsfField field;
  field.values = Allocate(*yres, *xres);
  // 0 means that the header gave no XReal. ReadFracture then keeps the size it was given, and
  // ReadHeightGrid reports a spacing of 0.
  field.widthMm = xreal > 0 ? ToMm(xreal, xyUnit) : 0.0;
  field.title = title;
  in.Seek(dataAt);
  std::vector<unsigned char> raw(std::min<std::uint64_t>(kChunkBytes, bytes));
  double* out = field.values.Data();
  for (std::uint64_t done = 0; done < count;) {
    const size_t n = static_cast<size_t>(std::min<std::uint64_t>(raw.size() / sizeof(float), count - done));
    in.Read(raw.data(), n * sizeof(float));
    // The float is widened first and scaled as a double, so the unit conversion adds no float32
    // rounding.
    for (size_t i = 0; i < n; ++i) out[done + i] = ToMm(LittleEndian<float>(raw.data() + i * sizeof(float)), zUnit);
    done += n;
  }
  CheckFinite(field.values, "", missingAllowed);
  return field;
}

std::string LowerExtension(const std::string& path) {
  const auto dot = path.find_last_of('.');
  const auto slash = path.find_last_of('/');
  // A dot before the last slash belongs to a directory: "maps.v2/wall" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return {};
  std::string extension = path.substr(dot);
  // tolower is undefined for negative values, which plain char may have for bytes beyond ASCII;
  // hence the cast.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// ---- heights as text (.asc, .xyz) ----

// The whole file as text; such files are read once, front to back.
std::string ReadAll(Input& in) {
  std::string text(static_cast<size_t>(in.Size()), '\0');
  if (!text.empty()) in.Read(text.data(), text.size());
  return text;
}

// Splits text into lines, numbering them from 1, and each into fields.
class TextCursor {
 public:
  // Holds a view, so the string must outlive the cursor. Copying a cursor copies only its place,
  // which ReadAscBody uses to go back to the start of a line.
  explicit TextCursor(const std::string& text) : text(text) {}
  // The next field of the current line, or empty at its end.
  std::string_view Field() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == ',')) ++at;
    // A line break is not among the characters skipped above, so at the end of a line the field is
    // empty and the cursor stays there. Runs of commas and blanks count as one separator.
    const size_t begin = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) && text[at] != ',') ++at;
    return text.substr(begin, at - begin);
  }
  // To the start of the next line; false at the end of the text.
  bool NextLine() {
    while (at < text.size() && text[at] != '\n') ++at;
    // On the last line the number is not raised, so messages still name a line that exists.
    if (at >= text.size()) return false;
    ++at;
    ++line;
    return true;
  }
  // The next field, across line ends.
  std::string_view AnyField() {
    for (;;) {
      // An empty result means that no line is left, not just that this one has ended.
      const std::string_view f = Field();
      if (!f.empty() || !NextLine()) return f;
    }
  }
  long Line() const { return line; }

 private:
  std::string_view text;
  size_t at = 0;
  long line = 1;
};

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// ESRI ASCII grid: a header of keys and values, then nrows lines of ncols
// values, the first line the largest y. Rows come out by increasing y.
HeightGrid ReadAscBody(const std::string& path) {
  Input in(path);
  const std::string text = ReadAll(in);
  TextCursor cursor(text);
  std::optional<double> ncols, nrows, cellsize, xll, yll, nodata;
  for (;;) {
    // Remembers the start of the line, because a line counts as data only once its first field has
    // turned out to be a number; the loop then rewinds to it.
    const TextCursor lineStart = cursor;
    const std::string_view key = cursor.Field();
    double first;
    // Blank lines within the header are allowed.
    if (key.empty()) {
      if (!cursor.NextLine()) Fail("the file ends in its header");
      continue;
    }
    if (ParseNumber(key, first)) {  // the values begin on this line
      cursor = lineStart;
      break;
    }
    const std::string name = Lower(key);
    double value;
    if (!ParseNumber(cursor.Field(), value) || !std::isfinite(value))
      Fail("line " + std::to_string(cursor.Line()) + ": " + std::string(key) + " has no number");
    // Keys may come in any order and letter case. The two origin values must be present, but the
    // resulting grid carries only heights and spacing.
    if (name == "ncols") ncols = value;
    else if (name == "nrows") nrows = value;
    else if (name == "cellsize") cellsize = value;
    else if (name == "xllcorner" || name == "xllcenter") xll = value;
    else if (name == "yllcorner" || name == "yllcenter") yll = value;
    else if (name == "nodata_value") nodata = value;
    else Fail("line " + std::to_string(cursor.Line()) + ": unknown header key " + std::string(key));
    if (!cursor.NextLine()) Fail("the file ends in its header");
  }
  const std::pair<const std::optional<double>*, const char*> required[] = {
      {&ncols, "ncols"}, {&nrows, "nrows"}, {&cellsize, "cellsize"},
      {&xll, "xllcorner or xllcenter"}, {&yll, "yllcorner or yllcenter"}};
  for (const auto& [value, name] : required)
    if (!*value) Fail(std::string("the header has no ") + name);
  // The doubles are tested before their conversion: a fraction would be cut off silently, and a
  // value too large for int64 has no defined result.
  if (*ncols != std::floor(*ncols) || *nrows != std::floor(*nrows) || *ncols > 1e9 || *nrows > 1e9)
    Fail("ncols and nrows must be whole numbers");
  const auto columns = static_cast<std::int64_t>(*ncols), rows = static_cast<std::int64_t>(*nrows);
  CheckShape(rows, columns);
  if (!(*cellsize > 0)) Fail("cellsize must be > 0");
  // Every value takes two bytes at least: a header claiming more than the
  // file can hold is refused before anything is allocated for it.
  if (static_cast<std::uint64_t>(rows * columns) > text.size() / 2 + 1)
    Fail("the header says " + Shape(rows, columns) + " values but the file has only " + Bytes(text.size()));
  HeightGrid grid;
  grid.heights = Allocate(rows, columns);
  grid.spacing = *cellsize;
  for (std::int64_t i = 0; i < rows * columns; ++i) {
    // Values are counted, not lines, so a grid row may be broken over several lines of text.
    const std::string_view field = cursor.AnyField();
    double value;
    if (field.empty())
      Fail("the header says " + Shape(rows, columns) + " = " + std::to_string(rows * columns) +
           " values but the file holds " + std::to_string(i));
    if (!ParseNumber(field, value))
      Fail("line " + std::to_string(cursor.Line()) + ": \"" + std::string(field) + "\" is not a number");
    // An exact comparison works because both numbers went through ParseNumber, so the same text
    // gives the same double. It comes before the finiteness test, which the NaN put in here must
    // not meet.
    if (nodata && value == *nodata)
      value = std::numeric_limits<double>::quiet_NaN();
    else if (!std::isfinite(value))
      Fail("line " + std::to_string(cursor.Line()) + ": the height is not finite");
    // Turns the rows over: with 3 rows and 4 columns, value 0 goes to row 2, column 0, and value 5
    // to row 3 - 1 - 1 = 1, column 1.
    grid.heights(static_cast<int>(rows - 1 - i / columns), static_cast<int>(i % columns)) = value;
  }
  // Leftover numbers mean that the header's size is wrong, and the rows would have been cut in the
  // wrong places.
  if (!cursor.AnyField().empty())
    Fail("the header says " + Shape(rows, columns) + " = " + std::to_string(rows * columns) +
         " values but the file holds more (line " + std::to_string(cursor.Line()) + ")");
  return grid;
}

// x y z per line (mm), a regular grid in any order; a point not listed is
// missing. Rows by increasing y, columns by increasing x.
HeightGrid ReadXyzBody(const std::string& path) {
  Input in(path);
  const std::string text = ReadAll(in);
  TextCursor cursor(text);
  std::vector<double> xs, ys, zs;
  std::vector<std::int64_t> lines;
  do {
    const std::string_view first = cursor.Field();
    // Skips blank lines and '#' comments. In a do loop, continue still runs the condition, so the
    // cursor moves to the next line.
    if (first.empty() || first[0] == '#') continue;
    double p[3];
    // Items of a braced list are evaluated from left to right, so the two calls take y and then z.
    std::string_view fields[3] = {first, cursor.Field(), cursor.Field()};
    for (int k = 0; k < 3; ++k)
      if (!ParseNumber(fields[k], p[k]) || !std::isfinite(p[k]))
        Fail("line " + std::to_string(cursor.Line()) + ": not three finite numbers x y z");
    if (!cursor.Field().empty()) Fail("line " + std::to_string(cursor.Line()) + ": more than three numbers");
    xs.push_back(p[0]);
    ys.push_back(p[1]);
    zs.push_back(p[2]);
    // Kept beside the coordinates so that faults found only once the grid is known can still name
    // their line.
    lines.push_back(cursor.Line());
  } while (cursor.NextLine());
  // Two rows and two columns, the least that gives a step along both axes, need four points.
  if (xs.size() < 4) Fail("fewer than four points");
  // The step is the commonest gap between neighbouring distinct coordinates:
  // a stray point off the grid cannot set it.
  auto step = [&](const std::vector<double>& v, double& lowest) {
    std::vector<double> sorted(v);
    std::sort(sorted.begin(), sorted.end());
    // The lowest coordinate becomes the origin from which this axis is counted.
    lowest = sorted.front();
    std::vector<double> gaps;
    // Points of one column share their x up to rounding; differences below this tolerance are not
    // gaps.
    for (size_t i = 1; i < sorted.size(); ++i)
      if (sorted[i] - sorted[i - 1] > 1e-9 * std::max(1.0, std::abs(sorted[i]))) gaps.push_back(sorted[i] - sorted[i - 1]);
    // A single distinct coordinate has no step; infinity tells the caller so.
    if (gaps.empty()) return std::numeric_limits<double>::infinity();
    std::sort(gaps.begin(), gaps.end());
    // Groups nearly equal gaps and keeps the largest group. For x at 0, 1, 2, 3 and 3.4, the
    // sorted gaps are 0.4, 1, 1, 1, and the step is 1. On a tie the smaller gap stays, as a later
    // group must be strictly larger.
    double best = gaps.front();
    size_t bestCount = 0;
    for (size_t i = 0; i < gaps.size();) {
      size_t j = i;
      while (j < gaps.size() && gaps[j] - gaps[i] <= 1e-6 * gaps[i]) ++j;
      if (j - i > bestCount) {
        bestCount = j - i;
        // The middle of the sorted group evens out rounding at either end.
        best = gaps[i + (j - i) / 2];
      }
      i = j;
    }
    return best;
  };
  double x0, y0;
  const double dx = step(xs, x0), dy = step(ys, y0);
  if (!std::isfinite(dx) || !std::isfinite(dy)) Fail("the points do not span two rows and two columns");
  if (std::abs(dx - dy) > 1e-6 * std::max(dx, dy))
    Fail("the grid's steps differ along x (" + Number(dx) + ") and y (" + Number(dy) + "): cells must be square");
  const double xMax = *std::max_element(xs.begin(), xs.end()), yMax = *std::max_element(ys.begin(), ys.end());
  // Both ends count, hence the 1: from 0 to 3 in steps of 1 there are 4 columns. The values stay
  // doubles, so a far stray point gives a large number here and not an integer overflow.
  const double columnsExact = (xMax - x0) / dx + 1, rowsExact = (yMax - y0) / dy + 1;
  // Refuse a grid mostly missing before allocating it.
  if (columnsExact * rowsExact > 1.25 * static_cast<double>(xs.size()) + 16)
    Fail("the points span " + Number(std::round(rowsExact)) + " x " + Number(std::round(columnsExact)) +
         " cells but there are only " + std::to_string(xs.size()) + " of them");
  // The limit above, 141 cells for 100 points, bounds both factors, so rounding to int64 is in
  // range.
  const auto columns = static_cast<std::int64_t>(std::llround(columnsExact));
  const auto rows = static_cast<std::int64_t>(std::llround(rowsExact));
  CheckShape(rows, columns);
  HeightGrid grid;
  grid.heights = Allocate(rows, columns);
  // NaN marks the points the file does not list, and also lets the loop below recognise a cell
  // that is still free.
  std::fill(grid.heights.Data(), grid.heights.Data() + grid.heights.Count(), std::numeric_limits<double>::quiet_NaN());
  grid.spacing = dx;
  for (size_t k = 0; k < xs.size(); ++k) {
    const double fc = (xs[k] - x0) / dx, fr = (ys[k] - y0) / dy;
    // A point may be off its grid node by a thousandth of a step: with a step of 1 from 0, 2.0005
    // goes to column 2 and 2.002 is refused.
    const double c = std::round(fc), r = std::round(fr);
    if (std::abs(fc - c) > 1e-3 || std::abs(fr - r) > 1e-3)
      Fail("line " + std::to_string(lines[k]) + ": (" + Number(xs[k]) + ", " + Number(ys[k]) +
           ") is off the regular grid of step " + Number(dx));
    double& cell = grid.heights(static_cast<int>(r), static_cast<int>(c));
    // Heights were checked to be finite, so a cell that is not NaN has been filled by an earlier
    // line.
    if (!std::isnan(cell)) Fail("line " + std::to_string(lines[k]) + ": a second point at (" + Number(xs[k]) + ", " + Number(ys[k]) + ")");
    cell = zs[k];
  }
  return grid;
}

}  // namespace

// Uses the default missingAllowed, so NaN is refused here as well as infinities; ReadHeightGrid is
// the way in for scans with gaps.
std::string ReadM2d(const std::string& path, Matrix<double>& out) {
  return Guard(path, [&] { out = ReadM2dBody(path); });
}

std::string ReadNpy(const std::string& path, Matrix<double>& out) {
  return Guard(path, [&] { out = ReadNpyBody(path); });
}

std::string ReadGsf(const std::string& path, GsfField& out) {
  return Guard(path, [&] { out = ReadGsfBody(path); });
}

std::string ReadFracture(const std::string& path, double physicalSizeMm, FractureResult& out) {
  LoadedFracture loaded;
  // The type of the last argument selects the overload below, which does the reading and makes the
  // error text.
  std::string error = ReadFracture(path, physicalSizeMm, loaded);
  if (!error.empty()) return error;
  // Starts from a fracture that has only an aperture; the walls are then moved in, whether or not
  // the file had any.
  FractureResult fracture = ApertureOnly(std::move(loaded.aperture), loaded.record.physicalSize);
  fracture.topSurface = std::move(loaded.top);
  fracture.bottomSurface = std::move(loaded.bottom);
  if (loaded.hasParameters) {
    // Must precede the two assignments after it: it sets the rows to the resolution, which is the
    // column count, and it writes the record's statistics.
    FromFrcRecord(loaded.record, fracture);
    // For a map of 200 rows and 300 columns this puts the rows back from 300 to 200.
    fracture.inputs.rows = fracture.aperture.Rows();
    // The statistics come from the maps, never from the record.
    fracture.statistics = WallStatistics(fracture.topSurface, fracture.bottomSurface, fracture.aperture);
  }
  out = std::move(fracture);
  return {};
}

// Where the size comes from depends on the format: a .frc file brings its own and the argument is
// ignored, a .gsf width takes precedence over the argument, and .m2d and .npy files have none and
// depend on it.
std::string ReadFracture(const std::string& path, double physicalSizeMm, LoadedFracture& out) {
  return Guard(path, [&] {
    const std::string extension = LowerExtension(path);
    LoadedFracture loaded;
    if (extension == ".frc") {
      ReadFrcBody(path, loaded);
      loaded.hasParameters = loaded.hasWalls = true;
      out = std::move(loaded);
      return;
    }
    double size = physicalSizeMm;
    if (extension == ".m2d") {
      loaded.aperture = ReadM2dBody(path);
    } else if (extension == ".npy") {
      loaded.aperture = ReadNpyBody(path);
    } else if (extension == ".gsf") {
      GsfField field = ReadGsfBody(path);
      loaded.aperture = std::move(field.values);
      if (field.widthMm > 0) size = field.widthMm;
    } else {
      Fail("the extension \"" + extension + "\" is not one of .frc, .m2d, .npy, .gsf");
    }
    // Checked only after the file has been read, since a .gsf file may make up for an unusable
    // argument.
    if (!std::isfinite(size) || size <= 0)
      Fail("the file gives no physical size and the one given (" + Number(size) + " mm) is not positive");
    // Builds a record for files that have none, so callers find the size and the columns in the
    // same place for each format. The remaining fields come from default inputs and statistics.
    GenerationInputs inputs;
    inputs.physicalSize = size;
    inputs.SetResolution(loaded.aperture.Columns());
    loaded.record = ToFrcRecord(inputs);
    out = std::move(loaded);
  });
}

std::string ReadHeightGrid(const std::string& path, HeightGrid& out) {
  return Guard(path, [&] {
    const std::string extension = LowerExtension(path);
    if (extension == ".asc") {
      out = ReadAscBody(path);
    } else if (extension == ".xyz") {
      out = ReadXyzBody(path);
    } else if (extension == ".npy" || extension == ".m2d") {
      // These two formats carry no lengths, so the spacing stays at the grid's default.
      HeightGrid grid;
      // The true lets NaN through as a point that was not measured; infinities are still refused.
      grid.heights = extension == ".npy" ? ReadNpyBody(path, true) : ReadM2dBody(path, true);
      out = std::move(grid);
    } else if (extension == ".gsf") {
      GsfField field = ReadGsfBody(path, true);
      HeightGrid grid;
      // A width of 10 mm over 200 columns gives 0.05 mm. It has to be worked out before the next
      // line moves the values away, as it needs their column count.
      grid.spacing = field.widthMm > 0 ? field.widthMm / field.values.Columns() : 0.0;
      grid.heights = std::move(field.values);
      out = std::move(grid);
    } else {
      Fail("unknown kind of file: heights are read from .npy, .gsf, .m2d, .asc or .xyz");
    }
  });
}

}  // namespace quarvel
