#include "export/VoxelFormat.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <new>
#include <stdexcept>

#include "numerics/Memory.h"

namespace quarvel {
namespace {

static_assert(std::endian::native == std::endian::little, "the data are written as stored");

constexpr size_t kBlockBytes = size_t{1} << 20;  // layers go out in blocks of about this size

std::string Number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general);
  return std::string(text, result.ptr);
}

[[noreturn]] void Refuse(const std::string& why) { throw std::invalid_argument("voxels: " + why); }

// A count that may be past any integer type, as a whole number when it fits.
std::string CountText(double count) {
  if (count < 0x1p63) return std::to_string(static_cast<std::uint64_t>(count));
  return std::isfinite(count) ? Number(count) : "more than " + Number(DBL_MAX);
}

// Each cell's open voxels are a run of layers [first, end): the centres only
// rise with k, so the voxels whose centres lie strictly between two heights
// follow one another. A layer is the one below it with the runs that start
// or end there changed: two changes per cell over the whole block, so a
// layer costs little more than its copy. With more layers than cells a layer
// is worked out whole instead: the per-layer lists would outgrow the map.
class LayerSweep {
 public:
  LayerSweep(const Matrix<double>& top, const Matrix<double>& bottom, const VoxelShape& shape)
      : shape(shape), first(static_cast<size_t>(top.Count())), end(static_cast<size_t>(top.Count())),
        layer(static_cast<size_t>(top.Count()), 0) {
    for (size_t c = 0; c < first.size(); ++c) {
      first[c] = FirstPast(bottom.Data()[c], false);
      end[c] = FirstPast(top.Data()[c], true);
    }
    if (shape.layers <= static_cast<std::int64_t>(first.size())) ListChanges();
  }

  // The next layer, from layer 0 up: rows x columns bytes, valid until the
  // next call.
  const std::uint8_t* Next() {
    const auto k = static_cast<std::uint32_t>(next++);
    if (startsFrom.empty()) {
      const size_t n = first.size();
      const std::uint32_t* f = first.data();
      const std::uint32_t* e = end.data();
      std::uint8_t* out = layer.data();
      for (size_t c = 0; c < n; ++c) out[c] = static_cast<std::uint8_t>((f[c] <= k) & (k < e[c]));
    } else {
      for (std::uint32_t i = endsFrom[k]; i < endsFrom[k + 1]; ++i) layer[ending[i]] = 0;
      for (std::uint32_t i = startsFrom[k]; i < startsFrom[k + 1]; ++i) layer[starting[i]] = 1;
    }
    return layer.data();
  }

 private:
  double Centre(std::int64_t k) const { return shape.z0 + (static_cast<double>(k) + 0.5) * shape.voxelSize; }

  // The first layer in [0, layers] whose centre lies above `height` (or on
  // it, with `onCounts`), layers when none does. The estimate from the
  // heights is almost always right or one short; where rounding puts it
  // further off, a search over all layers makes the answer exact.
  std::uint32_t FirstPast(double height, bool onCounts) const {
    auto past = [&](std::int64_t k) {
      if (k >= shape.layers) return true;
      const double centre = Centre(k);
      return onCounts ? centre >= height : centre > height;
    };
    // floor(y) + 1 as a truncation, y kept within [-1, layers - 1]; a NaN
    // (no height above z0 over voxels too thin for 1 / h) goes to -1.
    double y = (height - shape.z0) * perLayer - 0.5;
    y = y >= -1.0 ? std::min(y, static_cast<double>(shape.layers) - 1) : -1.0;
    const auto guess = static_cast<std::int64_t>(y + 1);
    for (const std::int64_t k : {guess, guess - 1})
      if (k >= 0 && past(k) && (k == 0 || !past(k - 1))) return static_cast<std::uint32_t>(k);
    std::int64_t lo = 0, hi = shape.layers;
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if (past(mid))
        hi = mid;
      else
        lo = mid + 1;
    }
    return static_cast<std::uint32_t>(lo);
  }

  // The cells whose runs start and end in each layer, by a counting sort on
  // the layer; the runs themselves are then no longer needed.
  void ListChanges() {
    const auto layers = static_cast<size_t>(shape.layers);
    startsFrom.assign(layers + 2, 0);
    endsFrom.assign(layers + 2, 0);
    for (size_t c = 0; c < first.size(); ++c)
      if (first[c] < end[c]) {
        ++startsFrom[first[c] + 1];
        ++endsFrom[end[c] + 1];  // a run that reaches the top ends in layer `layers`: never seen
      }
    for (size_t k = 1; k < startsFrom.size(); ++k) {
      startsFrom[k] += startsFrom[k - 1];
      endsFrom[k] += endsFrom[k - 1];
    }
    starting.resize(startsFrom.back());
    ending.resize(endsFrom.back());
    std::vector<std::uint32_t> startAt(startsFrom.begin(), startsFrom.end() - 1);
    std::vector<std::uint32_t> endAt(endsFrom.begin(), endsFrom.end() - 1);
    for (size_t c = 0; c < first.size(); ++c)
      if (first[c] < end[c]) {
        starting[startAt[first[c]]++] = static_cast<std::uint32_t>(c);
        ending[endAt[end[c]]++] = static_cast<std::uint32_t>(c);
      }
    first = {};
    end = {};
  }

  VoxelShape shape;
  double perLayer = 1 / shape.voxelSize;
  std::vector<std::uint32_t> first, end;  // per cell; kMaxVoxels layers fit
  std::vector<std::uint8_t> layer;
  std::int64_t next = 0;
  // Per layer k: starting[startsFrom[k] .. startsFrom[k + 1]) are the cells
  // whose runs start in it, and the same for the ends. Empty when the layers
  // are worked out whole.
  std::vector<std::uint32_t> startsFrom, endsFrom, starting, ending;
};

}  // namespace

VoxelShape ShapeOfVoxels(const Matrix<double>& top, const Matrix<double>& bottom, double voxelSizeMm) {
  if (top.Count() <= 0 || top.Rows() != bottom.Rows() || top.Columns() != bottom.Columns())
    Refuse("the walls are empty or of different shapes (" + std::to_string(top.Rows()) + " x " +
           std::to_string(top.Columns()) + " and " + std::to_string(bottom.Rows()) + " x " +
           std::to_string(bottom.Columns()) + ")");
  if (!(std::isfinite(voxelSizeMm) && voxelSizeMm > 0))
    Refuse("the voxel size " + Number(voxelSizeMm) + " mm is not finite and positive");
  double lowest = bottom.Data()[0], highest = top.Data()[0];
  for (int i = 0; i < top.Count(); ++i) {
    for (const Matrix<double>* wall : {&top, &bottom})
      if (!std::isfinite(wall->Data()[i]))
        Refuse(std::string(wall == &top ? "the top" : "the bottom") + " wall's height at row " +
               std::to_string(i / top.Columns()) + ", column " + std::to_string(i % top.Columns()) +
               " is not finite");
    lowest = std::min(lowest, bottom.Data()[i]);
    highest = std::max(highest, top.Data()[i]);
  }
  VoxelShape shape;
  shape.rows = top.Rows();
  shape.columns = top.Columns();
  shape.z0 = lowest;
  shape.voxelSize = voxelSizeMm;
  // Infinite when the walls span more than doubles hold: refused then too.
  const double layers = std::max(1.0, std::ceil((highest - lowest) / voxelSizeMm));
  const double count = layers * static_cast<double>(top.Count());
  if (!(count <= static_cast<double>(kMaxVoxels))) {
    const std::string n = CountText(count);
    Refuse("the void at voxels of " + Number(voxelSizeMm) + " mm takes " + n + " voxels (" + n +
           " bytes), more than the " + std::to_string(kMaxVoxels) + " allowed");
  }
  shape.layers = static_cast<std::int64_t>(layers);
  return shape;
}

VoxelGrid Voxelise(const Matrix<double>& top, const Matrix<double>& bottom, double voxelSizeMm) {
  VoxelGrid grid;
  grid.shape = ShapeOfVoxels(top, bottom, voxelSizeMm);
  const std::uint64_t count = grid.shape.Count();
  LayerSweep sweep(top, bottom, grid.shape);
  try {
    grid.open.resize(count);
  } catch (const std::bad_alloc&) {
    throw OutOfMemory("voxels: " + std::to_string(count) + " voxels (" + std::to_string(count) +
                      " bytes) do not fit in memory");
  }
  const auto cells = static_cast<size_t>(top.Count());
  for (std::int64_t k = 0; k < grid.shape.layers; ++k)
    std::copy_n(sweep.Next(), cells, grid.open.data() + static_cast<size_t>(k) * cells);
  return grid;
}

std::string VoxelVtiHead(const VoxelShape& shape, double cellSizeMm) {
  const std::string extent = "0 " + std::to_string(shape.columns) + " 0 " + std::to_string(shape.rows) + " 0 " +
                             std::to_string(shape.layers);
  const std::string d = Number(cellSizeMm);
  return "<?xml version=\"1.0\"?>\n"
         "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
         "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"0 0 " + Number(shape.z0) + "\" Spacing=\"" + d +
         " " + d + " " + Number(shape.voxelSize) + "\">\n"
         "    <Piece Extent=\"" + extent + "\">\n"
         "      <PointData>\n"
         "      </PointData>\n"
         "      <CellData Scalars=\"void\">\n"
         "        <DataArray type=\"UInt8\" Name=\"void\" NumberOfComponents=\"1\" format=\"appended\" offset=\"0\"/>\n"
         "      </CellData>\n"
         "    </Piece>\n"
         "  </ImageData>\n"
         "  <AppendedData encoding=\"raw\">\n"
         "   _";
}

bool WriteVoxelVti(std::FILE* file, const Matrix<double>& top, const Matrix<double>& bottom, double cellSizeMm,
                   double voxelSizeMm) {
  if (!(std::isfinite(cellSizeMm) && cellSizeMm > 0))
    Refuse("the cell size " + Number(cellSizeMm) + " mm is not finite and positive");
  const VoxelShape shape = ShapeOfVoxels(top, bottom, voxelSizeMm);
  LayerSweep sweep(top, bottom, shape);
  // Whole layers per block: a small map's layers would otherwise go out a
  // few bytes per call. A large one goes out as it is.
  const auto cells = static_cast<size_t>(top.Count());
  const auto perBlock = std::min(static_cast<std::int64_t>(std::max<size_t>(1, kBlockBytes / cells)), shape.layers);
  std::vector<std::uint8_t> block(perBlock > 1 ? cells * static_cast<size_t>(perBlock) : 0);

  const std::string head = VoxelVtiHead(shape, cellSizeMm);
  if (std::fwrite(head.data(), 1, head.size(), file) != head.size()) return false;
  const std::uint64_t bytes = shape.Count();
  if (std::fwrite(&bytes, sizeof bytes, 1, file) != 1) return false;
  for (std::int64_t k = 0; k < shape.layers;) {
    const std::int64_t n = std::min(perBlock, shape.layers - k);
    const std::uint8_t* out = block.data();
    if (perBlock == 1)
      out = sweep.Next();
    else
      for (std::int64_t l = 0; l < n; ++l)
        std::copy_n(sweep.Next(), cells, block.data() + static_cast<size_t>(l) * cells);
    const size_t size = static_cast<size_t>(n) * cells;
    if (std::fwrite(out, 1, size, file) != size) return false;
    k += n;
  }
  static constexpr char kTail[] = "\n  </AppendedData>\n</VTKFile>\n";
  if (std::fwrite(kTail, 1, sizeof kTail - 1, file) != sizeof kTail - 1) return false;
  return std::ferror(file) == 0;
}

}  // namespace quarvel
