// The one way engine code splits work over threads.
//
// Work is cut into contiguous parts, one per thread, and every part computes
// exactly what a single thread would: callers only split loops whose elements
// are independent, so results are bit-identical for every thread count.
// A caller that runs many fractures at once caps each with `threads`.
#pragma once

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace quarvel {

// The machine's cores (at least 1).
inline int HardwareThreads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

// `requested` threads, or the machine's cores when it is 0 or less.
inline int ResolveThreads(int requested) { return requested > 0 ? requested : HardwareThreads(); }

// Calls body(first, last, part) for contiguous parts covering [begin, end),
// at most ResolveThreads(threads) of them and none shorter than minPart
// (except a lone part). Part 0 runs on the calling thread, so only it should
// report progress. Returns when every part is done; the first exception thrown
// by a part is rethrown here.
template <typename Body>
void ParallelFor(long begin, long end, int threads, Body&& body, long minPart = 1) {
  const long length = end - begin;
  if (length <= 0) return;
  long parts = std::min<long>(ResolveThreads(threads), std::max<long>(1, length / std::max<long>(1, minPart)));
  if (parts <= 1) {
    body(begin, end, 0);
    return;
  }
  std::vector<std::exception_ptr> errors(static_cast<size_t>(parts));
  std::vector<std::thread> helpers;
  helpers.reserve(static_cast<size_t>(parts - 1));
  auto bounds = [&](long part) { return begin + length * part / parts; };
  auto run = [&](long part) {
    try {
      body(bounds(part), bounds(part + 1), static_cast<int>(part));
    } catch (...) {
      errors[static_cast<size_t>(part)] = std::current_exception();
    }
  };
  for (long part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(run, part);
    } catch (const std::system_error&) {
      run(part);  // no thread to be had: this part on the caller
    }
  }
  run(0);
  for (std::thread& t : helpers) t.join();
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace quarvel
