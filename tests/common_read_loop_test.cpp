// The read loop: calls on fibers of one thread, whose waits suspend the
// fiber and never the thread.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/read_loop.h"
#include "common/signal.h"

namespace artshow {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Spins (briefly sleeping) until `done` holds or two seconds have passed.
template <class Done>
bool Eventually(Done done) {
  for (auto until = Clock::now() + 2s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  // One last check, so a condition that became true during the final sleep still counts.
  return done();
}

TEST(CommonReadLoop, ManyCallsWaitAtOnceOnOneThreadAndEachIsWokenOnItsOwn) {
  ReadLoop loop;
  constexpr int kCalls = 300;
  std::vector<std::shared_ptr<Signal>> signals;
  for (int i = 0; i < kCalls; ++i) signals.push_back(std::make_shared<Signal>());
  std::atomic<int> waiting{0}, done{0};
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kCalls; ++i) {
    // `signal` is a shared_ptr copied into the call; the other captures are references to locals
    // of the test.
    ASSERT_TRUE(loop.Submit([&, signal = signals[i]] {
      {
        // The inner scope releases the mutex before the wait. A fiber suspended while holding it
        // would block the loop's one thread at the next call's lock.
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      EXPECT_TRUE(ReadLoop::OnFiber());
      ++waiting;
      signal->Wait();
      ++done;
    }));
  }
  // Every call waits at the same time: none holds the thread.
  ASSERT_TRUE(Eventually([&] { return waiting.load() == kCalls; }));
  EXPECT_EQ(loop.LiveFibers(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(done.load(), 0);
  // Woken from other threads, in any order: each call and no other ends.
  for (int i = kCalls - 1; i >= kCalls / 2; --i) signals[i]->Notify();
  // Signals 299 down to 150 were notified, so exactly 150 calls may end here.
  ASSERT_TRUE(Eventually([&] { return done.load() == kCalls / 2; }));
  std::thread other([&] {
    for (int i = 0; i < kCalls / 2; ++i) signals[i]->Notify();
  });
  other.join();
  ASSERT_TRUE(Eventually([&] { return done.load() == kCalls; }));
  // All calls have counted themselves done, so no insert can still be running and the set is read
  // without the mutex.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(ReadLoop::OnFiber());
}

TEST(CommonReadLoop, AWaitEndsAtItsTimeWhileOtherCallsGoOn) {
  ReadLoop loop;
  // Nothing notifies this signal, so its wait can end only by time.
  Signal never;
  std::atomic<bool> timed_out{false}, quick_done{false};
  std::atomic<Clock::rep> waited{0};
  ASSERT_TRUE(loop.Submit([&] {
    const auto start = Clock::now();
    timed_out = !never.WaitUntil(start + 150ms);
    waited = (Clock::now() - start).count();
  }));
  ASSERT_TRUE(loop.Submit([&] { quick_done = true; }));
  ASSERT_TRUE(Eventually([&] { return quick_done.load(); }));
  // The second call was submitted after the waiting one, yet must finish within the first one's
  // 150 ms.
  EXPECT_FALSE(timed_out.load()) << "the other call ran only after the wait";
  ASSERT_TRUE(Eventually([&] { return timed_out.load(); }));
  EXPECT_GE(Clock::duration(waited.load()), 150ms);
  EXPECT_LT(Clock::duration(waited.load()), 1s);
}

TEST(CommonReadLoop, AWakeAfterTheTimeRanOutReachesNoLaterWait) {
  ReadLoop loop;
  Signal first, second;
  std::atomic<int> stage{0};
  std::atomic<bool> second_woken{false};
  ASSERT_TRUE(loop.Submit([&] {
    EXPECT_FALSE(first.WaitUntil(Clock::now() + 20ms));
    stage = 1;
    // A wake-up given to `first` now is kept for its next wait, and does not
    // end this one.
    second_woken = second.WaitUntil(Clock::now() + 300ms);
    stage = 2;
    // The deadline is already reached, so true can come only from the Notify that was stored while
    // the fiber waited on `second`.
    EXPECT_TRUE(first.WaitUntil(Clock::now()));
  }));
  ASSERT_TRUE(Eventually([&] { return stage.load() == 1; }));
  // Stage 1 shows that the wait on `first` has timed out, so this wake-up arrives too late for it.
  first.Notify();
  ASSERT_TRUE(Eventually([&] { return stage.load() == 2; }));
  EXPECT_FALSE(second_woken.load());
  loop.Stop();
}

TEST(CommonReadLoop, ASocketWaitEndsWhenItIsReadyOrAtItsTime) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  ReadLoop loop;
  // All bits set means "no result yet", because 0 is itself a result: the answer of a wait that
  // ran out of time.
  std::atomic<std::uint32_t> ready{~0u}, timed{~0u};
  std::atomic<bool> waiting{false};
  ASSERT_TRUE(loop.Submit([&] {
    // Nothing has been written to the other end yet, so this wait runs its 30 ms and gives 0.
    timed = ReadLoop::AwaitFd(fds[0], EPOLLIN, Clock::now() + 30ms);
    waiting = true;
    ready = ReadLoop::AwaitFd(fds[0], EPOLLIN, Clock::time_point::max());
  }));
  ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
  EXPECT_EQ(timed.load(), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ready.load(), ~0u) << "the wait ended before the socket was ready";
  ASSERT_EQ(::write(fds[1], "x", 1), 1);
  ASSERT_TRUE(Eventually([&] { return ready.load() != ~0u; }));
  EXPECT_NE(ready.load() & EPOLLIN, 0u);
  loop.Stop();
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(CommonReadLoop, WaitListWakesFibersAndThreadsAlike) {
  ReadLoop loop;
  std::mutex mu;
  bool go = false;
  WaitList changed;
  std::atomic<int> done{0};
  // The same function runs on five fibers and on one plain thread, which makes the final count 6.
  auto waiter = [&] {
    std::unique_lock lock(mu);
    while (!go) changed.WaitUntil(lock, Clock::time_point::max());
    ++done;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(loop.Submit(waiter));
  std::thread thread(waiter);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0);
  {
    // `go` changes under the mutex the waiters hold while testing it, so no waiter can miss both
    // the new value and the notification.
    std::lock_guard lock(mu);
    go = true;
  }
  changed.NotifyAll();
  thread.join();
  ASSERT_TRUE(Eventually([&] { return done.load() == 6; }));
}

TEST(CommonReadLoop, StopLetsSubmittedCallsEndThenRefusesAndContainsAThrow) {
  ReadLoop loop;
  std::atomic<int> done{0};
  // The exception must stay within its own call: the ten calls submitted next still run on this
  // loop.
  ASSERT_TRUE(loop.Submit([] { throw std::runtime_error("boom"); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(loop.Submit([&done] {
      Signal never;
      (void)never.WaitUntil(Clock::now() + 30ms);
      ++done;
    }));
  }
  loop.Stop();
  // Checked without polling, because Stop returns only when the calls already submitted have
  // ended.
  EXPECT_EQ(done.load(), 10);
  EXPECT_FALSE(loop.Submit([&done] { ++done; }));
  // A second Stop must be harmless, and the refused call must not have run.
  loop.Stop();
  EXPECT_EQ(done.load(), 10);
}

}  // namespace
}  // namespace artshow
