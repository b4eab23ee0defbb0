// The worker pool that runs the blocking part of RPC calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "host/worker_pool.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;

TEST(HostWorkerPool, StopRunsQueuedTasksThenRefusesNewOnes) {
  host::WorkerPool pool(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Submit([&done] {
      std::this_thread::sleep_for(5ms);
      ++done;
    }));
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 20);
  EXPECT_FALSE(pool.Submit([&done] { ++done; }));
  pool.Stop();
  EXPECT_EQ(done.load(), 20);
}

TEST(HostWorkerPool, ThrowingTaskLeavesTheWorkerRunning) {
  host::WorkerPool pool(1);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("task failed"); }));
  ASSERT_TRUE(pool.Submit([&ran] { ran = true; }));
  pool.Stop();
  EXPECT_TRUE(ran.load());
}

TEST(HostWorkerPool, RunsAtMostItsSizeAtOnce) {
  host::WorkerPool pool(3);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  for (int i = 0; i < 12; ++i) {
    pool.Submit([&] {
      const int now = ++running;
      for (int p = peak.load(); now > p && !peak.compare_exchange_weak(p, now);) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
    });
  }
  pool.Stop();
  EXPECT_LE(peak.load(), 3);
  EXPECT_GE(peak.load(), 2);
}

}  // namespace
}  // namespace artshow
