#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "numerics/Parallel.h"

using namespace quarvel;

namespace {

struct Split {
  long length;
  int threads;
  long minPart;
};

}  // namespace

// Every index exactly once, parts contiguous and in order, part 0 on the caller.
TEST(ParallelFor, CoversEveryIndexOnceWithPartZeroOnTheCaller) {
  const Split cases[] = {{1, 4, 1}, {7, 3, 1}, {100, 2, 1}, {100, 8, 1}, {100, 8, 30}, {3, 16, 1}, {1000, 0, 1}};
  for (const Split& s : cases) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(s.length));
    std::mutex mutex;
    std::vector<std::pair<long, long>> parts(static_cast<size_t>(std::max(1, ResolveThreads(s.threads))), {-1, -1});
    std::thread::id partZero;
    ParallelFor(
        10, 10 + s.length, s.threads,
        [&](long first, long last, int part) {
          for (long i = first; i < last; ++i) ++seen[static_cast<size_t>(i - 10)];
          std::lock_guard lock(mutex);
          parts[static_cast<size_t>(part)] = {first, last};
          if (part == 0) partZero = std::this_thread::get_id();
        },
        s.minPart);
    for (long i = 0; i < s.length; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << "length " << s.length << " index " << i;
    EXPECT_EQ(partZero, std::this_thread::get_id());
    long expectedFirst = 10;
    for (const auto& [first, last] : parts) {
      if (first < 0) continue;
      EXPECT_EQ(first, expectedFirst);
      EXPECT_GE(last - first, std::min(s.length, s.minPart));
      expectedFirst = last;
    }
    EXPECT_EQ(expectedFirst, 10 + s.length);
  }
}

// The pool persists: a thousand loops run on no more threads than the
// machine has cores, rather than on fresh threads each time (a thread's own
// storage starts afresh, so each fresh thread counts once more).
TEST(ParallelFor, RunsOnPersistentThreads) {
  static std::atomic<int> threads{0};
  for (int k = 0; k < 1000; ++k)
    ParallelFor(0, 64, 0, [&](long, long, int) {
      thread_local bool counted = false;
      if (!counted) {
        counted = true;
        ++threads;
      }
    });
  EXPECT_LE(threads.load(), HardwareThreads());
}

// The lowest failing part's exception comes back, after every part ran.
TEST(ParallelFor, RethrowsTheFirstPartsExceptionAfterAllParts) {
  std::atomic<int> ran{0};
  try {
    ParallelFor(0, 8, 8, [&](long, long, int part) {
      ++ran;
      if (part == 5) throw std::runtime_error("five");
      if (part == 2) throw std::runtime_error("two");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "two");
  }
  EXPECT_EQ(ran, 8);
}

// Loops inside loops, and loops from several threads at once, all complete:
// a caller runs what no worker is free for.
TEST(ParallelFor, NestedAndConcurrentLoopsComplete) {
  std::atomic<long> total{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([&] {
      for (int k = 0; k < 50; ++k)
        ParallelFor(0, 6, 6, [&](long first, long last, int) {
          for (long i = first; i < last; ++i)
            ParallelFor(0, 10, 4, [&](long a, long b, int) { total += b - a; });
        });
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(total, 4L * 50 * 6 * 10);
}

namespace {
std::atomic<pthread_t> handledOn{};
std::atomic<bool> handled{false};
void NoteThread(int) {
  handledOn = pthread_self();
  handled = true;
}
}  // namespace

// A signal sent to the process goes to a thread that does not block it: never
// a pool worker, so a stop flag is set on a thread of the program's own.
TEST(ParallelFor, WorkersLeaveSignalsToTheProgramsThreads) {
  ParallelFor(0, 64, 0, [](long, long, int) {});  // the pool is up
  struct sigaction action {}, before{};
  action.sa_handler = NoteThread;
  sigaction(SIGUSR1, &action, &before);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);  // not on this thread either
  std::promise<pthread_t> started;
  std::promise<void> sent;
  std::thread taker([&] {
    pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
    started.set_value(pthread_self());
    sent.get_future().wait();
    while (!handled) std::this_thread::yield();
  });
  const pthread_t expected = started.get_future().get();
  kill(getpid(), SIGUSR1);
  sent.set_value();
  taker.join();  // returns once the handler ran, on whichever thread
  EXPECT_TRUE(pthread_equal(handledOn.load(), expected));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGUSR1, &before, nullptr);
}
