// The one way engine code splits work over threads.
//
// Work is cut into contiguous parts, one per thread, and every part computes
// exactly what a single thread would: callers only split loops whose elements
// are independent, so results are bit-identical for every thread count.
// A caller that runs many fractures at once caps each with `threads`.
//
// The parts run on one persistent pool of workers (one fewer than the
// machine's cores) and on the calling thread, which always runs part 0 and
// then takes any part no worker has taken yet. So a loop never waits for a
// thread to start, a part may itself split its work (the caller of the inner
// loop runs what no worker is free for), and loops from several threads at
// once share the workers.
#pragma once

#include <algorithm>
#include <functional>
#include <thread>

namespace quarvel {

// The machine's cores (at least 1).
inline int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// `requested` threads, or the machine's cores when it is 0 or less.
inline int ResolveThreads(int requested) { return requested > 0 ? requested : HardwareThreads(); }

namespace detail {
// Calls part(k) for every k in [0, parts): 0 on the calling thread, the rest
// on the pool or the calling thread. Returns when all are done, rethrowing
// the exception of the lowest part that threw.
void RunParts(long parts, const std::function<void(long)>& part);
}  // namespace detail

// Calls body(first, last, part) for contiguous parts covering [begin, end),
// at most ResolveThreads(threads) of them and none shorter than minPart
// (except a lone part). Part 0 runs on the calling thread, so only it should
// report progress. Returns when every part is done; the first exception thrown
// by a part (in part order) is rethrown here.
template <typename Body>
void ParallelFor(long begin, long end, int threads, Body&& body, long minPart = 1) {
  const long length = end - begin;
  if (length <= 0) return;
  const long parts = std::min<long>(ResolveThreads(threads), std::max<long>(1, length / std::max<long>(1, minPart)));
  if (parts <= 1) {
    body(begin, end, 0);
    return;
  }
  detail::RunParts(parts, [&](long part) {
    body(begin + length * part / parts, begin + length * (part + 1) / parts, static_cast<int>(part));
  });
}

}  // namespace quarvel
