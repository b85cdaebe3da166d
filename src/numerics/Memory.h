// Storage for the large arrays of a run (walls, spectra, tables, maps).
//
// Blocks of a few MiB and more start on a 2 MiB boundary with transparent
// huge pages asked for: touching a fresh large matrix otherwise costs a page
// fault every 4 KiB, a good part of a run on a virtual machine. Smaller
// blocks come from the ordinary heap.
#pragma once

#include <cstddef>
#include <new>
#include <string>
#include <utility>

namespace quarvel {

// A failed allocation that says what it was for.
class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string what) : message(std::move(what)) {}
  const char* what() const noexcept override { return message.c_str(); }

 private:
  std::string message;
};

// Uninitialised storage of `bytes` bytes, aligned to at least 64 bytes.
// Throws std::bad_alloc. Free it with FreeBlock (null is allowed).
void* AllocateBlock(std::size_t bytes);
void FreeBlock(void* block) noexcept;

// Asks for transparent huge pages on the whole 2 MiB pages inside
// [begin, begin + bytes): a partial one would make a 2 MiB page resident for
// a tail of a few bytes. Advice only; ignored where not supported.
void AdviseHugePages(void* begin, std::size_t bytes) noexcept;

// A std::vector allocator over AllocateBlock whose resize leaves new
// elements of trivial types uninitialised: the arrays it serves are written
// in full before they are read, and zeroing them first would cost a pass.
template <typename T>
struct LargeAllocator {
  using value_type = T;
  LargeAllocator() = default;
  template <typename U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(AllocateBlock(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { FreeBlock(p); }
  template <typename U>
  void construct(U* p) noexcept(noexcept(::new (static_cast<void*>(p)) U)) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }
  template <typename U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace quarvel
