// jemalloc's settings, read when it starts (MALLOC_CONF in the environment
// still wins), and the one huge-page policy of the programs: blocks of 4 MiB
// and more on transparent huge pages, nothing else.
//
// hypre's multigrid walks its levels with strides, and on huge pages its
// cycles take markedly less time; but huge pages under every arena (thp:always)
// put each thread's small blocks on 2 MiB pages too, and a generation then
// peaks a third higher. So large blocks go to jemalloc's arena for them
// (oversize_threshold), and only that arena's memory is advised; it keeps
// freed pages as long as the other arenas do, for the next solve.
// background_thread: freed memory goes back to the system some seconds after
// the program stopped using it, so an idle window does not keep the gigabytes
// of a large solve.
#include <jemalloc/jemalloc.h>
#include <sys/mman.h>

#include <string>

extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "oversize_threshold:4194304,background_thread:true";
}

namespace {

extent_hooks_t* defaultHooks = nullptr;
extent_hooks_t largeBlockHooks;

// Called when the arena of large blocks grows: the new span is advised whole
// (it only ever holds blocks of 4 MiB and more).
void* GrowOnHugePages(extent_hooks_t*, void* address, std::size_t size, std::size_t alignment, bool* zero,
                      bool* commit, unsigned arena) {
  void* span = defaultHooks->alloc(defaultHooks, address, size, alignment, zero, commit, arena);
  if (span) madvise(span, size, MADV_HUGEPAGE);  // advice only
  return span;
}

template <typename T>
bool Read(const std::string& name, T& value) {
  std::size_t length = sizeof(T);
  return mallctl(name.c_str(), &value, &length, nullptr, 0) == 0;
}

template <typename T>
bool Write(const std::string& name, T value) {
  return mallctl(name.c_str(), nullptr, nullptr, &value, sizeof(T)) == 0;
}

// Best effort: without it the programs run as before, only slower solves.
void AdviseTheLargeBlockArena() {
  std::size_t threshold = 0;
  unsigned automatic = 0;
  if (!Read("opt.oversize_threshold", threshold) || threshold == 0 || !Read("opt.narenas", automatic)) return;
  // The arena of large blocks is made by its first block; its first span is
  // advised here, later ones as they grow. Never one of the automatic arenas,
  // which hold the small blocks.
  void* first = mallocx(threshold, 0);
  if (!first) return;
  unsigned index = 0;
  std::size_t length = sizeof(index);
  if (mallctl("arenas.lookup", &index, &length, &first, sizeof(first)) != 0 || index < automatic) {
    dallocx(first, 0);
    return;
  }
  const std::string arena = "arena." + std::to_string(index);
  if (Read(arena + ".extent_hooks", defaultHooks) && defaultHooks) {
    largeBlockHooks = *defaultHooks;
    largeBlockHooks.alloc = GrowOnHugePages;
    Write(arena + ".extent_hooks", &largeBlockHooks);
    madvise(first, threshold, MADV_HUGEPAGE);
  }
  ssize_t decay = 0;
  if (Read("opt.dirty_decay_ms", decay)) Write(arena + ".dirty_decay_ms", decay);
  dallocx(first, 0);
}

[[maybe_unused]] const bool advised = (AdviseTheLargeBlockArena(), true);

}  // namespace
