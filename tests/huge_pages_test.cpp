// The one huge-page policy: blocks of 4 MiB and more are advised onto
// transparent huge pages, small blocks and a large block's partial last page
// are not. Read from the kernel's flags of each mapping ("hg" advised, "nh"
// advised against), which it keeps whether or not it has huge pages to give.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "numerics/Memory.h"

using namespace quarvel;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The kernel's flags of the mapping that holds `address`.
std::set<std::string> MappingFlags(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long long begin = 0, end = 0;
    char dash = 0;
    std::istringstream header(line);
    if (header >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = at >= begin && at < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream words(line.substr(8));
      std::set<std::string> flags;
      for (std::string w; words >> w;) flags.insert(w);
      return flags;
    }
  }
  ADD_FAILURE() << "no mapping holds " << address;
  return {};
}

struct FreeWith {
  void operator()(void* p) const { FreeBlock(p); }
};
struct Free {
  void operator()(void* p) const { std::free(p); }
};

TEST(HugePages, LargeBlocksAreAdvisedButNotTheirPartialLastPage) {
  // Two huge pages and a tail of 16 bytes, touched throughout.
  const std::size_t bytes = 4 * kMiB + 16;
  std::unique_ptr<char, FreeWith> block(static_cast<char*>(AllocateBlock(bytes)));
  std::memset(block.get(), 1, bytes);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % (2 * kMiB), 0u);
  EXPECT_TRUE(MappingFlags(block.get()).count("hg"));
  EXPECT_TRUE(MappingFlags(block.get() + 4 * kMiB - 1).count("hg"));
  EXPECT_FALSE(MappingFlags(block.get() + 4 * kMiB).count("hg")) << "a 2 MiB page for 16 bytes";
}

TEST(HugePages, SmallBlocksStayOnOrdinaryPages) {
  std::unique_ptr<char, FreeWith> block(static_cast<char*>(AllocateBlock(kMiB)));
  std::memset(block.get(), 1, kMiB);
  EXPECT_FALSE(MappingFlags(block.get()).count("hg"));
}

// The programs' allocator (jemalloc; the sanitizers bring their own) puts the
// large blocks of any caller, hypre's among them, on huge pages, and no small
// one.
TEST(HugePages, TheProgramsAllocatorAdvisesItsLargeBlocksOnly) {
#if QUARVEL_WITH_JEMALLOC
  std::unique_ptr<char, Free> large(static_cast<char*>(std::malloc(16 * kMiB)));
  std::unique_ptr<char, Free> small(static_cast<char*>(std::malloc(4096)));
  ASSERT_NE(large.get(), nullptr);
  ASSERT_NE(small.get(), nullptr);
  EXPECT_TRUE(MappingFlags(large.get() + 8 * kMiB).count("hg"));
  EXPECT_FALSE(MappingFlags(small.get()).count("hg"));
#else
  GTEST_SKIP() << "built without jemalloc (QUARVEL_JEMALLOC=OFF or a sanitizer)";
#endif
}

}  // namespace
