#include "numerics/Parallel.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <vector>

namespace quarvel::detail {
namespace {

// One call of RunParts, on its caller's stack: the caller waits until every
// part it handed out is done, so no worker sees it after that.
struct Job {
  const std::function<void(long)>* part = nullptr;
  long parts = 0;
  long next = 1;  // the next part to hand out; guarded by the pool's mutex
  std::vector<std::exception_ptr> errors;
  std::mutex mutex;
  std::condition_variable finished;
  long unfinished = 0;  // guarded by `mutex`
};

class Pool {
 public:
  // Never destroyed: workers may still wait on it while the process exits.
  static Pool& Shared() {
    static Pool* pool = new Pool;
    return *pool;
  }

  void Run(Job& job) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(&job);
    }
    const long helpers = std::min<long>(job.parts - 1, static_cast<long>(workers));
    for (long k = 0; k < helpers; ++k) wake.notify_one();
    Execute(job, 0);
    for (long k; (k = Claim(&job)) >= 0;) Execute(job, k);
    std::unique_lock lock(job.mutex);
    job.finished.wait(lock, [&] { return job.unfinished == 0; });
  }

 private:
  Pool() {
    // A forked child has none of the workers: its loops run on the caller.
    pthread_atfork([] { Shared().mutex.lock(); }, [] { Shared().mutex.unlock(); },
                   [] {
                     Pool& pool = Shared();
                     pool.queue.clear();
                     pool.workers = 0;
                     pool.mutex.unlock();
                   });
    // Workers start with every signal blocked, so that Ctrl-C and the like
    // reach the program's own threads: a handler that sets a stop flag then
    // runs before the thread it stops goes on, never late on a worker.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    for (int k = 1; k < HardwareThreads(); ++k) {
      try {
        std::thread(&Pool::Work, this).detach();
        ++workers;
      } catch (const std::system_error&) {
        break;  // fewer workers; the callers run the rest
      }
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }

  // The next part of `job` (or of the oldest job when null), taking the job
  // off the queue once all its parts are handed out; -1 when none.
  long Claim(Job* job, Job** claimed = nullptr) {
    std::lock_guard lock(mutex);
    return ClaimLocked(job, claimed);
  }

  long ClaimLocked(Job* job, Job** claimed) {
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (job && *it != job) continue;
      Job* j = *it;
      const long k = j->next++;
      if (j->next >= j->parts) queue.erase(it);
      if (claimed) *claimed = j;
      return k;
    }
    return -1;
  }

  static void Execute(Job& job, long k) {
    try {
      (*job.part)(k);
    } catch (...) {
      job.errors[static_cast<std::size_t>(k)] = std::current_exception();
    }
    std::lock_guard lock(job.mutex);
    if (--job.unfinished == 0) job.finished.notify_all();
  }

  void Work() {
    for (;;) {
      Job* job = nullptr;
      long k = -1;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !queue.empty(); });
        k = ClaimLocked(nullptr, &job);
      }
      if (k >= 0) Execute(*job, k);
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job*> queue;  // jobs with parts not yet handed out
  int workers = 0;
};

}  // namespace

void RunParts(long parts, const std::function<void(long)>& part) {
  Job job;
  job.part = &part;
  job.parts = parts;
  job.unfinished = parts;
  job.errors.resize(static_cast<std::size_t>(parts));
  Pool::Shared().Run(job);
  for (const std::exception_ptr& e : job.errors)
    if (e) std::rethrow_exception(e);
}

}  // namespace quarvel::detail
