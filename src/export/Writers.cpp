#include "export/Writers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "export/SafeFile.h"

namespace quarvel {
namespace {


void PutInt32(unsigned char* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int b = 0; b < 4; ++b) out[b] = static_cast<unsigned char>(u >> (8 * b));
}

void PutUint16(unsigned char* out, std::uint16_t v) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
}

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline int DigitCount(std::uint32_t v) {
  int digits = 1;
  while (v >= 10) {
    v /= 10;
    ++digits;
  }
  return digits;
}

// A grid index (never negative), right-aligned in `width`.
char* AppendInt(char* out, int value, int width) {
  auto rest = static_cast<std::uint32_t>(value);
  const int length = DigitCount(rest);
  for (int i = length; i < width; ++i) *out++ = ' ';
  char* p = out + length;
  do {
    *--p = static_cast<char>('0' + rest % 10);
    rest /= 10;
  } while (rest);
  return out + length;
}

// "%<width>d" of 0 … count-1, made once per file for the row and column
// numbers of the one-line-per-value formats.
class IndexTexts {
 public:
  IndexTexts(int count, int width) : direct(count > 99999999 || width > 8) {
    if (direct) {
      this->width = width;
      return;
    }
    texts.resize(static_cast<size_t>(count));
    lengths.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
      char text[16] = {};
      lengths[i] = static_cast<std::uint8_t>(AppendInt(text, i, width) - text);
      std::memcpy(&texts[i], text, 8);
    }
  }
  // Appends the text of i; the 8 bytes from `out` may be written.
  char* Append(char* out, int i) const {
    if (direct) [[unlikely]]
      return AppendInt(out, i, width);
    std::memcpy(out, &texts[i], 8);
    return out + lengths[i];
  }

 private:
  bool direct;  // too many or too wide for the table
  int width = 0;
  std::vector<std::uint64_t> texts;
  std::vector<std::uint8_t> lengths;
};

// Text of a run of rows, grown as needed; every value gets room for the
// widest conversion before it is formatted.
// Aligned to a cache line: blocks filled by different threads must not share one.
class alignas(64) TextBlock {
 public:
  // Room for `fields` fields (and a line end) at the end of the text.
  char* Room(size_t fields = 1) {
    const size_t need = fields * kFieldRoom + kFieldRoom;
    if (text.size() - used < need) text.resize(std::max(text.size() * 2, used + need));
    return text.data() + used;
  }
  void Advance(char* end) { used = static_cast<size_t>(end - text.data()); }
  void Clear() { used = 0; }
  const char* Data() const { return text.data(); }
  size_t Size() const { return used; }

 private:
  static constexpr size_t kFieldRoom = 400;  // more than any one field (the widest double in fixed notation)
  std::vector<char> text;
  size_t used = 0;
};

// Formats rows in blocks on two worker threads, a few blocks ahead, while this
// thread writes the finished blocks in order: formatting uses both cores and
// overlaps the writing. formatRow(r, block) appends the text of row r.
template <typename FormatRow>
void WriteRows(SafeFile& file, int rows, FormatRow formatRow) {
  constexpr int kRowsPerBlock = 32;
  constexpr int kWorkers = 2;
  constexpr int kSlots = 4;  // two blocks ahead per worker
  const int blocks = (rows + kRowsPerBlock - 1) / kRowsPerBlock;
  struct Slot {
    TextBlock text;
    int block = -1;  // the block it holds, -1 when free
  };
  Slot slots[kSlots];
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;

  auto work = [&](int worker) {
    for (int index = worker; index < blocks; index += kWorkers) {
      Slot& slot = slots[index % kSlots];
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return stop || slot.block == -1; });
        if (stop) return;
      }
      slot.text.Clear();
      const int first = index * kRowsPerBlock;
      for (int r = first; r < std::min(rows, first + kRowsPerBlock); ++r) formatRow(r, slot.text);
      {
        std::lock_guard lock(mutex);
        slot.block = index;
      }
      changed.notify_all();
    }
  };
  std::thread workers[kWorkers];
  for (int w = 0; w < kWorkers; ++w) workers[w] = std::thread(work, w);
  for (int index = 0; index < blocks; ++index) {
    Slot& slot = slots[index % kSlots];
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return slot.block == index; });
    }
    const bool written = file.Write(slot.text.Data(), slot.text.Size());  // the file reports why
    {
      std::lock_guard lock(mutex);
      slot.block = -1;
      stop = !written;
    }
    changed.notify_all();
    if (!written) break;
  }
  for (std::thread& t : workers) t.join();
}

std::string Finish(SafeFile& file) {
  if (!file.Commit() && file.Error().empty()) return "unknown failure";
  return file.Error();
}

}  // namespace

namespace {

char* AppendFixedExact(char* out, double value, FixedFormat format) {
  char digits[400];  // the widest double in fixed notation with a few decimals
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, format.precision);
  (void)ec;
  const int length = static_cast<int>(end - digits);
  for (int i = length; i < format.width; ++i) *out++ = ' ';
  std::memcpy(out, digits, length);
  return out + length;
}

constexpr std::uint64_t kIntPowersOfTen[] = {1, 10, 100, 1000};

constexpr std::uint32_t Word(const char (&text)[4]) {
  std::uint32_t word = 0;
  for (int k = 3; k >= 0; --k) word = (word << 8) | static_cast<unsigned char>(text[k]);
  return word;  // little-endian: text[0] is the first byte in memory
}

// Text pieces of a field that fills its width, as 4-byte words: the integer
// part with its point ("%3u." for i, " -i." or "-ii." at 1000 + i), and the
// decimals with their leading zeros.
struct FieldTables {
  std::uint32_t prefix[1100] = {};
  std::uint32_t decimals[3][1000] = {};
  constexpr FieldTables() {
    for (std::uint32_t i = 0; i < 1100; ++i) {
      char text[4] = {' ', ' ', ' ', '.'};
      std::uint32_t rest = i >= 1000 ? i - 1000 : i;
      int k = 2;
      do {
        text[k--] = static_cast<char>('0' + rest % 10);
        rest /= 10;
      } while (rest);
      if (i >= 1000) text[k] = '-';
      prefix[i] = Word(text);
    }
    for (int p = 1; p <= 3; ++p) {
      for (std::uint32_t i = 0; i < kIntPowersOfTen[p]; ++i) {
        char text[4] = {' ', ' ', ' ', ' '};
        std::uint32_t rest = i;
        for (int k = p - 1; k >= 0; --k) {
          text[k] = static_cast<char>('0' + rest % 10);
          rest /= 10;
        }
        decimals[p - 1][i] = Word(text);
      }
    }
  }
};
static_assert(std::endian::native == std::endian::little);
constexpr FieldTables kFieldTables;

}  // namespace

// printf's fixed conversion rounds the exact binary value. Scaling by 10^p in
// double is off by at most half an ulp, which decides the rounding the same
// way unless the scaled value lies next to a half; those values, and large or
// non-finite ones, take the exact (slower) conversion.
template <int Precision>
[[gnu::always_inline]] inline char* AppendFixedFast(char* out, double value, int width) {
  constexpr std::uint32_t kScale = static_cast<std::uint32_t>(kIntPowersOfTen[Precision]);
  const double magnitude = std::fabs(value);
  if (!(magnitude < 1e6)) return AppendFixedExact(out, value, {width, Precision});
  const double scaled = magnitude * kScale;  // below 1e9: fits, and truncation is floor
  const auto whole = static_cast<std::uint32_t>(scaled);
  const double fraction = scaled - whole;
  if (std::fabs(fraction - 0.5) < 1e-6) [[unlikely]]
    return AppendFixedExact(out, value, {width, Precision});
  // Round half up as an integer: no data-dependent branch.
  const std::uint32_t n = static_cast<std::uint32_t>(scaled + 0.5);
  std::uint32_t integer = n / kScale;
  std::uint32_t decimals = n % kScale;
  const bool negative = std::signbit(value);

  // The common case: the text fills the field exactly ("%6.2f" of a value
  // below 1000, "%7.3f" likewise). Two table words make the text, stored
  // with one 8-byte write and a constant advance, so consecutive values do not
  // wait on each other's length.
  if (width == Precision + 4 && integer < (negative ? 100u : 1000u)) {
    const std::uint64_t word = kFieldTables.prefix[integer + (negative ? 1000 : 0)] |
                               (std::uint64_t{kFieldTables.decimals[Precision - 1][decimals]} << 32);
    std::memcpy(out, &word, 8);  // the byte after the field is overwritten later
    return out + width;
  }

  // Digits go straight to their final place (building them elsewhere and
  // copying stalls on store forwarding), two at a time from a table.
  const int integerDigits = DigitCount(integer);
  const int length = negative + integerDigits + 1 + Precision;
  for (int i = length; i < width; ++i) *out++ = ' ';
  char* p = out + length;
  int d = Precision;
  for (; d >= 2; d -= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (decimals % 100), 2);
    decimals /= 100;
  }
  if (d == 1) *--p = static_cast<char>('0' + decimals % 10);
  *--p = '.';
  while (integer >= 100) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (integer % 100), 2);
    integer /= 100;
  }
  if (integer >= 10) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * integer, 2);
  } else {
    *--p = static_cast<char>('0' + integer);
  }
  if (negative) *--p = '-';
  return out + length;
}

// Calls body(append) with append(out, value) specialised for the format's
// precision, so that the writers' inner loops inline the conversion.
template <typename Body>
decltype(auto) WithFixedFormat(FixedFormat format, Body body) {
  const int width = format.width;
  switch (format.precision) {
    case 1: return body([width](char* out, double v) { return AppendFixedFast<1>(out, v, width); });
    case 2: return body([width](char* out, double v) { return AppendFixedFast<2>(out, v, width); });
    case 3: return body([width](char* out, double v) { return AppendFixedFast<3>(out, v, width); });
    default: return body([format](char* out, double v) { return AppendFixedExact(out, v, format); });
  }
}

char* AppendFixed(char* out, double value, FixedFormat format) {
  return WithFixedFormat(format, [&](auto append) { return append(out, value); });
}

bool PadToBlock(std::FILE* file) {
  long position = std::ftell(file);
  if (position < 0) return false;
  while (position % 1024 != 0) {
    if (std::fputc(' ', file) == EOF) return false;
    position = std::ftell(file);
    if (position < 0) return false;
  }
  return true;
}

std::string WriteFractureDescription(const std::string& path, const FractureParameters& parameters,
                                     const Matrix<double>& top, const Matrix<double>& bottom,
                                     const Matrix<double>& aperture) {
  SafeFile file(path);
  if (std::FILE* f = file.Stream()) {
    unsigned char header[9] = {'F', 'C', 'D', '1', 0};
    PutInt32(header + 5, sizeof(FractureParameters));
    bool ok = file.Write(header, sizeof header) && file.Write(&parameters, sizeof parameters) && PadToBlock(f);
    ok = ok && top.WriteBinary(f) && bottom.WriteBinary(f) && aperture.WriteBinary(f);
    (void)ok;  // a failed stream is caught by the commit
  }
  return Finish(file);
}

std::string WriteElevationTable(const Matrix<double>& matrix, const std::string& path, FixedFormat format) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  const int columns = matrix.Columns();
  WithFixedFormat(format, [&](auto append) {
    WriteRows(file, matrix.Rows(), [&](int r, TextBlock& out) {
      const double* v = matrix.Data() + static_cast<long>(r) * columns;
      char* p = out.Room(columns);  // a whole row at a time: p stays in a register
      for (int c = 0; c < columns; ++c) {
        p = append(p, v[c]);
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
      out.Advance(p);
    });
  });
  return Finish(file);
}

std::string WriteXyzFile(const Matrix<double>& matrix, const std::string& path, FixedFormat format) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  const int columns = matrix.Columns();
  const IndexTexts indices(std::max(matrix.Rows(), columns), 0);
  WithFixedFormat(format, [&](auto append) {
    WriteRows(file, matrix.Rows(), [&](int r, TextBlock& out) {
      const double* v = matrix.Data() + static_cast<long>(r) * columns;
      char* p = out.Room(2 * static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        p = indices.Append(p, r);
        *p++ = ' ';
        p = indices.Append(p, c);
        *p++ = ' ';
        p = append(p, v[c]);
        *p++ = '\r';
        *p++ = '\n';
      }
      out.Advance(p);
    });
  });
  return Finish(file);
}

std::string WriteXyzzzFile(const std::string& path, const Matrix<double>& top, const Matrix<double>& bottom,
                           const Matrix<double>& aperture) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  const int columns = top.Columns();
  const IndexTexts indices(std::max(top.Rows(), columns), 4);
  WriteRows(file, top.Rows(), [&](int r, TextBlock& out) {
    char* p = out.Room(5 * static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      const long i = static_cast<long>(r) * columns + c;
      p = indices.Append(p, r);
      *p++ = ' ';
      p = indices.Append(p, c);
      *p++ = ' ';
      for (const double value : {top.Data()[i], bottom.Data()[i], aperture.Data()[i]}) {
        p = AppendFixedFast<3>(p, value, 7);  // "%7.3f"
        *p++ = ' ';
      }
      *p++ = '\r';
      *p++ = '\n';
    }
    out.Advance(p);
  });
  return Finish(file);
}

std::string WriteMatrixFile(const Matrix<double>& matrix, const std::string& path) {
  SafeFile file(path);
  if (std::FILE* f = file.Stream()) matrix.WriteBinary(f);
  return Finish(file);
}

std::string WriteBitmapFile(const Matrix<std::uint32_t>& bitmap, const std::string& path) {
  SafeFile file(path);
  if (!file.Stream()) return file.Error();
  const int w = bitmap.Columns(), h = bitmap.Rows();
  const std::uint32_t imageSize = static_cast<std::uint32_t>(w) * h * 4;
  unsigned char header[54] = {'B', 'M'};
  PutInt32(header + 2, static_cast<std::int32_t>(54 + imageSize));  // file size
  PutInt32(header + 10, 54);                                        // offset of the pixels
  PutInt32(header + 14, 40);                                        // BITMAPINFOHEADER
  PutInt32(header + 18, w);
  PutInt32(header + 22, h);  // positive: rows stored bottom-up
  PutUint16(header + 26, 1);
  PutUint16(header + 28, 32);
  PutInt32(header + 30, 0);  // BI_RGB
  PutInt32(header + 34, static_cast<std::int32_t>(imageSize));
  PutInt32(header + 38, 3780);  // 96 dpi
  PutInt32(header + 42, 3780);
  file.Write(header, sizeof header);
  // Little-endian B, G, R, 0 per pixel is the stored 0xFFRRGGBB without its top byte.
  static_assert(std::endian::native == std::endian::little);
  std::vector<std::uint32_t> rows(static_cast<size_t>(w) * std::min(h, 64));
  for (int y = h - 1; y >= 0;) {
    const int count = std::min(y + 1, 64);
    for (int k = 0; k < count; ++k, --y) {
      const std::uint32_t* source = bitmap.Data() + static_cast<size_t>(y) * w;
      std::uint32_t* target = rows.data() + static_cast<size_t>(k) * w;
      for (int x = 0; x < w; ++x) target[x] = source[x] & 0x00FFFFFFu;
    }
    if (!file.Write(rows.data(), static_cast<size_t>(count) * w * 4)) break;
  }
  return Finish(file);
}

}  // namespace quarvel
