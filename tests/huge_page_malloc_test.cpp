// The flow solve's allocations on huge pages: inside a scope, large blocks
// come from memory advised for transparent huge pages (the "hg" flag of their
// mapping); outside it, and after it, they do not. With jemalloc, memory freed
// in one scope is there for the next without new page faults, and goes back
// to the system once no scope has run for the idle time. Built like the
// programs: with jemalloc in the release build, without it under the
// sanitizers, where the scope must do nothing.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "numerics/HugePageMalloc.h"

using namespace quarvel;

namespace {

constexpr bool kWithJemalloc = QUARVEL_WITH_JEMALLOC == 1;
constexpr std::size_t kBlock = std::size_t{64} << 20;

// Whether the mapping that holds `p` is advised for huge pages.
bool AdvisedForHugePages(const void* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t begin = 0, end = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
      inside = begin <= address && address < end;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return (line + " ").find(" hg ") != std::string::npos;
  }
  ADD_FAILURE() << "no mapping holds " << p;
  return false;
}

void* Touched(std::size_t bytes) {
  auto* p = static_cast<unsigned char*>(std::malloc(bytes));
  EXPECT_NE(p, nullptr);
  if (p) std::memset(p, 0x5a, bytes);
  return p;
}

}  // namespace

TEST(HugePageMalloc, TakesEffectExactlyWhenTheProcessRunsOnJemalloc) {
  EXPECT_EQ(HugePageMallocAvailable(), kWithJemalloc);
}

TEST(HugePageMalloc, LargeBlocksOnHugePagesOnlyInsideTheScope) {
  void* before = Touched(kBlock);
  void* inside = nullptr;
  void* nested = nullptr;
  void* paused = nullptr;
  void* resumed = nullptr;
  {
    HugePageMallocScope scope;
    inside = Touched(kBlock);
    {
      HugePageMallocScope again;  // an ensemble member's solve inside a solve's scope
      {
        HugePageMallocPause pause;  // a result that outlives the solve
        paused = Touched(kBlock);
      }
      nested = Touched(kBlock);
    }
    resumed = Touched(kBlock);
  }
  void* after = Touched(kBlock);

  EXPECT_FALSE(AdvisedForHugePages(static_cast<char*>(before) + kBlock / 2));
  EXPECT_EQ(AdvisedForHugePages(static_cast<char*>(inside) + kBlock / 2), kWithJemalloc);
  EXPECT_FALSE(AdvisedForHugePages(static_cast<char*>(paused) + kBlock / 2));
  EXPECT_EQ(AdvisedForHugePages(static_cast<char*>(nested) + kBlock / 2), kWithJemalloc);
  EXPECT_EQ(AdvisedForHugePages(static_cast<char*>(resumed) + kBlock / 2), kWithJemalloc);
  EXPECT_FALSE(AdvisedForHugePages(static_cast<char*>(after) + kBlock / 2));
  // The blocks are ordinary memory: intact, and freed wherever.
  EXPECT_EQ(static_cast<unsigned char*>(inside)[kBlock - 1], 0x5a);
  std::thread([&] { std::free(inside); }).join();
  for (void* p : {before, nested, paused, resumed, after}) std::free(p);
  ReleaseHugePageMalloc();
}

TEST(HugePageMalloc, ScopesOnSeveralThreadsAtOnce) {
  auto work = [] {
    for (int i = 0; i < 20; ++i) {
      HugePageMallocScope scope;
      void* p = Touched(std::size_t{4} << 20);
      EXPECT_EQ(static_cast<unsigned char*>(p)[12345], 0x5a);
      std::free(p);
      ReleaseHugePageMalloc();
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  void* after = Touched(kBlock);
  EXPECT_FALSE(AdvisedForHugePages(static_cast<char*>(after) + kBlock / 2));
  std::free(after);
}

// The arena's own memory management. Without jemalloc there is no arena
// (checked above), and what freed memory does is the allocator's business:
// the sanitizers' allocators hold freed blocks in quarantine.
#if QUARVEL_WITH_JEMALLOC

namespace {

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  ADD_FAILURE() << "no VmRSS";
  return 0.0;
}

// Faults taken to allocate, fill and free a block.
long FaultsToUse(std::size_t bytes) {
  const long before = MinorFaults();
  std::free(Touched(bytes));
  return MinorFaults() - before;
}

}  // namespace

// A 64 MiB block faults in as 32 huge pages, or 16,384 small ones; reused,
// it takes none.
constexpr long kFewFaults = 8;

TEST(HugePageMalloc, MemoryIsKeptForTheNextScopeAndGoesBackWhenIdle) {
  using namespace std::chrono_literals;
  ReleaseHugePageMalloc();
  const double baseline = ResidentMiB();
  {
    HugePageMallocScope scope;
    std::free(Touched(kBlock));
  }
  {
    HugePageMallocScope scope;  // the next solve of a series
    EXPECT_LT(FaultsToUse(kBlock), kFewFaults);
    SetHugePageMallocIdleRelease(50ms);
    std::this_thread::sleep_for(300ms);  // the idle time passes, but the scope lives
    EXPECT_LT(FaultsToUse(kBlock), kFewFaults);
    EXPECT_GT(ResidentMiB(), baseline + 48.0) << "the freed block should be kept for reuse";
  }
  double now = ResidentMiB();
  for (int i = 0; i < 100 && now > baseline + 16.0; ++i) {
    std::this_thread::sleep_for(50ms);
    now = ResidentMiB();
  }
  EXPECT_LT(now, baseline + 16.0) << "the freed block is still resident 5 s after the last scope";
  SetHugePageMallocIdleRelease(10s);
}

TEST(HugePageMalloc, TrimKeepsSmallAmountsAndHandsBackLargeOnes) {
  ReleaseHugePageMalloc();
  const double baseline = ResidentMiB();
  HugePageMallocScope scope;
  std::free(Touched(kBlock));
  TrimHugePageMalloc(std::size_t{1} << 30);  // 64 MiB kept: under the 1 GiB asked for
  EXPECT_GT(ResidentMiB(), baseline + 48.0);
  TrimHugePageMalloc(std::size_t{16} << 20);
  EXPECT_LT(ResidentMiB(), baseline + 16.0);
}

#endif
