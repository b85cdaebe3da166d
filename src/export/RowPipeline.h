// The text formats' rows, formatted in blocks on several threads and written
// in order: formatting uses the threads given and overlaps the writing. The
// bytes do not depend on the thread count.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "export/FixedFormat.h"
#include "export/SafeFile.h"
#include "numerics/Parallel.h"

namespace quarvel {

// Text of a run of rows, grown as needed; every field gets room for the
// widest conversion before it is formatted.
class TextBlock {
 public:
  // Room for `fields` fields (and a line end) at the end of the text.
  char* Room(size_t fields = 1) {
    const size_t need = used + fields * kFixedFieldRoom + kFixedFieldRoom;
    if (need > capacity) {
      // Not zeroed: the room kept for the widest fields is mostly never
      // written, and then costs no memory.
      const size_t grown = std::max(2 * capacity, need);
      std::unique_ptr<char[]> larger(new char[grown]);
      if (used) std::memcpy(larger.get(), text.get(), used);
      text = std::move(larger);
      capacity = grown;
    }
    return text.get() + used;
  }
  void Advance(char* end) { used = static_cast<size_t>(end - text.get()); }
  void Clear() { used = 0; }
  const char* Data() const { return text.get(); }
  size_t Size() const { return used; }

 private:
  std::unique_ptr<char[]> text;
  size_t capacity = 0;
  size_t used = 0;
};

// Writes rows 0 .. rows-1 to `file`; formatRow(r, block) appends the text of
// row r, about `rowBytes` long. Up to ResolveThreads(threads) threads (the
// caller one of them) share the work: each writes the next block when it is
// formatted and nobody is writing, and otherwise formats a block ahead, up to
// two per thread. Stops at the file's first failure (the file reports it).
template <typename FormatRow>
void WriteRows(SafeFile& file, int rows, size_t rowBytes, int threads, FormatRow formatRow) {
  // Large enough that a thread seldom waits for another (each wait may cost a
  // wake-up on a busy machine), small enough to stay in the cache.
  constexpr size_t kBlockBytes = 512 * 1024;
  const int rowsPerBlock =
      static_cast<int>(std::clamp<size_t>(kBlockBytes / std::max<size_t>(rowBytes, 1), 1, 1 << 16));
  const int blocks = (rows + rowsPerBlock - 1) / rowsPerBlock;
  const int parts = std::min(ResolveThreads(threads), blocks);
  // Block b is formatted into slot b % slots once the block before it there is written.
  struct Slot {
    TextBlock text;
    int block = -1;  // the block it holds when formatted
  };
  const int slots = 2 * std::max(parts, 1);
  std::vector<Slot> slot(static_cast<size_t>(slots));
  std::mutex mutex;
  std::condition_variable changed;
  int claimed = 0;  // blocks taken for formatting
  int written = 0;  // blocks written
  bool writing = false;
  bool stop = false;
  ParallelFor(0, parts, parts, [&](long, long, int) {
    std::unique_lock lock(mutex);
    try {
      for (;;) {
        Slot& next = slot[static_cast<size_t>(written % slots)];
        // Nobody can wait for ever: the next block is being written, being
        // formatted by a thread that does not wait, or free to be taken.
        changed.wait(lock, [&] {
          return stop || written == blocks || (!writing && next.block == written) ||
                 (claimed < blocks && claimed < written + slots);
        });
        if (stop || written == blocks) return;
        if (!writing && next.block == written) {
          writing = true;
          lock.unlock();
          const bool ok = file.Write(next.text.Data(), next.text.Size());  // the file reports why
          lock.lock();
          next.block = -1;
          ++written;
          writing = false;
          stop = !ok;
        } else {
          const int index = claimed++;
          Slot& mine = slot[static_cast<size_t>(index % slots)];
          lock.unlock();
          mine.text.Clear();
          const int first = index * rowsPerBlock;
          for (int r = first; r < std::min(rows, first + rowsPerBlock); ++r) formatRow(r, mine.text);
          lock.lock();
          mine.block = index;
        }
        changed.notify_all();
      }
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
      stop = true;  // nobody waits for a block that will never come
      changed.notify_all();
      throw;
    }
  });
}

}  // namespace quarvel
