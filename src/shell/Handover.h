// What a worker makes one by one, handed to the window's thread: the worker
// pushes each as it is done, the window takes what has come at every poll.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

namespace quarvel {

template <typename T>
class Handover {
 public:
  void Push(T item) {
    const std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
  std::vector<T> Take() {
    std::vector<T> taken;
    const std::lock_guard lock(mutex);
    taken.swap(items);
    return taken;
  }

 private:
  std::mutex mutex;
  std::vector<T> items;
};

}  // namespace quarvel
