#pragma once
// The budget of one call: the moment by which every wait it makes on the
// database (a pooled connection, a shared read, a lock, a statement) must
// have ended. Past it the call fails with DEADLINE_EXCEEDED, and a
// transaction rolls back instead of committing.
#include <chrono>
#include <string_view>

#include "common/error.h"

namespace artshow::db {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No budget: waits are bounded only by the server's own limits.
  constexpr Deadline() = default;
  explicit constexpr Deadline(Clock::time_point at) : at_(at) {}
  static Deadline In(Clock::duration budget) { return Deadline(Clock::now() + budget); }

  bool Bounded() const { return at_ != Clock::time_point::max(); }
  bool Spent() const { return Bounded() && Clock::now() >= at_; }
  Clock::time_point At() const { return at_; }
  // What is left; zero once spent, Clock::duration::max() without a budget.
  Clock::duration Remaining() const {
    if (!Bounded()) return Clock::duration::max();
    const auto now = Clock::now();
    return now >= at_ ? Clock::duration::zero() : at_ - now;
  }

 private:
  Clock::time_point at_ = Clock::time_point::max();
};

// The failure of a call whose budget ran out while it waited for `what`.
inline Error BudgetSpent(std::string_view what) {
  return Error("deadline exceeded while waiting for " + std::string(what), ErrorCode::kDeadlineExceeded);
}

inline bool IsBudgetSpent(const Error& e) { return e.code == ErrorCode::kDeadlineExceeded; }

}  // namespace artshow::db
