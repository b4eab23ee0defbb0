#include "db/watchdog.h"

#include <sys/socket.h>

namespace artshow::db {

Watchdog::Watchdog() : thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

Watchdog::Guard Watchdog::Arm(int fd, Deadline deadline) {
  if (!deadline.Bounded() || fd < 0) return Guard();
  bool earliest = false;
  Entries::iterator it;
  {
    std::lock_guard lock(mu_);
    it = armed_.emplace(deadline.At(), Armed{fd, false});
    earliest = deadline.At() < next_wake_;
  }
  // Only a deadline before the one the thread sleeps until changes its sleep.
  if (earliest) changed_.notify_one();
  return Guard(this, it);
}

bool Watchdog::Guard::Release() {
  if (watchdog_ == nullptr) return false;
  std::lock_guard lock(watchdog_->mu_);
  const bool fired = it_->second.fired;
  watchdog_->armed_.erase(it_);
  watchdog_ = nullptr;
  return fired;
}

std::uint64_t Watchdog::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

void Watchdog::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = Deadline::Clock::now();
    // Entries stay until their guard releases them; a fired one is skipped.
    auto it = armed_.begin();
    while (it != armed_.end() && it->first <= now) {
      if (!it->second.fired) {
        // The owner is blocked on this socket, or about to be: both ends
        // shut, its read returns and its writes fail. The descriptor stays
        // open until the owner, having released the guard, closes it.
        ::shutdown(it->second.fd, SHUT_RDWR);
        it->second.fired = true;
        ++fired_;
      }
      ++it;
    }
    // A copy: the entry may be released while the thread sleeps.
    const Deadline::Clock::time_point wake = it == armed_.end() ? Deadline::Clock::time_point::max() : it->first;
    next_wake_ = wake;
    if (it == armed_.end()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake);
    }
    next_wake_ = Deadline::Clock::time_point::min();  // awake: every new entry is seen
  }
}

}  // namespace artshow::db
