#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

size_t defaultWorkers() {
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
}

void runInParallel(size_t count, size_t workers, const std::function<bool(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto work = [&] {
    while (!stop.load()) {
      size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (!job(i)) stop.store(true);
    }
  };
  std::vector<std::thread> threads;
  size_t extra = std::min(workers, count) > 1 ? std::min(workers, count) - 1 : 0;
  for (size_t t = 0; t < extra; t++) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the ones there are take the rest
    }
  }
  work();
  for (std::thread& t : threads) t.join();
}
