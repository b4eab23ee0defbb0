#pragma once
// A wake-up for one sleeping thread, with its own lock: waking it never makes
// it queue on a lock that other threads contend for, and the waker does not
// hold the lock while it wakes it.
//
// (std::counting_semaphore is not used for this: with GCC 12 a release wakes
// every thread waiting on any semaphore that hashes to the same bucket of a
// process-wide table.)
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace artshow {

class Signal {
 public:
  // Lets one Wait return; wake-ups given while nobody waits are kept. The
  // caller keeps this object alive until Notify has returned.
  void Notify() {
    {
      std::lock_guard lock(mu_);
      ++pending_;
    }
    woken_.notify_one();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    woken_.wait(lock, [this] { return pending_ > 0; });
    --pending_;
  }

  // False when `at` passed with no wake-up.
  template <class Clock, class Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> at) {
    std::unique_lock lock(mu_);
    if (!woken_.wait_until(lock, at, [this] { return pending_ > 0; })) return false;
    --pending_;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  std::size_t pending_ = 0;
};

}  // namespace artshow
