#include "mesh/store/bounded.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>

namespace qtb::store {

void RunBounded(std::vector<std::function<void()>> tasks, int workers) {
  if (tasks.empty()) return;
  // The queue is the list itself: each free worker claims the next index, so tasks start in list
  // order and a task is handed over only when a worker is free to take it.
  std::atomic<std::size_t> next{0};
  auto work = [&tasks, &next] {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= tasks.size()) return;
      tasks[i]();
    }
  };
  // More threads than tasks would only idle.
  const std::size_t count =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(workers, 1)), tasks.size());
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // Out of threads: the ones started share the rest.
    }
  }
  if (threads.empty()) work();
  for (auto& t : threads) t.join();
}

}  // namespace qtb::store
