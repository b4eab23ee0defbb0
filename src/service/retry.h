#pragma once
// Running a whole transaction again when the database gave it up because of
// its locks. Two calls that take the same rows in different orders can wait
// on each other; the server then rolls one of them back (a deadlock victim)
// or ends its wait after innodb_lock_wait_timeout. Nothing of such an attempt
// stays, so it can simply be run once more.
#include <utility>

#include "common/error.h"
#include "db/pool.h"

namespace artshow::service {

inline constexpr unsigned int kErDeadlock = 1213;
inline constexpr unsigned int kErLockWaitTimeout = 1205;

inline bool LostOnLocks(const Error& e) { return e.db_errno == kErDeadlock || e.db_errno == kErLockWaitTimeout; }

// Runs `attempt` (which begins, and commits or rolls back, its own
// transaction) and runs it again, at most `retries` more times, while it
// fails because of its locks. Returns the last outcome.
template <class Attempt>
auto WithLockRetries(int retries, Attempt&& attempt) {
  for (int done = 0;; ++done) {
    auto outcome = attempt();
    if (outcome || done >= retries || !LostOnLocks(outcome.error())) return outcome;
  }
}

// The same with the number of reruns the pool was configured with.
template <class Attempt>
auto WithLockRetries(const db::Pool& pool, Attempt&& attempt) {
  return WithLockRetries(pool.TransactionRetries(), std::forward<Attempt>(attempt));
}

}  // namespace artshow::service
