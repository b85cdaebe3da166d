// Reductions whose result does not depend on the thread count.
//
// A range is cut into blocks whose bounds depend on the range and the block
// count alone; each block is reduced by one thread in index order into its
// own partial result, and the caller combines the partials in block order.
// Threads only decide who reduces which block, never how a sum is grouped.
#pragma once

#include <algorithm>

#include "numerics/Parallel.h"

namespace quarvel {

class FixedBlocks {
 public:
  // [begin, end) in min(maxBlocks, end - begin) blocks (at least one).
  FixedBlocks(long begin, long end, long maxBlocks)
      : begin_(begin), length_(std::max(0L, end - begin)), count_(std::max(1L, std::min(maxBlocks, length_))) {}
  long Count() const { return count_; }
  long First(long block) const { return begin_ + length_ * block / count_; }
  long Last(long block) const { return First(block + 1); }  // one past

  // body(block, first, last, part) for every block; the blocks are spread over
  // at most ResolveThreads(threads) parts of whole blocks (part 0 on the
  // calling thread), each part with at least minBlocks of them (except a lone
  // part). Exceptions as ParallelFor.
  template <typename Body>
  void ForEach(int threads, Body&& body, long minBlocks = 1) const {
    ParallelFor(
        0, count_, threads,
        [&](long firstBlock, long lastBlock, int part) {
          for (long b = firstBlock; b < lastBlock; ++b) body(b, First(b), Last(b), part);
        },
        minBlocks);
  }

 private:
  long begin_, length_, count_;
};

}  // namespace quarvel
