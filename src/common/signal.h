#pragma once
// A wake-up for one sleeping thread, with its own lock: waking it never makes
// it queue on a lock that other threads contend for, and the waker does not
// hold the lock while it wakes it. On a fiber of the read loop the wait
// suspends the fiber, not the thread (common/read_loop.h).
//
// (std::counting_semaphore is not used for this: with GCC 12 a release wakes
// every thread waiting on any semaphore that hashes to the same bucket of a
// process-wide table.)
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/read_loop.h"

namespace artshow {

class Signal {
 public:
  // Lets one Wait return; wake-ups given while nobody waits are kept. The
  // caller keeps this object alive until Notify has returned.
  void Notify() {
    std::optional<ReadLoop::Waker> fiber;
    {
      std::lock_guard lock(mu_);
      ++pending_;
      fiber = std::exchange(fiber_, std::nullopt);
    }
    if (fiber) {
      fiber->Wake();
    } else {
      woken_.notify_one();
    }
  }

  void Wait() { (void)WaitUntil(std::chrono::steady_clock::time_point::max()); }

  // False when `at` passed with no wake-up.
  template <class Clock, class Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> at) {
    if (ReadLoop::OnFiber()) return WaitOnFiber(SteadyOf(at));
    std::unique_lock lock(mu_);
    const auto woken = [this] { return pending_ > 0; };
    if (at == std::chrono::time_point<Clock, Duration>::max()) {
      woken_.wait(lock, woken);
    } else if (!woken_.wait_until(lock, at, woken)) {
      return false;
    }
    --pending_;
    return true;
  }

 private:
  template <class Clock, class Duration>
  static std::chrono::steady_clock::time_point SteadyOf(std::chrono::time_point<Clock, Duration> at) {
    if (at == std::chrono::time_point<Clock, Duration>::max()) return std::chrono::steady_clock::time_point::max();
    if constexpr (std::is_same_v<Clock, std::chrono::steady_clock>) {
      return std::chrono::time_point_cast<std::chrono::steady_clock::duration>(at);
    } else {
      return std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(at - Clock::now());
    }
  }

  bool WaitOnFiber(std::chrono::steady_clock::time_point at) {
    std::unique_lock lock(mu_);
    while (pending_ == 0) {
      fiber_ = ReadLoop::NextWake();
      lock.unlock();
      const bool woken = ReadLoop::Suspend(at);
      lock.lock();
      if (!woken && pending_ == 0) {
        // Nobody took the waker: the time is up.
        fiber_.reset();
        return false;
      }
      // A wake that Notify sent after the time ran out finds that
      // suspension ended and is dropped; its count is taken here.
    }
    --pending_;
    return true;
  }

  std::mutex mu_;
  std::condition_variable woken_;
  std::size_t pending_ = 0;
  std::optional<ReadLoop::Waker> fiber_;  // the fiber waiting, if one is
};

// A condition variable that fibers of the read loop may wait on as well as
// threads: the waiters of its owner's condition, woken all at once.
class WaitList {
 public:
  // With `lock` held: releases it until NotifyAll or `at`, then takes it
  // again. False when `at` passed first.
  template <class TimePoint>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, TimePoint at) {
    auto me = std::make_shared<Signal>();
    {
      std::lock_guard guard(mu_);
      waiters_.push_back(me);
    }
    lock.unlock();
    bool woken = me->WaitUntil(at);
    if (!woken) {
      std::lock_guard guard(mu_);
      woken = std::erase(waiters_, me) == 0;  // taken by a NotifyAll meanwhile
    }
    lock.lock();
    return woken;
  }

  void NotifyAll() {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard guard(mu_);
      waiters.swap(waiters_);
    }
    for (const auto& w : waiters) w->Notify();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Signal>> waiters_;
};

}  // namespace artshow
