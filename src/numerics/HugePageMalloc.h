// malloc on huge pages, for code that allocates its own large arrays.
//
// The flow solver's library allocates a few hundred bytes per cell afresh for
// every solve. On 4 KiB pages their first touches cost about as much as the
// solve itself (on a virtual machine every fault is a trap), and the arrays
// are too large to profit from the ordinary heap's free lists. While a
// HugePageMallocScope lives, malloc on its thread serves from an arena whose
// memory is advised for transparent huge pages and kept after free, so the
// next solve reuses it. The arena hands its free memory back to the system
// once no scope has been alive for ten seconds.
//
// It needs jemalloc as the process's allocator (the programs link it). With
// any other, as in the Python interpreter or under the sanitizers, the scope
// does nothing and malloc behaves as always.
#pragma once

#include <chrono>
#include <cstddef>

namespace quarvel {

class HugePageMallocScope {
 public:
  HugePageMallocScope();
  ~HugePageMallocScope();  // the thread goes back to its earlier arena
  HugePageMallocScope(const HugePageMallocScope&) = delete;
  HugePageMallocScope& operator=(const HugePageMallocScope&) = delete;

 private:
  unsigned previousArena = 0;
  bool bound = false;
};

// Inside scopes, malloc on this thread serves from the ordinary heap again
// while a pause lives. For what outlives the solve (its results): a block
// kept in the arena splits the free memory the next solve would reuse, and
// that solve then faults fresh pages in (at N = 1024, a flow map cost the
// next solve 49 huge pages instead of 11).
class HugePageMallocPause {
 public:
  HugePageMallocPause();
  ~HugePageMallocPause();
  HugePageMallocPause(const HugePageMallocPause&) = delete;
  HugePageMallocPause& operator=(const HugePageMallocPause&) = delete;

 private:
  unsigned arenaInScope = 0;
  bool rebound = false;
};

// Hands the arena's free pages back to the system now (a benchmark measuring
// peaks, say). Blocks still in use stay. Safe while other threads allocate.
void ReleaseHugePageMalloc() noexcept;

// Hands the arena's free pages back now if there are more than `keep` bytes
// of them. Kept memory is reused in the order solves ask for it, not in the
// order it was freed: after a large solve, the next asks partly for fresh
// pages, and the peak grows (at N = 4096, 2.7 to 3.2 GB). Large solves hand
// it back instead; small ones keep it for the next.
void TrimHugePageMalloc(std::size_t keep) noexcept;

// How long the arena keeps freed memory after the last scope ends (10 s
// unless set): long enough for the next solve of a series to reuse it.
void SetHugePageMallocIdleRelease(std::chrono::milliseconds idle) noexcept;

// Whether scopes take effect in this process.
bool HugePageMallocAvailable() noexcept;

}  // namespace quarvel
