#include "numerics/Memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace quarvel {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kLarge = std::size_t{4} << 20;  // below this a huge page would mostly go to waste

}  // namespace

void* AllocateBlock(std::size_t bytes) {
  if (bytes == 0) bytes = 1;
  const bool large = bytes >= kLarge;
  const std::size_t alignment = large ? kHugePage : 64;
  if (bytes > static_cast<std::size_t>(-1) - alignment) throw std::bad_alloc();
  const std::size_t rounded = (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, rounded);
  if (!block) throw std::bad_alloc();
  // Only the whole huge pages: a tail of a few bytes past the last boundary
  // (tables of N*N/2 + 10 pairs) would otherwise make a 2 MiB page resident.
  if (large) madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);  // advice: ignored where not supported
  return block;
}

void FreeBlock(void* block) noexcept { std::free(block); }

}  // namespace quarvel
