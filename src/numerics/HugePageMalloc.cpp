#include "numerics/HugePageMalloc.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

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

  std::mutex mutex;
  std::condition_variable wake;
  int scopes = 0;  // live on all threads
  bool holding = false;  // freed memory may be kept since the last release
  std::chrono::steady_clock::time_point lastEnd;
  std::chrono::milliseconds idleRelease{10000};
};

bool BindThread(const Arena& arena, unsigned* previous) {
  unsigned index = arena.index;
  std::size_t size = sizeof *previous;
  return arena.mallctl("thread.arena", previous, previous ? &size : nullptr, &index, sizeof index) == 0;
}

void Purge(const Arena& arena) {
  char name[48];
  std::snprintf(name, sizeof name, "arena.%u.purge", arena.index);
  arena.mallctl(name, nullptr, nullptr, nullptr, 0);
}

// The arena's keeper, parked in it for the process's life. jemalloc 5.3
// purges an arena whole the moment its last thread leaves it, so without a
// thread that stays, every solve would start on fresh pages again (at
// N = 1024, 1,600 faults and a tenth of the solve). It also hands the memory
// back once no scope has run for `idleRelease`: the arena has no decay of its
// own (see TheArena).
void Keep(Arena& arena, std::promise<void>& bound) {
  BindThread(arena, nullptr);
  bound.set_value();
  std::unique_lock lock(arena.mutex);
  for (;;) {
    arena.wake.wait(lock, [&] { return arena.holding && arena.scopes == 0; });
    const auto due = arena.lastEnd + arena.idleRelease;
    if (arena.wake.wait_until(lock, due, [&] { return arena.scopes > 0 || arena.lastEnd + arena.idleRelease != due; }))
      continue;  // used again, or told another time: wait anew
    arena.holding = false;
    lock.unlock();
    Purge(arena);
    lock.lock();
  }
}

// Signals stay with the program's own threads.
bool StartKeeper(Arena& arena) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = false;
  try {
    // The keeper owns the promise, so nothing it touches goes out of scope.
    std::promise<void> bound;
    std::future<void> ready = bound.get_future();
    std::thread([&arena, bound = std::move(bound)]() mutable { Keep(arena, bound); }).detach();
    ready.wait();  // in place before the first scope ends
    started = true;
  } catch (const std::system_error&) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started;
}

// Made once per process, on first use; null without jemalloc.
Arena* TheArena() {
  static Arena* const arena = []() -> Arena* {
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
    // Freed extents of 8 MiB and more would otherwise go back to the system
    // at once, unless the arena's decay is off; the keeper times the release.
    // Without a keeper, jemalloc purges when the last scope's thread leaves.
    char name[48];
    std::snprintf(name, sizeof name, "arena.%u.dirty_decay_ms", made->index);
    ssize_t never = -1;
    if (StartKeeper(*made)) mallctl(name, nullptr, nullptr, &never, sizeof never);
    return made;
  }();
  return arena;
}

// The arena this thread had outside all its scopes, and how deep it is in them.
thread_local unsigned tOutsideArena = 0;
thread_local int tScopeDepth = 0;

}  // namespace

HugePageMallocScope::HugePageMallocScope() {
  Arena* arena = TheArena();
  if (!arena) return;
  {
    std::lock_guard lock(arena->mutex);
    ++arena->scopes;
    arena->holding = true;
  }
  bound = BindThread(*arena, &previousArena);
  if (bound && tScopeDepth++ == 0) tOutsideArena = previousArena;
}

HugePageMallocScope::~HugePageMallocScope() {
  Arena* arena = TheArena();
  if (!arena) return;
  if (bound) {
    arena->mallctl("thread.arena", nullptr, nullptr, &previousArena, sizeof previousArena);
    --tScopeDepth;
  }
  std::lock_guard lock(arena->mutex);
  if (--arena->scopes == 0) {
    arena->lastEnd = std::chrono::steady_clock::now();
    arena->wake.notify_all();
  }
}

HugePageMallocPause::HugePageMallocPause() {
  const Arena* arena = TheArena();
  if (!arena || tScopeDepth == 0) return;
  std::size_t size = sizeof arenaInScope;
  rebound = arena->mallctl("thread.arena", &arenaInScope, &size, &tOutsideArena, sizeof tOutsideArena) == 0;
}

HugePageMallocPause::~HugePageMallocPause() {
  if (rebound) TheArena()->mallctl("thread.arena", nullptr, nullptr, &arenaInScope, sizeof arenaInScope);
}

void ReleaseHugePageMalloc() noexcept {
  if (const Arena* arena = TheArena()) Purge(*arena);
}

void TrimHugePageMalloc(std::size_t keep) noexcept {
  const Arena* arena = TheArena();
  if (!arena) return;
  std::uint64_t epoch = 1;
  std::size_t size = sizeof epoch;
  if (arena->mallctl("epoch", &epoch, &size, &epoch, sizeof epoch) != 0) return;
  char name[64];
  std::snprintf(name, sizeof name, "stats.arenas.%u.pdirty", arena->index);
  std::size_t pages = 0;
  size = sizeof pages;
  if (arena->mallctl(name, &pages, &size, nullptr, 0) != 0) return;
  if (pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) > keep) Purge(*arena);
}

void SetHugePageMallocIdleRelease(std::chrono::milliseconds idle) noexcept {
  Arena* arena = TheArena();
  if (!arena) return;
  std::lock_guard lock(arena->mutex);
  arena->idleRelease = idle;
  arena->wake.notify_all();
}

bool HugePageMallocAvailable() noexcept { return TheArena() != nullptr; }

}  // namespace quarvel
