#include "numerics/Memory.h"

#include <sys/mman.h>

#include <cstdint>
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
  // Not `rounded`: tables of N*N/2 + 10 pairs end a few bytes past a
  // boundary, and that last page stays small even where the allocator's own
  // memory is advised (src/allocator).
  if (large) {
    AdviseHugePages(block, bytes);
    const auto tail = reinterpret_cast<std::uintptr_t>(block) + bytes / kHugePage * kHugePage;
    if (bytes % kHugePage) madvise(reinterpret_cast<void*>(tail), kHugePage, MADV_NOHUGEPAGE);
  }
  return block;
}

void FreeBlock(void* block) noexcept { std::free(block); }

void AdviseHugePages(void* begin, std::size_t bytes) noexcept {
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(begin) + bytes) & ~(kHugePage - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

}  // namespace quarvel
