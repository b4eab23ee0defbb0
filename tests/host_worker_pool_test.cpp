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

// Submits small tasks that count in atomics, then checks how many ran, how many ran at once and
// how many workers exist. Stop serves as the barrier: it returns once accepted tasks have run, so
// counts read after it are final.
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
      // Raises the peak to `now` unless it is already as high. A failed exchange reloads `p`, so a
      // higher value from another task is not overwritten.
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

TEST(HostWorkerPool, StartsWorkersAsTasksComeAndEndsThemWhenIdle) {
  host::WorkerPool pool(4, 50ms);
  EXPECT_EQ(pool.size(), 0u);
  std::atomic<int> done{0};
  Signal release;
  for (int i = 0; i < 6; ++i) {
    // Each task holds its worker until released, so none can finish before the size is read.
    ASSERT_TRUE(pool.Submit([&] {
      release.Wait();
      ++done;
    }));
  }
  EXPECT_EQ(pool.size(), 4u);  // the limit; the other two wait in the queue
  for (int i = 0; i < 6; ++i) release.Notify();
  // Allows about 2 s for workers that end after 50 ms without work.
  for (int i = 0; i < 200 && pool.size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(pool.size(), 0u);
  // A task after they have ended starts one again.
  ASSERT_TRUE(pool.Submit([&] { ++done; }));
  pool.Stop();
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace artshow
