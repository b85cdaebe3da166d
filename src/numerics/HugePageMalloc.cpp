#include "numerics/HugePageMalloc.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <new>

#include "numerics/Memory.h"

namespace quarvel {

namespace {

// jemalloc's extent hooks, as its manual documents them (arena.<i>.extent_hooks);
// declared here so that nothing needs jemalloc to build or load.
struct ExtentHooks;
using ExtentAlloc = void*(ExtentHooks*, void*, std::size_t, std::size_t, bool*, bool*, unsigned);
struct ExtentHooks {
  ExtentAlloc* alloc;
  void* dalloc;
  void* destroy;
  void* commit;
  void* decommit;
  void* purgeLazy;
  void* purgeForced;
  void* split;
  void* merge;
};

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

ExtentHooks* gDefaultHooks = nullptr;

// jemalloc's own mapping, advised for huge pages.
void* AllocateExtent(ExtentHooks*, void* address, std::size_t size, std::size_t alignment, bool* zero, bool* commit,
                     unsigned arena) {
  void* extent = gDefaultHooks->alloc(gDefaultHooks, address, size, alignment, zero, commit, arena);
  if (extent) AdviseHugePages(extent, size);
  return extent;
}

struct Arena {
  Mallctl mallctl = nullptr;
  unsigned index = 0;
  ExtentHooks hooks{};
};

// Made once per process, on first use; null without jemalloc.
const Arena* TheArena() {
  static const Arena* const arena = []() -> const Arena* {
    const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
    if (!mallctl) return nullptr;
    // The default hooks are the same for every arena; arena 0 always exists.
    ExtentHooks* defaults = nullptr;
    std::size_t size = sizeof defaults;
    if (mallctl("arena.0.extent_hooks", &defaults, &size, nullptr, 0) != 0 || !defaults || !defaults->alloc)
      return nullptr;
    auto* made = new (std::nothrow) Arena;  // lives as long as the arena: for the process
    if (!made) return nullptr;
    made->mallctl = mallctl;
    made->hooks = *defaults;
    made->hooks.alloc = AllocateExtent;
    gDefaultHooks = defaults;
    ExtentHooks* hooks = &made->hooks;
    size = sizeof made->index;
    if (mallctl("arenas.create", &made->index, &size, &hooks, sizeof hooks) != 0) {
      delete made;
      return nullptr;
    }
    return made;
  }();
  return arena;
}

}  // namespace

HugePageMallocScope::HugePageMallocScope() {
  const Arena* arena = TheArena();
  if (!arena) return;
  unsigned index = arena->index;
  std::size_t size = sizeof previousArena;
  bound = arena->mallctl("thread.arena", &previousArena, &size, &index, sizeof index) == 0;
}

HugePageMallocScope::~HugePageMallocScope() {
  if (bound) TheArena()->mallctl("thread.arena", nullptr, nullptr, &previousArena, sizeof previousArena);
}

void ReleaseHugePageMalloc() noexcept {
  const Arena* arena = TheArena();
  if (!arena) return;
  bool background = false;
  std::size_t size = sizeof background;
  if (arena->mallctl("background_thread", &background, &size, nullptr, 0) == 0 && background) return;
  char name[48];
  std::snprintf(name, sizeof name, "arena.%u.purge", arena->index);
  arena->mallctl(name, nullptr, nullptr, nullptr, 0);
}

bool HugePageMallocAvailable() noexcept { return TheArena() != nullptr; }

}  // namespace quarvel
