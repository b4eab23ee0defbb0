#pragma once
// Running a whole transaction again when the database gave it up because of
// its locks. Two calls that take the same rows in different orders can wait
// on each other; the server then rolls one of them back (a deadlock victim)
// or ends its wait after innodb_lock_wait_timeout. Nothing of such an attempt
// stays, so it can simply be run once more, as long as the call's budget
// lasts.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "common/error.h"
#include "db/call_pool.h"
#include "db/pool.h"

namespace artshow::service {

inline constexpr unsigned int kErDeadlock = 1213;
inline constexpr unsigned int kErLockWaitTimeout = 1205;

inline bool LostOnLocks(const Error& e) { return e.db_errno == kErDeadlock || e.db_errno == kErLockWaitTimeout; }

// How long to wait before rerun number `rerun` (1, 2, ...): a random time
// between 5 ms and twice that, doubled for each rerun, so that the losers of
// one conflict do not all start again at the same moment.
inline std::chrono::microseconds RetryBackoff(int rerun) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int base_us = 5'000 << std::clamp(rerun - 1, 0, 6);
  return std::chrono::microseconds(base_us + static_cast<int>(random() % static_cast<unsigned>(base_us)));
}

// Runs `attempt` (which begins, and commits or rolls back, its own
// transaction) and runs it again, at most `retries` more times, while it
// fails because of its locks and `deadline` leaves time for a backoff and
// another try. Returns the last outcome; one that lost on its locks after
// the budget was spent fails with the budget's error.
template <class Attempt>
auto WithLockRetries(int retries, db::Deadline deadline, Attempt&& attempt) {
  for (int done = 0;; ++done) {
    auto outcome = attempt();
    if (outcome || !LostOnLocks(outcome.error())) return outcome;
    if (deadline.Spent()) {
      Error spent = db::BudgetSpent("locks held by other calls");
      spent.cause = outcome.error().message;
      return decltype(outcome)(std::unexpected(std::move(spent)));
    }
    if (done >= retries) return outcome;
    const auto pause = RetryBackoff(done + 1);
    if (deadline.Remaining() <= pause) return outcome;
    std::this_thread::sleep_for(pause);
  }
}

// The same with the reruns the pool was configured with and the call's budget.
template <class Attempt>
auto WithLockRetries(const db::CallPool& pool, Attempt&& attempt) {
  return WithLockRetries(pool.TransactionRetries(), pool.deadline(), std::forward<Attempt>(attempt));
}

}  // namespace artshow::service
