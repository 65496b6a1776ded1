#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

TEST(Parallel, EveryIndexOnce) {
  struct Case {
    size_t Count, Workers;
  } cases[] = {{0, 4}, {1, 4}, {7, 1}, {100, 3}, {1000, 16}, {5, 0}};
  for (const Case& c : cases) {
    std::vector<std::atomic<int>> runs(c.Count);
    runInParallel(c.Count, c.Workers, [&](size_t i) {
      runs[i]++;
      return true;
    });
    for (size_t i = 0; i < c.Count; i++)
      EXPECT_EQ(runs[i].load(), 1) << "index " << i << " of " << c.Count << ", " << c.Workers << " workers";
  }
}

TEST(Parallel, OneWorkerRunsInOrderOnTheCallersThread) {
  std::vector<size_t> order;
  std::set<std::thread::id> threads;
  runInParallel(6, 1, [&](size_t i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
    return true;
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
}

TEST(Parallel, NoIndexStartedAfterAFailure) {
  struct Case {
    size_t Count, Workers, FailAt;
  } cases[] = {{50, 1, 3}, {500, 4, 10}, {500, 16, 0}, {2000, 8, 1500}};
  for (const Case& c : cases) {
    std::mutex mu;
    bool failed = false;
    size_t started = 0;
    runInParallel(c.Count, c.Workers, [&](size_t i) {
      bool late;
      {
        std::lock_guard<std::mutex> lock(mu);
        started++;
        late = failed;
        if (i == c.FailAt) failed = true;
      }
      // Other workers may take indices until the failing one is back from its job, however
      // long the scheduler keeps it away; jobs that start meanwhile take their time, so that
      // the rest of the indices are left when it is.
      if (late) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return i != c.FailAt;
    });
    EXPECT_TRUE(failed) << c.Count << " jobs";
    EXPECT_LT(started, c.Count) << c.Count << " jobs, " << c.Workers << " workers";
    if (c.Workers == 1) EXPECT_EQ(started, c.FailAt + 1);
  }
}

TEST(Parallel, WorkersBounded) {
  EXPECT_GE(defaultWorkers(), 1u);
  EXPECT_LE(defaultWorkers(), 16u);
}
